#pragma once
// The operating system's preferred cryptographically secure random generator.

#include <cstddef>
#include <span>

namespace tarvelo::platform {

// Fills `out` completely with random bytes. False when the generator failed; `out` then holds no
// usable value.
bool system_random(std::span<std::byte> out) noexcept;

}  // namespace tarvelo::platform
