// Channels: bounded mpsc and one-shot.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "support.hpp"

namespace tarvelo::rt::testing {
namespace {

using boost::asio::awaitable;

// Tests the bounded multi-producer channel and the one-shot channel, mostly inside coroutines run
// on the fixture's runtime. Producers are spawned tasks holding copies of a sender; a send waits
// while the buffer is at capacity, and the receiver's stream ends only when every sender copy is
// gone and the buffered values have been read. Resetting the receiver makes waiting and later
// sends fail. The one-shot tests cover delivery, a sender dropped without sending, a value handed
// back when the receiver is gone, and a receive cancelled by a timeout that leaves the channel
// usable.
class rt_channel : public RtTest {};

// Capacity 2: "a" and "b" fill the buffer, "c" is refused as Full, and after "a" is taken there is
// room for "c"; values come out in send order.
TEST_F(rt_channel, CapacityAndTryOperations) {
  auto [tx, rx] = channel<std::string>(2);
  EXPECT_EQ(tx.capacity(), 2u);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  EXPECT_EQ(tx.try_send("c").error(), TrySendError::Full);
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_TRUE(tx.try_send("c"));
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().value(), "c");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  // Empty while a sender lives turns into Disconnected once the last sender is reset.
  tx.reset();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);

  auto [tx0, rx0] = channel<int>(0);  // a zero capacity counts as one
  EXPECT_EQ(tx0.capacity(), 1u);
}

TEST_F(rt_channel, SendWaitsForRoomAndKeepsOrder) {
  auto got = run([]() -> awaitable<std::pair<std::vector<int>, bool>> {
    auto [tx, rx] = channel<int>(2);
    // Shared with the producer, which stores the number of sends that have completed.
    auto progress = std::make_shared<std::atomic<int>>(0);
    auto producer = spawn([tx = std::move(tx), progress]() mutable -> awaitable<void> {
      for (int i = 0; i < 6; ++i) {
        (void)co_await tx.send(i);
        progress->store(i + 1);
      }
    });
    // With nobody receiving the producer gets no further than the capacity: once it has filled
    // the buffer it stays there, however long it is given.
    auto two_sent = [&] { return progress->load() >= 2; };
    // Waits, at most kPatience, until two sends have gone through.
    bool filled = co_await eventually(two_sent);
    // The extra 20ms gives the producer time to overrun; held_back demands the count still be
    // exactly 2, so the third send is still waiting.
    co_await sleep(20ms);
    bool held_back = filled && progress->load() == 2;
    std::vector<int> values;
    while (auto v = co_await rx.recv()) values.push_back(*v);
    (void)co_await producer.join();
    co_return std::pair{values, held_back};
  });
  EXPECT_EQ(got.first, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(got.second);
}

TEST_F(rt_channel, LastSenderDropEndsTheStreamAfterTheBufferedValues) {
  struct Case {
    const char* name;
    int buffered;  // values left in the buffer when the last sender goes
    int capacity;
  };
  // Capacity 4 with 0, 2 or 4 values buffered; even the full case sends without a receiver because
  // four values fit.
  for (auto c : {Case{"empty", 0, 4}, Case{"partly full", 2, 4}, Case{"full", 4, 4}}) {
    SCOPED_TRACE(c.name);
    auto values = run([c]() -> awaitable<std::vector<int>> {
      auto [tx, rx] = channel<int>(c.capacity);
      auto tx2 = tx;  // a clone: the stream ends only when both are gone
      // Values go through the clone, then both senders are reset before any receive.
      for (int i = 0; i < c.buffered; ++i) (void)co_await tx2.send(i);
      tx.reset();
      tx2.reset();
      std::vector<int> out;
      while (auto v = co_await rx.recv()) out.push_back(*v);
      // and it stays ended
      EXPECT_FALSE((co_await rx.recv()).has_value());
      co_return out;
    });
    // Expected is 0..buffered-1, e.g. {0, 1} for the partly full case.
    std::vector<int> expected;
    for (int i = 0; i < c.buffered; ++i) expected.push_back(i);
    EXPECT_EQ(values, expected);
  }
}

TEST_F(rt_channel, LastSenderDropWakesAWaitingReceiver) {
  auto ended = run([]() -> awaitable<bool> {
    auto [tx, rx] = channel<int>(1);
    // The receiver is spawned on an empty channel and has time to suspend in recv before the only
    // sender is reset, which must wake it with an empty result.
    auto receiver = spawn([rx = std::move(rx)]() mutable -> awaitable<bool> {
      co_return !(co_await rx.recv()).has_value();
    });
    co_await sleep(5ms);
    tx.reset();
    co_return (co_await receiver.join()).value();
  });
  EXPECT_TRUE(ended);
}

TEST_F(rt_channel, ReceiverDropFailsWaitingAndLaterSends) {
  auto [waiting_failed, later_failed, closed] = run([]() -> awaitable<std::tuple<bool, bool, bool>> {
    // Capacity 1, so this first send fills the buffer and the spawned send of 2 has to wait.
    auto [tx, rx] = channel<int>(1);
    (void)co_await tx.send(1);
    // The lambda captures a copy of tx, so the blocked task owns its own sender.
    auto blocked = spawn([tx]() mutable -> awaitable<bool> { co_return !(co_await tx.send(2)).has_value(); });
    co_await sleep(5ms);
    // Dropping the receiver must fail the waiting send as well as the later one.
    rx.reset();
    bool waiting = (co_await blocked.join()).value();
    bool later = !(co_await tx.send(3)).has_value();
    // try_send reports Closed, not Full, even though a value still sits in the buffer.
    co_return std::tuple{waiting, later, tx.is_closed() && tx.try_send(4).error() == TrySendError::Closed};
  });
  EXPECT_TRUE(waiting_failed);
  EXPECT_TRUE(later_failed);
  EXPECT_TRUE(closed);
}

TEST_F(rt_channel, ManyProducersDeliverEverything) {
  auto sum = run([]() -> awaitable<long> {
    // A capacity of 3 against eight producers keeps most of them waiting for room.
    auto [tx, rx] = channel<int>(3);
    for (int p = 0; p < 8; ++p) {
      spawn([tx, p]() mutable -> awaitable<void> {
        for (int i = 0; i < 100; ++i) (void)co_await tx.send(p * 1000 + i);
      });
    }
    // The eight task copies are now the only senders, so the loop ends after all their values
    // arrive.
    tx.reset();
    long total = 0;
    int count = 0;
    while (auto v = co_await rx.recv()) {
      total += *v;
      ++count;
    }
    // 8 producers times 100 values.
    EXPECT_EQ(count, 800);
    co_return total;
  });
  // The sum is 100 * 1000 * (0+...+7) + 8 * (0+...+99) = 2,800,000 + 39,600 = 2,839,600.
  long expected = 0;
  for (int p = 0; p < 8; ++p)
    for (int i = 0; i < 100; ++i) expected += p * 1000 + i;
  EXPECT_EQ(sum, expected);
}

TEST_F(rt_channel, MoveOnlyValues) {
  auto value = run([]() -> awaitable<int> {
    // unique_ptr cannot be copied, so the value has to be moved in by send and out by recv.
    auto [tx, rx] = channel<std::unique_ptr<int>>(1);
    (void)co_await tx.send(std::make_unique<int>(11));
    // The first dereference opens the recv result, the second the unique_ptr.
    co_return **(co_await rx.recv());
  });
  EXPECT_EQ(value, 11);
}

TEST_F(rt_channel, OneshotDeliversOrReportsTheDroppedSender) {
  auto [value, dropped_error, late] = run([]() -> awaitable<std::tuple<int, std::string, bool>> {
    auto [tx, rx] = oneshot<int>();
    // The sender sleeps 2ms first, so recv below is already waiting when 5 arrives.
    spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
      co_await sleep(2ms);
      (void)tx.send(5);
    });
    auto v = co_await rx.recv();

    // tx2 is moved into a task that ends without sending, which destroys the sender and wakes rx2
    // with an error.
    auto [tx2, rx2] = oneshot<int>();
    spawn([tx2 = std::move(tx2)]() mutable -> awaitable<void> {
      co_await sleep(2ms);
      // dropped without sending
      co_return;
    });
    auto e = co_await rx2.recv();

    auto [tx3, rx3] = oneshot<int>();
    EXPECT_FALSE(rx3.try_recv().has_value());  // nothing yet
    // Assigning a default receiver drops rx3, so the send fails and hands 8 back as its error.
    rx3 = OneshotReceiver<int>();             // receiver gone: the value comes back
    auto back = tx3.send(8);
    // An unexpected success yields an empty string, which then fails the message check.
    co_return std::tuple{v.value(), e.has_value() ? std::string() : e.error().message(),
                         !back.has_value() && back.error() == 8};
  });
  EXPECT_EQ(value, 5);
  EXPECT_EQ(dropped_error, "channel closed");
  EXPECT_TRUE(late);
}

TEST_F(rt_channel, OneshotValueSurvivesACancelledReceive) {
  auto value = run([]() -> awaitable<int> {
    auto [tx, rx] = oneshot<int>();
    // The timeout cancels the first receive after 2ms; the receiver stays usable and the second
    // receive gets the value sent afterwards.
    auto first = co_await timeout(2ms, rx.recv());
    EXPECT_FALSE(first.has_value());
    (void)tx.send(3);
    co_return (co_await rx.recv()).value();
  });
  EXPECT_EQ(value, 3);
}

}  // namespace
}  // namespace tarvelo::rt::testing
