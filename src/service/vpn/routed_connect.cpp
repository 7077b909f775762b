#include "service/vpn/routed_connect.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "rt/runtime.hpp"
#include "service/vpn/endpoint.hpp"
#include "service/vpn/smart_mode.hpp"

namespace tarvelo::service {

namespace {

constexpr std::string_view kTarget = "tarvelo_service::vpn";
constexpr std::string_view kDefaultDns = "1.1.1.1";
// A pipe client may ask for any node as often as it is answered: these lines pass through limits.
log::LineLimit g_unknown_gateway_lines{"about unknown gateways"};
log::LineLimit g_config_failed_lines{"about gateway configurations that could not be fetched"};
log::LineLimit g_builtin_missing_lines{"about built-in nodes that are not configured"};
log::LineLimit g_corvanta_failed_lines{"about Corvanta connects that failed"};
log::LineLimit g_no_config_lines{"about gateways without a configuration"};
// What a connect writes before it holds a session: a client may send connects (and overtake them
// with disconnects) at will, so these are lines from outside too; a user's own connect writes them.
log::LineLimit g_builtin_lines{"about connects to the built-in node"};
log::LineLimit g_corvanta_road_lines{"about connects through Corvanta gateways"};
log::LineLimit g_wireguard_road_lines{"about connects through WireGuard gateways"};

using Outcome = std::expected<void, std::string>;

// A connect refused because a later command took over, or the service stops: the Connect command
// says so once (its caller), this is no failure of the road.
bool refused(const Outcome& outcome) {
  return !outcome && (outcome.error() == kConnectCancelled || outcome.error() == kServiceStopping);
}

std::vector<std::string> dns_or_default(const std::optional<std::vector<std::string>>& servers) {
  return servers ? *servers : std::vector<std::string>{std::string(kDefaultDns)};
}

boost::asio::awaitable<Outcome> connect_wireguard(std::shared_ptr<VpnManager> vpn, core::WireGuardConfig config,
                                                  std::optional<std::uint64_t> generation) {
  if (auto refused = vpn->admit(generation)) co_return std::unexpected(std::string(*refused));
  co_await vpn->end_session();
  // The engine sets up the adapter and routes with blocking calls: off the runtime's workers.
  auto hand_over = [vpn, config = std::move(config), generation]() mutable {
    return vpn->connect(std::move(config), generation);
  };
  auto connected = co_await rt::spawn_blocking(std::move(hand_over));
  if (!connected) co_return std::unexpected(connected.error().message());
  co_return Outcome();
}

}  // namespace

bool is_uuid_shaped(std::string_view node_id) {
  return node_id.size() == 36 && std::count(node_id.begin(), node_id.end(), '-') == 4;
}

core::WireGuardConfig wireguard_config_from(const api::GatewayConfigResponse& config) {
  const auto& wg = *config.wireguard;
  core::WireGuardConfig c;
  c.private_key = wg.private_key;
  c.address = wg.interface_address();
  c.dns = dns_or_default(config.dns_servers);
  c.peer.public_key = wg.public_key;
  c.peer.endpoint = endpoint_text(config.server_address.value_or(""), config.wireguard_port());
  c.peer.allowed_ips = wg.allowed_ips;
  c.peer.preshared_key = wg.preshared_key;
  c.peer.persistent_keepalive = wg.keepalive_interval();
  c.mtu = config.wireguard_mtu();
  return c;
}

boost::asio::awaitable<Outcome> connect_routed(SessionContext context, ConnectRequest request,
                                               std::function<void()> admitted,
                                               std::function<void(ConnectedNode)> up) {
  auto changes = co_await context.vpn->lock_session_changes();
  // A later command has taken over while this one waited, or the service is stopping: nothing of
  // this connect happens, not even what it was to do once admitted.
  if (auto refused = context.vpn->admit(request.generation, admitted)) {
    co_return std::unexpected(std::string(*refused));
  }
  const std::string& node = request.node_id;
  ConnectedNode connected{node, request.mode, request.exclusions};
  auto succeeded = [&]() -> Outcome {
    if (up) {
      up(std::move(connected));
    } else {
      context.vpn->remember_connected(std::move(connected), request.generation);
    }
    return {};
  };
  // The session start below changes the machine's routes, whether it succeeds or not (the previous
  // session ends first): the backend's kept-alive connections may no longer lead anywhere.
  auto routes_changed = [&] {
    if (context.api) context.api->forget_connections();
  };
  // A session still stopping after a Disconnect takes its routes with it as it ends: the backend
  // is asked once it has, or the request would leave through a tunnel about to vanish.
  if (context.vpn->status() == VpnStatus::Disconnecting) {
    co_await context.vpn->end_session();
    routes_changed();
  }

  // 1. The built-in node, outside mode "global": no backend request on this road.
  if (request.mode != VpnMode::Global && is_builtin_node_id(node)) {
    auto builtin = builtin_node_config(node, context.builtin);
    if (!builtin) {
      TLOG_LIMITED(g_builtin_missing_lines, Warn, kTarget,
                   fmt::format("Built-in node {} chosen, but this machine has no built-in node settings", node));
      co_return std::unexpected(fmt::format("The built-in node {} is not configured on this machine", node));
    }
    TLOG_LIMITED(g_builtin_lines, Info, kTarget, fmt::format("Using built-in config for node={} (skipping API)", node));
    SmartModeRequest smart{.server_address = std::move(builtin->server_address),
                           .server_port = builtin->server_port,
                           .uuid = std::move(builtin->uuid),
                           .password = std::move(builtin->password),
                           .dns_servers = std::move(builtin->dns_servers),
                           .exclusions = std::move(request.exclusions),
                           .tuning = *context.tuning,
                           .mtu = builtin->mtu,
                           .generation = request.generation};
    auto started = co_await connect_corvanta_smart(context.vpn, std::move(smart));
    routes_changed();
    if (!started) {
      if (!refused(started)) {
        TLOG_LIMITED(g_corvanta_failed_lines, Warn, kTarget,
                     fmt::format("CORVANTA connect (builtin) failed: {}", started.error()));
      }
      co_return started;
    }
    co_return succeeded();
  }

  // 2. The gateway id: a UUID-shaped id as it is, otherwise looked up by name.
  std::string gateway_id = node;
  if (!is_uuid_shaped(node)) {
    auto found = co_await find_gateway_by_name(context.api, context.gateways, node);
    if (found) {
      gateway_id = std::move(*found);
    } else {
      TLOG_LIMITED(g_unknown_gateway_lines, Warn, kTarget,
                   fmt::format("connect_routed: gateway '{}' not found in gateway list", log::cut(node)));
    }
  }

  // 3. The configuration.
  auto config = co_await context.api->get_gateway_config(gateway_id);
  if (!config) {
    TLOG_LIMITED(g_config_failed_lines, Warn, kTarget,
                 fmt::format("get_gateway_config failed for node={}: {}", log::cut(node),
                             log::cut(config.error().to_string(), 1024)));
    co_return std::unexpected(fmt::format("Gateway config error: {}", config.error().to_string()));
  }

  // 4 and 5. The Corvanta road, outside mode "global" when the configuration has its record.
  if (request.mode != VpnMode::Global && config->corvanta) {
    SmartModeRequest smart{.server_address = config->server_address.value_or(""),
                           .server_port = config->corvanta_port(),
                           .uuid = config->corvanta->uuid.value_or(""),
                           .password = config->corvanta->password.value_or(""),
                           .dns_servers = dns_or_default(config->dns_servers),
                           .exclusions = std::move(request.exclusions),
                           .tuning = *context.tuning,
                           .mtu = config->corvanta_mtu(),
                           .generation = request.generation};
    TLOG_LIMITED(g_corvanta_road_lines, Info, kTarget,
                 fmt::format("Smart mode + combo gateway: connecting via CORVANTA to {}",
                             endpoint_text(smart.server_address, smart.server_port)));
    auto started = co_await connect_corvanta_smart(context.vpn, std::move(smart));
    routes_changed();
    if (!started) {
      if (!refused(started)) {
        TLOG_LIMITED(g_corvanta_failed_lines, Warn, kTarget, fmt::format("CORVANTA connect failed: {}", started.error()));
      }
      co_return started;
    }
    co_return succeeded();
  }

  // 6. The WireGuard road.
  if (!config->wireguard) {
    TLOG_LIMITED(g_no_config_lines, Warn, kTarget,
                 fmt::format("No wireguard or corvanta config for node={}, skipping connect", log::cut(node)));
    co_return std::unexpected(fmt::format("No protocol config for node {}", node));
  }
  TLOG_LIMITED(g_wireguard_road_lines, Info, kTarget,
               fmt::format("WireGuard gateway: routing to WireGuard for node={}", log::cut(node)));
  auto wg_config = wireguard_config_from(*config);
  auto connected_wg = co_await connect_wireguard(context.vpn, std::move(wg_config), request.generation);
  routes_changed();
  if (!connected_wg) co_return connected_wg;
  co_return succeeded();
}

}  // namespace tarvelo::service
