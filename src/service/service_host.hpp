#pragma once
// The service's side of the service manager: the verbs "install", "uninstall", "start", "stop"
// and "run", the service main and its control handler.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "service/shutdown_channel.hpp"
#include "service/wiring.hpp"

namespace tarvelo::service {

inline constexpr const char* kServiceName = "tarvelo";
inline constexpr const char* kServiceDisplayName = "Tarvelo";
inline constexpr const char* kServiceLaunchArgument = "run";

// "run": hands the process to the service control dispatcher, whose service main runs the service
// body with `wiring`; returns when the service has stopped. Fails with the system error 1063 when
// the manager did not start this process.
Result<void> run_service_dispatcher(std::shared_ptr<const ServiceWiring> wiring);
// "install": registers the service (auto start, own process, command line "<exe> run").
Result<void> install_service();
// "uninstall": deletes the registration (a running service goes once it has stopped).
Result<void> uninstall_service();
// "start": asks the manager to start the service; does not wait for it to run.
Result<void> start_service();
// "stop": sends STOP (or reports that the service is already stopped); does not wait.
Result<void> stop_service();

// The service command line for an executable: its path, quoted by the system's command-line rules
// when it holds a blank, tab, line feed, vertical tab or double quote, then " run".
std::string service_command_line(std::string_view exe_path);
std::string quote_command_line_argument(std::string_view argument);

// The control handler of the running service (exposed for tests): STOP sends one message on the
// shutdown channel; INTERROGATE is answered; everything else is not implemented.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                      void* context);

// The control handler's state: the sending side of the shutdown channel. It lives as long as the
// process, so a control arriving late never meets released state.
struct ControlHandlerState {
  explicit ControlHandlerState(ShutdownChannel::Sender s) : sender(std::move(s)) {}
  ShutdownChannel::Sender sender;
  // The state of an earlier service main of this process, if any (they are kept together).
  ControlHandlerState* previous = nullptr;
};
// Every state made so far, the latest first.
extern ControlHandlerState* g_control_states;

}  // namespace tarvelo::service
