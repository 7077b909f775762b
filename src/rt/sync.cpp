/*
 * Implements the lock behind Mutex and RwLock: one std::mutex guards a reader count, a writer flag
 * and a FIFO of waiters. try_lock and enqueue grant the lock at once only when nobody is queued
 * and it is free for the requested mode; otherwise enqueue parks the waiter. unlock and cancel
 * change the state, then admit waiters from the head under the mutex and complete them only after
 * releasing it. acquire builds a waiter and suspends on it.
 */
#include "rt/sync.hpp"

#include <vector>

#include <boost/asio/error.hpp>

namespace tarvelo::rt::detail {

bool LockCore::try_lock(bool write) {
  std::lock_guard lock(mutex_);
  // Waiters come first: a try never jumps the queue.
  if (!queue_.empty() || !grantable_locked(write)) return false;
  grant_locked(write);
  return true;
}

std::size_t LockCore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void LockCore::unlock(bool write) {
  std::vector<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard lock(mutex_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    admit_locked(admitted);
  }
  // Completion happens after mutex_ is released, so none of the resumed waiters' work runs under
  // the lock.
  for (auto& w : admitted) complete(w);
}

void LockCore::grant_locked(bool write) {
  if (write) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

void LockCore::admit_locked(std::vector<std::shared_ptr<Waiter>>& admitted) {
  // The lock is granted here, as the waiter is resumed; the resumed waiter owns it from now on.
  while (!queue_.empty() && grantable_locked(queue_.front()->write)) {
    grant_locked(queue_.front()->write);
    admitted.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void LockCore::enqueue(const std::shared_ptr<Waiter>& waiter) {
  auto w = std::static_pointer_cast<LockWaiter>(waiter);
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || !grantable_locked(w->write)) {
      queue_.push_back(std::move(w));
      return;
    }
    grant_locked(w->write);
  }
  complete(waiter);
}

void LockCore::cancel(const std::shared_ptr<Waiter>& waiter) {
  std::vector<std::shared_ptr<Waiter>> admitted;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == waiter) {
        queue_.erase(it);
        found = true;
        break;
      }
    }
    // A writer leaving the head may let the readers behind it in.
    if (found) admit_locked(admitted);
  }
  // Only a waiter still in the queue gets operation_aborted; one not found was already granted and
  // is left alone.
  if (found) complete(waiter, boost::asio::error::operation_aborted);
  for (auto& w : admitted) complete(w);
}

boost::asio::awaitable<void> acquire(std::shared_ptr<LockCore> core, bool write) {
  auto waiter = std::make_shared<LockCore::LockWaiter>();
  waiter->write = write;
  co_await wait(std::move(core), std::move(waiter));
}

}  // namespace tarvelo::rt::detail
