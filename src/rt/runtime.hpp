#pragma once
// The runtime: worker threads running one Boost.Asio io_context, a pool for blocking work, and the
// task API over it.
//
//   auto runtime = rt::Runtime::create().value();
//   int code = runtime->block_on(main_task());          // from main(), not from a runtime thread
//
//   // inside tasks:
//   auto handle = rt::spawn(worker(args));              // own strand; starts soon, never inline
//   auto result = co_await handle.join();               // std::expected<T, rt::JoinError>
//   handle.abort();                                     // takes effect at its next suspension point
//   auto n = co_await rt::spawn_blocking([] { return read_big_file(); });
//   int v = rt::run_async(some_coroutine());            // synchronous bridge, see below
//   rt::block_in_place([&] { thread.join(); });         // may block a worker, see below
//
// Tasks run each on a strand of their own, so a task's code never runs on two threads at once and
// needs no lock for its own state; tasks talk through channels, rt::Mutex/RwLock or atomics. Never
// hold a plain std::mutex (or any lock of a C library) across a co_await: the task may resume on
// another thread, and other tasks would block a worker waiting for it.
//
// Abort: a task honours terminal cancellation. Every suspension in this layer and in Asio's own
// I/O objects (timers, sockets, signals, channels) stops with
// boost::system::system_error(operation_aborted) at once; once aborted, a task's next co_await of
// an asynchronous operation throws the same (the cancellation stays set). Code that catches
// that exception should rethrow it. A task that awaits nothing is not interrupted.
//
// Dropping a JoinHandle detaches the task: it keeps running. An exception escaping a task is its
// "panic": join() reports it as JoinError::Panicked (with the exception); for a detached task it is
// reported through the process's panic reporter (common/panic.hpp: the "PANIC at" line and the
// crash record).
//
// Pinned tasks: besides its workers the runtime keeps a few single-threaded loops. A task spawned
// on one of them (spawn_pinned) runs on that loop's thread only, and so do the completions of the
// sockets and timers it creates: work that goes back and forth with the operating system many
// times a second (a pipe connection) then never crosses to another thread. Such a task must not
// block its thread: never call run_async there (it throws std::logic_error); await a task spawned
// on the workers instead.
//
// Compiler caveat (g++ 12): an aggregate temporary made inside a co_await expression is destroyed
// twice: a lambda with captures, or `T{...}` of an aggregate with members that own something. The
// second destruction frees memory still in use (shared_ptr counts go wrong, strings are freed
// twice). Build such a value in a named variable first and pass it with std::move:
//
//   co_await rt::spawn_blocking([path] { return load(path); });   // WRONG under g++ 12
//   auto load_it = [path] { return load(path); };
//   co_await rt::spawn_blocking(std::move(load_it));               // fine
//   co_await rt::spawn([conn] { return serve(conn); }).join();     // WRONG as well
//   co_await tx.send(Event{name, 1});                              // WRONG if Event is an aggregate
//   Event event{name, 1};
//   co_await tx.send(std::move(event));                            // fine
//
// Temporaries made by a constructor call (`std::string(x)`, a class with a user-declared
// constructor) and coroutine calls such as `co_await rt::timeout(1s, rx.recv())` are not affected.
//
// Destroying the Runtime aborts every task still running, waits up to
// RuntimeOptions::shutdown_grace for them to unwind, waits for blocking functions that have begun
// (those that have not begun are dropped), then stops and joins all threads. Destroy it from the
// thread that created it, never from one of its own threads.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/error.hpp"
#include "rt/detail/task.hpp"
#include "rt/detail/wait.hpp"
#include "rt/error.hpp"
#include "rt/fwd.hpp"

namespace boost::asio {
class io_context;
}

namespace tarvelo::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

struct RuntimeOptions {
  // Threads running tasks; 0: one per logical CPU.
  std::size_t worker_threads = 0;
  // Upper bound of the blocking pool (threads start on demand and stay until shutdown).
  std::size_t max_blocking_threads = 64;
  // Upper bound of the threads that stand in for workers blocked in run_async.
  std::size_t max_compensating_threads = 64;
  // How long destruction waits for aborted tasks to unwind before it stops the threads anyway.
  std::chrono::milliseconds shutdown_grace{5000};
  // Single-threaded loops for pinned tasks, started on first use; 0: as many as worker threads.
  std::size_t pinned_loops = 0;
};

namespace detail {
class RuntimeCore;
class BlockingPool;
}  // namespace detail

class Runtime {
 public:
  // Starts the worker threads. Fails when a thread cannot be started.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of the calling thread (a worker, a compensating or a blocking-pool thread), or null.
  static Runtime* current() noexcept;

  // The io_context's executor (not a strand): for I/O objects made outside any task.
  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context() const;
  std::size_t worker_count() const noexcept;
  // Tasks spawned on this runtime that have not finished yet (for diagnostics and leak checks).
  std::size_t live_tasks() const;

  // Spawns a task on this runtime (from any thread). See rt::spawn.
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task);
  template <class F>
    requires std::invocable<F&>
  auto spawn(F f) {
    return spawn(detail::call_and_await(std::move(f)));
  }

  // Spawns a task like spawn, on a strand of its own over `executor` instead of over the
  // io_context's own executor. `executor` is one of this runtime's io_context, or one that wraps
  // it and so sees every step of the task (one that wakes a thread after each step, say); throws
  // std::logic_error for an executor of another context.
  template <class T>
  JoinHandle<T> spawn_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task);
  template <class F>
    requires std::invocable<F&>
  auto spawn_on(const boost::asio::any_io_executor& executor, F f) {
    return spawn_on(executor, detail::call_and_await(std::move(f)));
  }

  // Runs the task to completion, blocking the calling thread, and returns its value. The caller
  // must not be one of this runtime's threads (throws std::logic_error). An exception escaping the
  // task is rethrown; a cancelled task throws system_error(operation_aborted).
  template <class T>
  T block_on(boost::asio::awaitable<T> task);
  template <class F>
    requires std::invocable<F&>
  auto block_on(F f) {
    return block_on(detail::call_and_await(std::move(f)));
  }

  // See rt::run_async.
  template <class T>
  T run_async(boost::asio::awaitable<T> body);
  template <class F>
    requires std::invocable<F&>
  auto run_async(F f) {
    return run_async(detail::call_and_await(std::move(f)));
  }

  // See rt::block_in_place.
  template <class F>
    requires std::invocable<F&>
  std::invoke_result_t<F&> block_in_place(F f);

  // Runs `job` on the blocking pool. Returns false (and drops the job) once shutdown has begun.
  bool submit_blocking(std::move_only_function<void()> job);

  // The executor of one of the pinned loops, taking them in turn (the first call starts them).
  // I/O objects made with it complete on that loop's thread.
  boost::asio::any_io_executor pinned_executor();
  // Spawns a task on the pinned loop of `loop` (an executor from pinned_executor()); the task runs
  // on that loop's thread only. Shutdown aborts and awaits it like every other task.
  template <class T>
  JoinHandle<T> spawn_pinned(const boost::asio::any_io_executor& loop, boost::asio::awaitable<T> task);
  template <class F>
    requires std::invocable<F&>
  auto spawn_pinned(const boost::asio::any_io_executor& loop, F f) {
    return spawn_pinned(loop, detail::call_and_await(std::move(f)));
  }

  // Compensating threads of run_async alive now (they retire once the callers have returned).
  std::size_t compensating_threads() const;

 private:
  explicit Runtime(RuntimeOptions options);
  Result<void> start();
  template <class T>
  std::shared_ptr<detail::TaskState<T>> start_task(boost::asio::awaitable<T> task);
  template <class T>
  std::shared_ptr<detail::TaskState<T>> start_task_on(boost::asio::any_io_executor executor,
                                                      boost::asio::awaitable<T> task);
  void require_pinned(const boost::asio::any_io_executor& loop) const;
  static bool on_pinned_loop() noexcept;
  template <class T>
  T wait_blocking(const std::shared_ptr<detail::TaskState<T>>& state);
  std::shared_ptr<detail::TaskRegistry> registry() const;
  boost::asio::any_io_executor new_strand() const;
  // A new strand over `executor`, which must lead to this runtime's io_context.
  boost::asio::any_io_executor new_strand_over(const boost::asio::any_io_executor& executor) const;
  // The compensation of run_async: marks the calling worker blocked while the guard lives.
  class BridgeGuard;
  friend class BridgeGuard;
  void bridge_enter();
  void bridge_leave();

  std::unique_ptr<detail::RuntimeCore> core_;
};

// Aborts a task without owning its JoinHandle (copyable).
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskStateBase> state) : state_(std::move(state)) {}
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return !state_ || state_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskStateBase> state_;
};

// The owner's handle of a spawned task. Move-only; dropping it detaches the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&& other) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  // Waits for the task and gives its value, or why there is none. Join once. Cancelling the
  // joining coroutine (abort, select, timeout) stops the wait, not the task.
  boost::asio::awaitable<std::expected<T, JoinError>> join() { return join_state(state_); }

  // Requests the task's cancellation; it takes effect at its next suspension point. A task that
  // already finished keeps its value.
  void abort() const {
    if (state_) state_->abort();
  }
  // Lets the task run on with nobody joining it (what dropping the handle does).
  void detach() {
    if (auto state = std::move(state_)) state->detach();
  }
  bool is_finished() const { return !state_ || state_->is_finished(); }

  // join() for a thread that may block: waits on the calling thread and gives what join() gives,
  // or none when the runtime's release stopped waiting for its tasks first (the task may still
  // run). The task needs the runtime's threads to end: never call it on one of them, unless inside
  // rt::block_in_place on a worker. Join once.
  std::optional<std::expected<T, JoinError>> join_blocking() {
    if (!state_) throw std::logic_error("rt::JoinHandle::join_blocking on an empty handle");
    if (!state_->wait_finished()) return std::nullopt;
    return state_->take_result();
  }

  AbortHandle abort_handle() const { return AbortHandle(state_); }
  bool valid() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

 private:
  static boost::asio::awaitable<std::expected<T, JoinError>> join_state(
      std::shared_ptr<detail::TaskState<T>> state) {
    if (!state) throw std::logic_error("rt::JoinHandle::join on an empty handle");
    co_await detail::wait(state, std::make_shared<detail::Waiter>());
    co_return state->take_result();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Spawns a task on the calling thread's runtime (throws std::logic_error outside one). The overload
// taking a callable keeps the callable (a lambda and its captures) alive as long as the task runs:
// prefer it to invoking a capturing coroutine lambda in place.
template <class T>
JoinHandle<T> spawn(boost::asio::awaitable<T> task);
template <class F>
  requires std::invocable<F&>
auto spawn(F f) {
  return spawn(detail::call_and_await(std::move(f)));
}

// The synchronous bridge: runs `body` on the runtime and blocks the calling thread until it
// completes, returning its value (an escaped exception is rethrown; a body cancelled by runtime
// shutdown throws system_error(operation_aborted)).
//
// Called from a runtime worker, the worker is blocked, so the runtime starts a compensating thread
// that runs other tasks meanwhile (bounded by RuntimeOptions::max_compensating_threads): every
// worker may be blocked in the bridge at once and the runtime still makes progress. The body runs
// as a task of its own (its own strand), never on the caller's. The caller's own task, and work
// the caller deferred with asio::defer just before the call, wait until the call returns.
// Outside the runtime (a plain thread) it needs no compensation; the thread's runtime is the one
// found by Runtime::current(), so from a plain thread use Runtime::run_async.
template <class T>
T run_async(boost::asio::awaitable<T> body);
template <class F>
  requires std::invocable<F&>
auto run_async(F f) {
  return run_async(detail::call_and_await(std::move(f)));
}

// Runs `f` on the calling thread and returns its value; `f` may block that thread. On a worker of a
// runtime, the runtime lets a compensating thread run its other tasks while `f` runs, as run_async
// does: `f` may then wait for work that needs a worker, such as a thread whose end waits for
// tasks. This is for code that cannot suspend (a destructor that joins a thread, say); a task that
// can should await instead. On any other thread `f` simply runs; a pinned loop gets no stand-in,
// so what `f` waits for there must not need that loop.
template <class F>
  requires std::invocable<F&>
std::invoke_result_t<F&> block_in_place(F f);

// Runtime::spawn_on on the calling thread's runtime (throws std::logic_error outside one).
template <class T>
JoinHandle<T> spawn_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task);
template <class F>
  requires std::invocable<F&>
auto spawn_on(const boost::asio::any_io_executor& executor, F f) {
  return spawn_on(executor, detail::call_and_await(std::move(f)));
}

// The pinned loops of the calling thread's runtime (see Runtime::pinned_executor and
// Runtime::spawn_pinned); throw std::logic_error outside a runtime.
boost::asio::any_io_executor pinned_executor();
template <class T>
JoinHandle<T> spawn_pinned(const boost::asio::any_io_executor& loop, boost::asio::awaitable<T> task);
template <class F>
  requires std::invocable<F&>
auto spawn_pinned(const boost::asio::any_io_executor& loop, F f) {
  return spawn_pinned(loop, detail::call_and_await(std::move(f)));
}

// Lets other tasks run: resumes the calling task after what is already queued (for long loops
// that never otherwise suspend; also a point where an abort takes effect).
boost::asio::awaitable<void> yield_now();

// ---------------------------------------------------------------------------------------------
// spawn_blocking: runs `f` on the blocking pool and gives its result (an exception thrown by `f` is
// rethrown in the awaiting coroutine). Cancelling the await (abort, select, timeout) does not stop
// `f`: it runs to its end and its result is dropped.

namespace detail {

class BlockingCallBase : public WaitSource, public std::enable_shared_from_this<BlockingCallBase> {
 public:
  explicit BlockingCallBase(Runtime& runtime) : runtime_(runtime) {}
  void enqueue(const std::shared_ptr<Waiter>& waiter) override;
  void cancel(const std::shared_ptr<Waiter>& waiter) override;

 protected:
  virtual void run() noexcept = 0;
  std::exception_ptr error_;

 private:
  Runtime& runtime_;
};

template <class F>
class BlockingCall final : public BlockingCallBase {
 public:
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  BlockingCall(Runtime& runtime, F f) : BlockingCallBase(runtime), f_(std::move(f)) {}

  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        value_.emplace();
      } else {
        value_.emplace(f_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  F f_;
  std::optional<Value> value_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking_impl(F f) {
  Runtime* runtime = Runtime::current();
  if (!runtime) throw std::logic_error("rt::spawn_blocking outside a runtime");
  auto call = std::make_shared<BlockingCall<F>>(*runtime, std::move(f));
  co_await wait(call, std::make_shared<Waiter>());
  co_return call->take();
}

}  // namespace detail

template <class F>
  requires std::invocable<F&>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  return detail::spawn_blocking_impl(std::move(f));
}

// ---------------------------------------------------------------------------------------------
// Implementation.

namespace detail {

class TaskRegistry;

// Thrown into a run_async/block_on caller whose runtime shut down under it.
[[noreturn]] void throw_cancelled();

}  // namespace detail

template <class T>
std::shared_ptr<detail::TaskState<T>> Runtime::start_task(boost::asio::awaitable<T> task) {
  return start_task_on(new_strand(), std::move(task));
}

template <class T>
std::shared_ptr<detail::TaskState<T>> Runtime::start_task_on(boost::asio::any_io_executor executor,
                                                             boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(registry(), std::move(executor));
  detail::start_task(state, detail::run_task<T>(std::move(task), state));
  return state;
}

template <class T>
JoinHandle<T> Runtime::spawn_pinned(const boost::asio::any_io_executor& loop, boost::asio::awaitable<T> task) {
  require_pinned(loop);
  // A pinned loop has one thread: it serialises the task's code as a strand would.
  return JoinHandle<T>(start_task_on(loop, std::move(task)));
}

template <class T>
JoinHandle<T> Runtime::spawn(boost::asio::awaitable<T> task) {
  return JoinHandle<T>(start_task(std::move(task)));
}

template <class T>
JoinHandle<T> Runtime::spawn_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return JoinHandle<T>(start_task_on(new_strand_over(executor), std::move(task)));
}

template <class T>
T Runtime::wait_blocking(const std::shared_ptr<detail::TaskState<T>>& state) {
  static const std::atomic<bool> never{false};
  if (!state->wait_blocking(never)) detail::throw_cancelled();
  auto result = state->take_result();
  if (!result) {
    if (result.error().is_panic()) std::rethrow_exception(result.error().panic());
    detail::throw_cancelled();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  if (current() == this) throw std::logic_error("rt::Runtime::block_on called from one of its own threads");
  auto state = start_task(std::move(task));
  return wait_blocking(state);
}

class Runtime::BridgeGuard {
 public:
  explicit BridgeGuard(Runtime& runtime);
  ~BridgeGuard();
  BridgeGuard(const BridgeGuard&) = delete;
  BridgeGuard& operator=(const BridgeGuard&) = delete;
  const std::atomic<bool>& give_up() const;

 private:
  Runtime& runtime_;
  bool compensated_;
};

template <class T>
T Runtime::run_async(boost::asio::awaitable<T> body) {
  if (on_pinned_loop()) throw std::logic_error("rt::run_async called on a pinned loop, which it would stall");
  BridgeGuard guard(*this);
  auto state = start_task(std::move(body));
  if (!state->wait_blocking(guard.give_up())) {
    state->abort();
    detail::throw_cancelled();
  }
  auto result = state->take_result();
  if (!result) {
    if (result.error().is_panic()) std::rethrow_exception(result.error().panic());
    detail::throw_cancelled();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class F>
  requires std::invocable<F&>
std::invoke_result_t<F&> Runtime::block_in_place(F f) {
  BridgeGuard guard(*this);
  return f();
}

template <class F>
  requires std::invocable<F&>
std::invoke_result_t<F&> block_in_place(F f) {
  if (Runtime* runtime = Runtime::current()) return runtime->block_in_place(std::move(f));
  return f();
}

namespace detail {
Runtime& require_current(const char* what);
}

template <class T>
JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
  return detail::require_current("rt::spawn").spawn(std::move(task));
}

template <class T>
T run_async(boost::asio::awaitable<T> body) {
  return detail::require_current("rt::run_async").run_async(std::move(body));
}

template <class T>
JoinHandle<T> spawn_pinned(const boost::asio::any_io_executor& loop, boost::asio::awaitable<T> task) {
  return detail::require_current("rt::spawn_pinned").spawn_pinned(loop, std::move(task));
}

template <class T>
JoinHandle<T> spawn_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return detail::require_current("rt::spawn_on").spawn_on(executor, std::move(task));
}

}  // namespace tarvelo::rt
