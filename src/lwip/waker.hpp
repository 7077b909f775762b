#pragma once
// A one-waiter wake-up slot for tasks that wait on state changed by lwIP's callbacks.
//
// The waiting side checks its condition under the lwIP lock and, finding it unmet, calls
// `prepare()` before releasing the lock and awaiting `wait()`. lwIP's callbacks call `wake()`
// under the lwIP lock. A wake that comes between the prepare and the wait is kept, so no wake-up
// is lost; a spurious wake-up only makes the waiter look again. The waiter is resumed by posting
// to its executor: its completion never runs inside the lwIP lock.

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace tarvelo::lwip {

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() { wake(); }

  void prepare() {
    std::lock_guard lock(mu_);
    notified_ = false;
  }

  void wake() {
    std::optional<Pending> pending;
    {
      std::lock_guard lock(mu_);
      if (pending_) {
        pending.swap(pending_);
      } else {
        notified_ = true;
        return;
      }
    }
    resume(std::move(*pending));
  }

  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          boost::asio::any_io_executor ex =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          Pending pending{std::move(ex), boost::asio::any_completion_handler<void()>(std::move(handler))};
          {
            std::lock_guard lock(mu_);
            if (!notified_) {
              pending_.emplace(std::move(pending));
              return;
            }
            notified_ = false;
          }
          resume(std::move(pending));
        },
        token);
  }

 private:
  struct Pending {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };

  static void resume(Pending pending) {
    auto ex = pending.executor;
    boost::asio::post(ex, [h = std::move(pending.handler)]() mutable { std::move(h)(); });
  }

  std::mutex mu_;
  bool notified_ = false;
  std::optional<Pending> pending_;
};

}  // namespace tarvelo::lwip
