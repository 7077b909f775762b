#include "rt/detail/wait.hpp"

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvelo::rt::detail {

namespace asio = boost::asio;

bool complete(const std::shared_ptr<Waiter>& waiter, boost::system::error_code ec) {
  if (waiter->completed.exchange(true, std::memory_order_acq_rel)) return false;
  auto executor = waiter->executor;
  asio::post(executor, [waiter, ec]() mutable {
    // Runs on the waiter's executor, where its cancellation slot may be touched.
    if (waiter->slot.is_connected()) waiter->slot.clear();
    auto handler = std::move(waiter->handler);
    waiter->executor = {};
    std::move(handler)(ec);
  });
  return true;
}

namespace {

struct Initiation {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<WaitSource> source,
                  std::shared_ptr<Waiter> waiter) const {
    waiter->executor = asio::get_associated_executor(handler);
    waiter->slot = asio::get_associated_cancellation_slot(handler);
    // Swapped in: Asio 1.81's any_completion_handler move assignment wraps the handler in itself
    // (unbounded recursion), its move constructor is sound.
    boost::asio::any_completion_handler<void(boost::system::error_code)> erased(std::forward<Handler>(handler));
    waiter->handler.swap(erased);
    if (waiter->slot.is_connected()) {
      // The slot's handler outlives neither the waiter nor (usefully) the source: it holds the
      // waiter and only a weak reference to the source.
      waiter->slot.assign([weak = std::weak_ptr<WaitSource>(source), waiter](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
          return;
        }
        if (auto src = weak.lock()) {
          src->cancel(waiter);
        } else {
          complete(waiter, asio::error::operation_aborted);
        }
      });
    }
    source->enqueue(waiter);
  }
};

}  // namespace

asio::awaitable<void> wait(std::shared_ptr<WaitSource> source, std::shared_ptr<Waiter> waiter) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      Initiation{}, asio::use_awaitable, std::move(source), std::move(waiter));
}

}  // namespace tarvelo::rt::detail
