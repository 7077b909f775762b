// The VPN session through the shipped service program: console mode in the client namespace of a
// test world, commands over the pipe, the local HTTPS backend (in the client namespace) listing the
// gateways and giving their settings, the Corvanta test gateway and wireguard-go as the gateways.
//
// Gateways of the backend's list:
//   Node A  combo,     10.78.0.11, no probe listener (unmeasured)
//   Node B  combo,     10.78.0.12, probe listener on :65080 (the best node)
//   Node F  combo,     10.78.0.11, its settings cannot be fetched (a failing node)
//   WG      wireguard, 10.78.0.2,  wireguard-go (mode "global")

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/frame_client.hpp"
#include "scoped_env.hpp"
#include "test_backend/test_backend.hpp"
#include "vpn_world/vpn_world.hpp"

// environ is passed to posix_spawn, so the service inherits the variables that set_env put in
// place.
extern char** environ;

namespace tarvelo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Gateway ids from the list in the header; kNodeF shares Node A's address.
constexpr const char* kNodeA = "a1b2c3d4-0000-4000-8000-00000000000a";
constexpr const char* kNodeB = "a1b2c3d4-0000-4000-8000-00000000000b";
constexpr const char* kNodeF = "a1b2c3d4-0000-4000-8000-00000000000f";
constexpr const char* kNodeW = "a1b2c3d4-0000-4000-8000-0000000000a7";
// Passed to the service as TARVELO_RECONNECT_GRACE_MS. Tests sleep kGraceMs + 200 ms before an
// address change, so the change comes after the grace period.
constexpr int kGraceMs = 1000;  // the service's grace period after a connect, shortened

// Reads a whole file as bytes; it serves both the spawn output and the log files.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search restarts one character after each hit, so overlapping hits count: "aa" appears twice
// in "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Polls every 20 ms until the limit, then checks once more after the deadline, so a condition that
// turns true at the end still passes.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// One gateway list entry; every entry reports port 443 and status running.
std::string gateway(const char* id, const char* name, const char* type, const char* ip) {
  return fmt::format(R"({{"id":"{}","name":"{}","type":"{}","host":{{"public_ip":"{}","port":443}},"status":"running"}})",
                     id, name, type, ip);
}

// Corvanta settings for one gateway: its address and port, the router address as DNS, MTU 1420,
// and the shared test uuid and password.
std::string corvanta_settings(const char* id, const char* ip, std::uint16_t port) {
  return fmt::format(R"({{"gateway_id":"{}","server_address":"{}","server_port":{},"dns_servers":["{}"],"mtu":1420,)"
                     R"("corvanta":{{"uuid":"{}","password":"{}"}}}})",
                     id, ip, port, kRouterIp, kCorvantaUuid, kCorvantaPassword);
}

std::string config_path(const char* id) { return fmt::format("/api/v1/client/gateways/{}/config", id); }

// Each test gets its own world, servers, environment and service process, all built in SetUp and
// torn down in TearDown.
class ServiceRoad : public ::testing::Test {
 protected:
  // The world is made before the root check so its why() can say why the test is skipped. The
  // Corvanta gateway and two peer HTTP servers follow.
  void SetUp() override {
    world_ = std::make_unique<VpnWorld>();
    if (::geteuid() != 0) GTEST_SKIP() << world_->why();
    ASSERT_TRUE(world_->ok()) << world_->why();
    ASSERT_TRUE(world_->start_corvanta());
    web_ = std::make_unique<PeerHttpServer>(world_->gateway(), kWebIp);
    direct_ = std::make_unique<PeerHttpServer>(world_->gateway(), kDirectIp);
    ASSERT_TRUE(web_->ok() && direct_->ok());

    // Node B's probe endpoint, in the gateway namespace.
    world_->in_gateway([&] {
      // Only Node B's address has a probe listener, so Node A stays unmeasured.
      probe_ = std::make_unique<TestBackend>(TestBackendOptions{.tls = false, .address = kNodeBIp, .port = 65080});
    });
    probe_->on("GET", "/", Reply::json(200, R"({"status":"ok","ping_tests":[{"target":"1.1.1.1","latency":9.6,"status":"ok"}]})"));

    // The backend, on the client namespace's loopback (outside every tunnel).
    world_->in_client([&] { backend_ = std::make_unique<TestBackend>(); });
    // start_service waits for the registration this reply completes.
    backend_->on("POST", "/api/v1/client/devices/register",
                 Reply::json(200, R"({"device_id":"device-1","api_key":"device-key-of-the-test-backend"})"));
    backend_->on("GET", "/api/v1/client/gateways",
                 Reply::json(200, fmt::format(R"({{"gateways":[{},{},{},{}]}})", gateway(kNodeA, "Node A", "combo", kNodeAIp),
                                              gateway(kNodeB, "Node B", "combo", kNodeBIp),
                                              gateway(kNodeF, "Node F", "combo", kNodeAIp),
                                              gateway(kNodeW, "WG", "wireguard", kRouterIp))));
    // A and B point at the same Corvanta port, while F's config answers 503.
    backend_->on("GET", config_path(kNodeA), Reply::json(200, corvanta_settings(kNodeA, kNodeAIp, world_->corvanta_port())));
    backend_->on("GET", config_path(kNodeB), Reply::json(200, corvanta_settings(kNodeB, kNodeBIp, world_->corvanta_port())));
    backend_->on("GET", config_path(kNodeF), Reply::json(503, R"({"error":"maintenance"})"));

    // Taken before the service starts; it is the baseline for expect_everything_given_back.
    original_routes_ = world_->routes();
    start_service();
  }

  // The service is stopped first, while the servers it talks to are still up; the environment
  // comes next and the world last, after everything started in its namespaces.
  void TearDown() override {
    stop_service();
    backend_.reset();
    probe_.reset();
    direct_.reset();
    web_.reset();
    env_.clear();
    world_.reset();
  }

  // Each ScopedEnv stays alive in env_ until TearDown clears it.
  void set_env(const char* name, std::string value) { env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value))); }

  // The environment is set before the spawn because the child takes its copy of environ at that
  // moment.
  void start_service() {
    const fs::path d = world_->dir();
    for (const char* sub : {"state", "appdata", "local", "programdata"}) fs::create_directories(d / sub);
    std::ofstream(d / "ca.pem") << TestBackend::ca_pem();
    set_env("TARVELO_STATE_ROOT", (d / "state").string());
    set_env("TARVELO_PIPE_DIR", (d / "run").string());
    set_env("APPDATA", (d / "appdata").string());
    set_env("LOCALAPPDATA", (d / "local").string());
    set_env("PROGRAMDATA", (d / "programdata").string());
    set_env("TARVELO_API_BASE_URL", backend_->base_url());
    set_env("TARVELO_API_EXTRA_CA_FILE", (d / "ca.pem").string());
    set_env("TARVELO_RESOLV_CONF", world_->resolv().string());
    set_env("TARVELO_RECONNECT_GRACE_MS", std::to_string(kGraceMs));
    set_env("TARVELO_LOG", "info,tarvelo_service::vpn=debug,tarvelo_service::dns_cleanup=debug");
    set_env("NO_COLOR", "1");

    const std::string out = (d / "service.out").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdout is appended to service.out and stderr is duplicated onto it, so both streams land in
    // the one file printed on failure.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // ip netns exec runs the service inside the client namespace; args[0] is an absolute path
    // because posix_spawn does not search PATH.
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", world_->client().name(), TARVELO_SERVICE_EXE};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The service counts as up once its pipe accepts a connection within 15 s. Registration as a
    // guest must then appear in its logs.
    ASSERT_TRUE(eventually([&] { return connection_ || reconnect(); }, 15s)) << slurp(out);
    ASSERT_TRUE(wait_for_log("device registered as guest")) << logs();
  }

  // The pipe connection is dropped first. SIGINT stands for Ctrl+C and is given 15 s; after that,
  // SIGKILL and a blocking waitpid reap the child and the test fails. Otherwise the exit code must
  // be 0. Setting pid_ to -1 makes a second call do nothing.
  void stop_service() {
    connection_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 15s);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ADD_FAILURE() << "the service did not end on Ctrl+C";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    pid_ = -1;
  }

  // Opens a new pipe connection, replacing any old one; returns false while the pipe cannot be
  // opened.
  bool reconnect() {
    auto c = ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo");
    if (!c) return false;
    connection_.emplace(std::move(*c));
    return true;
  }

  // One command and its reply.
  json call(const std::string& command, std::chrono::milliseconds timeout = 30s) {
    // Connects lazily; when that fails it returns a null json and records no failure itself.
    if (!connection_ && !reconnect()) return json();
    auto reply = connection_->call(command, timeout);
    // A failed call drops the connection so the next call reconnects, and the failure names the
    // command.
    if (!reply) {
      connection_.reset();
      ADD_FAILURE() << command << ": " << reply.error().message();
      return json();
    }
    // Parsing with exceptions off turns an unparsable reply into a discarded value instead of
    // throwing.
    return json::parse(*reply, nullptr, false);
  }
  json connect(const std::string& node) { return call(fmt::format(R"({{"type":"connect","node_id":"{}"}})", node)); }
  std::string status() { return call(R"({"type":"get_status"})").value("status", ""); }

  // Joins every file in the service's log directory; a missing directory yields an empty string
  // through the error_code overloads.
  std::string logs() const {
    std::string all;
    const fs::path dir = world_->dir() / "appdata" / "Tarvelo" / "logs";
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      all += slurp(it->path());
    }
    return all;
  }
  // True once text occurs at least times across all logs, counting earlier occurrences too, so
  // callers pass a running total.
  bool wait_for_log(const std::string& text, int times = 1, std::chrono::milliseconds limit = 15s) const {
    return eventually([&] { return count_of(logs(), text) >= times; }, limit);
  }

  // The adapter's byte counters as the system shows them (received, sent).
  std::pair<std::uint64_t, std::uint64_t> adapter_counters() const {
    // Reads the kernel's counters from sysfs; empty output, as when the device is gone, is read as
    // 0.
    const std::string rx = world_->client_out("cat /sys/class/net/tarvelo-tun/statistics/rx_bytes");
    const std::string tx = world_->client_out("cat /sys/class/net/tarvelo-tun/statistics/tx_bytes");
    return {std::stoull(rx.empty() ? "0" : rx), std::stoull(tx.empty() ? "0" : tx)};
  }

  // Status must reach disconnected within 10 s, with no TUN device, the routes from before the
  // service started and the original resolver text.
  void expect_everything_given_back() {
    EXPECT_TRUE(eventually([&] { return status() == "disconnected"; }, 10s));
    EXPECT_EQ(world_->tun_devices(), 0);
    EXPECT_EQ(world_->routes(), original_routes_);
    EXPECT_EQ(world_->resolv_text(), kOriginalResolv);
  }

  std::unique_ptr<VpnWorld> world_;
  std::unique_ptr<PeerHttpServer> web_, direct_;
  std::unique_ptr<TestBackend> probe_, backend_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string original_routes_;
  // -1 while no service process runs.
  pid_t pid_ = -1;
  // Empty until reconnect() succeeds, and reset after a failed call.
  std::optional<ipc::FrameClient> connection_;
};

// The web URL uses a name, so it goes through name resolution; the direct URL uses the bare
// address.
const std::string kWebUrl = fmt::format("http://{}/peer", kWebName);
const std::string kDirectUrl = fmt::format("http://{}/peer", kDirectIp);

TEST_F(ServiceRoad, AutoConnectTakesTheBestNodeKeepsDirectRulesOutsideCountsTheAdapterAndDisconnectGivesBack) {
  // The direct rule is added before any connect.
  EXPECT_EQ(call(R"({"type":"add_rule","pattern":"192.0.2.0/24","action":"direct"})").value("type", ""), "rules_update");

  for (int round = 0; round < 2; ++round) {  // the second Connect comes while the first session is up
    SCOPED_TRACE(fmt::format("connect {}", round + 1));
    const json reply = connect("auto");
    EXPECT_EQ(reply.value("type", ""), "status_changed") << reply.dump();
    EXPECT_EQ(reply.value("status", ""), "connected") << reply.dump();
    EXPECT_TRUE(reply["selected_node_id"].is_null()) << "the automatic choice is not stored";
    EXPECT_EQ(world_->tun_devices(), 1);
    const std::string routes = world_->routes();
    // Even after the second connect there is exactly one split-default route and one route to Node
    // B's address via the router.
    EXPECT_EQ(count_of(routes, "0.0.0.0/1 "), 1) << routes;
    EXPECT_EQ(count_of(routes, fmt::format("{} via {}", kNodeBIp, kRouterIp)), 1) << routes;

    // Names resolve to fake addresses; the flow reaches the server behind the gateway. The direct
    // rule's network is reached from the client's own address, outside the tunnel.
    const std::string fake = world_->lookup(kWebName);
    EXPECT_TRUE(fake.starts_with("198.18.") || fake.starts_with("198.19.")) << fake;
    EXPECT_EQ(world_->fetch(kWebUrl), std::string(kWebIp) + "\n");
    EXPECT_EQ(world_->fetch(kDirectUrl), std::string(kClientIp) + "\n");
    // The kernel's route for the direct address must go out of vc0 rather than the tunnel.
    EXPECT_NE(world_->client_out(fmt::format("ip route get {}", kDirectIp)).find("dev vc0"), std::string::npos);
  }
  // Probed once (the list is cached), chosen by its measured connect time; the unmeasured and the
  // failing node were never asked for.
  EXPECT_EQ(probe_->count("GET", "/"), 1u);
  // Node B's config is fetched once per connect; A and F are never asked.
  EXPECT_EQ(backend_->count("GET", config_path(kNodeB)), 2u);
  EXPECT_EQ(backend_->count("GET", config_path(kNodeA)), 0u);
  EXPECT_EQ(backend_->count("GET", config_path(kNodeF)), 0u);

  // get_stats reports the adapter's own counters, and a download through the tunnel counts whole.
  const json before = call(R"({"type":"get_stats"})");
  ASSERT_EQ(before.value("type", ""), "stats_update") << before.dump();
  // get_stats must equal the sysfs counters before and after the download.
  auto kernel = adapter_counters();
  EXPECT_EQ(before.value("rx_bytes", 0ull), kernel.first);
  EXPECT_EQ(before.value("tx_bytes", 0ull), kernel.second);
  constexpr std::uint64_t kDownload = 2'000'000;
  EXPECT_EQ(world_->fetch(fmt::format("http://{}/bytes/{}", kWebName, kDownload)).size(), kDownload);
  const json after = call(R"({"type":"get_stats"})");
  kernel = adapter_counters();
  EXPECT_EQ(after.value("rx_bytes", 0ull), kernel.first);
  EXPECT_EQ(after.value("tx_bytes", 0ull), kernel.second);
  // rx grows by at least the body size, with headers on top; tx must grow too.
  EXPECT_GE(after.value("rx_bytes", 0ull) - before.value("rx_bytes", 0ull), kDownload);
  EXPECT_GT(after.value("tx_bytes", 0ull), before.value("tx_bytes", 0ull));

  const json reply = call(R"({"type":"disconnect"})");
  EXPECT_EQ(reply.value("type", ""), "status_changed") << reply.dump();
  expect_everything_given_back();
  // The default of 1 makes a missing field fail, so the counters must really be reset to 0.
  EXPECT_EQ(call(R"({"type":"get_stats"})").value("rx_bytes", 1ull), 0u);
}

TEST_F(ServiceRoad, AFailingNodeFallsBackAndReconnectionsFollowAddressChangesUntilADisconnect) {
  EXPECT_EQ(call(R"({"type":"add_rule","pattern":"192.0.2.0/24","action":"direct"})").value("type", ""), "rules_update");
  // Node F is stored as the selected node before connecting.
  EXPECT_EQ(call(fmt::format(R"({{"type":"select_node","node_id":"{}"}})", kNodeF)).value("selected_node_id", ""), kNodeF);

  const json reply = connect("auto");
  // The reply is the fallback error naming Node B, yet the session comes up connected.
  EXPECT_EQ(reply.dump(), R"({"code":"NODE_FALLBACK","message":"Node offline, switched to Node B","type":"error"})");
  const json now = call(R"({"type":"get_status"})");
  EXPECT_EQ(now.value("status", ""), "connected");
  EXPECT_EQ(now.value("selected_node_id", ""), kNodeB) << "the fallback is stored for the mode";
  EXPECT_EQ(world_->fetch(kWebUrl), std::string(kWebIp) + "\n");

  // An address change after the grace period: the session is brought back, with its exclusions.
  std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs + 200));
  // The sleep puts this change after the grace period; the extra /24 address on vc0 is the address
  // change.
  ASSERT_TRUE(world_->client_ok(fmt::format("ip addr add 10.78.0.51/24 dev vc0")));
  EXPECT_TRUE(wait_for_log("Network change detected while VPN active, triggering reconnect"));
  EXPECT_TRUE(wait_for_log("Auto-reconnect: success")) << logs();
  EXPECT_EQ(status(), "connected");
  EXPECT_EQ(world_->tun_devices(), 1);
  // Exactly one reconnect attempt, to Node B.
  EXPECT_EQ(count_of(logs(), fmt::format("Auto-reconnect: reconnecting to {}", kNodeB)), 1);
  EXPECT_EQ(world_->fetch(kWebUrl), std::string(kWebIp) + "\n");
  EXPECT_EQ(world_->fetch(kDirectUrl), std::string(kClientIp) + "\n");

  // The next change starts another reconnection; a Disconnect during it wins.
  std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs + 200));
  // A second change after another grace period starts a second reconnection.
  ASSERT_TRUE(world_->client_ok(fmt::format("ip addr add 10.78.0.52/24 dev vc0")));
  EXPECT_TRUE(wait_for_log("Network change detected while VPN active, triggering reconnect", 2));
  // The disconnect arrives while that reconnection is running.
  EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
  // Where the reconnection would have connected again (1 s, then 0.5 s after its disconnect).
  std::this_thread::sleep_for(2500ms);
  // After 2.5 s, everything must be given back and no second "reconnecting to" line may appear.
  expect_everything_given_back();
  EXPECT_EQ(count_of(logs(), "Auto-reconnect: reconnecting to"), 1) << logs();
}

TEST_F(ServiceRoad, GlobalModeTakesTheWireGuardNodeThroughWireguardGo) {
  VpnWorld::WireGuardPeer keys;
  // wireguard-go starts with the keys the backend config below hands to the client; its log is
  // printed on failure.
  ASSERT_TRUE(world_->start_wireguard(keys)) << slurp(world_->wireguard_log());
  PeerHttpServer behind(world_->gateway(), "10.66.0.1");
  ASSERT_TRUE(behind.ok());
  backend_->on("GET", config_path(kNodeW),
               Reply::json(200, fmt::format(R"({{"gateway_id":"{}","server_address":"{}","server_port":51820,)"
                                            R"("dns_servers":["10.66.0.1"],"wireguard":{{"private_key":"{}",)"
                                            R"("public_key":"{}","allowed_ips":["0.0.0.0/0"],)"
                                            R"("interface_addresses":["10.66.0.2/32"],"keepalive":1}}}})",
                                            kNodeW, kRouterIp, keys.client_private_key, keys.public_key)));
  // In global mode the automatic choice must pick the WireGuard gateway.
  EXPECT_EQ(call(R"({"type":"set_mode","mode":"global"})").value("mode", ""), "global");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("connect {}", round + 1));
    const json reply = connect("auto");
    EXPECT_EQ(reply.value("status", ""), "connected") << reply.dump() << logs();
    EXPECT_EQ(reply.value("mode", ""), "global");
    EXPECT_EQ(world_->tun_devices(), 1);
    // The server behind the peer answers with the tunnel's interface address, and resolv.conf must
    // name the tunnel's DNS.
    EXPECT_EQ(world_->fetch("http://10.66.0.1/peer"), "10.66.0.2\n") << slurp(world_->wireguard_log());
    EXPECT_NE(world_->resolv_text().find("nameserver 10.66.0.1"), std::string::npos) << world_->resolv_text();
  }
  // W's config is fetched once per connect, and Node B's never.
  EXPECT_EQ(backend_->count("GET", config_path(kNodeW)), 2u);
  EXPECT_EQ(backend_->count("GET", config_path(kNodeB)), 0u);
  const json stats = call(R"({"type":"get_stats"})");
  EXPECT_GT(stats.value("rx_bytes", 0ull), 0u);
  EXPECT_GT(stats.value("tx_bytes", 0ull), 0u);

  EXPECT_EQ(call(R"({"type":"disconnect"})").value("status", ""), "disconnected");
  expect_everything_given_back();
}

TEST_F(ServiceRoad, TwoHundredConnectsAndDisconnectsOverThePipeLeaveNothingBehind) {
  // One sample of the process, routes, TUN devices and the task count from the logs.
  struct Figures {
    ProcessFigures process;
    std::string routes;
    int devices = 0;
    int tasks = -1;  // tasks the service runs besides a session's own, as it logs when one ends
  };
  // Captures the number of other tasks running that the service logs as a session task ends.
  const std::regex tasks_line(R"(CORVANTA TUN task ended \((\d+) other tasks running\))");
  auto figures = [&] {
    // The loop keeps overwriting f.tasks, so the last matching log line wins; -1 means no such
    // line yet.
    Figures f{process_figures(pid_), world_->routes(), world_->tun_devices()};
    const std::string all = logs();
    for (auto it = std::sregex_iterator(all.begin(), all.end(), tasks_line); it != std::sregex_iterator(); ++it) {
      f.tasks = std::stoi((*it)[1]);
    }
    return f;
  };
  auto show = [](const char* when, const Figures& f) {
    std::printf("%s: %d threads (%d of the runtime's pools, %d flush threads ending), %d descriptors, %d route lines, "
                "%d TUN devices, %d tasks\n",
                when, f.process.threads, f.process.pool_threads, f.process.flush_threads, f.process.fds,
                count_of(f.routes, "\n"), f.devices, f.tasks);
  };
  int sessions = 0;
  // Connects to Node B and disconnects. It then waits for the sessions-th task-ended line and the
  // disconnected status, and it fails on any other reply.
  auto cycle = [&] {
    const json reply = connect(kNodeB);
    if (reply.value("status", "") != "connected") {
      ADD_FAILURE() << "session " << sessions << ": " << reply.dump();
      return false;
    }
    call(R"({"type":"disconnect"})");
    ++sessions;
    // The session's task logs its figure as it ends.
    return wait_for_log("CORVANTA TUN task ended", sessions, 10s) && eventually([&] { return status() == "disconnected"; }, 10s);
  };
  // The neighbour-cache flush thread of a session ends within its 5-second pause.
  auto settled = [&](const Figures& reference) {
    // Returns the last sample even when 8 s pass without settling, so the EXPECTs below show the
    // values.
    Figures f;
    eventually(
        [&] {
          f = figures();
          return f.process.own_threads() == reference.process.own_threads() && f.process.flush_threads == 0 &&
                 f.process.fds == reference.process.fds;
        },
        8s);
    return f;
  };

  // One cycle runs before the baseline, so one-time setup from a first session is already in
  // start.
  ASSERT_TRUE(cycle());
  const Figures start = figures();
  show("start", start);

  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;
  const std::string cleanup_line = "NRPT rule removed via PowerShell (DNS service notified)";
  // Counted before settling; the last disconnect's clean-up must add exactly one more line within
  // 5 s.
  const int cleanups = count_of(logs(), cleanup_line);
  const Figures end = settled(start);
  show("end", end);
  EXPECT_EQ(end.process.own_threads(), start.process.own_threads());
  EXPECT_EQ(end.process.flush_threads, 0);
  EXPECT_EQ(end.process.fds, start.process.fds);
  EXPECT_EQ(end.routes, start.routes);
  EXPECT_EQ(end.routes, original_routes_);
  EXPECT_EQ(end.devices, 0);
  EXPECT_EQ(end.tasks, start.tasks);
  EXPECT_EQ(world_->resolv_text(), kOriginalResolv);
  // The last disconnect's DNS clean-up follows 3 seconds later (the earlier ones stood aside for
  // the session that followed, or ran between two).
  EXPECT_TRUE(wait_for_log(cleanup_line, cleanups + 1, 5s));
  EXPECT_EQ(world_->resolv_text(), kOriginalResolv);
}

}  // namespace
}  // namespace tarvelo::testing
