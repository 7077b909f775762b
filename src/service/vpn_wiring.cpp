/*
 * Wires the VPN subsystem into the service: it builds the manager-backed controller, supplies the
 * connect and get_nodes command bodies, and starts, replaces and stops the one network monitor.
 * Every manager made here goes into a process-wide list of weak references, so that
 * settle_sessions can wait at shutdown for each one still alive, under a single time limit.
 * g_monitor_mutex guards both the monitor and that list; stopping a monitor and settling managers
 * happen after the lock is released.
 */
#include "service/vpn_wiring.hpp"

#include <charconv>
#include <mutex>
#include <string>

#include "common/log.hpp"
#include "platform/environment.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "service/ipc_handler.hpp"
#include "service/wiring.hpp"
#include "service/vpn/connect_command.hpp"
#include "service/vpn/gateways.hpp"
#include "service/vpn/nodes.hpp"
#include "service/vpn/reconnect.hpp"
#include "service/vpn/tun_smart_inbound.hpp"
#include "service/vpn/vpn_manager.hpp"

namespace tarvelo::service {

namespace {

constexpr std::string_view kTarget = "tarvelo_service";

using boost::asio::awaitable;
using ipc::IpcCommand;
using ipc::IpcEvent;

// The manager behind the handler's controller (none when the VPN is not this module's).
std::shared_ptr<VpnManager> manager_of(const std::shared_ptr<VpnControl>& control) {
  // A controller of another type, or a null one, gives no manager, so callers report the VPN as
  // unavailable or do nothing.
  auto session = std::dynamic_pointer_cast<VpnSessionControl>(control);
  return session ? session->manager() : nullptr;
}

std::mutex g_monitor_mutex;
std::shared_ptr<NetworkMonitor> g_monitor;
std::vector<std::weak_ptr<VpnManager>> g_managers;  // guarded by g_monitor_mutex

// Bodies are coroutines with their arguments taken by value, so that the handler and the command
// live in the coroutine frame for as long as the body runs.
awaitable<IpcEvent> connect_body(VpnSettings settings, std::shared_ptr<IpcHandler> handler, IpcCommand command) {
  auto* connect = std::get_if<IpcCommand::Connect>(&command.kind);
  auto manager = manager_of(handler->vpn);
  // A command that is not a Connect, or any missing service piece, yields the unavailable event
  // rather than a partial connect.
  if (connect == nullptr || !manager || !handler->api || !handler->gateways || !handler->tuning) {
    co_return unavailable_event("connect");
  }
  ConnectCommandContext context;
  context.session = SessionContext{manager, handler->api, handler->gateways, handler->tuning,
                                   std::move(settings.builtin), settings.grace_period};
  context.reconnect = handler->reconnect;
  context.credentials = handler->credentials;
  // Takes a fresh snapshot of the rules on each call, and gives an empty list when the handler has
  // no rule store.
  context.rules = [rules = handler->rules] {
    std::vector<RuleView> out;
    if (!rules) return out;
    for (auto& rule : rules->snapshot()) out.push_back(RuleView{std::move(rule.pattern), rule.action});
    return out;
  };
  context.status_event = [handler] { return status_event(*handler); };
  co_return co_await handle_connect(std::move(context), std::move(connect->node_id));
}

awaitable<IpcEvent> get_nodes_body(std::shared_ptr<IpcHandler> handler, IpcCommand) {
  // Without credentials the mode falls back to Auto; without the API client or gateway cache the
  // reply is an empty node list in that mode, not an error.
  const VpnMode mode = handler->credentials ? handler->credentials->get_vpn_mode() : VpnMode::Auto;
  if (!handler->api || !handler->gateways) co_return nodes_event({}, mode);
  co_return co_await get_nodes(handler->api, handler->gateways, mode);
}

}  // namespace

VpnSettings load_vpn_settings() {
  VpnSettings settings;
  settings.builtin = load_builtin_node_settings(platform::state_root());
  // The whole text must parse as a non-negative integer: "250" gives 250 ms, while "250ms", "-1"
  // or an out-of-range number log a warning and keep the default grace period. An empty variable
  // is ignored silently.
  if (auto text = platform::env_var(kReconnectGraceVariable); text && !text->empty()) {
    long long ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec != std::errc() || end != text->data() + text->size() || ms < 0) {
      TLOG_WARN(kTarget, fmt::format("Ignoring {}={}: not a number of milliseconds", kReconnectGraceVariable, *text));
    } else {
      settings.grace_period = std::chrono::milliseconds(ms);
    }
  }
  return settings;
}

std::shared_ptr<VpnControl> make_vpn_control() {
  // The null tunnel and IP helper leave the manager to choose its defaults.
  auto manager = std::make_shared<VpnManager>(VpnManagerParts{nullptr, make_tun_inbound_factory(), nullptr});
  {
    std::lock_guard lock(g_monitor_mutex);
    // Expired entries are pruned on each registration, so the list does not grow with managers
    // that are gone.
    std::erase_if(g_managers, [](const auto& m) { return m.expired(); });
    g_managers.push_back(manager);
  }
  return std::make_shared<VpnSessionControl>(std::move(manager));
}

CommandBody make_connect_body(VpnSettings settings) {
  return [settings = std::move(settings)](std::shared_ptr<IpcHandler> handler, IpcCommand command) {
    // The settings are copied into each call, because connect_body takes them by value and moves
    // the built-in node settings out.
    return connect_body(settings, std::move(handler), std::move(command));
  };
}

CommandBody make_get_nodes_body() { return get_nodes_body; }

Result<void> start_network_monitor(const ReconnectContext& context, std::shared_ptr<CredentialAccess> credentials,
                                   const VpnSettings& settings) {
  auto manager = manager_of(context.vpn);
  rt::Runtime* runtime = rt::Runtime::current();
  // Without a manager or a current runtime there is nothing to reconnect, and success is returned.
  if (!manager || runtime == nullptr) return {};  // nothing to reconnect
  ReconnectionContext reconnection;
  reconnection.session = SessionContext{manager, context.api, context.gateways, context.tuning, settings.builtin,
                                        settings.grace_period};
  reconnection.reconnect = context.reconnect;
  reconnection.credentials = std::move(credentials);
  auto monitor = spawn_network_monitor(*runtime, std::move(reconnection));
  if (!monitor) return std::unexpected(monitor.error());
  std::shared_ptr<NetworkMonitor> previous;
  {
    std::lock_guard lock(g_monitor_mutex);
    // The swap happens under the lock, and the previous monitor is stopped only after the lock is
    // released. A failed spawn returns earlier and leaves the running monitor in place.
    previous = std::exchange(g_monitor, std::move(*monitor));
  }
  if (previous) previous->stop();
  return {};
}

void stop_network_monitor() {
  std::shared_ptr<NetworkMonitor> monitor;
  {
    std::lock_guard lock(g_monitor_mutex);
    monitor = std::exchange(g_monitor, nullptr);
  }
  if (monitor) monitor->stop();
}

namespace {
// The managers settle one after another, and the whole sequence shares the one time limit.
boost::asio::awaitable<void> settle_all(std::vector<std::shared_ptr<VpnManager>> managers) {
  for (const auto& manager : managers) co_await manager->settle();
}
}  // namespace

boost::asio::awaitable<void> settle_sessions() {
  std::vector<std::shared_ptr<VpnManager>> managers;
  {
    std::lock_guard lock(g_monitor_mutex);
    for (const auto& weak : g_managers) {
      if (auto manager = weak.lock()) managers.push_back(std::move(manager));
    }
  }
  if (managers.empty()) co_return;
  // On timeout only a warning is logged; whatever start or stop remains is not waited for any
  // further.
  if (auto settled = co_await rt::timeout(kSettleLimit, settle_all(std::move(managers))); !settled) {
    TLOG_WARN(kTarget, fmt::format("A VPN session start or stop was still under way after {}s; shutting down anyway",
                                   kSettleLimit.count()));
  }
}

void install_vpn(ServiceWiring& w) {
  // The settings are read once and shared by the connect bodies and the monitor, so the grace
  // period stays fixed after install.
  const VpnSettings settings = load_vpn_settings();
  w.make_vpn = make_vpn_control;
  w.make_gateway_cache = [] { return std::make_shared<GatewayCache>(); };
  w.spawn_network_monitor = [settings, credentials = w.credentials](const ReconnectContext& context) {
    return start_network_monitor(context, credentials, settings);
  };
  w.stop_network_monitor = stop_network_monitor;
  w.settle_sessions = settle_sessions;
  w.bodies.set("connect", make_connect_body(settings));
  w.bodies.set("get_nodes", make_get_nodes_body());
}

}  // namespace tarvelo::service
