#include "service/service_host.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/environment.hpp"
#include "platform/pipe.hpp"
#include "platform/service_manager.hpp"
#include "service/constants.hpp"
#include "service/logging.hpp"
#include "service/run_bodies.hpp"

namespace tarvelo::service {

namespace scm = platform::scm;

// The control handlers' states, the latest first, each linked to the one before. A state lives as
// long as the process, and this is where it is held: the manager's registration, which the
// dispatcher clears when it returns, is not the only thing that leads to it.
ControlHandlerState* g_control_states = nullptr;

namespace {

constexpr std::string_view kTarget = "tarvelo_service::service";

// A failing system call: "IO error in winapi call", caused by the system error with its code.
Error winapi_error(const scm::SystemError& e) { return Error("IO error in winapi call", e.to_error()); }

template <class T>
Result<T> check(scm::ScmResult<T> r) {
  if (!r) return std::unexpected(winapi_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// What the service main runs: set by run_service_dispatcher before the dispatcher starts the
// service main (which the dispatcher calls without a context of ours).
std::shared_ptr<const ServiceWiring> g_wiring;

scm::ServiceStatus running_status() {
  return {.service_type = scm::kServiceWin32OwnProcess, .current_state = scm::kServiceRunning,
          .controls_accepted = scm::kServiceAcceptStop};
}

scm::ServiceStatus stopped_status(std::uint32_t exit_code = 0, std::uint32_t specific = 0) {
  return {.service_type = scm::kServiceWin32OwnProcess, .current_state = scm::kServiceStopped,
          .win32_exit_code = exit_code, .service_specific_exit_code = specific};
}

// ERROR_SERVICE_SPECIFIC_ERROR: the service ended with an error of its own.
constexpr std::uint32_t kServiceSpecificError = 1066;

// The service main's steps from the pipe's claim to the release of the runtime; returns once the
// runtime is released and the pipe let go. A failure is handed to `failed`, and ends the steps.
void serve(const scm::StatusHandle& handle, ShutdownChannel::Receiver receiver,
           const std::function<void(const Error&)>& failed) {
  // Only the instance that owns the pipe reports the service running and touches the host: a
  // second one ends here, before the clean-ups, and leaves the running one's session alone. Held
  // until the runtime (and the pipe's listener with it) is gone.
  auto owner = platform::claim_pipe(g_wiring->pipe_name);
  if (!owner) return failed(owner.error());
  if (auto r = scm::set_service_status(handle, running_status()); !r) return failed(winapi_error(r.error()));
  TLOG_INFO(kTarget, fmt::format("{} Service running as Windows Service", kBrand), log::kv("version", kVersion),
            log::kv("brand", kBrand), log::kv("pipe", kPipeName), log::kv("api", api_base_url()));
  g_wiring->cleanup_stale_dns();
  g_wiring->cleanup_stale_routes();
  cleanup_old_logs();
  if (auto started = start_log_retention(); !started) return failed(started.error());

  // The DNS clean-up after the body runs while the runtime still stands; it is released last.
  (void)run_service_on_new_runtime(g_wiring, std::move(receiver), [&](const Result<void>& result) {
    if (!result) return failed(result.error());
    g_wiring->cleanup_stale_dns();
  });
}

void service_main(std::vector<std::string> /*arguments*/) {
  AltSignalStack alt_stack;  // this thread is the dispatcher's, started without one
  log_as_service();          // no console from here on: standard output leads to a file nobody reads
  auto [sender, receiver] = ShutdownChannel::create();
  // Kept for the life of the process: the manager may still deliver controls after the body ends.
  auto* state = new ControlHandlerState(std::move(sender));
  state->previous = g_control_states;
  g_control_states = state;

  auto registered = scm::register_service_ctrl_handler_ex(kServiceName, service_control_handler, state);
  if (!registered) {
    TLOG_ERROR(kTarget, fmt::format("Service error: {}", winapi_error(registered.error())));
    return;
  }
  const scm::StatusHandle handle = *registered;

  // What the manager shows as stopped is stopped: the stopped report, also the one that ends a
  // failure, comes once the runtime is released (the session's adapter with its DNS settings gone
  // with it) and the pipe let go. Until then the manager shows the service running, so a start
  // meanwhile is refused as one of a running service, and a start after it finds the pipe free.
  bool failure = false;
  auto failed = [&](const Error& error) {
    TLOG_ERROR(kTarget, fmt::format("Service error: {}", error));
    failure = true;
  };
  serve(handle, std::move(receiver), failed);
  // The counts of the lines held back go to the log before the manager is told the service has
  // stopped (after which it may end the process at once).
  log::write_summaries_now();
  if (failure) {
    // Reported as stopped with an error, so that the manager does not keep showing it as running.
    (void)scm::set_service_status(handle, stopped_status(kServiceSpecificError, 1));
  } else if (auto r = scm::set_service_status(handle, stopped_status()); !r) {
    TLOG_ERROR(kTarget, fmt::format("Service error: {}", winapi_error(r.error())));
  }
}

struct ManagerAndService {
  scm::ManagerHandle manager;
  scm::ServiceHandle service;
};

Result<ManagerAndService> open(std::uint32_t service_access) {
  auto manager = check(scm::open_sc_manager(scm::kScManagerConnect));
  if (!manager) return std::unexpected(manager.error());
  auto service = check(scm::open_service(*manager, kServiceName, service_access));
  if (!service) return std::unexpected(service.error());
  return ManagerAndService{std::move(*manager), std::move(*service)};
}

}  // namespace

std::string quote_command_line_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string service_command_line(std::string_view exe_path) {
  return quote_command_line_argument(exe_path) + " " + kServiceLaunchArgument;
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void* context) {
  auto* state = static_cast<ControlHandlerState*>(context);
  switch (control) {
    case scm::kServiceControlStop:
      if (state) (void)state->sender.send();  // a body that has already ended is no error
      return scm::kNoError;
    case scm::kServiceControlInterrogate:
      return scm::kNoError;
    default:
      return scm::kErrorCallNotImplemented;
  }
}

Result<void> run_service_dispatcher(std::shared_ptr<const ServiceWiring> wiring) {
  g_wiring = std::move(wiring);
  return check(scm::start_service_ctrl_dispatcher(kServiceName, service_main));
}

Result<void> install_service() {
  auto manager = check(scm::open_sc_manager(scm::kScManagerCreateService));
  if (!manager) return std::unexpected(manager.error());
  auto exe = platform::current_exe();
  if (!exe) return std::unexpected(exe.error());
  const scm::ServiceConfig config{.name = kServiceName,
                                  .display_name = kServiceDisplayName,
                                  .binary_path = service_command_line(exe->native()),
                                  .service_type = scm::kServiceWin32OwnProcess,
                                  .start_type = scm::kServiceAutoStart,
                                  .error_control = scm::kServiceErrorNormal};
  auto service = check(scm::create_service(*manager, config, scm::kServiceChangeConfig));
  if (!service) return std::unexpected(service.error());
  TLOG_INFO(kTarget, fmt::format("Service '{}' installed successfully", kServiceName));
  return {};
}

Result<void> uninstall_service() {
  auto opened = open(scm::kDelete);
  if (!opened) return std::unexpected(opened.error());
  if (auto r = check(scm::delete_service(opened->service)); !r) return r;
  TLOG_INFO(kTarget, fmt::format("Service '{}' uninstalled", kServiceName));
  return {};
}

Result<void> start_service() {
  auto opened = open(scm::kServiceStart);
  if (!opened) return std::unexpected(opened.error());
  if (auto r = check(scm::start_service(opened->service)); !r) return r;
  TLOG_INFO(kTarget, fmt::format("Service '{}' started", kServiceName));
  return {};
}

Result<void> stop_service() {
  auto opened = open(scm::kServiceStop | scm::kServiceQueryStatus);
  if (!opened) return std::unexpected(opened.error());
  auto status = check(scm::query_service_status(opened->service));
  if (!status) return std::unexpected(status.error());
  if (status->current_state == scm::kServiceStopped) {
    TLOG_INFO(kTarget, fmt::format("Service '{}' is already stopped", kServiceName));
    return {};
  }
  if (auto r = check(scm::control_service(opened->service, scm::kServiceControlStop)); !r) {
    return std::unexpected(r.error());
  }
  TLOG_INFO(kTarget, fmt::format("Service '{}' stopped", kServiceName));
  return {};
}

}  // namespace tarvelo::service
