#pragma once
// Values the service shows about itself (start-up lines, user agent, update check).

#include <string>

namespace tarvelo::service {

inline constexpr const char* kBrand = "Tarvelo";
inline constexpr const char* kVersion = "0.5.0";
inline constexpr const char* kPipeName = "\\\\.\\pipe\\tarvelo";

// The backend's base address: the built-in default, or the TARVELO_API_BASE_URL setting.
std::string api_base_url();

}  // namespace tarvelo::service
