#include "rt/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"

namespace tarvelo::rt {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

thread_local Runtime* tls_current = nullptr;
thread_local bool tls_pinned = false;

class CurrentScope {
 public:
  explicit CurrentScope(Runtime* runtime) : previous_(tls_current) { tls_current = runtime; }
  ~CurrentScope() { tls_current = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Runtime* previous_;
};

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string JoinError::message() const {
  if (kind_ == Kind::Cancelled) return "task was cancelled";
  return "task panicked: " + (panic_ ? describe(panic_) : std::string("unknown exception"));
}

std::string BroadcastRecvError::message() const {
  if (kind == Kind::Lagged) return fmt::format("channel lagged by {}", skipped);
  return "channel closed";
}

namespace detail {

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// The live tasks of a runtime, so that shutdown can abort them and wait for them.
class TaskRegistry {
 public:
  std::uint64_t add(const std::shared_ptr<TaskStateBase>& task, bool& abort_now) {
    std::lock_guard lock(mutex_);
    auto id = ++next_id_;
    tasks_.emplace(id, task);
    abort_now = closing_;
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
    if (tasks_.empty()) empty_cv_.notify_all();
  }

  // Refuses new tasks (they are aborted as they start) and aborts every live one.
  void abort_all() {
    std::vector<std::shared_ptr<TaskStateBase>> live;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      for (auto& [id, weak] : tasks_) {
        if (auto task = weak.lock()) live.push_back(std::move(task));
      }
    }
    for (auto& task : live) task->abort();
  }

  bool wait_empty(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return empty_cv_.wait_for(lock, limit, [&] { return tasks_.empty(); });
  }

  // Set once the runtime's release stops waiting for its tasks: blocking waits for one give up.
  void give_up() { given_up_.store(true, std::memory_order_release); }
  const std::atomic<bool>& given_up() const { return given_up_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable empty_cv_;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskStateBase>> tasks_;
  std::uint64_t next_id_ = 0;
  bool closing_ = false;
  std::atomic<bool> given_up_{false};
};

// Threads for blocking functions: started on demand up to a bound, kept until shutdown.
class BlockingPool {
 public:
  BlockingPool(Runtime* runtime, std::size_t max_threads)
      : runtime_(runtime), max_threads_(max_threads == 0 ? 1 : max_threads) {}

  bool submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.push_back(start_thread("tarvelo-block", [this] { loop(); }));
        return true;
      } catch (const std::system_error& e) {
        if (threads_.empty()) {
          jobs_.pop_back();
          TLOG_ERROR("tarvelo_service::rt", "Cannot start a blocking thread", log::kv("error", e.what()));
          return false;
        }
      }
    }
    cv_.notify_one();
    return true;
  }

  // Drops the jobs that have not begun and waits for the running ones.
  void stop() {
    std::deque<std::move_only_function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(jobs_);
      threads.swap(threads_);
    }
    cv_.notify_all();
    dropped.clear();
    for (auto& t : threads) t.join();
  }

 private:
  void loop() {
    CurrentScope scope(runtime_);
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty() && !stopping_) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  Runtime* runtime_;
  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// A single-threaded loop for pinned tasks.
struct PinnedLoop {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(context)};
  std::thread thread;
};

class RuntimeCore {
 public:
  RuntimeCore(Runtime* runtime, RuntimeOptions options)
      : options(options),
        context(std::make_unique<asio::io_context>()),
        work(asio::make_work_guard(*context)),
        registry(std::make_shared<TaskRegistry>()),
        blocking(runtime, options.max_blocking_threads) {}

  RuntimeOptions options;
  std::unique_ptr<asio::io_context> context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<TaskRegistry> registry;
  BlockingPool blocking;
  std::vector<std::thread> workers;

  // Pinned loops, started on first use.
  std::mutex pinned_mutex;
  std::vector<std::unique_ptr<PinnedLoop>> pinned;  // fixed once started
  std::atomic<bool> pinned_started{false};
  std::atomic<std::size_t> pinned_next{0};

  // run_async compensation.
  std::mutex bridge_mutex;
  std::condition_variable bridge_cv;
  std::size_t blocked = 0;        // runtime threads blocked in run_async
  std::size_t compensating = 0;   // compensating threads alive
  std::atomic<bool> hard_stop{false};
  bool stopping = false;  // guarded by bridge_mutex
};

// -------------------------------------------------------------------------------------------------
// Task state.

TaskStateBase::TaskStateBase(std::shared_ptr<TaskRegistry> registry, asio::any_io_executor strand)
    : registry_(std::move(registry)), strand_(std::move(strand)) {}

TaskStateBase::~TaskStateBase() = default;

void TaskStateBase::abort() {
  asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
    strand = strand_;
  }
  asio::post(strand, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      if (self->finished_) return;
    }
    // On the strand: the task is suspended (or not yet started), so its cancellation state may
    // be touched. The cancellation stays set, so a task that is between operations stops at its
    // next one.
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskStateBase::detach() {
  std::lock_guard lock(mutex_);
  detached_ = true;
  if (finished_) log_lost_panic_locked();
}

bool TaskStateBase::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskStateBase::log_lost_panic_locked() const {
  // Nobody will ever see this task's outcome: the panic is reported here, once.
  if (panic_ && !cancelled_ && !observed_ && !panic_reported_) {
    panic_reported_ = true;
    report_panic(current_thread_location(), describe(panic_));
  }
}

void TaskStateBase::record_escaped(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  escaped_ = std::move(error);
}

void TaskStateBase::finish(std::exception_ptr error, bool destroyed) {
  std::shared_ptr<Waiter> joiner;
  asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    if (!error) error = std::move(escaped_);
    // A strand must not outlive its io_context, but this state may (a JoinHandle kept after the
    // runtime): let it go now.
    strand = std::move(strand_);
    // An abort ends the task with operation_aborted; any other exception is a panic, even when an
    // abort was asked for meanwhile.
    if (destroyed || (error && abort_requested_ && is_operation_aborted(error))) {
      cancelled_ = true;
    } else if (error) {
      panic_ = std::move(error);
    }
    joiner = std::move(joiner_);
    if (detached_) log_lost_panic_locked();
  }
  finished_cv_.notify_all();
  if (joiner) complete(joiner);
  if (id_ != 0) registry_->remove(id_);
  release_signal(std::move(strand), destroyed);
}

void TaskStateBase::release_signal(asio::any_io_executor strand, bool destroyed) {
  // The cancellation signal holds Asio's co_spawn handler, which holds the strand: it must be
  // emptied before the io_context goes, though this state may live on.
  if (destroyed || !strand) {
    // The runtime is dropping the task (the coroutine is gone) or it never started.
    signal_.slot().clear();
    return;
  }
  // The coroutine is finishing on the strand right now and still uses its cancellation state:
  // empty the signal after this step, on the strand. If the runtime drops the posted step
  // instead, its destruction (at shutdown, while the io_context still exists) does it.
  struct ClearLater {
    std::shared_ptr<TaskStateBase> state;
    explicit ClearLater(std::shared_ptr<TaskStateBase> s) : state(std::move(s)) {}
    ClearLater(ClearLater&& other) noexcept = default;
    ClearLater& operator=(ClearLater&&) = delete;
    ~ClearLater() {
      if (state) state->signal_.slot().clear();
    }
  };
  asio::post(strand, [clear = ClearLater(shared_from_this())] {});
}

bool TaskStateBase::wait_blocking(const std::atomic<bool>& give_up) {
  std::unique_lock lock(mutex_);
  while (!finished_) {
    if (give_up.load(std::memory_order_acquire)) return false;
    finished_cv_.wait_for(lock, 50ms);
  }
  return true;
}

bool TaskStateBase::wait_finished() { return wait_blocking(registry_->given_up()); }

std::optional<JoinError> TaskStateBase::join_error() {
  std::lock_guard lock(mutex_);
  observed_ = true;
  if (cancelled_) return JoinError::cancelled();
  // The exception goes to the joiner, which lets go of it on its own thread: an exception object
  // is freed by whichever thread drops the last reference to it.
  if (panic_) return JoinError::panicked(std::exchange(panic_, nullptr));
  return std::nullopt;
}

void TaskStateBase::enqueue(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) {
      joiner_ = waiter;
      return;
    }
  }
  complete(waiter);
}

void TaskStateBase::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (joiner_ != waiter) return;
    joiner_.reset();
  }
  complete(waiter, asio::error::operation_aborted);
}

void start_task(const std::shared_ptr<TaskStateBase>& state, asio::awaitable<void> body) {
  // Registered before it starts, so shutdown sees every task.
  bool abort_now = false;
  auto id = state->registry_->add(state, abort_now);
  state->id_ = id;
  // The completion rides along with the start: if the runtime drops the start unrun, its
  // destructor still releases joiners.
  auto strand = state->strand();
  asio::post(strand, [state, strand, body = std::move(body), completion = TaskCompletion(state)]() mutable {
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(state->cancellation_slot(), std::move(completion)));
  });
  if (abort_now) state->abort();
}

void BlockingCallBase::enqueue(const std::shared_ptr<Waiter>& waiter) {
  auto self = shared_from_this();
  bool accepted = runtime_.submit_blocking([self, waiter]() mutable {
    self->run();
    complete(waiter);
  });
  if (!accepted) complete(waiter, asio::error::operation_aborted);
}

void BlockingCallBase::cancel(const std::shared_ptr<Waiter>& waiter) {
  complete(waiter, asio::error::operation_aborted);
}

Runtime& require_current(const char* what) {
  if (auto* runtime = Runtime::current()) return *runtime;
  throw std::logic_error(std::string(what) + " called outside a runtime thread");
}

}  // namespace detail

// -------------------------------------------------------------------------------------------------
// Runtime.

Runtime::Runtime(RuntimeOptions options) : core_(std::make_unique<detail::RuntimeCore>(this, options)) {}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  if (options.worker_threads == 0) {
    options.worker_threads = std::max(1u, std::thread::hardware_concurrency());
  }
  if (options.pinned_loops == 0) options.pinned_loops = options.worker_threads;
  std::unique_ptr<Runtime> runtime(new Runtime(options));
  if (auto started = runtime->start(); !started) return std::unexpected(started.error());
  return runtime;
}

Result<void> Runtime::start() {
  auto& core = *core_;
  try {
    // The workers' reactor (epoll, timer and wake-up descriptors) is made now, as each pinned
    // loop's is: not by whichever socket or timer comes first, later, in the middle of a session.
    asio::steady_timer warm_up(*core.context);
  } catch (const std::exception& e) {
    return fail("cannot make the runtime's event loop: {}", e.what());
  }
  try {
    for (std::size_t i = 0; i < core.options.worker_threads; ++i) {
      core.workers.push_back(start_thread("tarvelo-worker", [this] {
        CurrentScope scope(this);
        core_->context->run();
      }));
    }
  } catch (const std::system_error& e) {
    return fail("cannot start the runtime's worker threads: {}", e.what());
  }
  return {};
}

Runtime::~Runtime() {
  auto& core = *core_;
  // 1. Abort every task and give them time to unwind (they need the workers and loops for that).
  core.registry->abort_all();
  if (!core.registry->wait_empty(core.options.shutdown_grace)) {
    TLOG_WARN("tarvelo_service::rt", "Tasks still running at shutdown",
              log::kv("tasks", core.registry->size()));
  }
  // 2. Release run_async callers whose bodies did not end, and threads waiting in join_blocking.
  core.hard_stop.store(true, std::memory_order_release);
  core.registry->give_up();
  // 3. Blocking functions that began finish; their results still reach the io_context.
  core.blocking.stop();
  // 4. Stop the threads: workers (and the compensating threads, which retire once `stopping` is
  // set), then the pinned loops.
  {
    std::lock_guard lock(core.bridge_mutex);
    core.stopping = true;
  }
  core.work.reset();
  core.context->stop();
  for (auto& t : core.workers) t.join();
  {
    std::unique_lock lock(core.bridge_mutex);
    core.bridge_cv.wait(lock, [&] { return core.compensating == 0; });
  }
  std::vector<std::unique_ptr<detail::PinnedLoop>> pinned;
  {
    std::lock_guard lock(core.pinned_mutex);
    pinned.swap(core.pinned);
  }
  for (auto& loop : pinned) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : pinned) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // 5. Destroying an io_context destroys what is still queued on it; task completions destroyed
  // that way mark their tasks cancelled. The loops go first: what they hold may refer to strands
  // of the main context, never the other way round.
  pinned.clear();
  core.context.reset();
}

Runtime* Runtime::current() noexcept { return tls_current; }

bool Runtime::on_pinned_loop() noexcept { return tls_pinned; }

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::any_io_executor Runtime::executor() const { return core_->context->get_executor(); }

asio::io_context& Runtime::context() const { return *core_->context; }

std::size_t Runtime::worker_count() const noexcept { return core_->options.worker_threads; }

std::size_t Runtime::live_tasks() const { return core_->registry->size(); }

bool Runtime::submit_blocking(std::move_only_function<void()> job) { return core_->blocking.submit(std::move(job)); }

std::shared_ptr<detail::TaskRegistry> Runtime::registry() const { return core_->registry; }

asio::any_io_executor Runtime::new_strand() const { return asio::make_strand(*core_->context); }

asio::any_io_executor Runtime::new_strand_over(const asio::any_io_executor& executor) const {
  const asio::execution_context* mine = core_->context.get();
  if (!executor || &asio::query(executor, asio::execution::context) != mine) {
    throw std::logic_error("rt::Runtime::spawn_on needs an executor of the runtime's io_context");
  }
  return asio::make_strand(executor);
}

asio::any_io_executor Runtime::pinned_executor() {
  auto& core = *core_;
  if (!core.pinned_started.load(std::memory_order_acquire)) {
    std::lock_guard lock(core.pinned_mutex);
    if (!core.pinned_started.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < core.options.pinned_loops; ++i) {
        auto loop = std::make_unique<detail::PinnedLoop>();
        try {
          // The loop's reactor (its epoll, timer and wake-up descriptors) is made now, not by the
          // first socket or timer that lands on the loop: what the process holds does not grow
          // later, one loop after another, as connections come.
          { asio::steady_timer warm_up(loop->context); }
          loop->thread = start_thread("tarvelo-pinned", [this, context = &loop->context] {
            CurrentScope scope(this);
            tls_pinned = true;
            context->run();
          });
        } catch (const std::exception& e) {  // no thread, or no descriptors for the reactor
          // Fewer loops than asked for still serve; with none the workers stand in.
          TLOG_ERROR("tarvelo_service::rt", "Cannot start a pinned loop", log::kv("error", e.what()));
          break;
        }
        core.pinned.push_back(std::move(loop));
      }
      core.pinned_started.store(true, std::memory_order_release);
    }
  }
  if (core.pinned.empty()) return new_strand();
  const std::size_t n = core.pinned_next.fetch_add(1, std::memory_order_relaxed) % core.pinned.size();
  return core.pinned[n]->context.get_executor();
}

void Runtime::require_pinned(const asio::any_io_executor& loop) const {
  auto& core = *core_;
  if (core.pinned_started.load(std::memory_order_acquire)) {
    for (const auto& l : core.pinned) {
      if (loop == asio::any_io_executor(l->context.get_executor())) return;
    }
  }
  // With no loop running pinned_executor() hands out strands of the workers.
  if (loop.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return;
  throw std::logic_error("rt::spawn_pinned needs an executor from pinned_executor()");
}

std::size_t Runtime::compensating_threads() const {
  std::lock_guard lock(core_->bridge_mutex);
  return core_->compensating;
}

void Runtime::bridge_enter() {
  auto& core = *core_;
  std::lock_guard lock(core.bridge_mutex);
  ++core.blocked;
  if (core.stopping || core.compensating >= core.blocked ||
      core.compensating >= core.options.max_compensating_threads) {
    return;
  }
  ++core.compensating;
  try {
    // Detached: a compensating thread ends as soon as it is no longer needed, and its stack goes
    // with it; shutdown waits for the count to reach zero instead of joining.
    start_thread("tarvelo-comp", [this] {
      CurrentScope scope(this);
      auto& c = *core_;
      for (;;) {
        {
          std::lock_guard lock(c.bridge_mutex);
          if (c.stopping || c.compensating > c.blocked) {
            --c.compensating;
            c.bridge_cv.notify_all();
            return;
          }
        }
        if (c.context->stopped()) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        c.context->run_one_for(20ms);
      }
    }).detach();
  } catch (const std::system_error& e) {
    --core.compensating;
    TLOG_ERROR("tarvelo_service::rt", "Cannot start a compensating thread", log::kv("error", e.what()));
  }
}

void Runtime::bridge_leave() {
  auto& core = *core_;
  std::lock_guard lock(core.bridge_mutex);
  --core.blocked;
}

Runtime::BridgeGuard::BridgeGuard(Runtime& runtime)
    : runtime_(runtime), compensated_(runtime.core_->context->get_executor().running_in_this_thread()) {
  if (compensated_) runtime_.bridge_enter();
}

Runtime::BridgeGuard::~BridgeGuard() {
  if (compensated_) runtime_.bridge_leave();
}

const std::atomic<bool>& Runtime::BridgeGuard::give_up() const { return runtime_.core_->hard_stop; }

asio::any_io_executor pinned_executor() { return detail::require_current("rt::pinned_executor").pinned_executor(); }

}  // namespace tarvelo::rt
