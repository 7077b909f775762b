#pragma once
// The user's connection mode, kept in the credential store.

#include <cstdint>
#include <string_view>

namespace tarvelo::service {

enum class VpnMode : std::uint8_t { Auto = 0, Global = 1, Smart = 2 };

// "auto", "global", "smart".
std::string_view to_string(VpnMode mode);

}  // namespace tarvelo::service
