// Async Mutex and RwLock.

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/sync.hpp"
#include "rt/time.hpp"
#include "support.hpp"

namespace tarvelo::rt::testing {
namespace {

using boost::asio::awaitable;

// Tests the runtime's async Mutex and RwLock by spawning tasks that contend for a lock shared
// through shared_ptr. The tests use waiting() to hold off until a given number of tasks have
// queued, which fixes the arrival order before a lock is released. They check mutual exclusion
// across suspensions, service in arrival order, removal of an aborted waiter from the queue,
// readers sharing the lock, a queued writer holding back later readers, readers admitted when the
// writer ahead of them is cancelled, and the try operations with their guards.
class rt_sync : public RtTest {};

// Waits until `n` calls wait for the lock.
template <class Lock>
awaitable<bool> until_waiting(const Lock& lock, std::size_t n) {
  auto queued = [&lock, n] { return lock.waiting() == n; };
  co_return co_await eventually(queued);
}

// Eight tasks each increment fifty times while counting how many are inside at once.
TEST_F(rt_sync, MutexExcludesAcrossSuspensionsAndThreads) {
  struct Counter {
    long value = 0;  // plain: only the mutex protects it
  };
  auto result = run([]() -> awaitable<std::pair<long, int>> {
    auto mutex = std::make_shared<Mutex<Counter>>();
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.push_back(spawn([mutex, inside, most]() -> awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          // Each increment reads, may suspend, then writes, so any overlap of holders would lose
          // updates.
          auto guard = co_await mutex->lock();
          int now = inside->fetch_add(1) + 1;
          int seen = most->load();
          // Raises most to now only if now is larger; a failed exchange reloads seen and retries.
          while (now > seen && !most->compare_exchange_weak(seen, now)) {
          }
          long v = guard->value;
          if (i % 10 == 0) co_await sleep(0ms);  // suspend while holding it
          guard->value = v + 1;
          inside->fetch_sub(1);
        }
      }));
    }
    for (auto& t : tasks) (void)co_await t.join();
    auto guard = co_await mutex->lock();
    co_return std::pair{guard->value, most->load()};
  });
  // 8 tasks times 50 increments with none lost gives 400, and at most one holder at a time gives
  // 1.
  EXPECT_EQ(result.first, 400);
  EXPECT_EQ(result.second, 1);
}

TEST_F(rt_sync, MutexServesWaitersInArrivalOrder) {
  auto order = run([]() -> awaitable<std::vector<int>> {
    auto mutex = std::make_shared<Mutex<std::vector<int>>>();
    // Holding the lock through try_lock forces every spawned task to queue.
    auto held = mutex->try_lock();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(mutex->try_lock().has_value());
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 5; ++i) {
      waiters.push_back(spawn([mutex, i]() -> awaitable<void> {
        auto guard = co_await mutex->lock();
        guard->push_back(i);
      }));
      // The next waiter is spawned only after this one has queued, fixing arrival order 0..4.
      EXPECT_TRUE(co_await until_waiting(*mutex, i + 1));
    }
    // Releasing hands the lock to the queued tasks, which must append in the order they arrived.
    held->unlock();
    for (auto& w : waiters) (void)co_await w.join();
    co_return *(co_await mutex->lock());
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(rt_sync, AbortedWaiterLeavesTheQueueAndTheLockMovesOn) {
  auto got = run([]() -> awaitable<std::string> {
    auto mutex = std::make_shared<Mutex<std::string>>();
    // first queues ahead of second while the lock is held here.
    auto held = co_await mutex->lock();
    auto first = spawn([mutex]() -> awaitable<void> {
      auto g = co_await mutex->lock();
      *g += "first";
    });
    EXPECT_TRUE(co_await until_waiting(*mutex, 1));
    auto second = spawn([mutex]() -> awaitable<void> {
      auto g = co_await mutex->lock();
      *g += "second";
    });
    EXPECT_TRUE(co_await until_waiting(*mutex, 2));
    // Aborting first must take it out of the queue, leaving one waiter.
    first.abort();
    auto aborted = co_await first.join();
    EXPECT_TRUE(!aborted && aborted.error().is_cancelled());
    EXPECT_EQ(mutex->waiting(), 1u);
    held.unlock();
    (void)co_await second.join();
    co_return *(co_await mutex->lock());
  });
  // Only "second" shows that the released lock went past the aborted waiter.
  EXPECT_EQ(got, "second");
}

TEST_F(rt_sync, RwLockLetsManyReadersInAtOnce) {
  auto all_in = run([]() -> awaitable<bool> {
    // Each of six readers waits with its read lock held until all six are inside; readers that
    // excluded each other would time out.
    auto lock = std::make_shared<RwLock<int>>(5);
    auto inside = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<bool>> readers;
    for (int i = 0; i < 6; ++i) {
      readers.push_back(spawn([lock, inside]() -> awaitable<bool> {
        auto guard = co_await lock->read();
        inside->fetch_add(1);
        // Holds its read lock until all six hold theirs.
        auto all_inside = [inside] { return inside->load() == 6; };
        bool ok = co_await eventually(all_inside);
        co_return ok && *guard == 5;
      }));
    }
    bool ok = true;
    // Each reader is joined even after a failure.
    for (auto& r : readers) ok = (co_await r.join()).value() && ok;
    co_return ok;
  });
  EXPECT_TRUE(all_in);
}

TEST_F(rt_sync, RwLockPrefersAWaitingWriter) {
  auto log = run([]() -> awaitable<std::vector<std::string>> {
    auto lock = std::make_shared<RwLock<std::vector<std::string>>>();
    // A reader holds the lock before the writer asks for it.
    auto reading = co_await lock->read();
    auto writer = spawn([lock]() -> awaitable<void> {
      auto w = co_await lock->write();
      w->push_back("writer");
    });
    EXPECT_TRUE(co_await until_waiting(*lock, 1));
    // A writer waits: later readers queue behind it, even though only a reader holds the lock.
    EXPECT_FALSE(lock->try_read().has_value());
    auto late_reader = spawn([lock]() -> awaitable<void> {
      auto r = co_await lock->read();
      // readers only read; record through a write lock afterwards
      auto n = r->size();
      // Releases the read lock first, since the later write would otherwise wait on it.
      r.unlock();
      auto w = co_await lock->write();
      w->push_back("reader saw " + std::to_string(n));
    });
    EXPECT_TRUE(co_await until_waiting(*lock, 2));
    // Releasing the last read admits the writer first, so the late reader then sees a size of 1.
    reading.unlock();
    (void)co_await writer.join();
    (void)co_await late_reader.join();
    co_return *(co_await lock->read());
  });
  EXPECT_EQ(log, (std::vector<std::string>{"writer", "reader saw 1"}));
}

TEST_F(rt_sync, CancelledWriterAtTheHeadLetsTheReadersBehindItIn) {
  auto ok = run([]() -> awaitable<bool> {
    // RwLock<> with its default value type.
    auto lock = std::make_shared<RwLock<>>();
    auto reading = co_await lock->read();
    // The writer queues at the head behind the held read lock.
    auto writer = spawn([lock]() -> awaitable<void> { (void)co_await lock->write(); });
    EXPECT_TRUE(co_await until_waiting(*lock, 1));
    auto reader = spawn([lock]() -> awaitable<bool> { co_return (co_await lock->read()).owns_lock(); });
    EXPECT_TRUE(co_await until_waiting(*lock, 2));
    // With the writer gone, the reader behind it is admitted while reading is still held.
    writer.abort();
    // The second reader gets in while the first still reads.
    auto joined = co_await reader.join();
    co_return joined.value() && reading.owns_lock();
  });
  EXPECT_TRUE(ok);
}

TEST_F(rt_sync, TryLocksAndGuardRelease) {
  RwLock<int> lock(1);
  {
    // Two read guards at once, while a write is refused.
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(**r1, 1);
    EXPECT_FALSE(lock.try_write());
  }
  {
    // A held write lock refuses readers.
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    **w = 2;
    EXPECT_FALSE(lock.try_read());
    // The moved-to guard still holds the write lock, which ends with the block.
    auto moved = std::move(*w);  // the lock moves with the guard
    EXPECT_FALSE(lock.try_read());
  }
  // The value written through the moved guard is seen once it is released.
  EXPECT_EQ(**lock.try_read(), 2);
  Mutex<> plain;
  auto g = plain.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(plain.try_lock());
  // After unlock the plain mutex can be taken again.
  g->unlock();
  EXPECT_TRUE(plain.try_lock());
}

}  // namespace
}  // namespace tarvelo::rt::testing
