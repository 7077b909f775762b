#pragma once
// IpcHandler::handle_command: logs each command, answers the ten inline commands from the handler's
// state and runs every other command as the asynchronous body its subsystem provides, and gives
// exactly one reply event.
//
// Where each command runs: the dispatcher is called on the loop thread of the pipe connection
// (ipc/server.hpp), which serves other connections too: nothing there may wait for a lock that is
// held across I/O. The four rule commands, which only read or change memory, are answered right
// there, and so are "get_status" and "get_stats" when the VPN lock is free (tried without
// waiting); while a connect or disconnect holds it, they wait for it on a worker. Every other
// command (a body, or an inline command that writes the credential store or stops a tunnel) runs
// as a task on the runtime's workers and is awaited, so that a slow command holds up its own
// connection only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipc/records.hpp"
#include "ipc/server.hpp"
#include "service/ipc_handler.hpp"

namespace tarvelo::service {

// An asynchronous command body: gets the handler and the command (of its own kind) and gives the
// reply, failures included.
using CommandBody =
    std::function<boost::asio::awaitable<ipc::IpcEvent>(std::shared_ptr<IpcHandler>, ipc::IpcCommand)>;

// The bodies the subsystems provide, by the command's wire name ("connect", "get_plans", ...).
class CommandBodies {
 public:
  void set(std::string_view wire_name, CommandBody body);
  const CommandBody* find(std::string_view wire_name) const;

 private:
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// Whether a command kind is one of the ten handled inline.
bool is_inline_command(std::string_view wire_name);
// Whether a command is always answered on the connection's own thread (inline, and touches memory
// only).
bool answered_in_place(const ipc::IpcCommand& command);
// The reply to "get_status" or "get_stats" when it can be had without waiting for the VPN lock;
// nothing otherwise (and for every other command).
std::optional<ipc::IpcEvent> answer_without_waiting(IpcHandler& handler, const ipc::IpcCommand& command);

// The one reply to a command: never fails, never returns without an event. Must run on the runtime.
boost::asio::awaitable<ipc::IpcEvent> handle_command(std::shared_ptr<IpcHandler> handler, ipc::IpcCommand command);

// The "status_changed" reply: VPN status, the stored mode and the node stored for that mode.
ipc::IpcEvent status_event(IpcHandler& handler);

// The reply to a command whose body this build does not have: the kind's own failure code where it
// has one ("CONNECT_FAILED", "RELOAD_FAILED", ...), "UNAVAILABLE" otherwise.
ipc::IpcEvent unavailable_event(std::string_view wire_name);

// For the connect body: the reply of a connect whose first node failed and that was then tried
// once on `fallback_node`. "NODE_FALLBACK" ("Node offline, switched to {}") only when that attempt
// connected; otherwise "CONNECT_FAILED" with the attempt's error.
ipc::IpcEvent fallback_connect_reply(std::string_view fallback_node, const Result<void>& fallback_attempt);

// The CommandHandler the pipe server calls: decodes the frame's text as an IpcCommand, handles it
// and encodes the reply.
ipc::SharedPayloadHandler make_command_handler(std::shared_ptr<IpcHandler> handler);

}  // namespace tarvelo::service
