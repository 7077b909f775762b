// Pinned tasks, tasks spawned over an executor that wraps the runtime's, the reporting of panics nobody joins, the retirement of compensating threads and
// the alternate signal stack of every runtime thread.

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/panic.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support.hpp"

namespace tarvelo::rt::testing {
namespace {

using boost::asio::awaitable;

// Tests tasks pinned to the runtime's event-loop threads, tasks spawned over an executor that
// wraps the runtime's, and thread-level behaviour of the runtime. Pinned tasks come from
// spawn_pinned on pinned_executor(), which hands out loops in turn; such a task resumes on its
// loop after timers and joins, may not call run_async, and is aborted and unwound when the runtime
// is destroyed. A panic reporter installed by the rt_panic fixture collects reports into a
// mutex-guarded global list, which the test polls after detaching failing tasks. The remaining
// tests count event-loop descriptors under /proc, watch compensating threads started while
// run_async blocks callers, and read each runtime thread's alternate signal stack.
class rt_pinned : public RtTest {};

// A pinned task and everything it waits for (timers, a joined worker task) resume on one thread.
TEST_F(rt_pinned, TaskStaysOnItsLoopThreadAcrossTimersAndJoins) {
  // The set collects the thread id at start and after every timer and join; a size of 1 means the
  // task never left its loop thread.
  auto threads = run([]() -> awaitable<std::set<std::thread::id>> {
    auto loop = pinned_executor();
    auto task = spawn_pinned(loop, []() -> awaitable<std::set<std::thread::id>> {
      std::set<std::thread::id> seen{std::this_thread::get_id()};
      for (int i = 0; i < 5; ++i) {
        // The timer is built on this coroutine's executor, which for a pinned task is its loop.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        seen.insert(std::this_thread::get_id());
        // The worker runs in the general pool, yet the joining pinned task must still resume on
        // its loop.
        auto worker = spawn([]() -> awaitable<int> { co_return 1; });
        (void)co_await worker.join();
        seen.insert(std::this_thread::get_id());
      }
      co_return seen;
    });
    auto joined = co_await task.join();
    // A failed join yields an empty set, so the size check fails instead of the test crashing.
    co_return joined ? *joined : std::set<std::thread::id>{};
  });
  EXPECT_EQ(threads.size(), 1u);
}

TEST_F(rt_pinned, LoopsAreTakenInTurn) {
  // Its own runtime with one worker and three loops, independent of the fixture's.
  auto runtime = Runtime::create({.worker_threads = 1, .pinned_loops = 3}).value();
  auto ids = runtime->block_on([]() -> awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> out;
    for (int i = 0; i < 6; ++i) {
      // Each pinned_executor() call picks a loop; six tasks are run one at a time over the three
      // loops.
      auto t = spawn_pinned(pinned_executor(), []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
      out.push_back((co_await t.join()).value());
    }
    co_return out;
  });
  ASSERT_EQ(ids.size(), 6u);
  // Three distinct threads and ids[i] == ids[i + 3] mean the loops repeat with period three, e.g.
  // A B C A B C.
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ids[i], ids[i + 3]);
}

TEST_F(rt_pinned, RunAsyncOnALoopIsRefused) {
  auto refused = run([]() -> awaitable<bool> {
    // run_async must throw std::logic_error when called on a loop thread; any other outcome
    // returns false.
    auto t = spawn_pinned(pinned_executor(), []() -> awaitable<bool> {
      try {
        (void)run_async([]() -> awaitable<int> { co_return 1; });
      } catch (const std::logic_error&) {
        co_return true;
      }
      co_return false;
    });
    // value_or(false) turns a failed join into a failed check.
    co_return (co_await t.join()).value_or(false);
  });
  EXPECT_TRUE(refused);
}

// The descriptors of event loops (epoll, eventfd, timerfd): the sanitizers' runtime opens and
// closes pipes of its own at any time, so only these are counted.
int event_loop_descriptors() {
  // Counts by reading each /proc/self/fd link; if the directory cannot be opened the count stays
  // 0.
  int n = 0;
  std::error_code ec;
  // increment(ec) ends the loop on an error instead of throwing.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    // A link that cannot be read gives an empty target, which matches none of the three kinds.
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (target == "anon_inode:[eventpoll]" || target == "anon_inode:[eventfd]" || target == "anon_inode:[timerfd]") ++n;
  }
  return n;
}

// Once the runtime runs, the first timer or socket on its workers or on any of its pinned loops
// opens no descriptor: what the process holds does not creep up as connections land on one loop
// after another.
TEST(rt_pinned_descriptors, LoopsHoldTheirDescriptorsFromTheStart) {
  auto runtime = Runtime::create({.worker_threads = 1, .pinned_loops = 3}).value();
  // pinned_executor() is called before the first count, so anything that first call sets up is
  // already in started.
  const int started = runtime->block_on([]() -> awaitable<int> {
    (void)pinned_executor();
    co_return event_loop_descriptors();
  });
  // A timer on a worker and then one on each of the three loops; none may add an epoll, eventfd or
  // timerfd descriptor.
  const int after = runtime->block_on([]() -> awaitable<int> {
    auto on_a_worker = spawn([]() -> awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    });
    (void)co_await on_a_worker.join();
    for (int i = 0; i < 3; ++i) {
      auto t = spawn_pinned(pinned_executor(), []() -> awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      });
      (void)co_await t.join();
    }
    co_return event_loop_descriptors();
  });
  EXPECT_EQ(after, started);
}

// An executor over another that counts the steps run through it (as one that wakes a thread
// after each step would see them).
template <class Inner>
class CountingExecutor {
 public:
  // Copies made by require and prefer share steps_, so all of them add to one counter.
  CountingExecutor(Inner inner, std::shared_ptr<std::atomic<int>> steps) : inner_(std::move(inner)), steps_(std::move(steps)) {}
  // Forwards the context query, so the wrapper reports the same execution context as the executor
  // it wraps.
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  // Blocking behaviour is that of the wrapped executor.
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::blocking);
  }
  // Requiring a property yields a CountingExecutor over the inner executor with that property, so
  // the counting is not lost; the decltype picks the new inner type.
  template <class Property>
  auto require(const Property& p) const
      -> CountingExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), steps_};
  }
  // The same as require, for preferred properties.
  template <class Property>
  auto prefer(const Property& p) const
      -> CountingExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), steps_};
  }
  // Each function runs through the inner executor and is counted once it has returned.
  template <class F>
  void execute(F f) const {
    inner_.execute([f = std::move(f), steps = steps_]() mutable {
      std::move(f)();
      steps->fetch_add(1);
    });
  }
  // Equal only when the inner executors are equal and both point at the same counter object, not
  // merely equal counts.
  friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.steps_ == b.steps_;
  }
  friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept { return !(a == b); }

 private:
  // Lets each instantiation reach the private members of the others.
  template <class>
  friend class CountingExecutor;
  Inner inner_;
  std::shared_ptr<std::atomic<int>> steps_;
};

class rt_spawn_on : public RtTest {};

// A task spawned over a wrapping executor runs every step through it, on a strand of its own,
// and an abort reaches the task itself.
TEST_F(rt_spawn_on, StepsGoThroughTheExecutorAndAnAbortReachesTheTask) {
  auto steps = std::make_shared<std::atomic<int>>(0);
  // Set by a DropFlag in the aborted task's frame when that frame is destroyed.
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  // The fixture's runtime outlives the run call, so the raw pointer stays valid inside it.
  Runtime* rt = runtime_.get();
  const bool aborted = run([steps, unwound, rt]() -> awaitable<bool> {
    // Wraps the runtime's own io_context executor, type-erased as any_io_executor.
    const boost::asio::any_io_executor counting(
        CountingExecutor<boost::asio::io_context::executor_type>(rt->context().get_executor(), steps));
    // Three 1ms sleeps, each resuming through the counting executor; a failed join returns false.
    auto timers = spawn_on(counting, []() -> awaitable<int> {
      for (int i = 0; i < 3; ++i) co_await sleep(1ms);
      co_return 3;
    });
    if ((co_await timers.join()).value_or(0) != 3) co_return false;
    // The capture-less lambda is called at once, so u is a coroutine parameter kept in the task's
    // frame rather than in a lambda object that goes away.
    auto waiting = spawn_on(counting, [](std::shared_ptr<std::atomic<bool>> u) -> awaitable<void> {
      DropFlag flag(std::move(u));
      co_await sleep(1h);
    }(unwound));
    co_await sleep(5ms);
    // After an abort the join must fail with an error that is not a panic.
    waiting.abort();
    auto joined = co_await waiting.join();
    co_return !joined && !joined.error().is_panic();
  });
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(unwound->load());
  EXPECT_GE(steps->load(), 4);  // the start and the wake-up after each timer
}

TEST_F(rt_spawn_on, AnExecutorOfAnotherContextIsRefused) {
  // An io_context that is not the runtime's, whose executor spawn_on must refuse with
  // std::logic_error.
  boost::asio::io_context other;
  const bool refused = run([&other]() -> awaitable<bool> {
    try {
      (void)spawn_on(other.get_executor(), []() -> awaitable<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  });
  EXPECT_TRUE(refused);
}

// The runtime lives in the inner block; leaving it destroys the runtime while a detached pinned
// task sleeps for an hour.
TEST(rt_pinned_shutdown, DroppingTheRuntimeAbortsAndAwaitsPinnedTasks) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    auto runtime = make_runtime();
    runtime->block_on([unwound, started]() -> awaitable<void> {
      // Both flags are coroutine parameters, so they live in the pinned task's frame.
      spawn_pinned(pinned_executor(), [](std::shared_ptr<std::atomic<bool>> u,
                                         std::shared_ptr<std::atomic<bool>> s) -> awaitable<void> {
        DropFlag flag(std::move(u));
        s->store(true);
        co_await sleep(1h);
      }(unwound, started)).detach();
      auto has_started = [started] { return started->load(); };
      // Waits until the task runs, so the abort hits it mid-sleep rather than before it starts.
      co_await eventually(std::move(has_started));
    });
  }
  EXPECT_TRUE(started->load());
  // Checked right after the block closes, so the frame must already be unwound when the runtime's
  // destruction returns.
  EXPECT_TRUE(unwound->load());
}

// ---- panics ------------------------------------------------------------------------------------

std::mutex g_panics_mutex;
// Guarded by g_panics_mutex because reports may arrive from runtime threads while the test reads
// them.
std::vector<std::string> g_panics;

// Stores "location: message"; the checks below expect the location to begin with "thread '".
void record_panic(std::string_view location, std::string_view message) {
  std::lock_guard lock(g_panics_mutex);
  g_panics.push_back(fmt::format("{}: {}", location, message));
}

class rt_panic : public RtTest {
 protected:
  // Clears the list and installs record_panic, keeping the reporter it replaces for TearDown.
  void SetUp() override {
    std::lock_guard lock(g_panics_mutex);
    g_panics.clear();
    previous_ = set_panic_reporter(record_panic);
  }
  void TearDown() override { set_panic_reporter(previous_); }
  std::vector<std::string> panics() {
    std::lock_guard lock(g_panics_mutex);
    return g_panics;
  }
  PanicReporter previous_ = nullptr;
};

// A panic nobody will see through a join is reported once, whether the handle was dropped before
// or after the task ended; a joined panic is the joiner's to handle and is not reported.
TEST_F(rt_panic, PanicOfADetachedTaskIsReportedOnce) {
  // Tasks on a worker, detached before and after the panic, and a pinned task detached before it.
  struct Case {
    const char* name;
    bool pinned;
    bool detach_first;
  };
  for (const Case c : {Case{"worker, dropped first", false, true}, Case{"worker, dropped after", false, false},
                       Case{"pinned, dropped first", true, true}}) {
    SCOPED_TRACE(c.name);
    // Called again for each case so that the list starts empty.
    SetUp();
    run([c]() -> awaitable<void> {
      auto body = []() -> awaitable<void> {
        // The sleep lets a "dropped first" task be detached before it throws.
        co_await sleep(1ms);
        throw std::runtime_error("boom");
      };
      auto task = c.pinned ? spawn_pinned(pinned_executor(), body()) : spawn(body());
      if (c.detach_first) {
        task.detach();
        co_return;
      }
      // Waits until the task has ended with its panic, then drops the handle.
      auto finished = [&task] { return task.is_finished(); };
      co_await eventually(finished);
      task.detach();
    });
    // Waits for a first report, then 20ms more so a second report would show up before counting.
    auto reported = [this] { return !panics().empty(); };
    ASSERT_TRUE(run([reported]() -> awaitable<bool> { co_return co_await eventually(reported); }));
    run([]() -> awaitable<void> { co_await sleep(20ms); });
    const auto seen = panics();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("thread '")) << seen[0];
    EXPECT_TRUE(seen[0].ends_with(": boom")) << seen[0];
  }

  // The joined case: the join itself receives the panic, so nothing may be reported.
  SetUp();
  auto joined = run([]() -> awaitable<bool> {
    // The throw comes before co_return, which makes the lambda a coroutine.
    auto task = spawn([]() -> awaitable<void> { throw std::runtime_error("seen"); co_return; });
    auto r = co_await task.join();
    co_return !r && r.error().is_panic();
  });
  EXPECT_TRUE(joined);
  EXPECT_TRUE(panics().empty());
}

// ---- threads -----------------------------------------------------------------------------------

TEST(rt_compensation, CompensatingThreadsRetireOnceTheCallersReturn) {
  // Two workers, fewer than the six callers below.
  auto runtime = make_runtime(2);
  auto peak = std::make_shared<std::atomic<std::size_t>>(0);
  Runtime* rt = runtime.get();
  runtime->block_on([peak, rt]() -> awaitable<void> {
    std::vector<JoinHandle<int>> callers;
    for (int i = 0; i < 6; ++i) {
      // Each caller blocks in run_async, which waits out the inner coroutine's 50ms sleep and
      // returns its int.
      callers.push_back(spawn([peak, rt]() -> awaitable<int> {
        co_return run_async([peak, rt]() -> awaitable<int> {
          co_await sleep(50ms);
          // Records the largest count of compensating threads seen while the callers are blocked.
          peak->store(std::max(peak->load(), rt->compensating_threads()));
          co_return 1;
        });
      }));
    }
    for (auto& c : callers) (void)co_await c.join();
  });
  // The runtime is expected to have started at least one compensating thread.
  EXPECT_GT(peak->load(), 0u);
  // Once every caller has returned, the count must fall back to zero within kPatience.
  EXPECT_TRUE(runtime->block_on([rt]() -> awaitable<bool> {
    auto retired = [rt] { return rt->compensating_threads() == 0; };
    co_return co_await eventually(std::move(retired));
  }));
}

// Every thread the runtime runs code on has an alternate signal stack of its own.
TEST_F(rt_pinned, EveryRuntimeThreadHasItsOwnAlternateSignalStack) {
  // sigaltstack with a null new stack only reads the current one; SS_DISABLE means none, returned
  // as null.
  auto stack_of_this_thread = [] {
    stack_t current{};
    ::sigaltstack(nullptr, &current);
    return (current.ss_flags & SS_DISABLE) != 0 ? nullptr : current.ss_sp;
  };
  // Samples the stack on the thread running this task, on a pinned loop and on a spawn_blocking
  // thread.
  auto stacks = run([stack_of_this_thread]() -> awaitable<std::vector<void*>> {
    std::vector<void*> out;
    out.push_back(stack_of_this_thread());
    // The lambda is passed as a coroutine parameter so the pinned task keeps it in its own frame.
    auto pinned = spawn_pinned(pinned_executor(), [](decltype(stack_of_this_thread) f) -> awaitable<void*> {
      co_return f();
    }(stack_of_this_thread));
    out.push_back((co_await pinned.join()).value_or(nullptr));
    out.push_back(co_await spawn_blocking(stack_of_this_thread));
    co_return out;
  });
  ASSERT_EQ(stacks.size(), 3u);
  for (void* s : stacks) EXPECT_NE(s, nullptr);
  // Three non-null and distinct pointers: no two of these threads share a stack.
  EXPECT_EQ(std::set<void*>(stacks.begin(), stacks.end()).size(), 3u);
}

}  // namespace
}  // namespace tarvelo::rt::testing
