/*
 * Finds the smart-mode adapter by its alias, then reads its two byte counters. A missing adapter
 * is silent, while unreadable counters log at DEBUG with the fixed status kErrorGenFailure,
 * printed as 0x1F.
 */
#include "service/vpn/net_stats.hpp"

#include "common/log.hpp"

namespace tarvelo::service {

namespace {
// ERROR_GEN_FAILURE: the interface table could not be read.
constexpr std::uint32_t kErrorGenFailure = 31;
}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_tun_counters(platform::IpHelper& ip_helper) {
  auto luid = ip_helper.alias_to_luid(kSmartAdapterName);
  if (!luid) return std::nullopt;
  auto counters = ip_helper.interface_counters(*luid);
  if (!counters) {
    TLOG_DEBUG("tarvelo_service::net_stats", fmt::format("GetIfTable2 failed: status=0x{:X}", kErrorGenFailure));
    return std::nullopt;
  }
  return std::pair{counters->in_octets, counters->out_octets};
}

}  // namespace tarvelo::service
