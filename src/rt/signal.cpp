#include "rt/signal.hpp"

#include <pthread.h>

#include <csignal>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarvelo::rt {

namespace asio = boost::asio;

namespace {

sigset_t ctrl_c_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Result<void> hold_ctrl_c() {
  const sigset_t set = ctrl_c_signals();
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return fail("cannot hold Ctrl+C back: {}", std::strerror(err));
  }
  return {};
}

asio::awaitable<Result<void>> ctrl_c() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) co_return fail("cannot listen for Ctrl+C: {}", ec.message());
  // The handler is in place: a signal held back since the start (hold_ctrl_c) is delivered to
  // this thread now, and one arriving later to any thread that does not hold it.
  const sigset_t set = ctrl_c_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  auto [wait_error, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)number;
  if (wait_error == asio::error::operation_aborted) throw boost::system::system_error(wait_error);
  if (wait_error) co_return fail("cannot listen for Ctrl+C: {}", wait_error.message());
  co_return Result<void>{};
}

}  // namespace tarvelo::rt
