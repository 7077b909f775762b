#include "rt/signal.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarvelo::rt {

namespace asio = boost::asio;

asio::awaitable<Result<void>> ctrl_c() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) co_return fail("cannot listen for Ctrl+C: {}", ec.message());
  auto [wait_error, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)number;
  if (wait_error == asio::error::operation_aborted) throw boost::system::system_error(wait_error);
  if (wait_error) co_return fail("cannot listen for Ctrl+C: {}", wait_error.message());
  co_return Result<void>{};
}

}  // namespace tarvelo::rt
