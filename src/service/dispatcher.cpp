/*
 * Routes each decoded command to exactly one reply. handle_command logs it through a per-kind line
 * limit, answers rule commands in place, tries get_status and get_stats without waiting, and
 * otherwise spawns run_on_worker on the runtime and awaits it. run_on_worker answers the remaining
 * inline commands, or else runs the body registered in CommandBodies. When no body is registered
 * it falls back to unavailable_event, which gives the kind's own failure code from kBridged.
 * answer_payload and make_command_handler wrap this for the pipe server: deserialize, handle,
 * serialize.
 */
#include "service/dispatcher.hpp"

#include <array>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "rt/runtime.hpp"

namespace tarvelo::service {

namespace {

constexpr std::string_view kTarget = "tarvelo_service::ipc_handler";

// Every local user may send commands as fast as they are answered: the line naming each command is
// limited per kind of command (one noisy kind leaves the others' lines alone) and is a line from
// outside, at whatever level it is written.
template <std::size_t... I>
std::array<log::LineLimit, sizeof...(I)> command_line_limits(std::index_sequence<I...>) {
  // One limit per alternative of IpcCommand::Kind, in variant index order, so handle_command picks
  // a limit with command.kind.index(); each is labelled with its kind's wire name.
  return {log::LineLimit(
      fmt::format("about {} commands", std::variant_alternative_t<I, ipc::IpcCommand::Kind>::wire))...};
}
std::array<log::LineLimit, ipc::IpcCommand::kKinds> g_command_lines =
    command_line_limits(std::make_index_sequence<ipc::IpcCommand::kKinds>());

// A body-run command's wire name, with the event kind and code that unavailable_event replies with
// when it has no body.
struct BridgedKind {
  std::string_view wire;
  std::string_view event;  // "error" or "profile_error"
  std::string_view code;
};

// The 33 commands run as asynchronous bodies, with the failure reply each gives.
constexpr std::array<BridgedKind, 33> kBridged = {{
    {"connect", "error", "CONNECT_FAILED"},
    {"get_nodes", "error", "UNAVAILABLE"},
    {"get_profile", "error", "PROFILE_FAILED"},
    {"logout", "error", "LOGOUT_FAILED"},
    {"send_otp", "error", "OTP_SEND_FAILED"},
    {"verify_otp", "error", "UNAVAILABLE"},
    {"oauth_google_exchange", "error", "UNAVAILABLE"},
    {"oauth_github_exchange", "error", "UNAVAILABLE"},
    {"confirm_merge", "error", "MERGE_FAILED"},
    {"get_subscription", "error", "UNAVAILABLE"},
    {"get_plans", "error", "UNAVAILABLE"},
    {"get_public_ip", "error", "UNAVAILABLE"},
    {"get_profiles", "profile_error", "RELOAD_FAILED"},
    {"activate_profile", "profile_error", "ACTIVATE_FAILED"},
    {"create_profile", "profile_error", "CREATE_FAILED"},
    {"update_profile", "profile_error", "UPDATE_FAILED"},
    {"delete_profile", "profile_error", "DELETE_FAILED"},
    {"get_profile_quota", "profile_error", "QUOTA_FAILED"},
    {"get_rule_sets", "profile_error", "GET_RULESETS_FAILED"},
    {"add_rule_set", "profile_error", "ADD_RS_FAILED"},
    {"update_rule_set", "profile_error", "UPDATE_RS_FAILED"},
    {"delete_rule_set", "profile_error", "DELETE_RS_FAILED"},
    {"reorder_rule_sets", "profile_error", "REORDER_FAILED"},
    {"get_templates", "profile_error", "TEMPLATES_FAILED"},
    {"fork_template", "profile_error", "FORK_FAILED"},
    {"generate_share_code", "profile_error", "SHARE_FAILED"},
    {"import_share_code", "profile_error", "IMPORT_FAILED"},
    {"get_dns_config", "profile_error", "DNS_FAILED"},
    {"update_dns_config", "profile_error", "DNS_UPDATE_FAILED"},
    {"sync_profile", "error", "UNAVAILABLE"},
    {"activate_template", "profile_error", "ACTIVATE_TEMPLATE_FAILED"},
    {"generate_console_link", "profile_error", "CONSOLE_LINK_FAILED"},
    {"check_update", "error", "UNAVAILABLE"},
}};

// The same ten commands inline_reply answers, by wire name, for is_inline_command.
constexpr std::array<std::string_view, 10> kInline = {"disconnect", "select_node", "get_status", "get_stats",
                                                      "login",      "set_mode",    "get_rules",  "add_rule",
                                                      "remove_rule", "sync_rules"};

ipc::IpcEvent rules_event(const std::vector<UserRule>& rules) {
  ipc::IpcEvent::RulesUpdate ev;
  ev.rules.reserve(rules.size());
  // Every rule from the handler is reported with the user source.
  for (const auto& r : rules) ev.rules.push_back(ipc::RuleInfo{r.id, r.pattern, r.action, ipc::RuleSource::User});
  return ev;
}

ipc::IpcEvent status_changed(const StatusView& view) {
  return ipc::IpcEvent::StatusChanged{view.status, std::string(to_string(view.mode)), view.selected_node_id};
}

// An inline command; false when `command` is not one.
std::optional<ipc::IpcEvent> inline_reply(IpcHandler& h, ipc::IpcCommand& command) {
  using C = ipc::IpcCommand;
  // Kinds are checked in sequence and the first match answers; a kind matching none gives nullopt,
  // which sends run_on_worker on to the bodies.
  if (std::holds_alternative<C::Disconnect>(command.kind)) return status_changed(h.disconnect());
  if (auto* c = std::get_if<C::SelectNode>(&command.kind)) return status_changed(h.select_node(c->node_id));
  if (std::holds_alternative<C::GetStatus>(command.kind)) return status_event(h);
  if (std::holds_alternative<C::GetStats>(command.kind)) {
    const TrafficCounters stats = h.get_stats();
    return ipc::IpcEvent::StatsUpdate{stats.rx_bytes, stats.tx_bytes};
  }
  if (auto* c = std::get_if<C::Login>(&command.kind)) {
    h.login(c->token);
    // The success reply is fixed and does not depend on anything login returns.
    return ipc::IpcEvent::AuthResult{true, false, std::nullopt, "credentials updated"};
  }
  if (auto* c = std::get_if<C::SetMode>(&command.kind)) return status_changed(h.set_mode(c->mode));
  if (std::holds_alternative<C::GetRules>(command.kind) || std::holds_alternative<C::SyncRules>(command.kind)) {
    return rules_event(h.get_rules());
  }
  if (auto* c = std::get_if<C::AddRule>(&command.kind)) {
    auto added = h.add_rule(std::move(c->pattern), c->action);
    // A rejected rule gives a rule_error event with the error's message instead of the rule list.
    if (!added) return ipc::IpcEvent::RuleError{std::move(added.error().message)};
    return rules_event(*added);
  }
  if (auto* c = std::get_if<C::RemoveRule>(&command.kind)) return rules_event(h.remove_rule(c->id));
  return std::nullopt;
}

// The same, with what it logs in code that the service also runs for itself (the credential store,
// the fingerprint, the VPN controller) limited as lines from outside: a client may send these
// commands as fast as they are answered.
std::optional<ipc::IpcEvent> answer_inline(IpcHandler& h, ipc::IpcCommand& command) {
  return log::for_client([&] { return inline_reply(h, command); });
}

// A command that does not run in place: the inline ones on a worker (they may wait for the
// credential store or a tunnel), the others as their bodies.
boost::asio::awaitable<ipc::IpcEvent> run_on_worker(std::shared_ptr<IpcHandler> handler, ipc::IpcCommand command) {
  // Inline commands not answered on the connection's thread (a blocked get_status, disconnect,
  // login, set_mode and so on) are answered here on the worker.
  if (auto event = answer_inline(*handler, command)) co_return std::move(*event);
  const std::string_view wire = command.wire_name();
  // A handler without a body table, or without a body for this name, gets the kind's unavailable
  // reply.
  const CommandBody* body = handler->bodies ? handler->bodies->find(wire) : nullptr;
  if (body == nullptr) co_return unavailable_event(wire);
  co_return co_await (*body)(handler, std::move(command));
}

// Decodes, handles and encodes one frame's payload.
boost::asio::awaitable<Result<std::string>> answer_payload(std::shared_ptr<IpcHandler> handler,
                                                           std::string_view payload) {
  auto command = ipc::IpcCommand::deserialize(payload);
  // A payload that does not decode fails the frame with an error naming the deserialize step; no
  // reply event is built for it.
  if (!command) co_return std::unexpected(Error("deserialize IpcCommand", Error(command.error().to_string())));
  // handle_command always yields an event, so every decoded command gets exactly one encoded
  // reply.
  const ipc::IpcEvent event = co_await handle_command(std::move(handler), std::move(*command));
  std::string out;
  event.serialize(out);
  co_return out;
}

}  // namespace

void CommandBodies::set(std::string_view wire_name, CommandBody body) {
  // A later set for the same name replaces the earlier body.
  bodies_.insert_or_assign(std::string(wire_name), std::move(body));
}

const CommandBody* CommandBodies::find(std::string_view wire_name) const {
  const auto it = bodies_.find(wire_name);
  // An entry holding an empty function counts as absent, so callers never invoke an empty
  // std::function.
  return it == bodies_.end() || !it->second ? nullptr : &it->second;
}

bool is_inline_command(std::string_view wire_name) {
  for (const auto w : kInline) {
    if (w == wire_name) return true;
  }
  return false;
}

ipc::IpcEvent unavailable_event(std::string_view wire_name) {
  const std::string message = fmt::format("{} is not available in this build", wire_name);
  // Linear search by name. For example, "get_profiles" gives ProfileError RELOAD_FAILED and
  // "connect" gives Error CONNECT_FAILED, while a name not in the table, such as "get_foo", gives
  // Error UNAVAILABLE. Each carries the message "<name> is not available in this build".
  for (const auto& k : kBridged) {
    if (k.wire != wire_name) continue;
    if (k.event == "profile_error") return ipc::IpcEvent::ProfileError{std::string(k.code), message};
    return ipc::IpcEvent::Error{std::string(k.code), message};
  }
  return ipc::IpcEvent::Error{"UNAVAILABLE", message};
}

ipc::IpcEvent fallback_connect_reply(std::string_view fallback_node, const Result<void>& fallback_attempt) {
  if (fallback_attempt) {
    return ipc::IpcEvent::Error{"NODE_FALLBACK", fmt::format("Node offline, switched to {}", fallback_node)};
  }
  return ipc::IpcEvent::Error{"CONNECT_FAILED", fallback_attempt.error().message()};
}

ipc::IpcEvent status_event(IpcHandler& handler) { return status_changed(handler.status_view()); }

bool answered_in_place(const ipc::IpcCommand& command) {
  using C = ipc::IpcCommand;
  return std::holds_alternative<C::GetRules>(command.kind) || std::holds_alternative<C::SyncRules>(command.kind) ||
         std::holds_alternative<C::AddRule>(command.kind) || std::holds_alternative<C::RemoveRule>(command.kind);
}

std::optional<ipc::IpcEvent> answer_without_waiting(IpcHandler& handler, const ipc::IpcCommand& command) {
  using C = ipc::IpcCommand;
  if (std::holds_alternative<C::GetStatus>(command.kind)) {
    // When try_status_view yields nothing this falls through to nullopt and the command goes to a
    // worker; its logging is limited as client lines.
    if (auto view = log::for_client([&] { return handler.try_status_view(); })) return status_changed(*view);
  } else if (std::holds_alternative<C::GetStats>(command.kind)) {
    // An empty try_stats result likewise falls through to the worker.
    if (auto stats = handler.vpn->try_stats()) return ipc::IpcEvent::StatsUpdate{stats->rx_bytes, stats->tx_bytes};
  }
  return std::nullopt;
}

boost::asio::awaitable<ipc::IpcEvent> handle_command(std::shared_ptr<IpcHandler> handler, ipc::IpcCommand command) {
  using C = ipc::IpcCommand;
  log::LineLimit& lines = g_command_lines[command.kind.index()];
  // The two most frequently polled commands log at Trace and the rest at Debug, each through its
  // own kind's limit.
  if (std::holds_alternative<C::GetStatus>(command.kind) || std::holds_alternative<C::GetStats>(command.kind)) {
    TLOG_LIMITED(lines, Trace, kTarget, fmt::format("IPC command: {}", command.log_form()));
  } else {
    TLOG_LIMITED(lines, Debug, kTarget, fmt::format("IPC command: {}", command.log_form()));
  }
  // Dereferenced without a check because answered_in_place accepts only kinds that inline_reply
  // always answers.
  if (answered_in_place(command)) co_return *answer_inline(*handler, command);
  if (auto event = answer_without_waiting(*handler, command)) co_return std::move(*event);

  // The handler reference goes with the task and is released when it ends.
  auto task = rt::spawn(run_on_worker(std::move(handler), std::move(command)));
  auto joined = co_await task.join();
  if (!joined) {
    // A body that panicked ends this connection as if the panic had happened here.
    if (joined.error().is_panic()) std::rethrow_exception(joined.error().panic());
    // Any other join failure is thrown as operation_aborted, so the caller never gets a missing
    // reply event.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return std::move(*joined);
}

ipc::SharedPayloadHandler make_command_handler(std::shared_ptr<IpcHandler> handler) {
  // Each call passes its own copy of the captured handler into answer_payload, so the coroutine
  // holds a reference for its whole run.
  return std::make_shared<const ipc::PayloadHandler>(
      [handler = std::move(handler)](std::string_view payload) { return answer_payload(handler, payload); });
}

}  // namespace tarvelo::service
