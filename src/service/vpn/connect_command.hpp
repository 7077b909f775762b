#pragma once
// The Connect command: settles the node ("auto" becomes the stored or the best node for the mode),
// keeps the user's direct rules outside the tunnel, connects, tries one other node when that
// fails, and records in the reconnect state whether the VPN is up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/records.hpp"
#include "service/credential_access.hpp"
#include "service/vpn_control.hpp"
#include "service/vpn/routed_connect.hpp"

namespace tarvelo::service {

inline constexpr std::string_view kAutoNode = "auto";
inline constexpr std::uint64_t kGracePeriodMs = 45000;

// A rule of the user's list as the command reads it.
struct RuleView {
  std::string pattern;
  ipc::RuleAction action = ipc::RuleAction::Proxy;
};

struct ConnectCommandContext {
  SessionContext session;
  std::shared_ptr<ReconnectState> reconnect;
  std::shared_ptr<CredentialAccess> credentials;  // the mode and the node stored per mode
  std::function<std::vector<RuleView>()> rules;   // a copy of the user's rules
  std::function<ipc::IpcEvent()> status_event;    // the "status_changed" reply
  // Run once the connect's session is up, before its node and state are recorded, while the connect
  // holds the session-change lock: the point where tests hold the command. Empty: nothing.
  std::function<void()> session_up;
};

// The grace deadline: `now` in whole milliseconds since the Unix epoch plus the grace period (the
// grace period alone when the clock reads earlier than the epoch).
std::uint64_t grace_deadline_ms(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                std::chrono::milliseconds grace = std::chrono::milliseconds(kGracePeriodMs));

// The networks of the user's direct rules, in rule order, duplicates kept: a network as it is, an
// address as its one-address network (/32, or /128 for IPv6), a host name as one such network per
// address it resolves to (at port 80; a failed lookup logs a WARN and adds nothing).
boost::asio::awaitable<std::vector<core::IpNetwork>> resolve_direct_rules(std::vector<RuleView> rules);

// The reply to a connect that failed on its first node and was tried once on `fallback_name`:
// "NODE_FALLBACK" ("Node offline, switched to {}") when that attempt connected, otherwise
// "CONNECT_FAILED" with its error.
ipc::IpcEvent fallback_reply(std::string_view fallback_name, const std::expected<void, std::string>& attempt);

// The body of "connect". Replies "status_changed" (context.status_event) when the first connect
// succeeds; "error" with "NO_GATEWAY", "CONNECT_FAILED" or (after another node was stored for the
// mode and tried) the fallback reply. A Disconnect or a later Connect command during the connect
// wins: from then on this command changes nothing (no session, no stored node, no VPN state) and is
// answered "CONNECT_FAILED". A session that came up before a later Connect (and no Disconnect) came
// stays up until that Connect replaces it: the command records it as up, with its node for the
// automatic reconnection, and is answered as it would have been. A connect that ends without a
// session of its own records whether one is up.
boost::asio::awaitable<ipc::IpcEvent> handle_connect(ConnectCommandContext context, std::string node_id);

}  // namespace tarvelo::service
