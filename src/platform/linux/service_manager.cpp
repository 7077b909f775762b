/*
 * Implements a service-control API on a file-backed table. Each service is a folder under
 * state_root()/services holding key=value "config" and "status" files, an optional
 * "delete-pending" mark and an "output.log". The manager side creates, opens, starts, stops and
 * deletes services; start_service launches the configured command line detached and records a
 * start-pending status naming the new pid before the program runs. The service side runs in that
 * process: start_service_ctrl_dispatcher checks that the manager started it, runs the service main
 * on a thread and turns SIGTERM into a stop call of the registered handler, and set_service_status
 * writes the reports. A status names its process by pid plus kernel start time, so a crashed
 * process or a reused pid reads back as stopped.
 */
#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/thread.hpp"
#include "platform/environment.hpp"

// Walked by launch_detached to copy the environment for the launched program.
extern char** environ;

namespace tarvelo::platform::scm {

namespace fs = std::filesystem;

namespace {

// Set in the launched program's environment to the service name; the dispatcher refuses to run
// unless it matches.
constexpr const char* kServiceNameVariable = "TARVELO_SERVICE_NAME";

std::unexpected<SystemError> error(std::uint32_t code) { return std::unexpected(SystemError{code}); }

// Maps errno onto the few service error codes; any errno not listed becomes invalid-parameter.
std::uint32_t from_errno(int err) {
  switch (err) {
    case EACCES: case EPERM: case EROFS: return kErrorAccessDenied;
    case ENOENT: case ENOTDIR: return kErrorFileNotFound;
    default: return kErrorInvalidParameter;
  }
}

// Administrator rights here mean an effective uid of 0.
bool is_admin() { return ::geteuid() == 0; }

using KeyValues = std::map<std::string, std::string>;

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; lines without '=' are
// skipped, a repeated key keeps its last value, and an unreadable file gives nullopt.
std::optional<KeyValues> read_key_values(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  KeyValues out;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Writes through a temporary file and a rename, so readers see the old or the new file whole.
bool write_key_values(const fs::path& path, const KeyValues& values) {
  // The pid suffix keeps two processes from writing the same temporary file; it is created with
  // mode 0600 and truncated.
  const fs::path tmp = path.native() + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string text;
  for (const auto& [k, v] : values) text += k + "=" + v + "\n";
  // A short write counts as a failure, and the temporary is then unlinked instead of renamed.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// from_chars leaves v untouched when no number parses, so a missing or malformed value yields the
// fallback; digits followed by other text still parse, "12x" giving 12.
std::uint64_t to_u64(const KeyValues& kv, const std::string& key, std::uint64_t fallback = 0) {
  const auto it = kv.find(key);
  if (it == kv.end()) return fallback;
  std::uint64_t v = fallback;
  std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  return v;
}

// The kernel's start time of a process (field 22 of /proc/<pid>/stat), or none when the process
// does not exist or is a zombie. Together with the pid it names one process, even after reuse.
std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The command name in parentheses may itself contain ')' or spaces, so parsing starts after the
  // last ')'; close + 2 skips ") " to the state, field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  rest >> state;
  // A zombie or dead process counts as gone although its /proc entry still exists.
  if (state == "Z" || state == "X") return std::nullopt;
  std::string field;
  for (int i = 4; i < 22; ++i) rest >> field;  // fields 4..21
  std::uint64_t start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

fs::path status_path(const fs::path& folder) { return folder / "status"; }
fs::path config_path(const fs::path& folder) { return folder / "config"; }
fs::path delete_mark_path(const fs::path& folder) { return folder / "delete-pending"; }

// The start time is stored beside the pid so a later reader can tell the recorded process from
// another that reuses the pid.
KeyValues status_to_kv(const ServiceStatus& s, std::uint64_t start_time) {
  return {{"service_type", std::to_string(s.service_type)},
          {"current_state", std::to_string(s.current_state)},
          {"controls_accepted", std::to_string(s.controls_accepted)},
          {"win32_exit_code", std::to_string(s.win32_exit_code)},
          {"service_specific_exit_code", std::to_string(s.service_specific_exit_code)},
          {"check_point", std::to_string(s.check_point)},
          {"wait_hint", std::to_string(s.wait_hint)},
          {"pid", std::to_string(s.process_id)},
          {"start_time", std::to_string(start_time)}};
}

// The status as last reported, corrected when the reporting process has gone without reporting
// the stopped state (it crashed or was killed).
ServiceStatus read_status(const fs::path& folder, std::uint64_t* start_time_out = nullptr) {
  // A missing or unreadable status file yields a default ServiceStatus.
  ServiceStatus s;
  const auto kv = read_key_values(status_path(folder));
  if (!kv) return s;
  s.service_type = static_cast<std::uint32_t>(to_u64(*kv, "service_type", kServiceWin32OwnProcess));
  s.current_state = static_cast<std::uint32_t>(to_u64(*kv, "current_state", kServiceStopped));
  s.controls_accepted = static_cast<std::uint32_t>(to_u64(*kv, "controls_accepted"));
  s.win32_exit_code = static_cast<std::uint32_t>(to_u64(*kv, "win32_exit_code"));
  s.service_specific_exit_code = static_cast<std::uint32_t>(to_u64(*kv, "service_specific_exit_code"));
  s.check_point = static_cast<std::uint32_t>(to_u64(*kv, "check_point"));
  s.wait_hint = static_cast<std::uint32_t>(to_u64(*kv, "wait_hint"));
  s.process_id = static_cast<pid_t>(to_u64(*kv, "pid"));
  const std::uint64_t start_time = to_u64(*kv, "start_time");
  if (start_time_out) *start_time_out = start_time;
  // Pid 1234 recorded with start time 5000, while /proc now shows 1234 starting at 7000, means the
  // pid was reused; the status then reads as stopped with process-aborted.
  if (s.current_state != kServiceStopped) {
    const auto now = process_start_time(s.process_id);
    if (!now || *now != start_time) {
      s = ServiceStatus{.service_type = s.service_type, .current_state = kServiceStopped,
                        .win32_exit_code = kErrorProcessAborted};
    }
  }
  // A stopped status never names a pid or accepts controls, whatever was written.
  if (s.current_state == kServiceStopped) s.process_id = 0, s.controls_accepted = 0;
  return s;
}

// Held by a process of the service while it looks at who owns the service and writes its status,
// so that another process doing the same finds the status before or after, never in between.
class StatusLock {
 public:
  // flock belongs to this open file description, so the lock lasts until every descriptor sharing
  // it is closed; O_CLOEXEC closes the launched program's copy at exec. The loop blocks for the
  // exclusive lock, retrying on EINTR, and the destructor's close releases it.
  explicit StatusLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;  // no folder: the write that follows fails anyway
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~StatusLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;

 private:
  int fd_;
};

// Whether the status names a live process other than this one. That process owns the service while
// it lives: no other process reports the service's status.
bool owned_by_another_process(const fs::path& folder) {
  // Relies on read_status's liveness check, so an owner that died never counts.
  const ServiceStatus s = read_status(folder);
  return s.current_state != kServiceStopped && s.process_id != ::getpid();
}

// The explicit length 3 makes the NUL part of the searched set; names may hold at most 256
// characters and no '/', '\\' or NUL.
bool valid_service_name(const std::string& name) {
  return !name.empty() && name.size() <= 256 && name != "." && name != ".." &&
         name.find_first_of("/\\\0", 0, 3) == std::string::npos;
}

// Rights that opening a service requires root for.
constexpr std::uint32_t kAdminServiceRights = kServiceChangeConfig | kServiceStart | kServiceStop | kDelete;

}  // namespace

// Unknown codes give "Unknown error".
std::string system_error_text(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorCallNotImplemented: return "This function is not supported on this system.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorInvalidServiceControl: return "The requested control is not valid for this service.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case kErrorProcessAborted: return "The process terminated unexpectedly.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kErrorServiceNotInExe: return "The service process could not find the service in its process.";
    default: return "Unknown error";
  }
}

// Formats the fixed text followed by the numeric code in parentheses.
std::string SystemError::message() const { return fmt::format("{} (os error {})", system_error_text(code), code); }

fs::path service_table_root() { return state_root() / "services"; }

// Create rights without root are refused; only root makes the table root, with mode 0700, so
// others get a handle whose later opens fail when it is missing.
ScmResult<ManagerHandle> open_sc_manager(std::uint32_t access) {
  if ((access & kScManagerCreateService) != 0 && !is_admin()) return error(kErrorAccessDenied);
  const fs::path root = service_table_root();
  if (is_admin()) {
    std::error_code ec;
    fs::create_directories(root.parent_path(), ec);
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return error(from_errno(errno));
  }
  return ManagerHandle(root, access);
}

ScmResult<ServiceHandle> create_service(const ManagerHandle& manager, const ServiceConfig& config,
                                        std::uint32_t access) {
  if ((manager.access() & kScManagerCreateService) == 0) return error(kErrorAccessDenied);
  if (!valid_service_name(config.name)) return error(kErrorInvalidName);
  const fs::path folder = manager.root() / config.name;
  // mkdir is the exclusive step: an existing folder means the service exists, or that it is
  // awaiting deletion when the mark is present.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) return error(from_errno(errno));
    return error(fs::exists(delete_mark_path(folder)) ? kErrorServiceMarkedForDelete : kErrorServiceExists);
  }
  const KeyValues kv = {{"display_name", config.display_name},
                        {"binary_path", config.binary_path},
                        {"service_type", std::to_string(config.service_type)},
                        {"start_type", std::to_string(config.start_type)},
                        {"error_control", std::to_string(config.error_control)}};
  // Writes the config and a default stopped status; if either fails, the folder is removed so no
  // half-made service remains.
  if (!write_key_values(config_path(folder), kv) ||
      !write_key_values(status_path(folder), status_to_kv(ServiceStatus{}, 0))) {
    // errno is captured before remove_all can change it.
    const int err = errno;
    std::error_code ec;
    fs::remove_all(folder, ec);
    return error(from_errno(err));
  }
  return ServiceHandle(config.name, folder, access);
}

ScmResult<ServiceHandle> open_service(const ManagerHandle& manager, const std::string& name, std::uint32_t access) {
  if (!valid_service_name(name)) return error(kErrorInvalidName);
  // Rights in kAdminServiceRights need root; query-only handles do not.
  if ((access & kAdminServiceRights) != 0 && !is_admin()) return error(kErrorAccessDenied);
  const fs::path folder = manager.root() / name;
  struct stat st {};
  // A service exists when its config file does; EACCES maps to access denied and any other failure
  // to does-not-exist.
  if (::stat(config_path(folder).c_str(), &st) != 0) {
    return error(errno == EACCES ? kErrorAccessDenied : kErrorServiceDoesNotExist);
  }
  return ServiceHandle(name, folder, access);
}

ScmResult<ServiceConfig> query_service_config(const ServiceHandle& service) {
  const auto kv = read_key_values(config_path(service.folder()));
  if (!kv) return error(kErrorServiceDoesNotExist);
  ServiceConfig c;
  c.name = service.name();
  // Missing keys give empty strings, and missing numbers give zero.
  c.display_name = kv->count("display_name") ? kv->at("display_name") : "";
  c.binary_path = kv->count("binary_path") ? kv->at("binary_path") : "";
  c.service_type = static_cast<std::uint32_t>(to_u64(*kv, "service_type"));
  c.start_type = static_cast<std::uint32_t>(to_u64(*kv, "start_type"));
  c.error_control = static_cast<std::uint32_t>(to_u64(*kv, "error_control"));
  return c;
}

// Blanks and tabs separate arguments outside quotes. Backslashes are literal unless a quote
// follows: 2n backslashes then a quote give n backslashes and toggle quoting, 2n+1 give n
// backslashes and a literal quote. So `a "b c" d\\\"e` yields a, b c and d\"e, and `""` yields one
// empty argument.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          // For `\\"` n is 2: one backslash is kept, and the quote is left for the next pass,
          // where it toggles quoting.
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {  // "" inside quotes: a literal quote
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

namespace {

// Launches argv detached: a new session, reparented to init, standard input from /dev/null and
// output appended to the service folder's "output.log". Returns the service process's pid.
// `started` runs in the caller once the process exists and before it runs the program (it records
// the pid); when it fails, the process ends without running anything.
ScmResult<pid_t> launch_detached(const std::vector<std::string>& argv, const fs::path& folder,
                                 const std::string& name, const std::function<bool(pid_t)>& started) {
  std::vector<std::string> env_storage;
  // Any existing service-name entry is dropped so the one appended below is the only one; 21 is
  // the length of that prefix, '=' included.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TARVELO_SERVICE_NAME=", 21) != 0) env_storage.emplace_back(*e);
  }
  env_storage.push_back(std::string(kServiceNameVariable) + "=" + name);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Argument and environment arrays are built before fork so the children only use memory already
  // prepared.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  const std::string out_path = (folder / "output.log").native();

  int pid_pipe[2];  // the grandchild's pid, from the intermediate child
  int err_pipe[2];  // errno of a failed exec (closed on a successful one)
  int go_pipe[2];   // one byte once the caller has recorded the pid; closed without one: give up
  // O_CLOEXEC lets a successful execve close the write ends, which the parent's reads then see as
  // end of file.
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return error(from_errno(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(pid_pipe[0]), ::close(pid_pipe[1]);
    return error(from_errno(errno));
  }
  if (::pipe2(go_pipe, O_CLOEXEC) != 0) {
    ::close(pid_pipe[0]), ::close(pid_pipe[1]), ::close(err_pipe[0]), ::close(err_pipe[1]);
    return error(from_errno(errno));
  }
  // Double fork: the intermediate child starts a new session, forks the program's process, reports
  // its pid and exits, so the program is not a child of the caller.
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pid_pipe[0]), ::close(pid_pipe[1]), ::close(err_pipe[0]), ::close(err_pipe[1]);
    ::close(go_pipe[0]), ::close(go_pipe[1]);
    return error(from_errno(errno));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(go_pipe[1]);
      char go = 0;
      ssize_t got;
      while ((got = ::read(go_pipe[0], &go, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) ::_exit(127);
      // Clears any signal mask inherited from the caller.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      // When /dev/null or the log cannot be opened, the inherited descriptor stays in place.
      if (in >= 0) ::dup2(in, 0);
      if (out >= 0) ::dup2(out, 1), ::dup2(out, 2);
      ::chdir("/");
      ::execve(cargv[0], cargv.data(), envp.data());
      // Sends exec's errno to the parent through err_pipe.
      const int e = errno;
      (void)!::write(err_pipe[1], &e, sizeof(e));
      ::_exit(127);
    }
    (void)!::write(pid_pipe[1], &grandchild, sizeof(grandchild));
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  ::close(pid_pipe[1]);
  ::close(err_pipe[1]);
  ::close(go_pipe[0]);
  // Reaps the intermediate child, which exits only after writing the pid.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t grandchild = -1;
  // A short or missing read means the intermediate child failed before reporting.
  const bool got_pid = ::read(pid_pipe[0], &grandchild, sizeof(grandchild)) == sizeof(grandchild);
  ::close(pid_pipe[0]);
  // Closing go_pipe without writing makes the waiting process read end of file and exit; when
  // started failed, the errno it left is reported, and otherwise the timeout code.
  if (!got_pid || grandchild <= 0 || !started(grandchild)) {
    ::close(go_pipe[1]);
    ::close(err_pipe[0]);
    return error(got_pid && grandchild > 0 ? from_errno(errno) : kErrorServiceRequestTimeout);
  }
  const char go = 1;
  (void)!::write(go_pipe[1], &go, 1);
  ::close(go_pipe[1]);
  // Blocks until the process either execs, giving end of file, or writes exec's errno; a whole int
  // read means exec failed.
  int exec_errno = 0;
  const bool exec_failed = ::read(err_pipe[0], &exec_errno, sizeof(exec_errno)) == sizeof(exec_errno);
  ::close(err_pipe[0]);
  if (exec_failed) return error(from_errno(exec_errno));
  return grandchild;
}

// Null means no hook; steps are reported through it.
std::atomic<StartHook> g_start_hook{nullptr};

void run_start_hook(StartStep step) {
  if (const auto hook = g_start_hook.load(); hook != nullptr) hook(step);
}

}  // namespace

void set_start_hook(StartHook hook) { g_start_hook.store(hook); }

ScmResult<void> start_service(const ServiceHandle& service) {
  if ((service.access() & kServiceStart) == 0) return error(kErrorAccessDenied);
  if (fs::exists(delete_mark_path(service.folder()))) return error(kErrorServiceMarkedForDelete);
  // Held from the check to the pending record and on to the launch's outcome, so that another start,
  // or the report of a process started otherwise, comes wholly before (this start then finds the
  // service running) or after (it then finds the pending record). The launched process shares the
  // lock's descriptor until it runs the program, which closes it; the program's own first look at
  // the status waits for this start to end.
  StatusLock lock(service.folder());
  // Read under the lock; a dead owner reads as stopped, so a crashed service can be started again.
  if (read_status(service.folder()).current_state != kServiceStopped) return error(kErrorServiceAlreadyRunning);
  run_start_hook(StartStep::Checked);
  auto config = query_service_config(service);
  if (!config) return std::unexpected(config.error());
  // execve does not search PATH, so the first word must be a path to the program.
  const auto argv = split_command_line(config->binary_path);
  if (argv.empty()) return error(kErrorFileNotFound);
  // The pending state is recorded before the program runs, so that its own reports come after it.
  std::optional<KeyValues> recorded;
  // Runs in this process after fork and before the go byte. When the start time cannot be read,
  // zero is stored, which read_status later treats as a gone process.
  auto record_pending = [&](pid_t pid) {
    const ServiceStatus pending{.current_state = kServiceStartPending, .process_id = pid};
    KeyValues kv = status_to_kv(pending, process_start_time(pid).value_or(0));
    if (!write_key_values(status_path(service.folder()), kv)) return false;
    recorded = std::move(kv);
    return true;
  };
  auto pid = launch_detached(argv, service.folder(), service.name(), record_pending);
  if (!pid) {
    run_start_hook(StartStep::LaunchFailed);
    // The failure replaces this start's own pending record only: with none, the status is as found.
    if (recorded && read_key_values(status_path(service.folder())) == recorded) {
      write_key_values(status_path(service.folder()), status_to_kv(ServiceStatus{}, 0));
    }
    return std::unexpected(pid.error());
  }
  return {};
}

ScmResult<ServiceStatus> query_service_status(const ServiceHandle& service) {
  if ((service.access() & kServiceQueryStatus) == 0) return error(kErrorAccessDenied);
  return read_status(service.folder());
}

ScmResult<ServiceStatus> control_service(const ServiceHandle& service, std::uint32_t control) {
  // Stop needs the stop right; any other control needs only the query right.
  const std::uint32_t needed = control == kServiceControlStop ? kServiceStop : kServiceQueryStatus;
  if ((service.access() & needed) == 0) return error(kErrorAccessDenied);
  std::uint64_t start_time = 0;
  const ServiceStatus status = read_status(service.folder(), &start_time);
  if (status.current_state == kServiceStopped) return error(kErrorServiceNotActive);
  // Interrogate returns the current status without sending anything.
  if (control == kServiceControlInterrogate) return status;
  if (control != kServiceControlStop) return error(kErrorInvalidServiceControl);
  if ((status.controls_accepted & kServiceAcceptStop) == 0) return error(kErrorServiceCannotAcceptCtrl);
  // The pid named a live process with the recorded start time a moment ago (read_status).
  if (::kill(status.process_id, SIGTERM) != 0) return error(from_errno(errno));
  return status;
}

ScmResult<void> delete_service(const ServiceHandle& service) {
  if ((service.access() & kDelete) == 0) return error(kErrorAccessDenied);
  if (fs::exists(delete_mark_path(service.folder()))) return error(kErrorServiceMarkedForDelete);
  // A stopped service is removed at once; a running one gets the mark, and its stopped report in
  // set_service_status then removes the folder.
  if (read_status(service.folder()).current_state == kServiceStopped) {
    std::error_code ec;
    fs::remove_all(service.folder(), ec);
    if (ec) return error(from_errno(ec.value()));
    return {};
  }
  // A running service goes once it has stopped.
  const int fd = ::open(delete_mark_path(service.folder()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return error(from_errno(errno));
  ::close(fd);
  return {};
}

// ---- service side ----

namespace {

// Process-wide state shared by the dispatcher loop, the service main thread and callers of
// register and set_service_status. wake_write is the self-pipe's write end, -1 when no dispatcher
// runs; stopped_reported records a stopped report made since the dispatcher began.
struct Dispatcher {
  std::mutex mutex;
  std::string name;
  HandlerFunctionEx handler = nullptr;
  void* context = nullptr;
  int wake_write = -1;
  bool stopped_reported = false;
};

Dispatcher g_dispatcher;
// A separate atomic copy of the write end for the signal handler, which cannot take the mutex.
std::atomic<int> g_signal_fd{-1};

// Only writes one byte to the pipe, a call allowed in a signal handler.
void on_sigterm(int) {
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char c = 'T';
    (void)!::write(fd, &c, 1);
  }
}

// Written under the mutex, and the dispatcher resets wake_write under it before closing the pipe,
// so a late wake writes nowhere.
void wake(char c) {
  std::lock_guard lock(g_dispatcher.mutex);
  if (g_dispatcher.wake_write >= 0) (void)!::write(g_dispatcher.wake_write, &c, 1);
}

}  // namespace

ScmResult<void> start_service_ctrl_dispatcher(const std::string& name, ServiceMainFunction service_main) {
  const auto marker = env_var(kServiceNameVariable);
  // Only a process launched by start_service for this name carries the matching variable.
  if (!marker || *marker != name) return error(kErrorFailedServiceControllerConnect);
  const fs::path folder = service_table_root() / name;
  if (!fs::exists(config_path(folder))) return error(kErrorFailedServiceControllerConnect);
  {
    // The process the manager started is the one its status names. One started otherwise while the
    // service runs in another process is refused as any process the manager did not start.
    StatusLock lock(folder);
    if (owned_by_another_process(folder)) return error(kErrorFailedServiceControllerConnect);
  }

  // Self-pipe carrying 'T' for SIGTERM, 'S' for a stopped report and 'R' for the main function's
  // return.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return error(from_errno(errno));
  {
    std::lock_guard lock(g_dispatcher.mutex);
    g_dispatcher.name = name;
    g_dispatcher.wake_write = fds[1];
    g_dispatcher.stopped_reported = false;
  }
  g_signal_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART keeps other system calls in the process from failing with EINTR when SIGTERM
  // arrives.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);

  std::thread service_thread([service_main, name] {
    name_this_thread("tarvelo-svcmain");
    service_main({name});
    wake('R');
  });

  bool main_returned = false;
  for (;;) {
    char c = 0;
    // Blocks until a byte arrives; EINTR retries, and end of file or an error ends the loop.
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == 'T') {
      HandlerFunctionEx handler;
      void* context;
      {
        std::lock_guard lock(g_dispatcher.mutex);
        handler = g_dispatcher.handler;
        context = g_dispatcher.context;
      }
      // Called on this thread outside the mutex, so the handler may call set_service_status, which
      // takes it.
      if (handler) handler(kServiceControlStop, 0, nullptr, context);
    } else if (c == 'S') {
      // After a stopped report the loop ends and join waits for the main function to return.
      break;
    } else if (c == 'R') {
      main_returned = true;
      break;
    }
  }
  service_thread.join();

  bool reported;
  {
    std::lock_guard lock(g_dispatcher.mutex);
    reported = g_dispatcher.stopped_reported;
  }
  if (main_returned && !reported) {
    // The service's main function ended without reporting: record the process as ended abnormally
    // rather than leave it shown as running (unless the service belongs to another process by now).
    set_service_status(StatusHandle{name}, ServiceStatus{.current_state = kServiceStopped,
                                                         .win32_exit_code = kErrorProcessAborted});
  }
  // Restores default SIGTERM handling before the pipe is closed.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &dfl, nullptr);
  g_signal_fd.store(-1);
  {
    std::lock_guard lock(g_dispatcher.mutex);
    g_dispatcher.wake_write = -1;
    g_dispatcher.handler = nullptr;
    g_dispatcher.context = nullptr;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return {};
}

ScmResult<StatusHandle> register_service_ctrl_handler_ex(const std::string& name, HandlerFunctionEx handler,
                                                         void* context) {
  std::lock_guard lock(g_dispatcher.mutex);
  // Valid only while the dispatcher runs for this same name; a later call replaces the previous
  // handler and context.
  if (g_dispatcher.wake_write < 0 || g_dispatcher.name != name) return error(kErrorServiceNotInExe);
  if (handler == nullptr) return error(kErrorInvalidParameter);
  g_dispatcher.handler = handler;
  g_dispatcher.context = context;
  return StatusHandle{name};
}

ScmResult<void> set_service_status(const StatusHandle& handle, const ServiceStatus& status) {
  const fs::path folder = service_table_root() / handle.name;
  StatusLock lock(folder);
  // A process other than the live owner, such as one started outside the manager, gets
  // invalid-handle and writes nothing.
  if (owned_by_another_process(folder)) return error(kErrorInvalidHandle);
  ServiceStatus s = status;
  // A non-stopped report makes this process the owner by recording its pid and start time; a
  // stopped one clears the pid.
  s.process_id = status.current_state == kServiceStopped ? 0 : ::getpid();
  const auto start_time = process_start_time(::getpid()).value_or(0);
  if (!write_key_values(status_path(folder), status_to_kv(s, start_time))) return error(from_errno(errno));
  // After a stopped report, a pending deletion removes the folder, and the 'S' byte ends the
  // dispatcher loop.
  if (status.current_state == kServiceStopped) {
    if (fs::exists(delete_mark_path(folder))) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    {
      std::lock_guard lock(g_dispatcher.mutex);
      g_dispatcher.stopped_reported = true;
    }
    wake('S');
  }
  return {};
}

}  // namespace tarvelo::platform::scm
