// Watch channel.

#include <gtest/gtest.h>

#include "rt/select.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "support.hpp"

namespace tarvelo::rt::testing {
namespace {

using boost::asio::awaitable;

class rt_watch : public RtTest {};

// Spawns a watcher, publishes, then publishes twice more with no look in between; expects 1 and
// then 3.
TEST_F(rt_watch, ChangedWakesOnPublishAndSeesTheLatestValue) {
  auto got = run([]() -> awaitable<std::vector<int>> {
    auto [tx, rx] = watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    // The watcher holds its own copy of rx, which starts having seen the initial 0, so its
    // changed() waits for the first send.
    auto watcher = spawn([rx]() mutable -> awaitable<int> {
      (void)co_await rx.changed();
      co_return rx.borrow_and_update();
    });
    co_await sleep(2ms);
    EXPECT_TRUE(tx.send(1).has_value());
    std::vector<int> out;
    out.push_back((co_await watcher.join()).value());
    // Two publications before a look: only the latest is there to see.
    (void)tx.send(2);
    (void)tx.send(3);
    // Only the watcher's copy marked 1 as seen, so rx still has an unseen value: the latest, 3.
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE((co_await rx.changed()).has_value());
    out.push_back(rx.borrow());
    // After changed() and borrow(), no unseen value is left.
    EXPECT_FALSE(rx.has_changed());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

TEST_F(rt_watch, DroppingTheSenderStopsAPeriodicLoop) {
  // The stop-signal use: a maintenance loop ticks until its owner drops the sender.
  auto ticks = run([]() -> awaitable<int> {
    auto [stop_tx, stop_rx] = watch<bool>(false);
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto loop = spawn([stop_rx = std::move(stop_rx), seen]() mutable -> awaitable<int> {
      int n = 0;
      auto ticker = interval(1ms);
      for (;;) {
        auto r = co_await select(stop_rx.changed(), ticker.tick());
        // Index 0 without a value means the sender is gone, so the loop returns its count; any
        // tick or real change counts once.
        if (r.index() == 0 && !std::get<0>(r).has_value()) co_return n;
        seen->store(++n);
      }
    });
    // The loop is ticking before its sender goes.
    auto ticking = [seen] { return seen->load() >= 2; };
    // Waiting for two counted ticks shows the loop is running before its stop.
    EXPECT_TRUE(co_await eventually(ticking));
    // Dropping the only sender is what makes the pending changed() fail.
    stop_tx.reset();
    co_return (co_await loop.join()).value();
  });
  EXPECT_GE(ticks, 2);
}

TEST_F(rt_watch, UnseenValueComesBeforeTheClosedError) {
  auto [first, second] = run([]() -> awaitable<std::pair<bool, bool>> {
    auto [tx, rx] = watch<int>(0);
    (void)tx.send(5);
    // The sender goes after publishing 5: the first changed() still succeeds for that unseen 5,
    // and only the second reports the close.
    tx.reset();
    auto a = co_await rx.changed();
    auto b = co_await rx.changed();
    EXPECT_EQ(rx.borrow(), 5);
    co_return std::pair{a.has_value(), b.has_value()};
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

TEST_F(rt_watch, ReceiversAndSendWithoutThem) {
  auto [tx, rx] = watch<std::string>("a");
  // Copying a receiver adds one to receiver_count, giving 2.
  auto copy = rx;  // has seen what rx has seen
  EXPECT_EQ(tx.receiver_count(), 2u);
  (void)tx.send("b");
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), "b");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
  auto later = tx.subscribe();
  EXPECT_FALSE(later.has_changed());
  // Replacing all three receivers with empty ones closes the channel: send then fails and keeps
  // "b", while send_replace still stores "d".
  rx = WatchReceiver<std::string>();
  copy = WatchReceiver<std::string>();
  later = WatchReceiver<std::string>();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("c").has_value());
  EXPECT_EQ(tx.borrow(), "b");
  tx.send_replace("d");
  EXPECT_EQ(tx.subscribe().borrow(), "d");
}

TEST_F(rt_watch, AbortStopsAWaitForAChange) {
  auto result = run([]() -> awaitable<std::expected<void, JoinError>> {
    auto [tx, rx] = watch<int>(0);
    // The task holds the only receiver, so aborting it leaves the sender closed.
    auto waiter = spawn([rx = std::move(rx)]() mutable -> awaitable<void> { (void)co_await rx.changed(); });
    co_await sleep(2ms);
    waiter.abort();
    auto joined = co_await waiter.join();
    EXPECT_TRUE(tx.is_closed());  // the aborted task's receiver is gone with it
    co_return joined;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

}  // namespace
}  // namespace tarvelo::rt::testing
