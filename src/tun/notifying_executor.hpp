#pragma once
// An executor that runs its work on the runtime's io_context and then wakes the packet loop.
//
// The TCP stack's tasks (its listener, one reader per connection, lwIP's timer task) and the
// proxies' hand-overs into the stack run on it: whatever they did may have made lwIP queue output
// for the adapter, and the loop, which waits on the adapter and its waker instead of polling, then
// collects it at once.
//
// Small on purpose: it fits the inline storage of any_io_executor (no shared, reference-counted
// target behind it).

#include <memory>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "tun/loop_waker.hpp"

namespace tarvelo::tun {

template <class Inner>
class BasicNotifyingExecutor {
 public:
  BasicNotifyingExecutor(Inner inner, std::shared_ptr<LoopWaker> waker)
      : inner_(std::move(inner)), waker_(std::move(waker)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::blocking);
  }

  template <class Property>
  auto require(const Property& p) const
      -> BasicNotifyingExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), waker_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> BasicNotifyingExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), waker_};
  }

  template <class F>
  void execute(F f) const {
    inner_.execute(Run<F>{std::move(f), waker_});
  }

  friend bool operator==(const BasicNotifyingExecutor& a, const BasicNotifyingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.waker_ == b.waker_;
  }
  friend bool operator!=(const BasicNotifyingExecutor& a, const BasicNotifyingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class BasicNotifyingExecutor;

  template <class F>
  struct Run {
    F f;
    std::shared_ptr<LoopWaker> waker;
    void operator()() {
      std::move(f)();
      waker->notify();
    }
  };

  Inner inner_;
  std::shared_ptr<LoopWaker> waker_;
};

using NotifyingExecutor = BasicNotifyingExecutor<boost::asio::io_context::executor_type>;
// any_io_executor keeps a target of this size inline.
static_assert(sizeof(NotifyingExecutor) <= sizeof(std::shared_ptr<void>) + sizeof(void*));

inline NotifyingExecutor notifying_executor(boost::asio::io_context& context, std::shared_ptr<LoopWaker> waker) {
  return {context.get_executor(), std::move(waker)};
}

}  // namespace tarvelo::tun
