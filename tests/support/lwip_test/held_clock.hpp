#pragma once
// lwIP's clock held still for a test.

#include <mutex>

#include "lwip/timeouts.h"
#include "lwip/util.hpp"

namespace tarvelo::testing {

// lwIP's clock stands still while one lives: its timers run only when a test lets time pass. What
// was due when it stopped runs at once (a timer left by an earlier test would run during this one).
struct HeldClock {
  HeldClock() {
    lwip::hold_clock_for_testing(true);
    std::lock_guard lock(lwip::lwip_mutex());
    sys_check_timeouts();
  }
  ~HeldClock() { lwip::hold_clock_for_testing(false); }
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;
};

}  // namespace tarvelo::testing
