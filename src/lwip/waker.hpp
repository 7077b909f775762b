#pragma once
// A one-waiter wake-up slot for tasks that wait on state changed by lwIP's callbacks.
//
// The waiting side checks its condition under the lwIP lock and, finding it unmet, calls
// `prepare()` before releasing the lock and awaiting `wait()`. lwIP's callbacks call `wake()`
// under the lwIP lock. A wake that comes between the prepare and the wait is kept, so no wake-up
// is lost; a spurious wake-up only makes the waiter look again. The waiter is resumed by posting
// to its executor: its completion never runs inside the lwIP lock.
//
// A waiting task that is aborted (its cancellation slot is emitted) resumes at once with
// operation_aborted, which the awaiting coroutine sees as an exception.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace tarvelo::lwip {

class Waker {
 public:
  Waker() : state_(std::make_shared<State>()) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() { wake(); }

  void prepare() {
    std::lock_guard lock(state_->mu);
    state_->notified = false;
  }

  void wake() {
    std::optional<Pending> pending;
    {
      std::lock_guard lock(state_->mu);
      if (state_->pending) {
        pending.swap(state_->pending);
      } else {
        state_->notified = true;
        return;
      }
    }
    resume(std::move(*pending), {});
  }

  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          Pending pending;
          pending.executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          pending.slot = boost::asio::get_associated_cancellation_slot(handler);
          // Constructed, not assigned: Asio 1.81's any_completion_handler move assignment recurses.
          boost::asio::any_completion_handler<void(boost::system::error_code)> erased(std::move(handler));
          pending.handler.swap(erased);
          if (pending.slot.is_connected()) {
            pending.slot.assign([weak = std::weak_ptr<State>(state)](boost::asio::cancellation_type type) {
              if (type == boost::asio::cancellation_type::none) return;
              auto s = weak.lock();
              if (!s) return;
              std::optional<Pending> cancelled;
              {
                std::lock_guard lock(s->mu);
                cancelled.swap(s->pending);
              }
              if (cancelled) resume(std::move(*cancelled), boost::asio::error::operation_aborted);
            });
          }
          {
            std::lock_guard lock(state->mu);
            if (!state->notified) {
              state->pending.emplace(std::move(pending));
              return;
            }
            state->notified = false;
          }
          resume(std::move(pending), {});
        },
        token);
  }

 private:
  struct Pending {
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  };
  struct State {
    std::mutex mu;
    bool notified = false;
    std::optional<Pending> pending;
  };

  static void resume(Pending pending, boost::system::error_code ec) {
    auto ex = pending.executor;
    boost::asio::post(ex, [p = std::move(pending), ec]() mutable {
      // On the waiter's executor, where its cancellation slot may be touched.
      if (p.slot.is_connected()) p.slot.clear();
      auto handler = std::move(p.handler);
      std::move(handler)(ec);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarvelo::lwip
