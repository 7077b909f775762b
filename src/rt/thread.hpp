#pragma once
// Joining a std::thread from a task without blocking a worker, safely under abort and shutdown.
//
//   std::thread worker(...);
//   co_await rt::join_thread(std::move(worker));
//
// The await owns the thread, and so does the blocking call that joins it: a task aborted while it
// waits leaves the join to the blocking pool, and a join that never began (the runtime shut down
// first and dropped it) happens where the last owner lets go. A joinable std::thread is never
// destroyed (which would end the process), and nothing refers to the awaiting frame after it has
// gone.

#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"

namespace tarvelo::rt {

namespace detail {

struct OwnedThread {
  std::thread thread;
  explicit OwnedThread(std::thread t) : thread(std::move(t)) {}
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread() {
    if (!thread.joinable()) return;
    // The thread itself may hold the last share: it is ending anyway.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      // The last share may go on a worker (a join dropped unrun): what the thread waits for may
      // need one.
      block_in_place([this] { thread.join(); });
    }
  }
};

}  // namespace detail

// Returns once `thread` has ended (at once when it is not joinable).
inline boost::asio::awaitable<void> join_thread(std::thread thread) {
  if (!thread.joinable()) co_return;
  auto owned = std::make_shared<detail::OwnedThread>(std::move(thread));
  auto join = [owned] {
    if (owned->thread.joinable()) owned->thread.join();
  };
  co_await spawn_blocking(std::move(join));
}

}  // namespace tarvelo::rt
