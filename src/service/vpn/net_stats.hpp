#pragma once
// The byte counters of the smart-mode adapter "tarvelo-tun".

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/ip_helper.hpp"

namespace tarvelo::service {

inline constexpr const char* kSmartAdapterName = "tarvelo-tun";

// The system's (received, sent) byte totals of the adapter whose alias is exactly "tarvelo-tun",
// or none when there is no such adapter (nothing logged). When the adapter exists but its counters
// cannot be read: DEBUG "GetIfTable2 failed: status=0x{:X}" (target tarvelo_service::net_stats)
// and none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_tun_counters(platform::IpHelper& ip_helper);

}  // namespace tarvelo::service
