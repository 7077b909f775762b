/*
 * Implements sleeps on asio steady timers and the Interval schedule. tick waits until next_, then
 * sets the following deadline: one period on when on time, otherwise by the missed-tick behavior.
 */
#include "rt/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvelo::rt {

namespace asio = boost::asio;

asio::awaitable<void> sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
// A non-positive period becomes 1 ms, so the schedule always advances and Skip's division never
// divides by zero.
Duration sane_period(Duration period) { return period > Duration::zero() ? period : std::chrono::milliseconds(1); }
}  // namespace

Interval::Interval(Instant start, Duration period) : next_(start), period_(sane_period(period)) {}

asio::awaitable<Instant> Interval::tick() {
  const Instant deadline = next_;
  if (Clock::now() < deadline) co_await sleep_until(deadline);
  const Instant now = Clock::now();
  // On time means the tick was awaited before its successor was due.
  if (now < deadline + period_) {
    next_ = deadline + period_;
  } else {
    switch (behavior_) {
      case MissedTickBehavior::Burst:
        next_ = deadline + period_;
        break;
      case MissedTickBehavior::Delay:
        next_ = now + period_;
        break;
      case MissedTickBehavior::Skip:
        // Example: deadline 0, period 10, now 35 gives 35/10 + 1 = 4, so next_ is 40, the first
        // grid point after now.
        next_ = deadline + period_ * ((now - deadline) / period_ + 1);
        break;
    }
  }
  co_return deadline;
}

void Interval::reset() { next_ = Clock::now() + period_; }

Interval interval(Duration period) { return Interval(Clock::now(), period); }

Interval interval_at(Instant start, Duration period) { return Interval(start, period); }

}  // namespace tarvelo::rt
