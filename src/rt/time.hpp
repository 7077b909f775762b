#pragma once
// Time: sleep, sleep_until and Interval (timeout is in rt/select.hpp).
//
// All on the monotonic clock; a sleep stops at once (operation_aborted) when its task is aborted.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tarvelo::rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Instant = Clock::time_point;

boost::asio::awaitable<void> sleep(Duration duration);
boost::asio::awaitable<void> sleep_until(Instant deadline);

// What an Interval does when ticks were missed (the ticking task was busy for a period or more).
enum class MissedTickBehavior {
  Burst,  // deliver the missed ticks at once, then keep the original schedule
  Delay,  // next tick one period after the late one
  Skip,   // drop the missed ticks and keep to the original schedule's grid
};

// Ticks every `period`; the first tick completes at once (or at `start`). Use from one task.
class Interval {
 public:
  Interval(Instant start, Duration period);

  // Waits for the next tick; returns the instant it was scheduled for.
  boost::asio::awaitable<Instant> tick();
  // The next tick comes one period from now.
  void reset();

  Duration period() const noexcept { return period_; }
  MissedTickBehavior missed_tick_behavior() const noexcept { return behavior_; }
  void set_missed_tick_behavior(MissedTickBehavior behavior) noexcept { behavior_ = behavior; }

 private:
  Instant next_;
  Duration period_;
  MissedTickBehavior behavior_ = MissedTickBehavior::Burst;
};

// An Interval whose first tick completes at once. A zero or negative period counts as 1 ms.
Interval interval(Duration period);
Interval interval_at(Instant start, Duration period);

}  // namespace tarvelo::rt
