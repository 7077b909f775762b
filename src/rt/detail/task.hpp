#pragma once
// Shared state of one spawned task (internal to rt/runtime.hpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"

namespace tarvelo::rt::detail {

class TaskRegistry;

// Everything about a task that does not depend on its value type.
//
// Threads: the cancellation signal is only touched on the task's strand (Asio's cancellation
// signals are not thread-safe, and the coroutine reads its cancellation state there). Everything
// else is guarded by `mutex_`.
class TaskStateBase : public WaitSource, public std::enable_shared_from_this<TaskStateBase> {
 public:
  TaskStateBase(std::shared_ptr<TaskRegistry> registry, boost::asio::any_io_executor strand);
  ~TaskStateBase() override;

  std::uint64_t id() const noexcept { return id_; }
  // The task's strand (released once the task is over).
  const boost::asio::any_io_executor& strand() const noexcept { return strand_; }
  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }

  // Requests terminal cancellation; it takes effect at the task's next suspension point.
  void abort();
  // Nobody will join: a panic is reported (common/panic.hpp) rather than silently lost.
  void detach();
  bool is_finished() const;

  // Records the exception that escaped the task's body, taken on the task's own strand.
  void record_escaped(std::exception_ptr error);
  // Called once when the task's coroutine is over (`error` is an exception that escaped before
  // the body ran, if any; one that escaped the body was recorded), or with `destroyed` when the
  // runtime dropped the task without running it to the end.
  void finish(std::exception_ptr error, bool destroyed);

  // Blocks the calling (non-runtime, or compensated) thread until the task is over. Returns false
  // when `give_up` became true first.
  bool wait_blocking(const std::atomic<bool>& give_up);
  // The same, giving up once the runtime's release has stopped waiting for its tasks.
  bool wait_finished();

  // The error to report, or none when the task gave a value. Call once, only once it is finished:
  // a panic's exception moves to the caller.
  std::optional<JoinError> join_error();

  void enqueue(const std::shared_ptr<Waiter>& waiter) override;
  void cancel(const std::shared_ptr<Waiter>& waiter) override;

 protected:
  mutable std::mutex mutex_;

 private:
  friend void start_task(const std::shared_ptr<TaskStateBase>& state, boost::asio::awaitable<void> body);
  void log_lost_panic_locked() const;
  void release_signal(boost::asio::any_io_executor strand, bool destroyed);

  std::shared_ptr<TaskRegistry> registry_;
  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;
  std::uint64_t id_ = 0;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  bool abort_requested_ = false;
  bool detached_ = false;
  bool cancelled_ = false;
  mutable bool observed_ = false;  // someone read the outcome: a panic is not lost
  mutable bool panic_reported_ = false;
  std::exception_ptr escaped_;
  std::exception_ptr panic_;
  std::shared_ptr<Waiter> joiner_;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  void set_value(Value value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
  }

  // The outcome, once: the value is moved out.
  std::expected<T, JoinError> take_result() {
    if (auto error = join_error()) return std::unexpected(std::move(*error));
    std::lock_guard lock(mutex_);
    if (!value_) throw std::logic_error("rt: a task's result taken twice");
    if constexpr (std::is_void_v<T>) {
      value_.reset();
      return {};
    } else {
      std::expected<T, JoinError> out(std::move(*value_));
      value_.reset();
      return out;
    }
  }

 private:
  std::optional<Value> value_;
};

// The completion handler of a task's co_spawn. If the runtime destroys it without calling it (the
// io_context went away with the task still suspended), the task counts as cancelled, so nobody
// waits for it forever.
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskStateBase> state) : state_(std::move(state)) {}
  TaskCompletion(TaskCompletion&& other) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  TaskCompletion(const TaskCompletion&) = delete;
  ~TaskCompletion() {
    if (state_) state_->finish(nullptr, true);
  }
  void operator()(std::exception_ptr error) {
    auto state = std::move(state_);
    state->finish(std::move(error), false);
  }

 private:
  std::shared_ptr<TaskStateBase> state_;
};

// The body of every task: awaits the user's coroutine and records its value, or the exception
// that escaped it. (A plain function with parameters, not a lambda with captures: the frame owns
// everything it uses.)
//
// The exception is taken into the task's state here, before the task ends, so that once a joiner
// has it no thread of the runtime holds a copy: left to co_spawn, the copies in Asio's frames would
// be let go on the worker after the joiner was released, and whichever thread let go last would
// free the exception (and its message) in the C++ library's reference count, an order that no
// lock of this layer gives and ThreadSanitizer cannot see.
template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> body, std::shared_ptr<TaskState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->set_value(std::monostate{});
    } else {
      // Named first: g++ 12 inside a try block hands set_value a value destroyed meanwhile when
      // the co_await is its argument.
      T value = co_await std::move(body);
      state->set_value(std::move(value));
    }
  } catch (...) {
    state->record_escaped(std::current_exception());
  }
}

// Awaits the awaitable a callable returns, keeping the callable (and its captures) alive in this
// frame for as long as the awaitable runs.
template <class F>
auto call_and_await(F f) -> std::invoke_result_t<F&> {
  co_return co_await f();
}

// Starts a task on its own strand of `context`. The start is posted (never run inline in the
// caller), so spawning while holding a lock or from deep inside another task is safe.
void start_task(const std::shared_ptr<TaskStateBase>& state,
                boost::asio::awaitable<void> body);

}  // namespace tarvelo::rt::detail
