// road-hold-after-report PID FOLDER
//
// Holds a service process still from the moment it reports the stopped state to the service
// manager, as a machine that stops running it there would, until told to let it go. It traces the
// thread that runs the service main ("tarvelo-svcmain") through its system calls: the stopped
// report is the rename of the status into FOLDER/status after which that file reads stopped (the
// thread still holds the manager's status lock then, so nothing else has written it); the thread
// is held as its next close, the status lock's release, returns, and the whole process is stopped
// with SIGSTOP. Nothing depends on how soon this program runs: the traced thread waits for it at
// every system call.
//
// Lines on standard output: "attached" once the thread is traced; then "held" once the process is
// held and stopped, or "gone" when the thread ended without a stopped report; "released" once
// the process has been let go. SIGTERM (or SIGINT) lets the process go: SIGCONT, and the thread is
// no longer traced. Signals sent to the process meanwhile (the manager's stop, a test's SIGSTOP
// and SIGCONT) take their usual course.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceMainThread = "tarvelo-svcmain";

[[noreturn]] void die(const std::string& what) {
  std::printf("error: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(2);
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter of a process or thread in /proc (R, S, D, T, t, Z, ...), or 0 when it is gone.
char state_of(const fs::path& stat_file) {
  const std::string stat = first_line(stat_file);
  const auto close = stat.rfind(") ");
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

pid_t find_service_main_thread(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    if (first_line(task.path() / "comm") == kServiceMainThread) return std::stoi(task.path().filename());
  }
  return 0;
}

bool reports_stopped(const fs::path& folder) {
  std::ifstream in(folder / "status");
  for (std::string line; std::getline(in, line);) {
    if (line == "current_state=1") return true;
  }
  return false;
}

// A NUL-terminated string of the traced process, read in small pieces so that the read never runs
// past the end of its mapping.
std::string read_string(pid_t tid, unsigned long long address) {
  const int mem = ::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {};
  std::string out;
  char chunk[64];
  while (out.size() < 4096) {
    const ssize_t n = ::pread(mem, chunk, sizeof chunk, static_cast<off_t>(address + out.size()));
    if (n <= 0) break;
    const void* end = std::memchr(chunk, '\0', static_cast<std::size_t>(n));
    if (end != nullptr) {
      out.append(chunk, static_cast<std::size_t>(static_cast<const char*>(end) - chunk));
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(mem);
  return out;
}

bool is_stopping_signal(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

class Holder {
 public:
  Holder(pid_t pid, fs::path folder) : pid_(pid), folder_(std::move(folder)) {}

  void attach() {
    tid_ = find_service_main_thread(pid_);
    if (tid_ == 0) die("process " + std::to_string(pid_) + " has no thread named " + kServiceMainThread);
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, PTRACE_O_TRACESYSGOOD) != 0) die(std::string("PTRACE_SEIZE: ") + std::strerror(errno));
    traced_ = true;
    if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0) die(std::string("PTRACE_INTERRUPT: ") + std::strerror(errno));
    // Its first stop: from here on it stops at every system call.
    int status = 0;
    if (::waitpid(tid_, &status, __WALL) != tid_ || !WIFSTOPPED(status)) die("the thread ended as it was traced");
    stopped(status);
    say("attached");
  }

  // Waits for the traced thread's events and for the word to let go; returns once the process is
  // let go.
  void run() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&signals, sig);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int events = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (events < 0) die(std::string("signalfd: ") + std::strerror(errno));
    attach();
    for (;;) {
      handle_events();
      if (releasing_ && !traced_) break;
      pollfd fd{events, POLLIN, 0};
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) die(std::string("poll: ") + std::strerror(errno));
      signalfd_siginfo info;
      while (::read(events, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo != SIGCHLD) release();
      }
    }
    say("released");
  }

 private:
  void handle_events() {
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(tid_, &status, __WALL | WNOHANG);
      if (got <= 0) return;
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        traced_ = false;
        if (!held_ && !releasing_) say("gone");
        return;
      }
      if (WIFSTOPPED(status)) stopped(status);
    }
  }

  void stopped(int status) {
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    int inject = 0;
    if (sig == (SIGTRAP | 0x80)) {
      if (syscall_stop()) return;  // held here
    } else if (event == PTRACE_EVENT_STOP) {
      if (is_stopping_signal(sig) && !releasing_) {
        // A group-stop (a SIGSTOP sent to the process): the thread stays stopped with the others and
        // wakes with them on SIGCONT.
        ::ptrace(PTRACE_LISTEN, tid_, nullptr, nullptr);
        return;
      }
    } else {
      inject = sig;  // a signal on its way to the thread: delivered as it would be
    }
    if (releasing_) {
      ::ptrace(PTRACE_DETACH, tid_, nullptr, reinterpret_cast<void*>(static_cast<long>(inject)));
      traced_ = false;
      return;
    }
    ::ptrace(PTRACE_SYSCALL, tid_, nullptr, reinterpret_cast<void*>(static_cast<long>(inject)));
  }

  // Returns true when the thread is held at this stop.
  bool syscall_stop() {
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid_, reinterpret_cast<void*>(sizeof info), &info) <= 0) return false;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      call_ = static_cast<long>(info.entry.nr);
      renamed_to_.clear();
      if (call_ == SYS_rename) renamed_to_ = read_string(tid_, info.entry.args[1]);
      if (call_ == SYS_renameat || call_ == SYS_renameat2) renamed_to_ = read_string(tid_, info.entry.args[3]);
      return false;
    }
    if (info.op != PTRACE_SYSCALL_INFO_EXIT || info.exit.is_error) return false;
    if (!renamed_to_.empty() && fs::path(renamed_to_).filename() == "status" && reports_stopped(folder_)) {
      reported_ = true;
    } else if (reported_ && call_ == SYS_close && !releasing_) {
      hold();
      return true;
    }
    return false;
  }

  // The thread stays in this stop; the rest of the process is stopped too.
  void hold() {
    held_ = true;
    ::kill(pid_, SIGSTOP);
    const fs::path stat = fs::path("/proc") / std::to_string(pid_) / "stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char state = state_of(stat);
    while (state != 'T' && state != 't' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state = state_of(stat);
    }
    say(state == 'T' || state == 't' ? "held" : "error: the process did not stop");
  }

  void release() {
    if (releasing_) return;
    releasing_ = true;
    if (!traced_) return;
    if (held_) {
      ::kill(pid_, SIGCONT);
      ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
      traced_ = false;
      return;
    }
    // Running, or listening in a group-stop: brought to a stop, where it is let go (see stopped).
    ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr);
  }

  pid_t pid_;
  fs::path folder_;
  pid_t tid_ = 0;
  bool traced_ = false;
  bool reported_ = false;
  bool held_ = false;
  bool releasing_ = false;
  long call_ = -1;
  std::string renamed_to_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PID SERVICE-FOLDER\n", argv[0]);
    return 64;
  }
  Holder holder(static_cast<pid_t>(std::stol(argv[1])), argv[2]);
  holder.run();
  return 0;
}
