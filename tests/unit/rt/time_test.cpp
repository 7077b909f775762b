// Time and selection: sleep, timeout, select, interval.

#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>

#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "support.hpp"

namespace tarvelo::rt::testing {
namespace {

using boost::asio::awaitable;

class rt_time : public RtTest {};

awaitable<int> value_after(Duration delay, int value) {
  co_await sleep(delay);
  co_return value;
}

awaitable<int> throw_after(Duration delay) {
  co_await sleep(delay);
  throw std::runtime_error("failed");
}

TEST_F(rt_time, SleepWaitsAtLeastItsDuration) {
  auto elapsed = run([]() -> awaitable<Duration> {
    auto start = Clock::now();
    co_await sleep(20ms);
    co_return Clock::now() - start;
  });
  EXPECT_GE(elapsed, 20ms);
}

TEST_F(rt_time, TimeoutGivesTheValueOrElapsedOrTheException) {
  auto [quick, slow, failing, unit] =
      run([]() -> awaitable<std::tuple<std::expected<int, Elapsed>, std::expected<int, Elapsed>, bool,
                                       std::expected<void, Elapsed>>> {
        auto quick = co_await timeout(kPatience, value_after(1ms, 7));
        auto slow = co_await timeout(5ms, value_after(24h, 8));
        bool threw = false;
        try {
          // Fails long before its deadline: the failure comes out at once, not at the deadline.
          (void)co_await timeout(24h, throw_after(1ms));
        } catch (const std::runtime_error&) {
          threw = true;
        }
        auto unit = co_await timeout(kPatience, sleep(1ms));
        co_return std::tuple{quick, slow, threw, unit};
      });
  EXPECT_EQ(quick.value(), 7);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "deadline has elapsed");
  EXPECT_TRUE(failing);
  EXPECT_TRUE(unit.has_value());
}

TEST_F(rt_time, TimeoutCancelsTheOperationItGaveUpOn) {
  // The timed-out receive must not take the value sent afterwards.
  auto got = run([]() -> awaitable<std::pair<bool, int>> {
    auto [tx, rx] = channel<int>(4);
    auto first = co_await timeout(5ms, rx.recv());
    (void)co_await tx.send(9);
    auto second = co_await rx.recv();
    co_return std::pair{first.has_value(), second.value_or(-1)};
  });
  EXPECT_FALSE(got.first);
  EXPECT_EQ(got.second, 9);
}

TEST_F(rt_time, SelectTakesTheFirstAndCancelsTheOther) {
  auto got = run([]() -> awaitable<std::pair<std::size_t, int>> {
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    auto loser = [](std::shared_ptr<std::atomic<bool>> flag) -> awaitable<int> {
      DropFlag f(std::move(flag));
      co_await sleep(24h);
      co_return 0;
    };
    auto r = co_await select(loser(unwound), value_after(1ms, 3));
    EXPECT_TRUE(unwound->load());  // the loser is over before select returns
    co_return std::pair{r.index(), std::get<1>(r)};
  });
  EXPECT_EQ(got, (std::pair<std::size_t, int>(1, 3)));

  auto first = run([]() -> awaitable<std::size_t> {
    auto r = co_await select(sleep(1ms), value_after(24h, 1));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
    co_return r.index();
  });
  EXPECT_EQ(first, 0u);
  // An exception from the first to finish is rethrown.
  EXPECT_THROW(run([]() -> awaitable<void> { (void)co_await select(throw_after(1ms), value_after(24h, 1)); }),
               std::runtime_error);
}

TEST_F(rt_time, AbortReachesBothSidesOfASelect) {
  auto result = run([]() -> awaitable<std::expected<void, JoinError>> {
    auto handle = spawn([]() -> awaitable<void> { (void)co_await select(sleep(24h), value_after(24h, 1)); });
    co_await sleep(5ms);
    handle.abort();
    co_return co_await handle.join();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

TEST_F(rt_time, IntervalTicksOnItsScheduleAndHandlesMissedTicks) {
  auto checks = run([]() -> awaitable<std::vector<bool>> {
    std::vector<bool> out;
    auto start = Clock::now();
    auto ticker = interval(10ms);
    auto t0 = co_await ticker.tick();  // at once
    out.push_back(t0 >= start && t0 <= Clock::now());
    auto t1 = co_await ticker.tick();
    auto t2 = co_await ticker.tick();
    out.push_back(t1 - t0 == 10ms && t2 - t1 == 10ms);
    out.push_back(Clock::now() >= t2);

    // Busy for three and a half periods: Burst gives the missed ticks back to back on the grid.
    auto burst = interval_at(Clock::now(), 10ms);
    auto b0 = co_await burst.tick();
    co_await sleep(35ms);
    auto b1 = co_await burst.tick();
    auto b2 = co_await burst.tick();
    out.push_back(b1 == b0 + 10ms && b2 == b0 + 20ms);

    // Skip jumps to the next instant of the grid after now.
    auto skip = interval_at(Clock::now(), 10ms);
    skip.set_missed_tick_behavior(MissedTickBehavior::Skip);
    auto s0 = co_await skip.tick();
    co_await sleep(35ms);
    (void)co_await skip.tick();  // the late tick itself
    auto s2 = co_await skip.tick();
    out.push_back((s2 - s0) % 10ms == Duration::zero() && s2 - s0 >= 40ms);

    // Delay restarts the schedule from the late tick.
    auto delay = interval_at(Clock::now(), 10ms);
    delay.set_missed_tick_behavior(MissedTickBehavior::Delay);
    (void)co_await delay.tick();
    co_await sleep(35ms);
    auto d1 = co_await delay.tick();  // scheduled 10 ms in, delivered 35 ms in
    auto d2 = co_await delay.tick();
    out.push_back(d2 - d1 >= 35ms);
    co_return out;
  });
  EXPECT_EQ(checks, std::vector<bool>(6, true));
}

}  // namespace
}  // namespace tarvelo::rt::testing
