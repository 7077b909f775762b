#pragma once
// The small servers of the demo's world besides the backend: a gateway's probe endpoint and an
// authoritative DNS server for a few names.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::demo {

// The body a gateway's probe endpoint answers with: its own measurements of a few targets.
std::string probe_body(const std::vector<std::pair<std::string, double>>& tests, std::int64_t unix_time);

// The answer to one DNS query over UDP: A records for the names in `names` (compared without
// letter case, without the final dot), an empty NOERROR answer for their other types, NXDOMAIN for
// any other name; nothing for a packet that is no standard query.
std::optional<std::vector<std::uint8_t>> dns_answer(std::string_view query,
                                                    const std::map<std::string, std::uint32_t>& names);

// A UDP socket bound to `address`:`port` (IPv4), or an error text.
struct BoundSocket {
  int fd = -1;
  std::string error;
};
BoundSocket bind_udp(const std::string& address, std::uint16_t port);

// Serves `dns_answer` on the bound socket until `stop` becomes true (checked every 200 ms), then
// closes it.
void serve_dns(int fd, const std::map<std::string, std::uint32_t>& names, const std::atomic<bool>& stop);

}  // namespace tarvelo::demo
