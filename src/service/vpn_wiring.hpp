#pragma once
// The VPN session control as the service plugs it in: the controller (a VpnManager whose smart
// mode runs the real TUN inbound, behind VpnSessionControl), the gateway cache, the settings read
// at start-up (the built-in node, the grace period after a connect), the "connect" and "get_nodes"
// bodies, and the network monitor with its automatic reconnection.

#include <chrono>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "service/dispatcher.hpp"
#include "service/vpn/builtin_node.hpp"

namespace tarvelo::service {

class NetworkMonitor;
struct ServiceWiring;

// The grace period's setting: whole milliseconds (default 45000).
inline constexpr const char* kReconnectGraceVariable = "TARVELO_RECONNECT_GRACE_MS";

struct VpnSettings {
  std::optional<BuiltinNodeSettings> builtin;  // "<state root>/builtin-node.toml"; none without it
  std::chrono::milliseconds grace_period{45000};
};

// Reads the settings; an unusable grace period is logged (WARN) and the default kept.
VpnSettings load_vpn_settings();

// VpnManager::new: the engine, smart mode on the system's TUN adapter and network configuration.
std::shared_ptr<VpnControl> make_vpn_control();

// The bodies of "connect" (handle_connect) and "get_nodes" (get_nodes in the stored mode).
CommandBody make_connect_body(VpnSettings settings);
CommandBody make_get_nodes_body();

// spawn_network_monitor with the reconnect context; the monitor must be stopped (stop_network_monitor)
// before the runtime it starts reconnections on is released.
Result<void> start_network_monitor(const ReconnectContext& context, std::shared_ptr<CredentialAccess> credentials,
                                   const VpnSettings& settings);
// Stops the monitor started last, if any; idempotent.
void stop_network_monitor();

// How long the shutdown waits for a session start or stop in progress.
inline constexpr std::chrono::seconds kSettleLimit{15};
// VpnManager::settle on the controllers made so far, for at most kSettleLimit.
boost::asio::awaitable<void> settle_sessions();

// Plugs all of the above into the service's wiring: the controller, the gateway cache, the
// monitor's start and stop, and the "connect" and "get_nodes" bodies.
void install_vpn(ServiceWiring& w);

}  // namespace tarvelo::service
