// lwIP's port layer: its millisecond clock and its random source, through the platform layer.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace {

std::int64_t clock_frequency = 0;
std::int64_t clock_start = 0;
std::atomic<std::uint32_t> clock_advance_ms{0};
// While held (tests only), the clock reads `clock_held_ms` plus any advance.
std::atomic<bool> clock_held{false};
std::atomic<std::uint32_t> clock_held_ms{0};
// While set (tests only), lwip_rand returns `fixed_random_value`.
std::atomic<bool> random_fixed{false};
std::atomic<std::uint32_t> fixed_random_value{0};

[[noreturn]] void port_assert(const char* message, int line) {
  std::printf("Assertion \"%s\" failed at line %d in %s\n", message, line, __FILE__);
  std::fflush(nullptr);
  std::abort();
}

}  // namespace

extern "C" {

void sys_init(void) {
  clock_frequency = tarvelo::platform::monotonic_frequency();
  clock_start = tarvelo::platform::monotonic_counter();
}

// Milliseconds since the clock was started, truncated to 32 bits: it wraps after about 49.7 days,
// which lwIP's wrap-safe timer comparisons allow.
static std::uint32_t real_now_ms() {
  if (clock_frequency == 0) {
    sys_init();
    if (clock_frequency == 0) port_assert("initialization failed", __LINE__);
  }
  const std::int64_t elapsed = tarvelo::platform::monotonic_counter() - clock_start;
  // Split to keep the product inside 64 bits for any uptime.
  const std::int64_t ms = (elapsed / clock_frequency) * 1000 + (elapsed % clock_frequency) * 1000 / clock_frequency;
  return static_cast<std::uint32_t>(ms);
}

std::uint32_t sys_now(void) {
  const std::uint32_t base =
      clock_held.load(std::memory_order_acquire) ? clock_held_ms.load(std::memory_order_relaxed) : real_now_ms();
  return base + clock_advance_ms.load(std::memory_order_relaxed);
}

unsigned int lwip_rand(void) {
  if (random_fixed.load(std::memory_order_acquire)) return fixed_random_value.load(std::memory_order_relaxed);
  std::array<std::byte, 4> bytes{};
  if (!tarvelo::platform::system_random(bytes)) port_assert("BCryptGenRandom failed", __LINE__);
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

}  // extern "C"

namespace tarvelo::lwip {

void advance_clock_for_testing(std::uint32_t ms) { clock_advance_ms.fetch_add(ms, std::memory_order_relaxed); }

void fix_random_for_testing(std::optional<std::uint32_t> value) {
  fixed_random_value.store(value.value_or(0), std::memory_order_relaxed);
  random_fixed.store(value.has_value(), std::memory_order_release);
}

void hold_clock_for_testing(bool hold) {
  if (hold) clock_held_ms.store(real_now_ms(), std::memory_order_relaxed);
  clock_held.store(hold, std::memory_order_release);
}

}  // namespace tarvelo::lwip
