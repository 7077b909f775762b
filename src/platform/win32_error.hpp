#pragma once
// A Windows system error code as the platform stand-ins report it.
//
// Callers that log such an error write it the way the Windows API error type displays: the
// system message followed by the HRESULT in parentheses, e.g.
//   "Element not found. (0x80070490)".

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tarvelo::platform {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorNotReady = 21;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorInvalidFlags = 1004;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorNetworkUnreachable = 1231;
inline constexpr std::uint32_t kErrorNoSuchLogonSession = 1312;

struct Win32Error {
  std::uint32_t code = 0;

  // HRESULT_FROM_WIN32: 0 stays 0, every other code becomes 0x8007xxxx.
  std::uint32_t hresult() const noexcept {
    return code == 0 ? 0u : (code & 0xffffu) | 0x80070000u;
  }
  // The system message of the code ("Element not found.").
  std::string system_message() const;
  // "<system message> (0x<HRESULT>)"
  std::string message() const;

  friend bool operator==(const Win32Error&, const Win32Error&) = default;
};

}  // namespace tarvelo::platform

template <>
struct fmt::formatter<tarvelo::platform::Win32Error> : fmt::formatter<std::string_view> {
  auto format(const tarvelo::platform::Win32Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
