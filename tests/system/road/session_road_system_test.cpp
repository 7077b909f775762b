// Sessions that never overlap, through the shipped service program in the demo's world
// (scripts/lib/road.sh):
//  - a Connect while connected, once the grace period after the first connect has passed: the
//    address changes of the service's own adapter (the old one's removal, the new one's address)
//    start no reconnection; one adapter, one set of routes and DNS settings afterwards;
//  - the service stopped (Ctrl+C in console mode, the service manager's STOP in service mode) in
//    the middle of a connect and in the middle of a disconnect, many times: it ends by itself,
//    without a crash or a sanitizer finding, and leaves the host as a stop does (no DNS policy
//    rule, no adapter, the resolver file restored); the next start removes the rest (the routes);
//  - the service stopped while a session is up, in smart and in global mode, with a worker per CPU
//    and with one CPU seen by the process: it ends by itself with status 0, the resolver file is
//    byte for byte what it was before the session and names resolve through the host's resolver;
//    what is left is the gateway's host route via the old default gateway (in smart mode until the
//    next start, in global mode until a disconnect of that gateway or the machine's restart);
//  - the service manager's `stop` and at once its `start` while a session is up, many times, with a
//    worker per CPU and on one CPU: the start is refused as one of a running service while the old
//    process still stops, and a start after that leaves a service serving the pipe, with the host's
//    own resolver file and routes, that brings a session up again; the old process, held still
//    from its stopped report on, holds nothing of the pipe or the host by then.

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "ipc/frame_client.hpp"
#include "road_world/pipe_calls.hpp"
#include "road_world/road_world.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvelo::testing::RoadWorld;

constexpr int kGraceMs = 300;  // the service's grace period after a connect, shortened
constexpr int kRoundsPerKind = 10;

int count_of(const std::string& text, const std::string& needle, std::size_t from = 0) {
  int n = 0;
  for (auto at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
  return tarvelo::testing::eventually(std::forward<F>(done), limit, 10ms);
}

// Threads of the process `pid` whose name is `name` (threads started without a name of their own
// carry their starter's).
int threads_named(pid_t pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  return n;
}

// The route lines of `routes` without those that hold `needle`.
std::string without_lines(const std::string& routes, const std::string& needle) {
  std::string out;
  std::size_t start = 0;
  while (start < routes.size()) {
    const std::size_t end = std::min(routes.find('\n', start), routes.size());
    const std::string line = routes.substr(start, end - start + 1);
    if (line.find(needle) == std::string::npos) out += line;
    start = end + 1;
  }
  return out;
}

// The CPUs a process may run on, as the kernel lists them ("3", "0-7").
std::string allowed_cpus(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Cpus_allowed_list:")) return line.substr(line.find_first_not_of(" \t", 18));
  }
  return "";
}

// The first CPU this process may run on (the service pinned to it stays within the CPUs the test
// was given).
int first_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) return cpu;
    }
  }
  return 0;
}

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// While it lives, this process adopts the orphaned processes it started, so that it can read the
// exit status of a service started through programs that have ended (road.sh, the service
// manager's `start`).
class AdoptsOrphans {
 public:
  AdoptsOrphans() : ok_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~AdoptsOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  AdoptsOrphans(const AdoptsOrphans&) = delete;
  AdoptsOrphans& operator=(const AdoptsOrphans&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Whether a process is stopped (by SIGSTOP, or held by a tracer): not running, and not ended.
bool held_still(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't');
}

// Holds a service process still from the moment it reports stopped to the service manager until
// released: the most a busy machine can delay what the process does after its stopped report. The
// test support's holder (road-hold-after-report) traces the thread that reports and stops the
// process as that thread lets go of the manager's status lock, so the hold catches the report
// itself, however late any thread of the test runs.
class HoldOnceReportedStopped {
 public:
  HoldOnceReportedStopped(const std::filesystem::path& service_folder, pid_t pid)
      : pid_(pid), holder_({HOLD_AFTER_REPORT_EXE, std::to_string(pid), service_folder.string()}) {
    attached_ = holder_.wait_for_output("attached\n", 30s);
  }
  ~HoldOnceReportedStopped() { release(); }
  HoldOnceReportedStopped(const HoldOnceReportedStopped&) = delete;
  HoldOnceReportedStopped& operator=(const HoldOnceReportedStopped&) = delete;

  // Whether the holder traces the process (it must, before the stop).
  bool attached() const { return attached_; }
  // Whether the process was held at its stopped report and is stopped now. Waits for the holder's
  // word: once the process has reported stopped, the thread that reported waits for the holder.
  bool held() { return holder_.wait_for_output("held\n", 60s) && held_still(pid_); }
  // Lets the process go on; whether it had been held.
  bool release() {
    if (!released_) {
      released_ = true;
      holder_.send_signal(SIGTERM);
      EXPECT_TRUE(holder_.wait_for_output("released\n", 60s)) << holder_.out() << holder_.err();
      EXPECT_EQ(holder_.wait(), 0) << holder_.out() << holder_.err();
    }
    return holder_.out().find("held\n") != std::string::npos;
  }
  std::string said() const { return holder_.out() + holder_.err(); }

 private:
  pid_t pid_;
  tarvelo::testing::Subprocess holder_;
  bool attached_ = false;
  bool released_ = false;
};

std::map<bool, RoadWorld*> worlds;  // by service mode

class Sessions : public ::testing::TestWithParam<bool> {
 protected:
  static void TearDownTestSuite() {
    for (auto& [mode, world] : worlds) {
      if (world != nullptr) world->stop_service();
      delete world;
    }
    worlds.clear();
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices)";
    auto& w = worlds[GetParam()];
    if (w == nullptr) {
      std::map<std::string, std::string> settings{
          {"ROAD_FILE_MB", "1"},
          {"ROAD_RECONNECT_GRACE_MS", std::to_string(kGraceMs)},
          {"ROAD_SERVICE_LOG", "info,tarvelo_service::vpn=debug,tarvelo_platform::address_change=debug"}};
      if (GetParam()) settings.emplace("ROAD_SERVICE_MODE", "1");
      w = new RoadWorld(std::move(settings));
    }
    world_ = w;
    ASSERT_TRUE(world_->up()) << world_->failure();
    if (world_->service_pid() <= 0) {
      ASSERT_TRUE(world_->start_service()) << world_->failure();
    }
    original_routes_ = world_->routes();
    original_resolv_ = world_->resolv_text();
  }

  void TearDown() override {
    if (world_ == nullptr || !world_->up()) return;
    pipe_.reset();
    if (world_->service_pid() > 0 && status() != "disconnected") {
      call(R"({"type":"disconnect"})");
      EXPECT_TRUE(eventually([&] { return status() == "disconnected"; }, 10s));
    }
    expect_no_crash_or_finding(world_->service_output());
  }

  static void expect_no_crash_or_finding(const std::string& output) {
    for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                                "WARNING: ThreadSanitizer", "terminate called", "PANIC at"}) {
      const auto at = output.find(finding);
      EXPECT_EQ(at, std::string::npos) << output.substr(at == std::string::npos ? 0 : at, 4000);
    }
  }

  json call(const std::string& command, std::chrono::milliseconds timeout = 30s) { return pipe_.call(command, timeout); }
  std::string status() { return call(R"({"type":"get_status"})").value("status", ""); }
  json connect_smart() {
    EXPECT_EQ(call(R"({"type":"set_mode","mode":"smart"})").value("mode", ""), "smart");
    return call(json{{"type", "connect"}, {"node_id", world_->env("ROAD_CV_ID")}}.dump());
  }
  // A command sent on a connection of its own whose reply nobody waits for.
  void send_only(const std::string& command) {
    auto client = tarvelo::ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo");
    ASSERT_TRUE(client.has_value()) << client.error().message();
    ASSERT_TRUE(client->send(command).has_value());
    pending_.push_back(std::make_unique<tarvelo::ipc::FrameClient>(std::move(*client)));
  }
  std::string log() const { return world_->service_log(); }

  RoadWorld* world_ = nullptr;
  std::string original_routes_, original_resolv_;
  tarvelo::testing::PipeCalls pipe_;
  std::vector<std::unique_ptr<tarvelo::ipc::FrameClient>> pending_;
};

TEST_P(Sessions, AConnectWhileConnectedIsNoNetworkChange) {
  if (GetParam()) GTEST_SKIP() << "the same in both modes: console mode only";
  ASSERT_EQ(connect_smart().value("status", ""), "connected");
  const std::string first_routes = world_->routes();
  // Past the grace period of the first connect, the second one replaces the adapter.
  std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs + 200));
  const std::size_t from = log().size();
  ASSERT_EQ(connect_smart().value("status", ""), "connected");
  // The old adapter's address went with it and the new one has its own: both seen, both left out.
  EXPECT_TRUE(eventually([&] { return count_of(log(), "Address change on tarvelo-tun left out", from) >= 2; }, 15s))
      << log().substr(from);
  EXPECT_EQ(count_of(log(), "Network change detected while VPN active, triggering reconnect", from), 0) << log().substr(from);
  EXPECT_EQ(count_of(log(), "Auto-reconnect", from), 0) << log().substr(from);
  EXPECT_EQ(status(), "connected");
  EXPECT_EQ(world_->tun_devices(), 1);
  EXPECT_EQ(world_->routes(), first_routes);
  EXPECT_GT(world_->registry_values(), 0);
  EXPECT_NE(world_->resolv_text(), original_resolv_);
  EXPECT_EQ(world_->in_client(fmt::format("curl -sf -m 10 {} | sha256sum", world_->env("ROAD_FILE_URL"))),
            world_->env("ROAD_FILE_SHA256") + "  -\n");
  // A change of the network itself is still one.
  const std::string client_if = world_->env("ROAD_CLIENT_IF");
  std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs + 200));
  ASSERT_TRUE(world_->client_ok("ip addr add 10.77.1.60/24 dev " + client_if));
  EXPECT_TRUE(eventually([&] { return count_of(log(), "Network change detected while VPN active, triggering reconnect", from) == 1; }, 15s));
  EXPECT_TRUE(eventually([&] { return count_of(log(), "Auto-reconnect: success", from) == 1; }, 30s)) << log().substr(from);
  EXPECT_TRUE(world_->client_ok("ip addr del 10.77.1.60/24 dev " + client_if));
  EXPECT_EQ(world_->tun_devices(), 1);
  EXPECT_EQ(status(), "connected");
}

TEST_P(Sessions, AStopDuringAConnectOrADisconnectLeavesTheHostAsAStopDoes) {
  pipe_.reset();
  ASSERT_TRUE(world_->stop_service());
  // Where the stop comes: the log line after which it is sent.
  const std::vector<std::string> connect_points = {"Connect: node=", "CORVANTA connect: server=",
                                                   "left out: one of the service's own adapters",
                                                   "CORVANTA DNS servers:"};
  const std::vector<std::string> disconnect_points = {"Stopping CORVANTA TUN task", "CORVANTA TUN shutdown signal received",
                                                      "left out: one of the service's own adapters"};
  for (int round = 0; round < 2 * kRoundsPerKind; ++round) {
    const bool during_connect = round % 2 == 0;
    const std::string& point = during_connect ? connect_points[(round / 2) % connect_points.size()]
                                              : disconnect_points[(round / 2) % disconnect_points.size()];
    SCOPED_TRACE(fmt::format("round {}: stop {} after \"{}\"", round + 1, during_connect ? "in a connect" : "in a disconnect", point));
    ASSERT_TRUE(world_->start_service()) << world_->failure();
    // The start removed what the last stop leaves behind.
    EXPECT_EQ(world_->routes(), original_routes_);
    EXPECT_EQ(world_->resolv_text(), original_resolv_);
    const std::size_t output_from = world_->service_output().size();
    pipe_.reset();
    if (!during_connect) {
      ASSERT_EQ(connect_smart().value("status", ""), "connected");
    }
    const std::size_t from = log().size();
    if (during_connect) {
      EXPECT_EQ(call(R"({"type":"set_mode","mode":"smart"})").value("mode", ""), "smart");
      send_only(json{{"type", "connect"}, {"node_id", world_->env("ROAD_CV_ID")}}.dump());
    } else {
      send_only(R"({"type":"disconnect"})");
    }
    ASSERT_TRUE(eventually([&] { return log().find(point, from) != std::string::npos; }, 30s)) << log().substr(from);
    pipe_.reset();
    EXPECT_TRUE(world_->stop_service()) << "the service did not end by itself:\n" << log().substr(from);
    pending_.clear();
    const std::string output = world_->service_output();
    expect_no_crash_or_finding(output.substr(std::min(output_from, output.size())));
    // As a stop leaves it: the DNS policy rule removed, no adapter, and the resolver file given
    // back, unless the connect finished first: a session that is up is not ended by a stop, and the
    // file then names the servers of its adapter (gone with the process) until the next start.
    // The DNS settings go with the adapter, also when the connect finished first and the session
    // stayed up until the process ended.
    EXPECT_EQ(world_->resolv_text(), original_resolv_) << log().substr(from);
    EXPECT_EQ(world_->registry_values(), 0) << "the DNS policy rule is left in the registry stand-in";
    EXPECT_EQ(world_->tun_devices(), 0);
    if (HasFailure()) break;
  }
  ASSERT_TRUE(world_->start_service()) << world_->failure();
  EXPECT_EQ(world_->routes(), original_routes_);
  EXPECT_EQ(world_->resolv_text(), original_resolv_);
}

TEST_P(Sessions, AStopWhileConnectedLeavesTheHostResolvingNames) {
  const bool service_mode = GetParam();
  struct Case {
    const char* mode;
    const char* node;
    const char* gateway;  // the address of the gateway the session goes to
    int cpus;             // online CPUs the service sees (0: the machine's)
  };
  const Case cases[] = {{"smart", "ROAD_CV_ID", "ROAD_CV_IP", 0},
                        {"global", "ROAD_WG_ID", "ROAD_WG_IP", 0},
                        {"smart", "ROAD_CV_ID", "ROAD_CV_IP", 1},
                        {"global", "ROAD_WG_ID", "ROAD_WG_IP", 1}};
  const std::string name = world_->env("ROAD_FILE_HOST");
  const std::string lookup = "getent ahostsv4 " + name + " | head -1 | cut -d' ' -f1";
  const std::string address = world_->in_client(lookup);
  ASSERT_FALSE(address.empty()) << "the world's resolver does not know " << name;

  AdoptsOrphans adopts;
  ASSERT_TRUE(adopts.ok());
  pipe_.reset();
  ASSERT_TRUE(world_->stop_service());
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} mode, {}", c.mode, c.cpus == 0 ? "a worker per CPU" : "one CPU"));
    world_->set("ROAD_SERVICE_CPUS", c.cpus == 0 ? "" : std::to_string(c.cpus));
    ASSERT_TRUE(world_->start_service()) << world_->failure();
    const pid_t pid = world_->service_pid();
    ASSERT_GT(pid, 0);
    if (c.cpus != 0) {
      // What the process sees, and what its runtime made of it: one pinned loop per worker.
      std::ifstream online(fmt::format("/proc/{}/root/sys/devices/system/cpu/online", pid));
      std::string seen;
      std::getline(online, seen);
      EXPECT_EQ(seen, c.cpus == 1 ? "0" : fmt::format("0-{}", c.cpus - 1));
      EXPECT_EQ(threads_named(pid, "tarvelo-pinned"), c.cpus);
    }
    ASSERT_EQ(world_->routes(), original_routes_);
    ASSERT_EQ(world_->resolv_text(), original_resolv_);
    pipe_.reset();
    EXPECT_EQ(call(json{{"type", "set_mode"}, {"mode", c.mode}}.dump()).value("mode", ""), c.mode);
    ASSERT_EQ(call(json{{"type", "connect"}, {"node_id", world_->env(c.node)}}.dump()).value("status", ""), "connected")
        << log();
    EXPECT_NE(world_->resolv_text(), original_resolv_);
    EXPECT_EQ(world_->tun_devices(), 1);
    pipe_.reset();

    const std::size_t from = log().size();
    const std::size_t output_from = world_->service_output().size();
    if (service_mode) {
      int verb = -1;
      const std::string said = world_->run_service("stop", &verb);
      EXPECT_EQ(verb, 0) << said;
      EXPECT_TRUE(eventually([&] { return world_->service_pid() <= 0; }, 60s))
          << "the service did not end by itself:\n" << log().substr(from);
    } else {
      EXPECT_TRUE(world_->stop_service()) << "the service did not end by itself:\n" << log().substr(from);
    }
    if (world_->service_pid() > 0) ::kill(pid, SIGKILL);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << "the service is no child of this process: " << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_exit(status) << "\n" << log().substr(from);
    const std::string output = world_->service_output();
    expect_no_crash_or_finding(output.substr(std::min(output_from, output.size())));

    // The host as before the session: its resolver file, names through its resolver, no adapter,
    // no DNS policy rule. Of the routes, the gateway's host route via the old default gateway is
    // left: in smart mode the next start removes it (checked at the next case's start); in global
    // mode it stays until that gateway's disconnect or the machine's restart, and goes by hand.
    EXPECT_EQ(world_->resolv_text(), original_resolv_) << log().substr(from);
    EXPECT_EQ(world_->in_client(lookup), address);
    EXPECT_EQ(world_->tun_devices(), 0);
    EXPECT_EQ(world_->registry_values(), 0);
    const std::string gateway = world_->env(c.gateway), via = world_->env("ROAD_ROUTER_LAN_IP");
    const std::string routes = world_->routes();
    EXPECT_NE(routes.find(fmt::format("{} via {}", gateway, via)), std::string::npos) << routes;
    EXPECT_EQ(without_lines(routes, fmt::format("{} via {}", gateway, via)), original_routes_);
    if (std::string(c.mode) == "global") world_->client_ok(fmt::format("ip route del {}/32 via {}", gateway, via));
  }
  world_->set("ROAD_SERVICE_CPUS", "");
  ASSERT_TRUE(world_->start_service()) << world_->failure();
  EXPECT_EQ(world_->routes(), original_routes_);
  EXPECT_EQ(world_->resolv_text(), original_resolv_);
  // Adopted by this process, it ends here too (the next test starts its own).
  pipe_.reset();
  const pid_t last = world_->service_pid();
  EXPECT_TRUE(world_->stop_service());
  int status = -1;
  EXPECT_EQ(::waitpid(last, &status, 0), last);
}

// An installer's upgrade or an administrator's restart: the manager's `stop` while a smart-mode
// session is up, and at once its `start`, again while the manager refuses it as one of a running
// service. What the manager shows as stopped is stopped: the old process, held still from the
// moment it reports stopped, holds neither the pipe nor anything of the host, so the start that
// the manager takes leaves a service that serves the pipe, with the world's own resolver file and
// routes, and whose Connect brings one session up.
TEST_P(Sessions, AStopAndAtOnceAStartWhileConnectedLeaveAServiceRunning) {
  if (!GetParam()) GTEST_SKIP() << "the service manager's stop and start: service mode only";
  constexpr int kRestarts = 5;
  struct Case {
    int cpus;  // online CPUs the service sees, and it runs on one of them only (0: the machine's)
  };
  const Case cases[] = {{0}, {1}};
  const std::filesystem::path service_folder = world_->dir() / "service" / "state" / "services" / "tarvelo";
  // What the manager's verbs said.
  auto verbs = [&] {
    std::ifstream in(world_->dir() / "logs" / "verbs.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The settings go back with the test, however it ends.
  struct Settings {
    RoadWorld* world;
    ~Settings() {
      world->set("ROAD_SERVICE_CPUS", "");
      world->set("ROAD_SERVICE_PIN", "");
    }
  } settings{world_};

  AdoptsOrphans adopts;
  ASSERT_TRUE(adopts.ok());
  pipe_.reset();
  ASSERT_TRUE(world_->stop_service());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpus == 0 ? "a worker per CPU" : "on one CPU");
    const std::string pin = c.cpus == 0 ? "" : std::to_string(first_allowed_cpu());
    world_->set("ROAD_SERVICE_CPUS", c.cpus == 0 ? "" : std::to_string(c.cpus));
    world_->set("ROAD_SERVICE_PIN", pin);
    ASSERT_TRUE(world_->start_service()) << world_->failure();
    pipe_.reset();
    ASSERT_EQ(connect_smart().value("status", ""), "connected") << log();
    int refused = 0;
    for (int restart = 0; restart < kRestarts; ++restart) {
      SCOPED_TRACE(fmt::format("restart {}", restart + 1));
      const pid_t old = world_->service_pid();
      ASSERT_GT(old, 0);
      if (!pin.empty()) {
        EXPECT_EQ(allowed_cpus(old), pin);
      }
      EXPECT_EQ(world_->tun_devices(), 1);
      EXPECT_NE(world_->resolv_text(), original_resolv_);
      pipe_.reset();
      const std::size_t from = log().size();
      const std::size_t output_from = world_->service_output().size();
      HoldOnceReportedStopped old_process(service_folder, old);
      ASSERT_TRUE(old_process.attached()) << old_process.said();
      // Every other time the old process is slow to stop: held still from before the stop until
      // the first start has been answered, which the manager then surely refuses.
      const bool slow_to_stop = restart % 2 == 1;
      if (slow_to_stop) {
        EXPECT_EQ(::kill(old, SIGSTOP), 0);
        EXPECT_TRUE(eventually([&] { return held_still(old); }, 10s));
      }

      // The stop and at once the start; the start again while the manager refuses it with its
      // "already running" error (the old process still stops), and any other outcome ends the
      // tries. A start the manager takes waits for the new process to answer on the pipe.
      std::size_t verbs_from = verbs().size();
      bool started = world_->restart_service();
      std::string said = verbs().substr(verbs_from);
      EXPECT_NE(said.find("Service 'tarvelo' stopped"), std::string::npos) << said;
      if (slow_to_stop) {
        EXPECT_FALSE(started);
        EXPECT_NE(said.find("(os error 1056)"), std::string::npos) << said;
        ::kill(old, SIGCONT);
      }
      if (!started && said.find("(os error 1056)") != std::string::npos) {
        ++refused;
        EXPECT_TRUE(eventually(
            [&] {
              verbs_from = verbs().size();
              if (world_->start_service()) return started = true;
              said = verbs().substr(verbs_from);
              if (said.find("(os error 1056)") == std::string::npos) return true;
              ++refused;
              return false;
            },
            60s));
      }
      ASSERT_TRUE(started) << world_->failure() << "\n" << said << "\n" << log().substr(from);

      // A new service process answers; the old one, which the manager let go only once it had
      // reported stopped, is held there.
      const pid_t now = world_->service_pid();
      EXPECT_GT(now, 0);
      EXPECT_NE(now, old);
      EXPECT_EQ(status(), "disconnected");
      EXPECT_TRUE(old_process.held()) << old_process.said();
      // Between the stop and the next connect the host is the world's own: its resolver file and
      // routes (the start removed the gateway's route that the stop leaves), no adapter, no DNS
      // policy rule.
      EXPECT_EQ(world_->resolv_text(), original_resolv_) << log().substr(from);
      EXPECT_EQ(world_->routes(), original_routes_);
      EXPECT_EQ(world_->tun_devices(), 0);
      EXPECT_EQ(world_->registry_values(), 0);
      if (!pin.empty()) {
        EXPECT_EQ(allowed_cpus(now), pin);
      }

      // Let go, the old process ends by itself.
      old_process.release();
      int exit_status = -1;
      if (!eventually([&] { return ::waitpid(old, &exit_status, WNOHANG) == old; }, 60s)) {
        ADD_FAILURE() << "the old process did not end:\n" << log().substr(from);
        ::kill(old, SIGKILL);
        ::waitpid(old, &exit_status, 0);
      }
      EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << describe_exit(exit_status);
      const std::string output = world_->service_output();
      expect_no_crash_or_finding(output.substr(std::min(output_from, output.size())));
      EXPECT_EQ(log().find("Service error", from), std::string::npos) << log().substr(from);

      // A Connect brings one session up.
      ASSERT_EQ(connect_smart().value("status", ""), "connected") << log().substr(from);
      EXPECT_EQ(world_->tun_devices(), 1);
      EXPECT_EQ(status(), "connected");
      if (HasFailure()) break;
    }
    std::printf("%s: %d of %d starts refused while the old process stopped\n",
                c.cpus == 0 ? "a worker per CPU" : "one CPU", refused, kRestarts + refused);
    std::fflush(stdout);
    pipe_.reset();
    const pid_t last = world_->service_pid();
    EXPECT_TRUE(world_->stop_service());
    int exit_status = -1;
    EXPECT_EQ(::waitpid(last, &exit_status, 0), last);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Sessions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Service" : "Console"; });

}  // namespace
