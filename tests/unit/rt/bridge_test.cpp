// run_async: the synchronous bridge and its compensation.

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support.hpp"

namespace tarvelo::rt::testing {
namespace {

using boost::asio::awaitable;

TEST(rt_bridge, EveryWorkerBlockedInTheBridgeAndTheRuntimeStillRuns) {
  constexpr std::size_t kWorkers = 2;
  constexpr int kCallers = kWorkers + 2;
  auto runtime = make_runtime(kWorkers);

  struct Shared {
    std::atomic<int> ticks{0};
    std::atomic<int> inside{0};  // callers currently blocked in run_async
    std::atomic<int> verified{0};  // bodies that checked the ticker
    std::atomic<bool> stop{false};
  };
  auto shared = std::make_shared<Shared>();

  // A 10 ms ticker: it needs a thread now and then, while every worker is blocked.
  auto ticker = runtime->spawn([shared]() -> awaitable<void> {
    while (!shared->stop.load()) {
      co_await sleep(10ms);
      shared->ticks.fetch_add(1);
    }
  });

  // Each body waits until every caller is inside the bridge, then until the ticker has ticked
  // three more times, then until every body got that far (so no caller leaves the bridge early):
  // it returns its index only if the runtime moved on while all callers were blocked.
  auto body = [](std::shared_ptr<Shared> s, int index) -> awaitable<int> {
    auto deadline = Clock::now() + kPatience;
    while (s->inside.load() < kCallers && Clock::now() < deadline) co_await sleep(1ms);
    int start = s->ticks.load();
    while (s->ticks.load() < start + 3 && Clock::now() < deadline) co_await sleep(1ms);
    bool ticked = s->ticks.load() >= start + 3 && s->inside.load() == kCallers;
    s->verified.fetch_add(1);
    while (s->verified.load() < kCallers && Clock::now() < deadline) co_await sleep(1ms);
    co_return ticked ? index : -1;
  };

  std::vector<JoinHandle<int>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(runtime->spawn([shared, body, i]() -> awaitable<int> {
      shared->inside.fetch_add(1);
      int value = run_async(body(shared, i));  // blocks this thread
      shared->inside.fetch_sub(1);
      co_return value;
    }));
  }

  auto results = runtime->block_on([&]() -> awaitable<std::vector<int>> {
    std::vector<int> out;
    for (auto& c : callers) out.push_back((co_await c.join()).value());
    shared->stop.store(true);
    (void)co_await ticker.join();
    co_return out;
  });
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3}));
}

TEST(rt_bridge, NestedBridgesAndExceptions) {
  auto runtime = make_runtime(1);
  auto value = runtime->block_on([]() -> awaitable<int> {
    int outer = run_async([]() -> awaitable<int> {
      int inner = run_async([]() -> awaitable<int> {
        co_await sleep(1ms);
        co_return 20;
      });
      co_return inner + 1;
    });
    co_return outer * 2;
  });
  EXPECT_EQ(value, 42);
  EXPECT_THROW(runtime->block_on([]() -> awaitable<void> {
                 run_async([]() -> awaitable<void> {
                   co_await sleep(1ms);
                   throw std::invalid_argument("bad");
                 });
                 co_return;
               }),
               std::invalid_argument);
}

TEST(rt_bridge, FromAPlainThreadNoCompensationIsNeeded) {
  auto runtime = make_runtime(1);
  int value = 0;
  std::thread plain([&] { value = runtime->run_async([]() -> awaitable<int> {
                            co_await sleep(1ms);
                            co_return 5;
                          }); });
  plain.join();
  EXPECT_EQ(value, 5);
  // rt::run_async needs a runtime thread to find its runtime.
  EXPECT_THROW(run_async(sleep(1ms)), std::logic_error);
}

// The shape of a destructor that runs on a worker and joins a thread whose end waits for a task:
// on a one-worker runtime the task can only run because the runtime stands in for the worker.
TEST(rt_bridge, BlockInPlaceOnTheOnlyWorkerLetsTheTasksItWaitsForRun) {
  auto runtime = make_runtime(1);
  const int value = runtime->block_on([]() -> awaitable<int> {
    auto other = spawn([]() -> awaitable<int> {
      co_await sleep(1ms);
      co_return 7;
    });
    int got = 0;
    block_in_place([&] {
      std::thread waiter([&] {
        auto joined = other.join_blocking();
        got = joined && *joined ? **joined : -1;
      });
      waiter.join();
    });
    co_return got;
  });
  EXPECT_EQ(value, 7);
  // The stand-in retires once the worker is back.
  Runtime* rt = runtime.get();
  EXPECT_TRUE(runtime->block_on([rt]() -> awaitable<bool> {
    auto retired = [rt] { return rt->compensating_threads() == 0; };
    co_return co_await eventually(std::move(retired));
  }));
  // Off the runtime it simply runs.
  EXPECT_EQ(block_in_place([] { return 3; }), 3);
}

// Run in a child process: a release that never ends shows as exit status 3.
void release_while_a_worker_waits_in_place() {
  RuntimeOptions options;
  options.worker_threads = 1;
  options.shutdown_grace = 120s;  // longer than the patience below: the release must not need it
  auto runtime = Runtime::create(options).value();
  // As the TUN inbound's end: the destructor joins a thread, the thread waits for a task.
  struct Owner {
    std::thread thread;
    ~Owner() {
      block_in_place([this] { thread.join(); });
    }
  };
  auto [never_tx, never_rx] = oneshot<int>();
  auto waited = runtime->spawn([rx = std::move(never_rx)]() mutable -> awaitable<void> { (void)co_await rx.recv(); });
  auto owner = std::make_shared<Owner>();
  owner->thread = std::thread([task = std::move(waited)]() mutable { (void)task.join_blocking(); });
  // The owner's last holder: a task that waits until the release aborts it.
  auto [hold_tx, hold_rx] = oneshot<int>();
  auto hold = [](std::shared_ptr<Owner> o, OneshotReceiver<int> until) -> awaitable<void> {
    (void)co_await until.recv();
    o.reset();
  };
  runtime->spawn(hold(std::move(owner), std::move(hold_rx))).detach();
  std::atomic<bool> released{false};
  std::thread release([&] {
    runtime.reset();
    released.store(true);
  });
  const auto deadline = Clock::now() + kPatience;
  while (!released.load()) {
    if (Clock::now() > deadline) std::_Exit(3);
    std::this_thread::sleep_for(1ms);
  }
  release.join();
  std::_Exit(0);
}

TEST(rt_bridge, ReleaseWhileTheOnlyWorkerWaitsInPlaceForTasksEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(release_while_a_worker_waits_in_place(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvelo::rt::testing
