/*
 * Sets up a fresh client and gateway network namespace pair for each test, joined by a veth pair,
 * and removes it afterwards along with any wireguard-go processes and a per-test temporary folder.
 * Tests run shell commands through sh and sh_out, move the current thread into a namespace with
 * NetnsGuard, and poll for conditions with wait_until. start_wireguard_go spawns wireguard-go as a
 * Process, waits for its control socket, configures keys, one peer, the address and the link, and
 * points wg_log at that process's log. Environment variables for state, pipe and application
 * folders point into the test folder until TearDown.
 */
#pragma once
// Network-namespace test bed: a client and a gateway namespace joined by a veth pair, wireguard-go
// runs, and helpers to run commands and to enter a namespace. Everything is removed in teardown.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "scoped_env.hpp"

extern char** environ;

namespace tarvelo::testbed {

// Runs cmd through the shell and returns its exit status, or -1 when it did not exit normally,
// such as when killed by a signal.
inline int sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Everything cmd wrote to standard output; standard error is not captured. Empty when the pipe
// cannot be opened.
inline std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Whole file as a string; empty when the file cannot be opened.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Moves the calling thread into a named namespace; restores the previous one when destroyed.
class NetnsGuard {
 public:
  // The current namespace is opened before switching, so the destructor can return to it even when
  // entering the named one failed.
  explicit NetnsGuard(const std::string& name) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // setns changes only the calling thread. ok_ is false when the name is missing under
    // /run/netns or setns fails.
    ok_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~NetnsGuard() {
    if (original_ >= 0) {
      (void)::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int original_ = -1;
  bool ok_ = false;
};

// A process started in the background with its output in a log file; stopped by its PID.
class Process {
 public:
  Process() = default;
  // Standard output is appended to log, and standard error is duplicated onto it; argv[0] is
  // looked up on PATH. pid_ stays -1 when spawning fails.
  Process(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  // Assignment stops the process currently held before taking over the other's.
  Process& operator=(Process&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Process() { stop(); }
  // SIGTERM first, then up to 50 checks 20 ms apart, about 1 s, for the exit. After that come
  // SIGKILL and a blocking wait, so the child is always reaped.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Polls done every 20 ms until it is true or limit passes. A final check after the deadline lets a
// condition that turns true at the last moment still count.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct WgKeys {
  std::string priv, pub;
};
// Private key from wg genkey and public key derived from it with wg pubkey. Trailing newlines are
// stripped from both so they fit into commands and configurations.
inline WgKeys wg_keys() {
  WgKeys k;
  k.priv = sh_out("wg genkey");
  while (!k.priv.empty() && (k.priv.back() == '\n')) k.priv.pop_back();
  k.pub = sh_out("echo '" + k.priv + "' | wg pubkey");
  while (!k.pub.empty() && (k.pub.back() == '\n')) k.pub.pop_back();
  return k;
}

// With TARVELO_TEST_LOG=debug (or another level) the engine's log lines go to standard error.
class StderrLog final : public log::Destination {
 public:
  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field> fields) override {
    const auto line = log::format_line(std::chrono::system_clock::now(), level, target, message, fields, false);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // The destination is static, so it outlives every test; nothing is installed when the variable
  // is unset.
  static void install_from_env() {
    static StderrLog destination;
    if (const char* level = std::getenv("TARVELO_TEST_LOG")) log::install(log::Filter::parse(level), &destination);
  }
};

// Two namespaces: client (198.51.100.2, default route via the gateway) and gateway
// (198.51.100.1), joined by a veth pair; names carry the process id so parallel runs never meet.
class TwoNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    StderrLog::install_from_env();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices)";
    if (sh("command -v wireguard-go >/dev/null && command -v wg >/dev/null && command -v ip >/dev/null") != 0)
      GTEST_SKIP() << "wireguard-go, wg or ip missing";
    // Per-test id: the process id modulo 100000 followed by one counter digit. Process 123456
    // running its first test gets 234561, hence namespaces twgc234561 and twgg234561 and interface
    // wgt234561.
    const std::string id = std::to_string(::getpid() % 100000) + std::to_string(++counter_ % 10);
    client = "twgc" + id;
    gw = "twgg" + id;
    wg_if = "wgt" + id;
    // Cleared first in case an earlier run with the same id left the folder behind.
    dir = std::filesystem::temp_directory_path() / ("tarvelo-wg-" + id);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<std::string> setup = {
        "ip netns add " + client,
        "ip netns add " + gw,
        "ip -n " + client + " link set lo up",
        "ip -n " + gw + " link set lo up",
        "ip link add vc" + id + " netns " + client + " type veth peer name vg" + id + " netns " + gw,
        "ip -n " + client + " addr add 198.51.100.2/24 dev vc" + id,
        "ip -n " + gw + " addr add 198.51.100.1/24 dev vg" + id,
        "ip -n " + client + " link set vc" + id + " up",
        "ip -n " + gw + " link set vg" + id + " up",
        "ip -n " + client + " route add default via 198.51.100.1",
        "ip netns exec " + client + " sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'",
        "ip netns exec " + client + " sh -c 'echo cubic > /proc/sys/net/ipv4/tcp_congestion_control' 2>/dev/null || true",
        "ip netns exec " + gw + " sh -c 'echo cubic > /proc/sys/net/ipv4/tcp_congestion_control' 2>/dev/null || true",
    };
    // The first failing command aborts SetUp with that command in the message.
    for (const auto& c : setup) ASSERT_EQ(sh(c), 0) << c;
    resolv = dir / "resolv.conf";
    // Resolver file handed to the system tools. It starts with one nameserver line, so a later
    // restore can be compared against it.
    std::ofstream(resolv) << "nameserver 192.0.2.53\n";
    // The machine-wide state (the DNS policy's registry stand-in, the DNS record of the adapter),
    // the pipe and the application folders live in the test's own folder, never the host's.
    for (const char* name : {"TARVELO_STATE_ROOT", "TARVELO_PIPE_DIR", "APPDATA", "LOCALAPPDATA", "PROGRAMDATA"}) {
      // Each variable points at its own folder inside dir until env_ is cleared in TearDown.
      const auto path = dir / name;
      std::filesystem::create_directories(path);
      env_.emplace_back(std::make_unique<tarvelo::testing::ScopedEnv>(name, path.string()));
    }
  }

  void TearDown() override {
    // Processes are stopped before their namespaces are deleted.
    for (auto& p : processes_) p.stop();
    processes_.clear();
    // client stays empty when SetUp skipped before naming anything, and then there is nothing to
    // delete.
    if (!client.empty()) {
      sh("ip netns del " + client + " 2>/dev/null");
      sh("ip netns del " + gw + " 2>/dev/null");
      // Control socket path of wireguard-go, removed in case the process left it behind.
      std::filesystem::remove("/run/wireguard/" + wg_if + ".sock");
      std::filesystem::remove_all(dir);
    }
    env_.clear();
  }

  // Starts wireguard-go in namespace `ns` with interface `ifname`, address and one peer.
  bool start_wireguard_go(const std::string& ns, const std::string& ifname, const WgKeys& own,
                          const std::string& address, const std::string& peer_pub, const std::string& allowed,
                          const std::string& extra = "") {
    // The key file is written and closed in its own block before its permissions are narrowed to
    // the owner and wg reads it.
    const auto key_file = dir / (ifname + ".key");
    { std::ofstream(key_file) << own.priv << "\n"; }
    std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // wg_log always names the log of the most recently started process.
    wg_log = dir / (ifname + ".log");
    processes_.emplace_back(std::vector<std::string>{"ip", "netns", "exec", ns, "env", "LOG_LEVEL=verbose",
                                                     "wireguard-go", "-f", ifname},
                            wg_log);
    const std::string sock = "/run/wireguard/" + ifname + ".sock";
    // wireguard-go creates its control socket once it is ready, and wg set needs it, so this waits
    // up to 5 s.
    if (!wait_until([&] { return std::filesystem::exists(sock); }, std::chrono::seconds(5))) return false;
    // Sets keys, port 51820 and the one peer, then the address, then brings the link up; returns
    // false at the first step that fails.
    return sh("ip netns exec " + ns + " wg set " + ifname + " private-key " + key_file.string() +
              " listen-port 51820 peer " + peer_pub + " allowed-ips " + allowed + " " + extra) == 0 &&
           sh("ip -n " + ns + " addr add " + address + " dev " + ifname) == 0 &&
           sh("ip -n " + ns + " link set " + ifname + " up") == 0;
  }

  const std::string& client_ns() const { return client; }
  std::string client, gw, wg_if;
  std::filesystem::path dir, resolv, wg_log;

 private:
  std::vector<Process> processes_;
  std::vector<std::unique_ptr<tarvelo::testing::ScopedEnv>> env_;
  // Shared by every fixture in the process, so consecutive tests get different ids.
  static inline int counter_ = 0;
};

}  // namespace tarvelo::testbed
