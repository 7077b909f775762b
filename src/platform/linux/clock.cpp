#include "platform/clock.hpp"

#include <time.h>

namespace tarvelo::platform {

// CLOCK_MONOTONIC in nanoseconds: it does not jump with wall-clock changes, which is what timers
// built on it need.
std::int64_t monotonic_counter() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t monotonic_frequency() noexcept {
  timespec ts{};
  return clock_getres(CLOCK_MONOTONIC, &ts) == 0 ? 1'000'000'000 : 0;
}

}  // namespace tarvelo::platform
