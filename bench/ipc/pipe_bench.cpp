// Round trips over the service pipe, measured against the real service program: closed-loop
// "get_status" from 1, 8 and 64 clients (latency percentiles, requests per second, service CPU per
// request), the same single-client loop while 56 slow bridged commands wait on a stalled backend,
// and the service's memory at the peak of those slow commands and after they have ended.
//
// A plain echo server over the same kind of socket and frames, in this process, is measured in the
// same run as the floor the service is compared with.
//
//   ipc_pipe_bench [--service PATH] [--seconds S] [--runs N]
//
// Figures are noisy on a shared machine: read the ratios against the echo floor, and repeat.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
constexpr int kSlowCommands = 56;

struct Options {
  std::string service = TARVELO_SERVICE_EXE;
  double seconds = 3;
  int runs = 1;
};

// The service started by this run, ended on the way out whatever the way.
pid_t g_service = -1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ipc_pipe_bench: %s\n", what.c_str());
  if (g_service > 0) ::kill(g_service, SIGKILL);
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

// `clients` threads, each sending `request` in a closed loop over its own connection made by
// `connect`, for `seconds`. Service CPU is read around the loop when `service` is given.
template <class Connect>
LoopResult closed_loop(int clients, double seconds, const std::string& request, Connect connect,
                       std::optional<pid_t> service) {
  std::vector<FrameClient> connections;
  for (int i = 0; i < clients; ++i) connections.push_back(connect());
  for (auto& c : connections) {
    if (!c.call(request, 10s)) die("warm-up request failed");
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
  if (failures.load() != 0) die("a request failed during the loop");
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

void print_loop(const char* name, const LoopResult& r, bool cpu) {
  std::printf("%-34s %9.0f req/s  p50 %8.1f us  p99 %8.1f us", name, r.rate(), r.p50_us, r.p99_us);
  if (cpu) std::printf("  service CPU %6.1f us/req", r.cpu_per_request_us());
  std::printf("\n");
}

void run_once(const Options& o) {
  char tmpl[] = "/tmp/tarvelo-pipe-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const fs::path root = tmpl;

  {
    // The floor: the same frames over the same kind of socket, to a server that does nothing.
    const std::string reply = R"({"type":"status_changed","status":"disconnected","mode":"auto","selected_node_id":null})";
    EchoServer echo(root / "echo.sock", reply);
    ::setenv("TARVELO_PIPE_DIR", root.c_str(), 1);
    const auto echo1 = closed_loop(1, o.seconds, kStatus, [] { return connect_to("echo.sock"); }, std::nullopt);
    const auto echo64 = closed_loop(64, o.seconds, kStatus, [] { return connect_to("echo.sock"); }, std::nullopt);
    print_loop("echo floor, 1 client", echo1, false);
    print_loop("echo floor, 64 clients", echo64, false);

    RefusingPort refusing;
    StalledBackend stalled;
    Service service(o.service, root / "service", refusing.port(), stalled.port());
    const pid_t pid = service.pid();
    auto connect = [] { return connect_to(kPipe); };

    const auto one = closed_loop(1, o.seconds, kStatus, connect, pid);
    const auto eight = closed_loop(8, o.seconds, kStatus, connect, pid);
    const auto many = closed_loop(64, o.seconds, kStatus, connect, pid);
    print_loop("get_status, 1 client", one, true);
    print_loop("get_status, 8 clients", eight, true);
    print_loop("get_status, 64 clients", many, true);
    std::printf("%-34s p50 x%.1f  p99 x%.1f (1 client), rate x%.2f (64 clients)\n", "service against the echo floor",
                one.p50_us / echo1.p50_us, one.p99_us / echo1.p99_us, many.rate() / echo64.rate());

    // Slow bridged commands: each waits on the stalled backend until released.
    const double rss_before = status_mib(pid, "VmRSS:");
    std::vector<FrameClient> slow;
    for (int i = 0; i < kSlowCommands; ++i) {
      slow.push_back(connect());
      if (!slow.back().send(kSlow)) die("cannot send a slow command");
    }
    for (int i = 0; i < 1000 && stalled.held() < kSlowCommands; ++i) std::this_thread::sleep_for(10ms);
    if (stalled.held() < kSlowCommands) die(fmt::format("only {} of {} slow commands reached the backend", stalled.held(), kSlowCommands));
    const int threads_busy = thread_count(pid);
    const auto during = closed_loop(1, o.seconds, kStatus, connect, pid);
    print_loop("get_status, 1 client, 56 slow", during, true);
    const double rss_during = status_mib(pid, "VmRSS:");
    stalled.release();
    for (auto& c : slow) {
      if (!c.receive(30s)) die("a slow command got no reply");
    }
    std::this_thread::sleep_for(2s);
    const double after = status_mib(pid, "VmRSS:");
    std::printf("%-34s p50 x%.2f  p99 x%.2f against the idle single-client loop\n", "delay from 56 slow commands",
                during.p50_us / one.p50_us, during.p99_us / one.p99_us);
    std::printf("%-34s before %.1f MiB, with them %.1f MiB, 2 s after %.1f MiB (kept %.0f%% of the rise); peak %.1f MiB\n",
                "memory around 56 slow commands", rss_before, rss_during, after,
                rss_during > rss_before ? 100.0 * (after - rss_before) / (rss_during - rss_before) : 0.0,
                status_mib(pid, "VmHWM:"));
    std::printf("%-34s %d with them, %d after\n", "service threads", threads_busy, thread_count(pid));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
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
