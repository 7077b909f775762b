#pragma once
// Async Mutex and RwLock: waiting for them suspends the task, not the thread.
//
//   rt::Mutex<State> state{initial};
//   {
//     auto guard = co_await state.lock();   // MutexGuard<State>: *guard, guard->field
//     guard->count += 1;
//     co_await something();                 // holding an rt::Mutex across a suspension is fine
//   }                                       // released when the guard goes
//
//   rt::RwLock<Table> table;
//   auto r = co_await table.read();         // shared, const access
//   auto w = co_await table.write();        // exclusive
//
// `Mutex<>` / `RwLock<>` (T = void) guard no value, only the section.
//
// Both are fair: waiters are served first come, first served. RwLock prefers writers: once a
// writer waits, readers that come later queue behind it, so a stream of readers cannot starve a
// writer. A waiting lock() stops at once when its task is aborted (and never takes the lock then).
// Guards may be released from any thread. The Mutex/RwLock must outlive its guards and waiters.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/wait.hpp"
#include "rt/fwd.hpp"

namespace tarvelo::rt {

namespace detail {

// The lock itself: a count of readers or one writer, and a FIFO of waiters.
class LockCore final : public WaitSource {
 public:
  struct LockWaiter : Waiter {
    bool write = false;
  };

  bool try_lock(bool write);
  void unlock(bool write);
  std::size_t waiting() const;

  void enqueue(const std::shared_ptr<Waiter>& waiter) override;
  void cancel(const std::shared_ptr<Waiter>& waiter) override;

 private:
  bool grantable_locked(bool write) const { return write ? (!writer_ && readers_ == 0) : !writer_; }
  void grant_locked(bool write);
  // Grants the lock to the waiters at the head of the queue that can have it now.
  void admit_locked(std::vector<std::shared_ptr<Waiter>>& admitted);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<LockWaiter>> queue_;
};

// Waits until the lock is granted (read or write).
boost::asio::awaitable<void> acquire(std::shared_ptr<LockCore> core, bool write);

// A held read or write lock; releases it when destroyed.
class LockHold {
 public:
  LockHold() = default;
  LockHold(std::shared_ptr<LockCore> core, bool write) : core_(std::move(core)), write_(write) {}
  LockHold(LockHold&& other) noexcept : core_(std::move(other.core_)), write_(other.write_) {}
  LockHold& operator=(LockHold&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      write_ = other.write_;
    }
    return *this;
  }
  ~LockHold() { release(); }
  void release() {
    if (auto core = std::move(core_)) core->unlock(write_);
  }
  bool owns() const noexcept { return core_ != nullptr; }

 private:
  std::shared_ptr<LockCore> core_;
  bool write_ = false;
};

template <class T>
using Storage = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Guard with access to the value (const for shared access).
template <class T, class Access>
class BasicGuard {
 public:
  BasicGuard() = default;
  BasicGuard(LockHold hold, Access* value) : hold_(std::move(hold)), value_(value) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  Access& operator*() const {
    return *value_;
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  Access* operator->() const {
    return value_;
  }
  // Releases the lock before the guard goes.
  void unlock() { hold_.release(); }
  bool owns_lock() const noexcept { return hold_.owns(); }

 private:
  LockHold hold_;
  Access* value_ = nullptr;
};

}  // namespace detail

template <class T>
class MutexGuard : public detail::BasicGuard<T, detail::Storage<T>> {
  using detail::BasicGuard<T, detail::Storage<T>>::BasicGuard;
};

template <class T>
class RwLockWriteGuard : public detail::BasicGuard<T, detail::Storage<T>> {
  using detail::BasicGuard<T, detail::Storage<T>>::BasicGuard;
};

template <class T>
class RwLockReadGuard : public detail::BasicGuard<T, const detail::Storage<T>> {
  using detail::BasicGuard<T, const detail::Storage<T>>::BasicGuard;
};

template <class T = void>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock (first come, first served).
  boost::asio::awaitable<MutexGuard<T>> lock() { return lock_on(core_, &value_); }
  // The lock if it is free now and nobody waits for it.
  std::optional<MutexGuard<T>> try_lock() {
    if (!core_->try_lock(true)) return std::nullopt;
    return MutexGuard<T>(detail::LockHold(core_, true), &value_);
  }
  // How many lock() calls wait now (for diagnostics and tests).
  std::size_t waiting() const { return core_->waiting(); }

 private:
  static boost::asio::awaitable<MutexGuard<T>> lock_on(std::shared_ptr<detail::LockCore> core,
                                                      detail::Storage<T>* value) {
    co_await detail::acquire(core, true);
    co_return MutexGuard<T>(detail::LockHold(core, true), value);
  }

  std::shared_ptr<detail::LockCore> core_ = std::make_shared<detail::LockCore>();
  detail::Storage<T> value_;
};

template <class T = void>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access; waits while a writer holds the lock or waits for it.
  boost::asio::awaitable<RwLockReadGuard<T>> read() { return read_on(core_, &value_); }
  // Exclusive access.
  boost::asio::awaitable<RwLockWriteGuard<T>> write() { return write_on(core_, &value_); }

  std::optional<RwLockReadGuard<T>> try_read() {
    if (!core_->try_lock(false)) return std::nullopt;
    return RwLockReadGuard<T>(detail::LockHold(core_, false), &value_);
  }
  std::optional<RwLockWriteGuard<T>> try_write() {
    if (!core_->try_lock(true)) return std::nullopt;
    return RwLockWriteGuard<T>(detail::LockHold(core_, true), &value_);
  }
  // How many read() and write() calls wait now (for diagnostics and tests).
  std::size_t waiting() const { return core_->waiting(); }

 private:
  static boost::asio::awaitable<RwLockReadGuard<T>> read_on(std::shared_ptr<detail::LockCore> core,
                                                           detail::Storage<T>* value) {
    co_await detail::acquire(core, false);
    co_return RwLockReadGuard<T>(detail::LockHold(core, false), value);
  }
  static boost::asio::awaitable<RwLockWriteGuard<T>> write_on(std::shared_ptr<detail::LockCore> core,
                                                             detail::Storage<T>* value) {
    co_await detail::acquire(core, true);
    co_return RwLockWriteGuard<T>(detail::LockHold(core, true), value);
  }

  std::shared_ptr<detail::LockCore> core_ = std::make_shared<detail::LockCore>();
  detail::Storage<T> value_;
};

}  // namespace tarvelo::rt
