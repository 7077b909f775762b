// One instance of the service per pipe, and the resolver file that `ip netns exec` mounts, through
// the shipped service program in the demo's world (scripts/lib/road.sh):
//  - a second instance started while a smart-mode session is up, in console mode and by the service
//    manager, is refused before it touches anything: the session keeps its routes, its DNS policy
//    rule, the resolver file and its traffic; of two instances started at the same moment exactly
//    one serves;
//  - with the default resolver path (/etc/resolv.conf, a bind mount of the client namespace's file
//    under /etc/netns), smart and global mode resolve names and the file comes back after the
//    disconnect, byte for byte, unless another program rewrote it during the session.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "ipc/frame_client.hpp"
#include "platform/service_manager.hpp"
#include "road_world/pipe_calls.hpp"
#include "road_world/road_world.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace scm = tarvelo::platform::scm;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvelo::testing::RoadWorld;

constexpr const char* kRefused = "another instance is serving the pipe";

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
  return tarvelo::testing::eventually(std::forward<F>(done), limit, 20ms);
}

// Whether a process has ended (whoever reaps it).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(") ");
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

// What the tests of both worlds share: a running service, commands over its pipe, the file fetched
// by name.
class RoadCase : public ::testing::Test {
 protected:
  static RoadWorld* make_world(std::map<std::string, std::string> settings) {
    if (::geteuid() != 0) return nullptr;
    settings.emplace("ROAD_FILE_MB", "1");
    settings.emplace("ROAD_SERVICE_LOG", "info,tarvelo_service::vpn=debug,tarvelo_platform=warn");
    return new RoadWorld(std::move(settings));
  }

  void start(RoadWorld* w) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices)";
    world_ = w;
    ASSERT_TRUE(world_ && world_->up()) << (world_ ? world_->failure() : "");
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
    expect_no_sanitizer_findings(world_->service_output());
  }

  // Under the sanitizers, a program's own findings land on its console.
  static void expect_no_sanitizer_findings(const std::string& output) {
    for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
      EXPECT_EQ(output.find(finding), std::string::npos) << output.substr(output.find(finding), 4000);
    }
  }

  json call(const std::string& command, std::chrono::milliseconds timeout = 30s) { return pipe_.call(command, timeout); }
  std::string status() { return call(R"({"type":"get_status"})").value("status", ""); }
  // A Disconnect; the session may still be ending when the reply comes.
  void disconnect() {
    const json reply = call(R"({"type":"disconnect"})");
    EXPECT_EQ(reply.value("type", ""), "status_changed") << reply;
    EXPECT_TRUE(eventually([&] { return status() == "disconnected"; }, 10s));
  }
  json connect(const std::string& mode, const std::string& node) {
    EXPECT_EQ(call(json{{"type", "set_mode"}, {"mode", mode}}.dump()).value("mode", ""), mode);
    return call(json{{"type", "connect"}, {"node_id", node}}.dump());
  }

  std::string env(const char* key) const { return world_->env(key); }
  std::string log() const { return world_->service_log(); }

  // Requests the file server has seen from an address.
  int requests_from(const std::string& address) const {
    std::ifstream in(world_->dir() / "logs" / "http.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return count_of(text, address + " - - [");
  }
  // The file by name, through the system resolver of the client namespace: whether it came whole.
  bool fetch_by_name() const {
    return world_->in_client(fmt::format("curl -sf -m 10 {} | sha256sum", env("ROAD_FILE_URL"))) ==
           env("ROAD_FILE_SHA256") + "  -\n";
  }

  void expect_everything_given_back() {
    EXPECT_TRUE(eventually([&] { return status() == "disconnected"; }, 10s));
    EXPECT_TRUE(eventually([&] { return world_->tun_devices() == 0; }, 5s));
    EXPECT_EQ(world_->routes(), original_routes_);
    EXPECT_EQ(world_->resolv_text(), original_resolv_);
    EXPECT_EQ(world_->registry_values(), 0) << "the DNS policy rule is left in the registry stand-in";
  }

  RoadWorld* world_ = nullptr;
  std::string original_routes_, original_resolv_;
  tarvelo::testing::PipeCalls pipe_;
};

// ---- one instance per pipe ------------------------------------------------------------------------

RoadWorld* instance_world = nullptr;

class SecondInstance : public RoadCase {
 protected:
  static void SetUpTestSuite() { instance_world = make_world({}); }
  static void TearDownTestSuite() {
    if (instance_world != nullptr) instance_world->stop_service();
    delete instance_world;
    instance_world = nullptr;
  }
  void SetUp() override { start(instance_world); }

  // The service's status as the manager shows it (under the state root the test has set); a
  // default status when it cannot be read.
  static scm::ServiceStatus service_status() {
    auto manager = scm::open_sc_manager(scm::kScManagerConnect);
    if (!manager) return scm::ServiceStatus{};
    auto service = scm::open_service(*manager, "tarvelo", scm::kServiceQueryStatus);
    if (!service) return scm::ServiceStatus{};
    return scm::query_service_status(*service).value_or(scm::ServiceStatus{});
  }

  // What a connected smart-mode session holds, and whether it carries traffic.
  struct Session {
    std::string routes, resolv;
    int registry_values = 0;
    int devices = 0;
  };
  Session session() const {
    return {world_->routes(), world_->resolv_text(), world_->registry_values(), world_->tun_devices()};
  }
  void expect_session_untouched(const Session& before) {
    const Session now = session();
    EXPECT_EQ(now.routes, before.routes);
    EXPECT_EQ(now.resolv, before.resolv);
    EXPECT_EQ(now.registry_values, before.registry_values) << "the DNS policy rule changed";
    EXPECT_EQ(now.devices, 1);
    EXPECT_EQ(status(), "connected");
    const int through_gateway = requests_from(env("ROAD_CV_IP"));
    EXPECT_TRUE(fetch_by_name());
    EXPECT_EQ(requests_from(env("ROAD_CV_IP")), through_gateway + 1) << "the file did not come through the tunnel";
  }
  Session connect_smart() {
    const json reply = connect("smart", env("ROAD_CV_ID"));
    EXPECT_EQ(reply.value("status", ""), "connected") << reply;
    const Session s = session();
    EXPECT_NE(s.routes, original_routes_);
    EXPECT_GT(s.registry_values, 0);
    EXPECT_NE(s.resolv, original_resolv_);
    return s;
  }
};

TEST_F(SecondInstance, InConsoleModeIsRefusedBeforeItTouchesTheRunningSession) {
  const Session before = connect_smart();
  const std::string log_before = log();
  int exit_status = -1;
  const std::string output = world_->run_service("", &exit_status);
  EXPECT_EQ(exit_status, 1) << output;
  EXPECT_NE(output.find(fmt::format("Error: {}", kRefused)), std::string::npos) << output;
  expect_no_sanitizer_findings(output);
  // Nothing of the start-up's clean-ups ran.
  const std::string added = log().substr(log_before.size());
  EXPECT_EQ(added.find("NRPT rule removed"), std::string::npos) << added;
  EXPECT_EQ(added.find("excluded routes left by an earlier run"), std::string::npos) << added;
  expect_session_untouched(before);
  disconnect();
  expect_everything_given_back();
}

TEST_F(SecondInstance, StartedByTheServiceManagerIsRefusedBeforeItTouchesTheRunningSession) {
  const Session before = connect_smart();
  const std::string log_before = log();
  int exit_status = -1;
  std::string output = world_->run_service("install", &exit_status);
  ASSERT_EQ(exit_status, 0) << output;
  output = world_->run_service("start", &exit_status);
  ASSERT_EQ(exit_status, 0) << output;
  // The manager's process reports the service stopped with its own error and ends.
  tarvelo::testing::ScopedEnv state_root{"TARVELO_STATE_ROOT", (world_->dir() / "service" / "state").string()};
  EXPECT_TRUE(eventually([&] { return log().find(fmt::format("Service error: {}", kRefused), log_before.size()) != std::string::npos; },
                         60s))
      << log().substr(log_before.size());
  EXPECT_TRUE(eventually([&] { return service_status().current_state == scm::kServiceStopped; }, 30s));
  EXPECT_EQ(service_status().win32_exit_code, 1066u);
  const std::string added = log().substr(log_before.size());
  EXPECT_EQ(added.find("NRPT rule removed"), std::string::npos) << added;
  EXPECT_EQ(added.find("excluded routes left by an earlier run"), std::string::npos) << added;
  expect_session_untouched(before);
  std::ifstream manager_output(world_->dir() / "service" / "state" / "services" / "tarvelo" / "output.log");
  expect_no_sanitizer_findings(std::string(std::istreambuf_iterator<char>(manager_output), {}));
  output = world_->run_service("uninstall", &exit_status);
  EXPECT_EQ(exit_status, 0) << output;
  disconnect();
  expect_everything_given_back();
}

// The service started by the manager, then the program run again as the manager would run it (its
// marker set): the second run is refused before its service main, and the first keeps its session,
// its status and its pid, so that `stop` stops it.
TEST_F(SecondInstance, RunAgainWithTheManagersMarkerLeavesTheServiceToItsOwner) {
  ASSERT_TRUE(world_->stop_service());
  tarvelo::testing::ScopedEnv state_root{"TARVELO_STATE_ROOT", (world_->dir() / "service" / "state").string()};
  int exit_status = -1;
  std::string output = world_->run_service("install", &exit_status);
  ASSERT_EQ(exit_status, 0) << output;
  output = world_->run_service("start", &exit_status);
  ASSERT_EQ(exit_status, 0) << output;
  scm::ServiceStatus first;
  EXPECT_TRUE(eventually([&] { return (first = service_status()).current_state == scm::kServiceRunning; }, 60s));
  // Whatever happens below, the first instance does not outlive the test.
  struct EndsWithTheTest {
    pid_t pid;
    ~EndsWithTheTest() {
      if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
      eventually([&] { return ended(pid); }, 30s);
    }
  } first_instance{first.process_id};
  ASSERT_GT(first.process_id, 0);
  pipe_.reset();
  ASSERT_TRUE(eventually([&] { return tarvelo::ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo").has_value(); }, 60s));
  ASSERT_EQ(status(), "disconnected");
  const Session before = connect_smart();
  const std::string log_before = log();

  {
    tarvelo::testing::ScopedEnv marker{"TARVELO_SERVICE_NAME", "tarvelo"};
    output = world_->run_service("run", &exit_status);
  }
  EXPECT_EQ(exit_status, 1) << output;
  EXPECT_NE(output.find("Error: IO error in winapi call"), std::string::npos) << output;
  EXPECT_NE(output.find("(os error 1063)"), std::string::npos) << output;
  expect_no_sanitizer_findings(output);
  const scm::ServiceStatus after = service_status();
  EXPECT_EQ(after.current_state, scm::kServiceRunning);
  EXPECT_EQ(after.process_id, first.process_id);
  EXPECT_EQ(after.controls_accepted, scm::kServiceAcceptStop);
  const std::string added = log().substr(log_before.size());
  for (const char* line : {"Service running as Windows Service", "Service error", "NRPT rule removed",
                           "excluded routes left by an earlier run"}) {
    EXPECT_EQ(added.find(line), std::string::npos) << line << "\n" << added;
  }
  expect_session_untouched(before);
  disconnect();

  // `stop` stops the first instance.
  pipe_.reset();
  output = world_->run_service("stop", &exit_status);
  EXPECT_EQ(exit_status, 0) << output;
  EXPECT_NE(output.find("Service 'tarvelo' stopped"), std::string::npos) << output;
  EXPECT_TRUE(eventually([&] { return ended(first.process_id); }, 60s));
  const scm::ServiceStatus stopped = service_status();
  EXPECT_EQ(stopped.current_state, scm::kServiceStopped);
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_EQ(world_->tun_devices(), 0);
  EXPECT_EQ(world_->routes(), original_routes_);
  EXPECT_EQ(world_->resolv_text(), original_resolv_);
  EXPECT_EQ(world_->registry_values(), 0);
  std::ifstream manager_output(world_->dir() / "service" / "state" / "services" / "tarvelo" / "output.log");
  expect_no_sanitizer_findings(std::string(std::istreambuf_iterator<char>(manager_output), {}));
  output = world_->run_service("uninstall", &exit_status);
  EXPECT_EQ(exit_status, 0) << output;
  ASSERT_TRUE(world_->start_service()) << world_->failure();
}

TEST_F(SecondInstance, OfTwoStartedAtOnceExactlyOneServes) {
  ASSERT_TRUE(world_->stop_service());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    const std::vector<std::string> names = {fmt::format("twin-a{}", round), fmt::format("twin-b{}", round)};
    ASSERT_TRUE(world_->spawn_services(names));
    // One ends, refused; the other stays and answers on the pipe.
    auto refused = [&](const std::string& name) {
      return world_->pid_of(name) <= 0 && world_->console_of(name).find(fmt::format("Error: {}", kRefused)) != std::string::npos;
    };
    std::string survivor;
    EXPECT_TRUE(eventually(
        [&] {
          const bool a = refused(names[0]), b = refused(names[1]);
          if (a == b) return false;
          survivor = a ? names[1] : names[0];
          return world_->pid_of(survivor) > 0;
        },
        60s))
        << names[0] << ":\n" << world_->console_of(names[0]) << "\n" << names[1] << ":\n" << world_->console_of(names[1]);
    ASSERT_FALSE(survivor.empty());
    // The one refused was refused before it changed anything on the host or asked the backend.
    const std::string refused_console = world_->console_of(survivor == names[0] ? names[1] : names[0]);
    EXPECT_EQ(refused_console.find("NRPT rule removed"), std::string::npos) << refused_console;
    EXPECT_EQ(refused_console.find("registering device"), std::string::npos) << refused_console;
    expect_no_sanitizer_findings(refused_console);
    pipe_.reset();
    EXPECT_TRUE(eventually([&] { return tarvelo::ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo").has_value(); }, 30s));
    EXPECT_EQ(status(), "disconnected");
    // The survivor ends on Ctrl+C like any console instance, and gives the pipe back.
    pipe_.reset();
    const pid_t pid = world_->pid_of(survivor);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGINT);
    EXPECT_TRUE(eventually([&] { return world_->pid_of(survivor) <= 0; }, 30s));
    EXPECT_NE(world_->console_of(survivor).find("Shutting down..."), std::string::npos) << world_->console_of(survivor);
    expect_no_sanitizer_findings(world_->console_of(survivor));
    EXPECT_EQ(world_->routes(), original_routes_);
    EXPECT_EQ(world_->resolv_text(), original_resolv_);
  }
  ASSERT_TRUE(world_->start_service()) << world_->failure();
}

// ---- the resolver file that `ip netns exec` mounts ---------------------------------------------------

RoadWorld* mounted_world = nullptr;

class MountedResolver : public RoadCase {
 protected:
  static void SetUpTestSuite() { mounted_world = make_world({{"ROAD_DEFAULT_RESOLV", "1"}}); }
  static void TearDownTestSuite() {
    if (mounted_world != nullptr) mounted_world->stop_service();
    delete mounted_world;
    mounted_world = nullptr;
  }
  void SetUp() override { start(mounted_world); }
};

TEST_F(MountedResolver, SmartAndGlobalModeResolveNamesAndTheFileComesBackAfterTheDisconnect) {
  struct Case {
    std::string mode, node, resolver, through;
  };
  const std::vector<Case> cases = {
      {"smart", env("ROAD_CV_ID"), "nameserver 127.0.0.1", env("ROAD_CV_IP")},
      {"global", env("ROAD_WG_ID"), "nameserver " + env("ROAD_DNS_IP"), env("ROAD_WG_CLIENT_TUN")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string log_before = log();
    const json reply = connect(c.mode, c.node);
    EXPECT_EQ(reply.value("status", ""), "connected") << reply;
    EXPECT_NE(world_->resolv_text().find(c.resolver), std::string::npos) << world_->resolv_text();
    const std::string address = world_->in_client("getent ahostsv4 " + env("ROAD_FILE_HOST") + " | head -1");
    EXPECT_FALSE(address.empty()) << "the system resolver found no address";
    const int through = requests_from(c.through);
    EXPECT_TRUE(fetch_by_name());
    EXPECT_EQ(requests_from(c.through), through + 1) << "the file did not come through the tunnel";
    disconnect();
    expect_everything_given_back();
    const std::string added = log().substr(log_before.size());
    EXPECT_EQ(added.find("could not be"), std::string::npos) << added;
  }
}

TEST_F(MountedResolver, AFileRewrittenByAnotherProgramDuringTheSessionIsNotOverwritten) {
  const std::string theirs = "# written by another program\nnameserver " + env("ROAD_DNS_IP") + "\noptions timeout:1\n";
  const json reply = connect("smart", env("ROAD_CV_ID"));
  ASSERT_EQ(reply.value("status", ""), "connected") << reply;
  const int cleanups = count_of(log(), "NRPT rule removed via PowerShell");
  // Another program of the namespace rewrites /etc/resolv.conf (the mounted file) meanwhile.
  world_->in_client(fmt::format("printf '%s' '{}' > /etc/resolv.conf", theirs));
  ASSERT_EQ(world_->resolv_text(), theirs);
  disconnect();
  EXPECT_TRUE(eventually([&] { return world_->tun_devices() == 0; }, 5s));
  EXPECT_EQ(world_->resolv_text(), theirs);
  EXPECT_TRUE(eventually([&] { return log().find("was changed by another program") != std::string::npos; }, 10s)) << log();
  EXPECT_EQ(world_->routes(), original_routes_);
  EXPECT_EQ(world_->registry_values(), 0);
  // The disconnect's DNS clean-up, 3 seconds later, leaves it too.
  EXPECT_TRUE(eventually([&] { return count_of(log(), "NRPT rule removed via PowerShell") > cleanups; }, 10s));
  EXPECT_EQ(world_->resolv_text(), theirs);
  std::ofstream(env("ROAD_RESOLV"), std::ios::binary | std::ios::trunc) << original_resolv_;
}

}  // namespace
