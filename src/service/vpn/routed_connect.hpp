#pragma once
// connect_routed: the single road from a node id to a running session. The node's settings come
// from the built-in node or from the backend; the Corvanta road starts smart mode, the WireGuard
// road hands a WireGuardConfig to the engine.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "common/memory_tuning.hpp"
#include "core/net/ip.hpp"
#include "core/wireguard.hpp"
#include "service/auth/vpn_mode.hpp"
#include "service/vpn/builtin_node.hpp"
#include "service/vpn/gateways.hpp"
#include "service/vpn/vpn_manager.hpp"

namespace tarvelo::service {

// What every connect works with, shared by the Connect command and the automatic reconnection.
struct SessionContext {
  std::shared_ptr<VpnManager> vpn;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<GatewayCache> gateways;
  std::shared_ptr<const MemoryTuning> tuning;
  std::optional<BuiltinNodeSettings> builtin;  // none: no built-in node on this machine
  // After a connect (or a reconnection) that ends connected, address changes are ignored for this
  // long.
  std::chrono::milliseconds grace_period{45000};
};

struct ConnectRequest {
  std::string node_id;
  VpnMode mode = VpnMode::Auto;
  std::vector<core::IpNetwork> exclusions;  // kept outside a Corvanta tunnel
  std::optional<std::uint64_t> generation;  // the connect's generation (none: always current)
};

// A node id of exactly 36 bytes with exactly four "-" is taken as a gateway id as it is.
bool is_uuid_shaped(std::string_view node_id);

// The engine configuration of a gateway configuration with a "wireguard" record.
core::WireGuardConfig wireguard_config_from(const api::GatewayConfigResponse& config);

// Connects one node in a mode, one attempt, holding the manager's session-change lock throughout;
// the current session is ended (and awaited) right before the new one starts. Success once the new
// session is up (for WireGuard: once the engine reports success); otherwise the error text. On
// success the node, mode and exclusions are remembered for the automatic reconnection: by `up` when
// there is one, otherwise only while the connect's generation is current. A connect whose
// generation has gone stale, or that comes once the service is shutting down, changes nothing: it
// is refused (kConnectCancelled, kServiceStopping) as soon as it holds the lock, and again before it
// would end the current session. `admitted` runs once the connect holds the lock and is still
// current, before anything changes (under the manager's lock: VpnManager::admit).
// `up` runs once the new session is up, while the connect still holds the session-change lock (no
// other connect has replaced that session yet), with the node, mode and exclusions to remember: it
// records them together with the VPN state (VpnManager::record_connect_state).
boost::asio::awaitable<std::expected<void, std::string>> connect_routed(SessionContext context,
                                                                       ConnectRequest request,
                                                                       std::function<void()> admitted = {},
                                                                       std::function<void(ConnectedNode)> up = {});

}  // namespace tarvelo::service
