// run_async: the synchronous bridge and its compensation.

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvelo::rt::testing
