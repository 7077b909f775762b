#pragma once
// TaskSet: the handles of tasks someone started and must be able to stop: finished ones are
// pruned, the rest can be aborted and waited for. Thread-safe.

#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"

namespace tarvelo::tun {

class TaskSet {
 public:
  // Keeps the handle. A set that was closed aborts the task at once instead (its owner has
  // stopped and nobody would abort it later); it is still kept, so join_all waits for it.
  void add(rt::JoinHandle<void> handle) {
    std::lock_guard lock(mutex_);
    if (closed_) handle.abort();
    handles_.push_back(std::move(handle));
  }

  // Forgets the handles of finished tasks.
  void prune() {
    std::lock_guard lock(mutex_);
    std::erase_if(handles_, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
  }

  // Tasks still running.
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& h : handles_) n += h.is_finished() ? 0 : 1;
    return n;
  }

  // Aborts every task (later additions too, once `close` is set) and returns how many handles
  // there were.
  std::size_t abort_all(bool close = false) {
    std::lock_guard lock(mutex_);
    if (close) closed_ = true;
    for (const auto& h : handles_) h.abort();
    return handles_.size();
  }

  // Waits until every task in the set (also those added meanwhile) has finished, and empties it.
  boost::asio::awaitable<void> join_all() {
    for (;;) {
      std::vector<rt::JoinHandle<void>> batch;
      {
        std::lock_guard lock(mutex_);
        batch.swap(handles_);
      }
      if (batch.empty()) co_return;
      for (auto& h : batch) (void)co_await h.join();
    }
  }

  // join_all on the calling thread, blocking it: for a thread that is not the runtime's (the packet
  // loop's). False when the runtime's release stopped waiting for its tasks first.
  bool join_all_blocking() {
    for (;;) {
      std::vector<rt::JoinHandle<void>> batch;
      {
        std::lock_guard lock(mutex_);
        batch.swap(handles_);
      }
      if (batch.empty()) return true;
      for (auto& h : batch) {
        if (!h.join_blocking()) return false;
      }
    }
  }

  // Opens a closed set again (for an owner that starts anew).
  void reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<rt::JoinHandle<void>> handles_;
  bool closed_ = false;
};

}  // namespace tarvelo::tun
