#pragma once
// The one suspension primitive behind the runtime's own synchronisation types (join, one-shot,
// broadcast, Mutex, RwLock, spawn_blocking).
//
// A coroutine that must wait registers a Waiter with a WaitSource and suspends in `wait`. Whoever
// makes the awaited event happen (on any thread) calls `complete`, which posts the resumption to
// the waiter's own executor (its task's strand); it never resumes the waiter inline, so no foreign
// lock is held while the waiter runs and no deep recursion builds up. If the waiting operation is
// cancelled (the task is aborted, or it loses a select/timeout), the source forgets the waiter and
// the coroutine resumes with boost::system::system_error(operation_aborted).

#include <atomic>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace tarvelo::rt::detail {

struct Waiter {
  virtual ~Waiter() = default;

  // Filled in by `wait` before the source sees the waiter; read by `complete` (which a source
  // calls only after taking the lock it took in `enqueue`, so these are published by that lock).
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  std::atomic<bool> completed{false};
};

class WaitSource {
 public:
  virtual ~WaitSource() = default;

  // Registers the waiter, or completes it at once when what it waits for is already there.
  // The check and the registration happen under the source's lock.
  virtual void enqueue(const std::shared_ptr<Waiter>& waiter) = 0;

  // The waiter's operation was cancelled: if the source still holds it, forget it and complete it
  // with operation_aborted (then let whoever can now proceed do so). Does nothing otherwise.
  virtual void cancel(const std::shared_ptr<Waiter>& waiter) = 0;
};

// Resumes the waiter with `ec` (posted to its executor). Only the first call has an effect; returns
// whether this call was it.
bool complete(const std::shared_ptr<Waiter>& waiter, boost::system::error_code ec = {});

// Suspends the calling coroutine until the waiter is completed. Throws
// boost::system::system_error(operation_aborted) when it was cancelled.
boost::asio::awaitable<void> wait(std::shared_ptr<WaitSource> source, std::shared_ptr<Waiter> waiter);

}  // namespace tarvelo::rt::detail
