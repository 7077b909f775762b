#pragma once
// A first-come, first-served asynchronous lock for the flows that change the device's credentials.
// Waiting suspends the coroutine (never a thread); the lock passes straight to the next waiter,
// which is resumed on its own executor.

#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace tarvelo::service::auth {

class FlowLock {
 public:
  class Guard {
   public:
    explicit Guard(FlowLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    FlowLock* lock_;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  void release();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// The process's one credential-flow lock.
FlowLock& credential_flow_lock();

}  // namespace tarvelo::service::auth
