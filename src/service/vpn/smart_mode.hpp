#pragma once
// Smart mode: the Corvanta tunnel. `connect_corvanta_smart` turns a gateway's Corvanta settings into
// a running session (outbound, router, TUN inbound inside a task of its own) and hands the task's
// stop signal and handle to the VpnManager.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/memory_tuning.hpp"
#include "core/net/ip.hpp"
#include "core/router/router.hpp"
#include "rt/oneshot.hpp"
#include "service/vpn/smart_inbound.hpp"
#include "service/vpn/vpn_manager.hpp"
#include "tun/config.hpp"

namespace tarvelo::service {

inline constexpr std::string_view kCorvantaTag = "corvanta";
inline constexpr std::uint16_t kDefaultSmartMtu = 1420;

// The inputs of one smart-mode start.
struct SmartModeRequest {
  std::string server_address;  // host name or IP address of the gateway's Corvanta server
  std::uint16_t server_port = 0;
  std::string uuid;            // the user's UUID in one of its text forms
  std::string password;
  std::vector<std::string> dns_servers;  // only logged
  std::vector<core::IpNetwork> exclusions;  // kept outside the tunnel, after the server's own
  MemoryTuning tuning;
  std::uint16_t mtu = 0;  // 0: 1420
  // The connect's generation (none: always current).
  std::optional<std::uint64_t> generation;
};

// The TUN inbound's configuration for a server address: tag "tarvelo-smart", adapter
// "tarvelo-tun" with the one address 198.18.0.1, routes 0.0.0.0/1 and 128.0.0.0/1, the server's
// own network first in `route_exclude` (/32, or /128 for IPv6) followed by the exclusions, UDP
// sessions idle for 30 s, the tuning, the MTU (1420 for 0) and `auto_route`.
tun::TunInboundConfig smart_inbound_config(const core::IpAddress& server, std::vector<core::IpNetwork> exclusions,
                                           const MemoryTuning& tuning, std::uint16_t mtu);

// Starts smart mode. The current session is ended (and awaited) once the UUID has been read, before
// anything else is built; the caller holds the manager's session-change lock. Success once the
// inbound runs and the manager holds the task's stop signal; otherwise the error's text:
//   "Invalid CORVANTA UUID '{}': {}", "DNS lookup failed for {}: {}",
//   "Could not resolve server hostname '{}'", "Failed to register CORVANTA outbound: {}",
//   "TUN start task dropped unexpectedly", "TUN start failed: {}", or kConnectCancelled.
// The UUID appears in log lines and errors only shortened.
boost::asio::awaitable<std::expected<void, std::string>> connect_corvanta_smart(std::shared_ptr<VpnManager> vpn,
                                                                               SmartModeRequest request);

// The body of the smart-mode task: starts the inbound, reports the start on `started`, then runs
// until the stop signal arrives (or its sender is dropped) or the packet loop ends on its own
// (marked in `health`), and stops the inbound.
using StartResult = std::expected<void, std::string>;
boost::asio::awaitable<void> corvanta_tun_task(std::shared_ptr<SmartInbound> inbound,
                                               std::shared_ptr<core::Router> router,
                                               rt::OneshotSender<StartResult> started,
                                               rt::OneshotReceiver<std::monostate> stop,
                                               std::shared_ptr<SmartSessionHealth> health);

}  // namespace tarvelo::service
