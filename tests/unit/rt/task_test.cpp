// Tasks: spawn, join, abort, detach, panics, spawn_blocking, block_on and runtime shutdown.

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support.hpp"

namespace tarvelo::rt::testing {
namespace {

using boost::asio::awaitable;

class rt_task : public RtTest {};

awaitable<int> add_later(int a, int b) {
  co_await sleep(1ms);
  co_return a + b;
}

awaitable<void> sleep_forever(std::shared_ptr<std::atomic<bool>> unwound) {
  DropFlag flag(std::move(unwound));
  co_await sleep(24h);
}

TEST_F(rt_task, JoinGivesTheValueAndVoidTasksJoinToo) {
  auto [sum, void_ok] = run([]() -> awaitable<std::pair<int, bool>> {
    auto handle = spawn(add_later(2, 3));
    auto none = spawn([]() -> awaitable<void> { co_await sleep(1ms); });
    auto value = co_await handle.join();
    auto nothing = co_await none.join();
    co_return std::pair{value.value(), nothing.has_value()};
  });
  EXPECT_EQ(sum, 5);
  EXPECT_TRUE(void_ok);
}

TEST_F(rt_task, BlockOnReturnsTheValueAndRethrows) {
  EXPECT_EQ(runtime_->block_on(add_later(20, 22)), 42);
  EXPECT_THROW(runtime_->block_on([]() -> awaitable<int> {
                 co_await sleep(1ms);
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
}

TEST_F(rt_task, SpawnFromAPlainThreadWithoutRuntimeIsAnError) {
  EXPECT_THROW(spawn(add_later(1, 2)), std::logic_error);
  // but a runtime's own spawn works from anywhere
  auto handle = runtime_->spawn(add_later(1, 2));
  EXPECT_EQ(run([&]() -> awaitable<int> { co_return (co_await handle.join()).value(); }), 3);
}

TEST_F(rt_task, SpawnNeverRunsTheTaskInline) {
  // The caller holds a plain mutex across spawn: a child started inline would deadlock on it.
  auto ok = run([]() -> awaitable<bool> {
    std::mutex m;
    std::atomic<bool> child_ran{false};
    JoinHandle<void> child;
    {
      std::lock_guard lock(m);
      child = spawn([&m, &child_ran]() -> awaitable<void> {
        std::lock_guard inner(m);
        child_ran = true;
        co_return;
      });
      EXPECT_FALSE(child_ran.load());
    }
    co_return (co_await child.join()).has_value() && child_ran.load();
  });
  EXPECT_TRUE(ok);
}

TEST_F(rt_task, AbortStopsATaskBlockedOnATimerAChannelOrAOneshot) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(std::shared_ptr<std::atomic<bool>>)> body;
  };
  // The channel ends stay alive (held here) so only the abort can end the waits.
  auto [tx, rx] = channel<int>(1);
  auto full_tx = tx;
  ASSERT_TRUE(full_tx.try_send(1));
  auto [otx, orx] = oneshot<int>();
  auto rx_ptr = std::make_shared<Receiver<int>>(std::move(rx));
  auto orx_ptr = std::make_shared<OneshotReceiver<int>>(std::move(orx));
  auto [tx2, rx2] = channel<int>(1);
  auto rx2_ptr = std::make_shared<Receiver<int>>(std::move(rx2));
  std::vector<Case> cases = {
      {"timer", [](auto flag) { return sleep_forever(flag); }},
      {"channel receive",
       [rx2_ptr](auto flag) -> awaitable<void> {
         DropFlag f(flag);
         co_await rx2_ptr->recv();
       }},
      {"channel send on a full channel",
       [full_tx](auto flag) mutable -> awaitable<void> {
         DropFlag f(flag);
         (void)co_await full_tx.send(2);
       }},
      {"oneshot receive",
       [orx_ptr](auto flag) -> awaitable<void> {
         DropFlag f(flag);
         (void)co_await orx_ptr->recv();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    auto result = run([&]() -> awaitable<std::expected<void, JoinError>> {
      auto handle = spawn(c.body(unwound));
      co_await sleep(5ms);  // let it reach its wait
      handle.abort();
      co_return co_await handle.join();
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(result.error().message(), "task was cancelled");
    EXPECT_TRUE(unwound->load());
  }
  // The aborted send left the channel as it was: one value, then the end once senders are gone.
  cases.clear();  // holds a sender too
  tx.reset();
  full_tx.reset();
  auto values = run([rx_ptr]() -> awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx_ptr->recv()) got.push_back(*v);
    co_return got;
  });
  EXPECT_EQ(values, std::vector<int>{1});
}

TEST_F(rt_task, AbortBeforeTheTaskStartsAndAfterItFinished) {
  // One worker, held by this coroutine until it awaits the join: the spawned task gets no further
  // than its first suspension before the abort, however the threads are scheduled. Its first sleep
  // may still end normally (when this thread is held up past it, the timer has already fired and its
  // completion waits for the worker), so it suspends once more, where the abort stops it.
  auto one = make_runtime(1);
  auto [early, late] = one->block_on([]() -> awaitable<std::pair<bool, int>> {
    auto never_started = spawn([]() -> awaitable<int> {
      co_await sleep(1ms);
      co_await sleep(1ms);
      co_return 2;
    });
    never_started.abort();
    auto early_result = co_await never_started.join();

    auto finished = spawn(add_later(3, 4));
    while (!finished.is_finished()) co_await sleep(1ms);
    finished.abort();  // too late: the value stays
    auto late_result = co_await finished.join();
    co_return std::pair{!early_result.has_value() && early_result.error().is_cancelled(), late_result.value()};
  });
  EXPECT_TRUE(early);
  EXPECT_EQ(late, 7);
}

TEST_F(rt_task, AbortedTaskThatCatchesStillStopsAtItsNextSuspension) {
  auto result = run([]() -> awaitable<std::expected<int, JoinError>> {
    auto handle = spawn([]() -> awaitable<int> {
      try {
        co_await sleep(24h);
      } catch (const boost::system::system_error&) {
        // swallowed: the cancellation stays set
      }
      co_await sleep(1ms);  // throws again
      co_return 1;
    });
    co_await sleep(5ms);
    handle.abort();
    co_return co_await handle.join();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

TEST_F(rt_task, BusyLoopThatYieldsCanBeAbortedAndLetsOthersRun) {
  // One worker: the spinner and the other task share it only if the spinner yields.
  auto one = make_runtime(1);
  auto [other_ran, result] = one->block_on([]() -> awaitable<std::pair<bool, std::expected<void, JoinError>>> {
    auto others = std::make_shared<std::atomic<int>>(0);
    auto spinner = spawn([]() -> awaitable<void> {
      for (;;) co_await yield_now();
    });
    auto other = spawn([others]() -> awaitable<void> {
      others->fetch_add(1);
      co_return;
    });
    (void)co_await other.join();
    spinner.abort();
    co_return std::pair{others->load() == 1, co_await spinner.join()};
  });
  EXPECT_TRUE(other_ran);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

TEST_F(rt_task, PanicIsReportedWithItsException) {
  auto result = run([]() -> awaitable<std::expected<int, JoinError>> {
    auto handle = spawn([]() -> awaitable<int> {
      co_await sleep(1ms);
      throw std::runtime_error("broken invariant");
    });
    co_return co_await handle.join();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_panic());
  EXPECT_EQ(result.error().message(), "task panicked: broken invariant");
  EXPECT_THROW(std::rethrow_exception(result.error().panic()), std::runtime_error);
  Error as_error = result.error();
  EXPECT_EQ(as_error.message(), "task panicked: broken invariant");
}

TEST_F(rt_task, DroppingOrDetachingTheHandleLetsTheTaskRun) {
  auto [tx, rx] = oneshot<int>();
  auto [tx2, rx2] = oneshot<int>();
  auto got = run([&]() -> awaitable<std::pair<int, int>> {
    {
      auto dropped = spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
        co_await sleep(5ms);
        (void)tx.send(1);
      });
    }
    auto detached = spawn([tx2 = std::move(tx2)]() mutable -> awaitable<void> {
      co_await sleep(5ms);
      (void)tx2.send(2);
    });
    detached.detach();
    EXPECT_FALSE(detached.valid());
    auto a = co_await rx.recv();
    auto b = co_await rx2.recv();
    co_return std::pair{a.value(), b.value()};
  });
  EXPECT_EQ(got, std::pair(1, 2));
}

TEST_F(rt_task, JoinCancelledByAbortLeavesTheJoinedTaskRunning) {
  auto value = run([]() -> awaitable<int> {
    auto [go_tx, go_rx] = oneshot<int>();
    auto slow = std::make_shared<JoinHandle<int>>(spawn([go_rx = std::move(go_rx)]() mutable -> awaitable<int> {
      co_return (co_await go_rx.recv()).value();
    }));
    auto joiner = spawn([slow]() -> awaitable<void> { (void)co_await slow->join(); });
    co_await sleep(2ms);
    joiner.abort();
    auto joined = co_await joiner.join();
    EXPECT_TRUE(!joined && joined.error().is_cancelled());
    EXPECT_FALSE(slow->is_finished());
    (void)go_tx.send(42);
    co_return (co_await slow->join()).value();
  });
  EXPECT_EQ(value, 42);
}

TEST_F(rt_task, SpawnBlockingRunsOffTheWorkersAndRethrows) {
  auto [value, on_worker] = run([]() -> awaitable<std::pair<int, bool>> {
    auto id = co_await spawn_blocking([] {
      std::this_thread::sleep_for(5ms);
      return std::this_thread::get_id();
    });
    auto n = co_await spawn_blocking([] { return 7; });
    co_return std::pair{n, id == std::this_thread::get_id()};
  });
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(on_worker);
  EXPECT_THROW(run([]() -> awaitable<void> { co_await spawn_blocking([] { throw std::runtime_error("io"); }); }),
               std::runtime_error);
}

TEST_F(rt_task, ManyBlockingCallsRunConcurrently) {
  // Eight calls that each wait until all eight have started: a pool that ran them one by one, or
  // fewer at a time, would never finish them.
  auto ok = run([]() -> awaitable<bool> {
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<bool>> calls;
    for (int i = 0; i < 8; ++i) {
      calls.push_back(spawn([started]() -> awaitable<bool> {
        // Named first: see the note on lambdas in co_await expressions in rt/runtime.hpp.
        auto call = [started] {
          started->fetch_add(1);
          auto deadline = Clock::now() + kPatience;
          while (started->load() < 8 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
          return started->load() >= 8;
        };
        co_return co_await spawn_blocking(std::move(call));
      }));
    }
    bool all = true;
    for (auto& c : calls) all = (co_await c.join()).value() && all;
    co_return all;
  });
  EXPECT_TRUE(ok);
}

TEST(rt_runtime, DestructionAbortsRunningTasksAndJoinsItsThreads) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto blocked_unwound = std::make_shared<std::atomic<bool>>(false);
  auto blocking_done = std::make_shared<std::atomic<bool>>(false);
  // Each task counts itself once it is where the destruction must find it.
  auto started = std::make_shared<std::atomic<int>>(0);
  constexpr int kTasks = 7;
  JoinHandle<void> sleeper;
  {
    auto runtime = make_runtime(2);
    sleeper = runtime->spawn([unwound, started]() -> awaitable<void> {
      DropFlag flag(unwound);
      ++*started;
      co_await sleep(24h);
    });
    auto [tx, rx] = channel<int>(1);
    runtime->spawn([rx = std::move(rx), blocked_unwound, started]() mutable -> awaitable<void> {
      DropFlag flag(blocked_unwound);
      ++*started;
      (void)co_await rx.recv();
    });
    runtime->spawn([blocking_done, started]() -> awaitable<void> {
      auto call = [blocking_done, started] {
        ++*started;
        std::this_thread::sleep_for(20ms);
        blocking_done->store(true);
      };
      co_await spawn_blocking(std::move(call));
      co_await sleep(24h);
    });
    // Tasks blocked in the bridge, on every worker, and more of them.
    for (int i = 0; i < 4; ++i) {
      runtime->spawn([started]() -> awaitable<void> {
        run_async([started]() -> awaitable<void> {
          ++*started;
          co_await sleep(24h);
        });
        co_return;
      });
    }
    const auto patience = std::chrono::steady_clock::now() + kPatience;
    while (started->load() < kTasks && std::chrono::steady_clock::now() < patience) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started->load(), kTasks) << "not every task started";
    // tx is still alive here: only the abort can end the receiving task.
  }
  EXPECT_TRUE(unwound->load());
  EXPECT_TRUE(blocked_unwound->load());
  EXPECT_TRUE(blocking_done->load());
  EXPECT_TRUE(sleeper.is_finished());
}

TEST(rt_runtime, DestructionGivesUpOnTasksThatIgnoreTheAbort) {
  // The tasks keep their thread busy past the grace period; destruction must still end, and the
  // bridged caller is released rather than left waiting for its body.
  auto caller_released = std::make_shared<std::atomic<bool>>(false);
  auto body_unwound = std::make_shared<std::atomic<bool>>(false);
  JoinHandle<void> caller;
  {
    RuntimeOptions options;
    options.worker_threads = 2;
    options.shutdown_grace = 20ms;
    auto runtime = Runtime::create(options).value();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto body = [](std::shared_ptr<std::atomic<bool>> unwound,
                   std::shared_ptr<std::atomic<bool>> started) -> awaitable<void> {
      DropFlag flag(std::move(unwound));
      started->store(true);
      std::this_thread::sleep_for(200ms);  // deaf to the abort meanwhile
      co_await sleep(24h);
    };
    caller = runtime->spawn([body, body_unwound, started, caller_released]() -> awaitable<void> {
      try {
        run_async(body(body_unwound, started));
      } catch (const boost::system::system_error&) {
        caller_released->store(true);
        throw;
      }
      co_return;
    });
    while (!started->load()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(caller_released->load());
  EXPECT_TRUE(body_unwound->load());
  EXPECT_TRUE(caller.is_finished());
}

TEST(rt_runtime, JoinBlockingIsLetGoWhenTheReleaseGivesUpOnTheTask) {
  // A task deaf to the abort (it holds its worker until the waiting thread was let go): the thread
  // waiting for it in join_blocking gets none once the release stops waiting for its tasks, as a
  // bridged caller is released.
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> gave_up{false};
  std::thread waiter;
  {
    RuntimeOptions options;
    options.worker_threads = 2;
    options.shutdown_grace = 20ms;
    auto runtime = Runtime::create(options).value();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto deaf = runtime->spawn([started, let_go]() -> awaitable<void> {
      started->store(true);
      while (!let_go->load()) std::this_thread::sleep_for(1ms);
      co_await sleep(24h);
    });
    while (!started->load()) std::this_thread::sleep_for(1ms);
    waiter = std::thread([&gave_up, let_go, task = std::move(deaf)]() mutable {
      gave_up.store(!task.join_blocking().has_value());
      let_go->store(true);
    });
  }
  waiter.join();
  EXPECT_TRUE(gave_up.load());
}

TEST(rt_runtime, CurrentIsSetOnRuntimeThreadsOnly) {
  auto runtime = make_runtime(1);
  EXPECT_EQ(Runtime::current(), nullptr);
  auto* seen = runtime->block_on([]() -> awaitable<Runtime*> { co_return Runtime::current(); });
  EXPECT_EQ(seen, runtime.get());
  auto* blocking_seen = runtime->block_on(
      []() -> awaitable<Runtime*> { co_return co_await spawn_blocking([] { return Runtime::current(); }); });
  EXPECT_EQ(blocking_seen, runtime.get());
  EXPECT_THROW(runtime->block_on([&]() -> awaitable<void> {
                 runtime->block_on(sleep(1ms));
                 co_return;
               }),
               std::logic_error);
}

}  // namespace
}  // namespace tarvelo::rt::testing
