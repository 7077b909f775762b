/*
 * lock() suspends the calling coroutine and either takes the free lock or queues a callback that
 * resumes it. release() hands the lock to the oldest queued waiter, or frees it when none wait.
 * Resumption is always posted to the waiter's own executor.
 */
#include "service/auth_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvelo::service::auth {

namespace asio = boost::asio;

asio::awaitable<FlowLock::Guard> FlowLock::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // The work guard keeps the waiter's executor from running out of work while the coroutine
        // sits in the queue.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto resume = [h = std::move(handler), w = std::move(work)]() mutable {
          auto ex = w.get_executor();
          asio::post(ex, std::move(h));
        };
        std::unique_lock l(mutex_);
        if (!locked_) {
          locked_ = true;
          l.unlock();
          resume();  // posted, never resumed inline
          return;
        }
        waiters_.emplace_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void FlowLock::release() {
  std::unique_lock l(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  l.unlock();
  next();  // the lock stays taken and now belongs to the next waiter
}

FlowLock& credential_flow_lock() {
  static FlowLock lock;
  return lock;
}

}  // namespace tarvelo::service::auth
