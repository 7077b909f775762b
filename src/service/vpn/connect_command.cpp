#include "service/vpn/connect_command.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "service/vpn/endpoint.hpp"

namespace tarvelo::service {

namespace {

constexpr std::string_view kTarget = "tarvelo_service::ipc_handler";
// A pipe client may send connect commands as fast as they are answered, with any node and any
// number of direct rules: these lines pass through limits, and values from outside are cut.
log::LineLimit g_connect_lines{"about connect commands"};
log::LineLimit g_failed_lines{"about failed connects"};
log::LineLimit g_unresolved_lines{"about direct rules that could not be resolved"};
log::LineLimit g_no_gateway_lines{"about auto-connects without a gateway"};
log::LineLimit g_fallback_lines{"about fallback connects"};
log::LineLimit g_overtaken_lines{"about connects overtaken by later commands"};

// Records in the reconnect state that the connect's session is up, and its node for the automatic
// reconnection, as one step with the generation check (VpnManager::record_connect_state): false
// when a Disconnect has come since, or a later Connect and the session is down; the VPN state is
// then the later command's to record.
bool record_vpn_state(const ConnectCommandContext& context, std::uint64_t generation, ConnectedNode node) {
  const std::uint64_t grace_until = grace_deadline_ms(std::chrono::system_clock::now(), context.session.grace_period);
  return context.session.vpn->record_connect_state(generation, std::move(node), *context.reconnect, grace_until);
}

// Run by connect_routed once the session is up, still under the session-change lock: the test hook,
// then the record. `recorded` says whether the session counts as this connect's.
std::function<void(ConnectedNode)> on_session_up(const ConnectCommandContext& context, std::uint64_t generation,
                                                 bool& recorded) {
  return [&context, generation, &recorded](ConnectedNode node) {
    if (context.session_up) context.session_up();
    recorded = record_vpn_state(context, generation, std::move(node));
  };
}

ipc::IpcEvent overtaken_reply() { return ipc::IpcEvent::Error{"CONNECT_FAILED", std::string(kConnectCancelled)}; }

}  // namespace

std::uint64_t grace_deadline_ms(std::chrono::system_clock::time_point now, std::chrono::milliseconds grace) {
  const auto period = static_cast<std::uint64_t>(std::max<std::int64_t>(grace.count(), 0));
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return period;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return static_cast<std::uint64_t>(ms) + period;
}

boost::asio::awaitable<std::vector<core::IpNetwork>> resolve_direct_rules(std::vector<RuleView> rules) {
  std::vector<core::IpNetwork> out;
  for (const auto& rule : rules) {
    if (rule.action != ipc::RuleAction::Direct) continue;
    if (auto network = core::IpNetwork::parse(rule.pattern)) {
      out.push_back(*network);
      continue;
    }
    if (auto address = core::IpAddress::parse(rule.pattern)) {
      out.push_back(host_network(*address));
      continue;
    }
    auto found = co_await resolve_host(rule.pattern, 80);
    if (!found) {
      TLOG_LIMITED(g_unresolved_lines, Warn, kTarget,
                   fmt::format("DNS resolve failed for direct rule '{}': {}", log::cut(rule.pattern), found.error()));
      continue;
    }
    for (const auto& a : *found) out.push_back(host_network(a.ip));
  }
  co_return out;
}

ipc::IpcEvent fallback_reply(std::string_view fallback_name, const std::expected<void, std::string>& attempt) {
  if (attempt) return ipc::IpcEvent::Error{"NODE_FALLBACK", fmt::format("Node offline, switched to {}", fallback_name)};
  return ipc::IpcEvent::Error{"CONNECT_FAILED", attempt.error()};
}

boost::asio::awaitable<ipc::IpcEvent> handle_connect(ConnectCommandContext context, std::string node_id) {
  const VpnMode mode = context.credentials->get_vpn_mode();
  const auto& session = context.session;

  std::string node;
  if (node_id == kAutoNode) {
    if (auto stored = context.credentials->load_gateway_for_mode(mode)) {
      node = std::move(*stored);
    } else if (auto best = co_await pick_auto_gateway(session.api, session.gateways, mode)) {
      node = best->id;  // chosen for this connect only, not stored
    } else {
      TLOG_LIMITED(g_no_gateway_lines, Warn, kTarget, "auto-connect: no gateway available");
      co_return ipc::IpcEvent::Error{"NO_GATEWAY", "No gateway available for auto-connect"};
    }
  } else {
    node = std::move(node_id);
  }
  TLOG_LIMITED(g_connect_lines, Info, kTarget, fmt::format("Connect: node={} mode={}", log::cut(node), to_string(mode)));

  // From here this command owns the session: a reconnection under way stops, and a Disconnect
  // command from now on makes this connect stale.
  const std::uint64_t generation = session.vpn->begin_connect();
  std::vector<RuleView> rules;
  if (context.rules) rules = context.rules();
  auto exclusions = co_await resolve_direct_rules(std::move(rules));

  ConnectRequest first{node, mode, exclusions, generation};
  bool recorded = false;
  std::function<void(ConnectedNode)> first_up = on_session_up(context, generation, recorded);
  auto connected = co_await connect_routed(session, std::move(first), {}, std::move(first_up));
  if (connected) {
    if (!recorded) co_return overtaken_reply();
    co_return context.status_event();
  }

  const std::string& error = connected.error();
  // A later command has taken over: no fallback, and one line says so.
  if (!session.vpn->is_current(generation)) {
    TLOG_LIMITED(g_overtaken_lines, Info, kTarget,
                 fmt::format("Connect to {} ended: {}", log::cut(node), log::cut(error, 1024)));
    co_return ipc::IpcEvent::Error{"CONNECT_FAILED", error};
  }
  TLOG_LIMITED(g_failed_lines, Warn, kTarget,
               fmt::format("Connect to {} failed: {}, trying fallback", log::cut(node), log::cut(error, 1024)));
  auto fallback = co_await pick_auto_gateway(session.api, session.gateways, mode);
  // A later command may have taken over while the gateways were asked and probed.
  if (!fallback || fallback->id == node || !session.vpn->is_current(generation)) {
    // The attempt may have failed before it touched the session that was up: that one still counts.
    session.vpn->record_connect_failed(generation, *context.reconnect);
    co_return ipc::IpcEvent::Error{"CONNECT_FAILED", error};
  }

  TLOG_LIMITED(g_fallback_lines, Info, kTarget,
               fmt::format("Fallback: connecting to {} ({})", log::cut(fallback->name), log::cut(fallback->id)));
  // The fallback node is stored only if this connect is still current once it holds the
  // session-change lock: a command that has been overtaken changes nothing.
  ConnectRequest second{fallback->id, mode, std::move(exclusions), generation};
  std::function<void()> store_fallback = [credentials = context.credentials, mode, id = fallback->id] {
    credentials->save_gateway_for_mode(mode, id);
  };
  std::function<void(ConnectedNode)> second_up = on_session_up(context, generation, recorded);
  auto attempt = co_await connect_routed(session, std::move(second), std::move(store_fallback), std::move(second_up));
  if (attempt && !recorded) co_return overtaken_reply();
  if (!attempt) session.vpn->record_connect_failed(generation, *context.reconnect);
  co_return fallback_reply(fallback->name, attempt);
}

}  // namespace tarvelo::service
