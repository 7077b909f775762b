// Joining a thread from a task: the task aborted while it waits for the join, then the runtime
// shut down (with the thread still running, and after it ended): the process goes on and ends
// normally, and the thread is joined, never destroyed while joinable.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "rt/thread.hpp"
#include "support.hpp"

namespace tarvelo::rt::testing {
namespace {

// Runs in a child process: std::terminate there shows as a signal, not as a test failure of this
// process.
void abort_the_join_then_shut_down(bool thread_ends_before_shutdown) {
  auto runtime = make_runtime();
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  auto task = runtime->spawn(join_thread(std::move(worker)));
  task.abort();
  // The wait ends with the abort, long before the thread does.
  const auto deadline = Clock::now() + kPatience;
  while (!task.is_finished()) {
    if (Clock::now() > deadline) std::_Exit(3);
    std::this_thread::sleep_for(1ms);
  }
  if (thread_ends_before_shutdown) {
    release->store(true);
    runtime.reset();
  } else {
    // The shutdown waits for a join that has begun; the thread ends while it waits.
    std::thread releaser([release] {
      std::this_thread::sleep_for(50ms);
      release->store(true);
    });
    runtime.reset();
    releaser.join();
  }
  std::_Exit(0);
}

TEST(rt_thread, AnAbortedJoinAndAShutdownNeverDestroyAJoinableThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool ends_first : {true, false}) {
    SCOPED_TRACE(ends_first ? "the thread ends before the shutdown" : "the thread ends during the shutdown");
    EXPECT_EXIT(abort_the_join_then_shut_down(ends_first), ::testing::ExitedWithCode(0), "");
  }
}

TEST(rt_thread, JoinThreadWaitsForTheThread) {
  auto runtime = make_runtime();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([ended] {
    std::this_thread::sleep_for(20ms);
    ended->store(true);
  });
  runtime->block_on(join_thread(std::move(worker)));
  EXPECT_TRUE(ended->load());
  runtime->block_on(join_thread(std::thread()));  // nothing to join
}

}  // namespace
}  // namespace tarvelo::rt::testing
