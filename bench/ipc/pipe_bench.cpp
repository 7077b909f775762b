// Round trips over the service pipe, measured against the real service program: closed-loop
// "get_status" from 1 and 8 clients, from 16 clients of one user (the most connections the pipe
// gives one user) and from 64 clients of four other users, 16 each (the most it serves at once)
// (latency percentiles, requests per second, service CPU per request); the same single-client loop
// while 56 slow bridged commands of four other users wait on a stalled backend; and the service's
// memory at the peak of those slow commands and after they have ended. Connections of other users
// are made by a thread that takes that user's ids (root only; without root those rows say "not
// measured" and why).
//
// A plain echo server over the same kind of socket and frames, in this process, is measured in the
// same run as the floor the service is compared with.
//
//   ipc_pipe_bench [--service PATH] [--seconds S] [--runs N]
//
// Figures are noisy on a shared machine: read the ratios against the echo floor, and repeat. A
// figure that cannot be measured ends the run with "ipc_pipe_bench: <what failed>".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ipc/frame.hpp"
#include "ipc/frame_client.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarvelo::ipc::FrameClient;

constexpr std::string_view kPipe = "\\\\.\\pipe\\tarvelo";
const std::string kStatus = R"({"type":"get_status"})";
const std::string kSlow = R"({"type":"get_public_ip"})";
// The pipe's bounds: connections served at once, and of those one user's share.
constexpr int kMaxConnections = 64;
constexpr int kShare = 16;
// Other users whose clients share the pipe (the ids of no account on a usual system).
constexpr uid_t kOtherUsers[] = {65534, 65533, 65532, 65531};
constexpr int kUsers = static_cast<int>(std::size(kOtherUsers));
// Slow commands, spread over the other users (with the measuring client, within the pipe's bounds).
constexpr int kSlowPerUser = 14;
constexpr int kSlowCommands = kSlowPerUser * kUsers;
static_assert(kSlowPerUser <= kShare && kSlowCommands + 1 <= kMaxConnections);

struct Options {
  std::string service = TARVELO_SERVICE_EXE;
  double seconds = 3;
  int runs = 1;
};

// The service started by this run and the run's folder, ended and removed on the way out whatever
// the way.
pid_t g_service = -1;
fs::path g_root;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ipc_pipe_bench: %s\n", what.c_str());
  if (g_service > 0) {
    ::kill(g_service, SIGKILL);
    ::waitpid(g_service, nullptr, 0);
  }
  if (!g_root.empty()) {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
  std::exit(1);
}

// ---- figures -----------------------------------------------------------------------------------

struct LoopResult {
  std::size_t requests = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  double service_cpu_s = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  double cpu_per_request_us() const { return requests ? service_cpu_s * 1e6 / static_cast<double>(requests) : 0; }
};

double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return samples[at];
}

// User plus system CPU of a process (all its threads, ended ones included), in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmRSS"-style line of /proc/<pid>/status, in MiB.
double status_mib(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

int thread_count(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// One thread a connection, each sending `request` in a closed loop for `seconds`; the connections
// close at the end. Service CPU is read around the loop when `service` is given.
LoopResult closed_loop(const std::string& name, std::vector<FrameClient> connections, double seconds,
                       const std::string& request, std::optional<pid_t> service) {
  const int clients = static_cast<int>(connections.size());
  for (auto& c : connections) {
    if (auto r = c.call(request, 10s); !r) die(fmt::format("{}: warm-up request failed: {}", name, r.error().message()));
  }
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(clients));
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::size_t> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = samples[static_cast<std::size_t>(i)];
      mine.reserve(1 << 16);
      while (!go.load()) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        if (!connections[static_cast<std::size_t>(i)].call(request, 10s)) {
          ++failures;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  const double cpu0 = service ? process_cpu_seconds(*service) : 0;
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  LoopResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.service_cpu_s = service ? process_cpu_seconds(*service) - cpu0 : 0;
  if (failures.load() != 0) die(fmt::format("{}: {} request(s) failed during the loop", name, failures.load()));
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  r.requests = all.size();
  r.p50_us = percentile(all, 0.50);
  r.p99_us = percentile(all, 0.99);
  return r;
}

// ---- the echo floor ----------------------------------------------------------------------------

// Answers every frame with a frame of `reply`, one thread per connection, plain blocking calls.
class EchoServer {
 public:
  EchoServer(fs::path path, std::string reply) : path_(std::move(path)), reply_(tarvelo::ipc::encode_ipc_frame(reply).value()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 128) != 0) {
      die("echo server: cannot listen");
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        clients_.push_back(c);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : clients_) ::close(c);
    ::unlink(path_.c_str());
  }

 private:
  void serve(int fd) {
    std::vector<std::uint8_t> buffer;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.insert(buffer.end(), chunk, chunk + n);
      for (;;) {
        const auto decoded = tarvelo::ipc::decode_ipc_frame(buffer);
        const auto* frame = std::get_if<tarvelo::ipc::DecodedFrame>(&decoded);
        if (frame == nullptr) break;
        if (::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply_.size())) return;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame->consumed));
      }
    }
  }

  fs::path path_;
  std::string reply_;
  int fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

// ---- a backend that never answers ----------------------------------------------------------------

// Accepts TCP connections on 127.0.0.1 and holds them without a byte of answer until released.
class StalledBackend {
 public:
  StalledBackend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      die("stalled backend: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        held_.push_back(c);
      }
    });
  }
  ~StalledBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    release();
  }
  std::uint16_t port() const { return port_; }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Closes every held connection: the requests on them fail at once.
  void release() {
    std::lock_guard lock(mutex_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// A port on 127.0.0.1 that refuses connections (bound, never listening).
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// ---- the service -------------------------------------------------------------------------------

class Service {
 public:
  Service(const std::string& exe, const fs::path& root, std::uint16_t backend_port, std::uint16_t stalled_port) {
    for (const char* d : {"state", "appdata", "local", "programdata", "run"}) fs::create_directories(root / d);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      if (kv.starts_with("TARVELO_") || kv.starts_with("APPDATA=") || kv.starts_with("LOCALAPPDATA=") ||
          kv.starts_with("PROGRAMDATA=")) {
        continue;
      }
      env.emplace_back(kv);
    }
    env.push_back("TARVELO_STATE_ROOT=" + (root / "state").string());
    env.push_back("TARVELO_PIPE_DIR=" + (root / "run").string());
    env.push_back("APPDATA=" + (root / "appdata").string());
    env.push_back("LOCALAPPDATA=" + (root / "local").string());
    env.push_back("PROGRAMDATA=" + (root / "programdata").string());
    env.push_back(fmt::format("TARVELO_API_BASE_URL=https://127.0.0.1:{}/api/v1/", backend_port));
    env.push_back(fmt::format("TARVELO_PUBLIC_IP_URL=https://127.0.0.1:{}/ip", stalled_port));
    env.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = exe;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0) die("cannot start " + exe);
    g_service = pid_;
    posix_spawn_file_actions_destroy(&fa);
    ::setenv("TARVELO_PIPE_DIR", (root / "run").c_str(), 1);
    for (int i = 0; i < 1000; ++i) {
      if (auto c = FrameClient::connect(kPipe); c && c->call(kStatus, 5s)) return;
      std::this_thread::sleep_for(10ms);
    }
    die("the service does not answer on its pipe");
  }
  ~Service() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    g_service = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

FrameClient connect_to(std::string_view pipe) {
  auto c = FrameClient::connect(pipe);
  if (!c) die("cannot connect: " + c.error().message());
  return std::move(*c);
}

// A connection to the service that has been answered once. The slots of connections that have just
// closed are given back once the service has seen them close; until then a new connection past a
// bound is closed at once, and it is made again.
std::optional<FrameClient> connect_served(std::string& error) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto c = FrameClient::connect(kPipe);
    if (!c) {
      error = "cannot connect: " + c.error().message();
      return std::nullopt;
    }
    auto r = c->call(kStatus, 10s);
    if (r) return std::move(*c);
    error = r.error().message();
    if (error != "connection closed") return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  error = "every connection was closed at once (the pipe's bounds were met throughout)";
  return std::nullopt;
}

std::vector<FrameClient> connections_of_root(const std::string& name, int n) {
  std::vector<FrameClient> out;
  std::string error;
  for (int i = 0; i < n; ++i) {
    auto c = connect_served(error);
    if (!c) die(fmt::format("{}: connection {} of {}: {}", name, i + 1, n, error));
    out.push_back(std::move(*c));
  }
  return out;
}

// `n` connections of each of the other users. The pipe counts a connection against the ids of the
// thread that made it: each user's are made by a thread of its own that takes that user's ids
// (the raw calls change the calling thread's ids only, not the whole process's).
std::vector<FrameClient> connections_of_others(const std::string& name, int n) {
  std::vector<FrameClient> out;
  for (const uid_t uid : kOtherUsers) {
    std::vector<FrameClient> mine;
    std::string error;
    std::thread as_user([&] {
      if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        error = fmt::format("cannot take the ids of user {}: {}", uid, std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        auto c = connect_served(error);
        if (!c) {
          error = fmt::format("user {}, connection {} of {}: {}", uid, i + 1, n, error);
          return;
        }
        mine.push_back(std::move(*c));
      }
    });
    as_user.join();
    if (!error.empty()) die(fmt::format("{}: {}", name, error));
    for (auto& c : mine) out.push_back(std::move(c));
  }
  return out;
}

std::vector<FrameClient> connections_to(std::string_view pipe, int n) {
  std::vector<FrameClient> out;
  for (int i = 0; i < n; ++i) out.push_back(connect_to(pipe));
  return out;
}

void print_loop(const std::string& name, const LoopResult& r, bool cpu) {
  std::printf("%-34s %9.0f req/s  p50 %8.1f us  p99 %8.1f us", name.c_str(), r.rate(), r.p50_us, r.p99_us);
  if (cpu) std::printf("  service CPU %6.1f us/req", r.cpu_per_request_us());
  std::printf("\n");
}

void print_not_measured(const std::string& name, const std::string& why) {
  std::printf("%-34s not measured: %s\n", name.c_str(), why.c_str());
}

// A closed loop from the clients that `connect` makes, printed under `name`.
template <class Connect>
LoopResult measure(const std::string& name, double seconds, Connect connect, std::optional<pid_t> service) {
  auto r = closed_loop(name, connect(name), seconds, kStatus, service);
  print_loop(name, r, service.has_value());
  return r;
}

void run_once(const Options& o) {
  char tmpl[] = "/tmp/tarvelo-pipe-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const fs::path root = tmpl;
  g_root = root;
  // The other users reach the service's pipe folder below it.
  ::chmod(root.c_str(), 0755);
  const bool as_others = ::geteuid() == 0;
  const std::string others_need = "needs root (connections of other users)";

  {
    // The floor: the same frames over the same kind of socket, to a server that does nothing.
    const std::string reply = R"({"type":"status_changed","status":"disconnected","mode":"auto","selected_node_id":null})";
    EchoServer echo(root / "echo.sock", reply);
    ::setenv("TARVELO_PIPE_DIR", root.c_str(), 1);
    auto echo_clients = [](int n) { return [n](const std::string&) { return connections_to("echo.sock", n); }; };
    const auto echo1 = measure("echo floor, 1 client", o.seconds, echo_clients(1), std::nullopt);
    const auto echo16 = measure("echo floor, 16 clients", o.seconds, echo_clients(kShare), std::nullopt);
    const auto echo64 = measure("echo floor, 64 clients", o.seconds, echo_clients(kMaxConnections), std::nullopt);

    RefusingPort refusing;
    StalledBackend stalled;
    Service service(o.service, root / "service", refusing.port(), stalled.port());
    const pid_t pid = service.pid();
    auto of_root = [](int n) { return [n](const std::string& name) { return connections_of_root(name, n); }; };

    const auto one = measure("get_status, 1 client", o.seconds, of_root(1), pid);
    measure("get_status, 8 clients", o.seconds, of_root(8), pid);
    const auto share = measure("get_status, 16 clients, one user", o.seconds, of_root(kShare), pid);
    std::optional<LoopResult> all;
    const std::string all_name = fmt::format("get_status, 64 clients, {} users", kUsers);
    if (as_others) {
      all = measure(all_name, o.seconds, [](const std::string& name) { return connections_of_others(name, kShare); }, pid);
    } else {
      print_not_measured(all_name, others_need);
    }
    std::printf("%-34s p50 x%.1f  p99 x%.1f (1 client), rate x%.2f (16 clients)", "service against the echo floor",
                one.p50_us / echo1.p50_us, one.p99_us / echo1.p99_us, share.rate() / echo16.rate());
    if (all) std::printf(", rate x%.2f (64 clients)", all->rate() / echo64.rate());
    std::printf("\n");

    // Slow bridged commands of the other users: each waits on the stalled backend until released.
    const std::string slow_name = fmt::format("get_status, 1 client, {} slow", kSlowCommands);
    if (!as_others) {
      print_not_measured(slow_name, others_need);
    } else {
      const double rss_before = status_mib(pid, "VmRSS:");
      std::vector<FrameClient> slow = connections_of_others(slow_name, kSlowPerUser);
      for (auto& c : slow) {
        if (auto sent = c.send(kSlow); !sent) die(fmt::format("{}: cannot send a slow command: {}", slow_name, sent.error().message()));
      }
      for (int i = 0; i < 1000 && stalled.held() < kSlowCommands; ++i) std::this_thread::sleep_for(10ms);
      if (stalled.held() < kSlowCommands) {
        die(fmt::format("{}: only {} of {} slow commands reached the backend", slow_name, stalled.held(), kSlowCommands));
      }
      const int threads_busy = thread_count(pid);
      const auto during = measure(slow_name, o.seconds, of_root(1), pid);
      const double rss_during = status_mib(pid, "VmRSS:");
      stalled.release();
      for (auto& c : slow) {
        if (auto r = c.receive(30s); !r) die(fmt::format("{}: a slow command got no reply: {}", slow_name, r.error().message()));
      }
      std::this_thread::sleep_for(2s);
      const double after = status_mib(pid, "VmRSS:");
      std::printf("%-34s p50 x%.2f  p99 x%.2f against the idle single-client loop\n",
                  fmt::format("delay from {} slow commands", kSlowCommands).c_str(), during.p50_us / one.p50_us,
                  during.p99_us / one.p99_us);
      std::printf("%-34s before %.1f MiB, with them %.1f MiB, 2 s after %.1f MiB (kept %.0f%% of the rise); peak %.1f MiB\n",
                  fmt::format("memory around {} slow commands", kSlowCommands).c_str(), rss_before, rss_during, after,
                  rss_during > rss_before ? 100.0 * (after - rss_before) / (rss_during - rss_before) : 0.0,
                  status_mib(pid, "VmHWM:"));
      std::printf("%-34s %d with them, %d after\n", "service threads", threads_busy, thread_count(pid));
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  g_root.clear();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--service" && i + 1 < argc) {
      o.service = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      o.seconds = std::strtod(argv[++i], nullptr);
    } else if (a == "--runs" && i + 1 < argc) {
      o.runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: ipc_pipe_bench [--service PATH] [--seconds S] [--runs N]\n");
      return 64;
    }
  }
  if (!(o.seconds > 0 && o.seconds < 600) || o.runs < 1) die("bad --seconds or --runs");
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("service: %s\n", o.service.c_str());
  for (int run = 1; run <= o.runs; ++run) {
    std::printf("-- run %d of %d\n", run, o.runs);
    run_once(o);
  }
  return 0;
}
