#pragma once
// An executor that runs its work on another executor and then wakes the packet loop.
//
// The TCP stack's tasks (its listener, one reader per connection, lwIP's timer task) and the
// proxies' hand-overs into the stack run on it: whatever they did may have made lwIP queue output
// for the adapter, and the loop, which waits on the adapter and its waker instead of polling, then
// collects it at once.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/prefer.hpp>

#include "tun/loop_waker.hpp"

namespace tarvelo::tun {

class NotifyingExecutor {
 public:
  NotifyingExecutor(boost::asio::any_io_executor inner, std::shared_ptr<LoopWaker> waker)
      : inner_(std::move(inner)), waker_(std::move(waker)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::blocking);
  }
  NotifyingExecutor require(boost::asio::execution::blocking_t::never_t) const {
    return {boost::asio::require(inner_, boost::asio::execution::blocking.never), waker_};
  }
  NotifyingExecutor prefer(boost::asio::execution::blocking_t::possibly_t) const {
    return {boost::asio::prefer(inner_, boost::asio::execution::blocking.possibly), waker_};
  }
  NotifyingExecutor prefer(boost::asio::execution::outstanding_work_t::tracked_t) const {
    return {boost::asio::prefer(inner_, boost::asio::execution::outstanding_work.tracked), waker_};
  }
  NotifyingExecutor prefer(boost::asio::execution::outstanding_work_t::untracked_t) const {
    return {boost::asio::prefer(inner_, boost::asio::execution::outstanding_work.untracked), waker_};
  }
  NotifyingExecutor prefer(boost::asio::execution::relationship_t::fork_t) const {
    return {boost::asio::prefer(inner_, boost::asio::execution::relationship.fork), waker_};
  }
  NotifyingExecutor prefer(boost::asio::execution::relationship_t::continuation_t) const {
    return {boost::asio::prefer(inner_, boost::asio::execution::relationship.continuation), waker_};
  }

  template <class F>
  void execute(F f) const {
    inner_.execute(Run<F>{std::move(f), waker_});
  }

  friend bool operator==(const NotifyingExecutor& a, const NotifyingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.waker_ == b.waker_;
  }
  friend bool operator!=(const NotifyingExecutor& a, const NotifyingExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Run {
    F f;
    std::shared_ptr<LoopWaker> waker;
    void operator()() {
      std::move(f)();
      waker->notify();
    }
  };

  boost::asio::any_io_executor inner_;
  std::shared_ptr<LoopWaker> waker_;
};

}  // namespace tarvelo::tun
