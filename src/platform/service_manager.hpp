#pragma once
// The service manager: registration of the service, start and stop controls, and the service's own
// side (control dispatcher, control handler, status reports).
//
// Stand-in on this platform: a small service table under the state root ("<state root>/services",
// root-only). Each service is a folder with its configuration and its last reported status.
// `start_service` launches the configured command line as a detached process with
// TARVELO_SERVICE_NAME set, which is how the process started by the manager recognises itself;
// `control_service` delivers STOP as SIGTERM, which the dispatcher of the service process turns into
// a call of its control handler on the dispatcher's thread, as the system does. Failures carry the
// system's error codes.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvelo::platform::scm {

// System error codes the service manager reports.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceNotInExe = 1083;

// Access rights.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kDelete = 0x10000;

// Service configuration values.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// States.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// Controls and the controls a status accepts.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlPreshutdown = 0x0F;
inline constexpr std::uint32_t kServiceAcceptStop = 1;

inline constexpr std::uint32_t kNoError = 0;

// A failed call: the system error code, displayed as "<text> (os error <code>)".
struct SystemError {
  std::uint32_t code = 0;
  std::string message() const;
  Error to_error() const { return Error(message()); }
  friend bool operator==(const SystemError&, const SystemError&) = default;
};
// The system's text for a code.
std::string system_error_text(std::uint32_t code);

template <class T>
using ScmResult = std::expected<T, SystemError>;

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  pid_t process_id = 0;  // as the extended query reports it; 0 when not running
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string binary_path;  // the command line the manager launches
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceAutoStart;
  std::uint32_t error_control = kServiceErrorNormal;
};

// The folder of the service table: "<state root>/services".
std::filesystem::path service_table_root();

class ManagerHandle {
 public:
  ManagerHandle(ManagerHandle&&) noexcept = default;
  ManagerHandle& operator=(ManagerHandle&&) noexcept = default;
  ~ManagerHandle() = default;
  const std::filesystem::path& root() const { return root_; }
  std::uint32_t access() const { return access_; }

 private:
  friend ScmResult<ManagerHandle> open_sc_manager(std::uint32_t);
  ManagerHandle(std::filesystem::path root, std::uint32_t access) : root_(std::move(root)), access_(access) {}
  std::filesystem::path root_;
  std::uint32_t access_ = 0;
};

class ServiceHandle {
 public:
  ServiceHandle(ServiceHandle&&) noexcept = default;
  ServiceHandle& operator=(ServiceHandle&&) noexcept = default;
  ~ServiceHandle() = default;
  const std::string& name() const { return name_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::uint32_t access() const { return access_; }

 private:
  friend ScmResult<ServiceHandle> open_service(const ManagerHandle&, const std::string&, std::uint32_t);
  friend ScmResult<ServiceHandle> create_service(const ManagerHandle&, const ServiceConfig&, std::uint32_t);
  ServiceHandle(std::string name, std::filesystem::path folder, std::uint32_t access)
      : name_(std::move(name)), folder_(std::move(folder)), access_(access) {}
  std::string name_;
  std::filesystem::path folder_;
  std::uint32_t access_ = 0;
};

// Manager side (the administrative verbs). Rights that change anything need root.
ScmResult<ManagerHandle> open_sc_manager(std::uint32_t access);
ScmResult<ServiceHandle> create_service(const ManagerHandle& manager, const ServiceConfig& config,
                                        std::uint32_t access);
ScmResult<ServiceHandle> open_service(const ManagerHandle& manager, const std::string& name, std::uint32_t access);
ScmResult<ServiceConfig> query_service_config(const ServiceHandle& service);
ScmResult<void> start_service(const ServiceHandle& service);
ScmResult<ServiceStatus> query_service_status(const ServiceHandle& service);
ScmResult<ServiceStatus> control_service(const ServiceHandle& service, std::uint32_t control);
ScmResult<void> delete_service(const ServiceHandle& service);

// For tests: called by `start_service` once it has found the service stopped, before it launches
// the program (Checked), and after a failed launch, before it records the failure (LaunchFailed).
enum class StartStep { Checked, LaunchFailed };
using StartHook = void (*)(StartStep step);
void set_start_hook(StartHook hook);

// Splits a command line by the system's rules (quotes group, backslashes escape quotes only).
std::vector<std::string> split_command_line(std::string_view command_line);

// Service side.
using ServiceMainFunction = void (*)(std::vector<std::string> arguments);
using HandlerFunctionEx = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                            void* context);

// Connects the process to the manager and runs `service_main` on a thread of its own; controls
// reach the registered handler on the calling thread. Returns when the service has reported the
// stopped state. Fails with 1063 in a process that the manager did not start, and in one whose
// service's status names another live process (the service runs there).
ScmResult<void> start_service_ctrl_dispatcher(const std::string& name, ServiceMainFunction service_main);

struct StatusHandle {
  std::string name;
};
ScmResult<StatusHandle> register_service_ctrl_handler_ex(const std::string& name, HandlerFunctionEx handler,
                                                         void* context);
// Fails with 6 (and writes nothing) while the status names another live process: the service
// belongs to that process.
ScmResult<void> set_service_status(const StatusHandle& handle, const ServiceStatus& status);

}  // namespace tarvelo::platform::scm
