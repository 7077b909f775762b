// Ctrl+C through SIGINT and SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

#include "rt/signal.hpp"
#include "rt/time.hpp"
#include "support.hpp"

namespace tarvelo::rt::testing {
namespace {

using boost::asio::awaitable;

class rt_signal : public RtTest {
 protected:
  // While this set exists the signals never take their default effect (ending the test run), even
  // if one is raised before ctrl_c listens.
  boost::asio::io_context guard_context_;
  boost::asio::signal_set guard_{guard_context_, SIGINT, SIGTERM};
};

TEST_F(rt_signal, CtrlCCompletesOnSigintAndSigterm) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    auto result = run([signal_number]() -> awaitable<Result<void>> {
      auto waiter = spawn(ctrl_c());
      auto deadline = Clock::now() + kPatience;
      // Raised repeatedly: the first may come before the waiter listens.
      while (!waiter.is_finished() && Clock::now() < deadline) {
        ::kill(::getpid(), signal_number);
        co_await sleep(5ms);
      }
      auto joined = co_await waiter.join();
      if (!joined) co_return fail("{}", joined.error().message());
      co_return *joined;
    });
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  }
}

TEST_F(rt_signal, AbortStopsTheWait) {
  auto result = run([]() -> awaitable<std::expected<Result<void>, JoinError>> {
    auto waiter = spawn(ctrl_c());
    co_await sleep(5ms);
    waiter.abort();
    co_return co_await waiter.join();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

}  // namespace
}  // namespace tarvelo::rt::testing
