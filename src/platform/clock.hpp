#pragma once
// The machine's monotonic high-resolution counter.
//
// A counter that only moves forward, read together with its fixed frequency (counts per second),
// in the manner of a performance counter: elapsed time is (now - start) / frequency.

#include <cstdint>

namespace tarvelo::platform {

// The counter's current value; 0 when the machine has no such counter.
std::int64_t monotonic_counter() noexcept;

// Counts per second of monotonic_counter(); 0 when the machine has no such counter.
std::int64_t monotonic_frequency() noexcept;

}  // namespace tarvelo::platform
