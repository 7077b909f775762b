// Broadcast channel.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/broadcast.hpp"
#include "rt/time.hpp"
#include "support.hpp"

namespace tarvelo::rt::testing {
namespace {

using boost::asio::awaitable;

// Tests the multi-receiver broadcast channel by running coroutines on the fixture's runtime and
// turning what each receiver drains into strings, so that values and lag reports can be compared
// in one vector. A sender's send goes to every receiver subscribed at that moment, and a receiver
// that falls more than the capacity behind is told how many values it skipped. The stream ends for
// receivers only once every sender clone has been reset and the buffered values have been read.
// The last test checks the non-waiting try_recv results and the text of a lag error.
class rt_broadcast : public RtTest {};

// Everything a receiver gets until Closed: values, and "lagged N" entries.
awaitable<std::vector<std::string>> drain(BroadcastReceiver<int>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto v = co_await rx.recv();
    if (v) {
      out.push_back(std::to_string(*v));
    } else if (v.error().is_lagged()) {
      out.push_back("lagged " + std::to_string(v.error().skipped));
    } else {
      co_return out;
    }
  }
}

TEST_F(rt_broadcast, EveryReceiverGetsEveryValueThenClosed) {
  auto [a, b, late] = run([]() -> awaitable<std::tuple<std::vector<std::string>, std::vector<std::string>,
                                                        std::vector<std::string>>> {
    auto [tx, rx1] = broadcast<int>(8);
    auto rx2 = tx.subscribe();
    // The returned count is the number of receivers the value reached: rx1 and rx2, so 2.
    EXPECT_EQ(tx.send(1).value(), 2u);
    // rx3 is created after value 1 went out, which is why its list holds only "2".
    auto rx3 = rx1.resubscribe();  // sees only what comes next
    auto tx2 = tx;
    (void)tx2.send(2);
    // Resetting tx alone does not close the channel because the copy tx2 is still a sender.
    tx.reset();
    // The three receivers are rx1, rx2 and rx3.
    EXPECT_EQ(tx2.receiver_count(), 3u);
    tx2.reset();  // last sender: receivers drain, then Closed
    // The drains run one after another; each ends because no sender is left.
    co_return std::tuple{co_await drain(rx1), co_await drain(rx2), co_await drain(rx3)};
  });
  EXPECT_EQ(a, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(b, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(late, (std::vector<std::string>{"2"}));
}

TEST_F(rt_broadcast, LaggingReceiverLearnsHowManyItMissed) {
  auto got = run([]() -> awaitable<std::vector<std::string>> {
    // Capacity 2 with five values 0..4: only 3 and 4 are still held, so the receiver first learns
    // that 5 - 2 = 3 values were skipped.
    auto [tx, rx] = broadcast<int>(2);
    for (int i = 0; i < 5; ++i) (void)tx.send(i);
    tx.reset();
    co_return co_await drain(rx);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"lagged 3", "3", "4"}));
}

TEST_F(rt_broadcast, WaitingReceiversWakeOnSendAndSendWithoutReceiversFails) {
  auto got = run([]() -> awaitable<std::vector<std::string>> {
    auto [tx, rx] = broadcast<int>(4);
    auto r2 = tx.subscribe();
    // Both receivers are spawned before any send, and the 5ms sleep lets them suspend in recv, so
    // the sends must wake waiting receivers.
    auto first = spawn([rx = std::move(rx)]() mutable -> awaitable<std::vector<std::string>> { co_return co_await drain(rx); });
    auto second = spawn([r2 = std::move(r2)]() mutable -> awaitable<std::vector<std::string>> { co_return co_await drain(r2); });
    co_await sleep(5ms);
    (void)tx.send(7);
    co_await sleep(2ms);
    (void)tx.send(8);
    tx.reset();
    auto a = (co_await first.join()).value();
    auto b = (co_await second.join()).value();
    // Every receiver sees the same sequence.
    EXPECT_EQ(a, b);

    // Replacing the only receiver with a default-constructed one drops it, so a send with zero
    // receivers returns an error.
    auto [lonely, gone] = broadcast<int>(1);
    gone = BroadcastReceiver<int>();
    EXPECT_FALSE(lonely.send(1).has_value());
    co_return a;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"7", "8"}));
}

TEST_F(rt_broadcast, TryRecvReportsEmptyLaggedAndClosed) {
  auto [tx, rx] = broadcast<int>(1);
  // A fresh receiver with nothing sent gets Empty, not Closed, because its sender is still alive.
  EXPECT_EQ(rx.try_recv().error().kind, BroadcastTryRecvError::Kind::Empty);
  (void)tx.send(1);
  (void)tx.send(2);
  // Capacity 1: the second send overwrote 1, so the receiver is told it skipped one value and then
  // reads 2.
  auto lagged = rx.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, BroadcastTryRecvError::Kind::Lagged);
  EXPECT_EQ(lagged.error().skipped, 1u);
  EXPECT_EQ(rx.try_recv().value(), 2);
  tx.reset();
  // Closed comes only after the buffer has been read and the last sender is gone.
  EXPECT_EQ(rx.try_recv().error().kind, BroadcastTryRecvError::Kind::Closed);
  EXPECT_EQ((BroadcastRecvError{BroadcastRecvError::Kind::Lagged, 4}.message()), "channel lagged by 4");
}

}  // namespace
}  // namespace tarvelo::rt::testing
