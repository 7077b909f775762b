// The VPN session through the shipped service program, in the demo's world (scripts/lib/road.sh):
// console mode in the client namespace, commands over the pipe, the demo backend listing the
// Corvanta gateway ("Frankfurt", combo) and the WireGuard gateway ("Amsterdam"), the file server
// behind both. One world for all cases; every case starts the service afresh with empty state.
//
// The WireGuard gateway's probe endpoint is stopped for the suite, so that in mode "auto" the
// Corvanta gateway is the one with a measured connect time: the best node.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "ipc/frame_client.hpp"
#include "road_world/pipe_calls.hpp"
#include "road_world/road_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvelo::testing::RoadWorld;

constexpr int kGraceMs = 1000;  // the service's grace period after a connect, shortened
constexpr const char* kUnknownNode = "5f0c4e1a-9b7d-4c2e-8f31-0a6b2d9e7c14";  // no gateway has this id

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit, std::chrono::milliseconds poll = 20ms) {
  return tarvelo::testing::eventually(std::forward<F>(done), limit, poll);
}

RoadWorld* world = nullptr;

class VpnRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    world = new RoadWorld(std::map<std::string, std::string>{
        {"ROAD_FILE_MB", "1"},
        {"ROAD_RECONNECT_GRACE_MS", std::to_string(kGraceMs)},
        {"ROAD_SERVICE_LOG", "info,tarvelo_service::vpn=debug,tarvelo_service::dns_cleanup=debug"}});
    if (world->up()) stop_recorded("probe-wg");
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  // Ends a process the world recorded under `name`.
  static void stop_recorded(const std::string& name) {
    if (const pid_t pid = world->pid_of(name); pid > 0) ::kill(pid, SIGTERM);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices)";
    ASSERT_TRUE(world && world->up()) << (world ? world->failure() : "");
    // A fresh service: nothing stored, nothing in memory, its own log.
    world->stop_service();
    fs::remove_all(world->dir() / "service");
    original_routes_ = world->routes();
    original_resolv_ = world->resolv_text();
    ASSERT_TRUE(world->start_service()) << world->failure();
  }

  void TearDown() override {
    if (world == nullptr || !world->up()) return;
    pipe_.reset();
    const pid_t pid = world->service_pid();
    EXPECT_TRUE(world->stop_service()) << "the service did not end on Ctrl+C";
    EXPECT_GT(pid, 0);
    EXPECT_EQ(world->leaked_secrets(world->service_output()), std::vector<std::string>())
        << "secrets in the service's log or console output";
  }

  // One command over the pipe and its reply.
  json call(const std::string& command, std::chrono::milliseconds timeout = 30s) { return pipe_.call(command, timeout); }
  json connect(const std::string& node) { return call(json{{"type", "connect"}, {"node_id", node}}.dump()); }
  std::string status() { return call(R"({"type":"get_status"})").value("status", ""); }

  std::string env(const char* key) const { return world->env(key); }
  std::string log() const { return world->service_log(); }
  bool wait_for_log(const std::string& text, int times = 1, std::chrono::milliseconds limit = 15s) const {
    return eventually([&] { return count_of(log(), text) >= times; }, limit);
  }

  // Fetches the file from the client namespace (by name unless told otherwise): whether it came whole.
  bool fetch_file(const std::string& url = "") const {
    const std::string sum = world->in_client(fmt::format("curl -sf -m 10 {} | sha256sum", url.empty() ? env("ROAD_FILE_URL") : url));
    return sum == env("ROAD_FILE_SHA256") + "  -\n";
  }
  // Requests the file server has seen from an address.
  int requests_from(const std::string& address) const {
    std::ifstream in(world->dir() / "logs" / "http.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return count_of(text, address + " - - [");
  }
  std::uint64_t config_requests(const std::string& id) const {
    const json stats = json::parse(world->control("stats"), nullptr, false);
    return stats["requests"].value(fmt::format("GET client/gateways/{}/config", id), std::uint64_t{0});
  }
  // The adapter's byte counters as the system shows them (received, sent).
  std::pair<std::uint64_t, std::uint64_t> adapter_counters() const {
    const std::string rx = world->in_client("cat /sys/class/net/tarvelo-tun/statistics/rx_bytes");
    const std::string tx = world->in_client("cat /sys/class/net/tarvelo-tun/statistics/tx_bytes");
    return {std::stoull(rx.empty() ? "0" : rx), std::stoull(tx.empty() ? "0" : tx)};
  }

  void expect_everything_given_back() {
    EXPECT_TRUE(eventually([&] { return status() == "disconnected"; }, 10s));
    EXPECT_EQ(world->tun_devices(), 0);
    EXPECT_EQ(world->routes(), original_routes_);
    EXPECT_EQ(world->resolv_text(), original_resolv_);
    EXPECT_EQ(world->registry_values(), 0) << "the DNS policy rule is left in the registry stand-in";
  }

  std::string original_routes_, original_resolv_;
  tarvelo::testing::PipeCalls pipe_;
};

TEST_F(VpnRoad, AutoTakesTheBestNodeDirectRulesStayOutsideStatisticsCountTheAdapterAndDisconnectGivesBack) {
  const std::string gateway_ip = env("ROAD_CV_IP"), client_ip = env("ROAD_CLIENT_IP");
  const std::string by_address = fmt::format("http://{}/big.bin", env("ROAD_INTERNET_IP"));
  ASSERT_EQ(call(json{{"type", "add_rule"}, {"pattern", env("ROAD_INTERNET_IP") + "/32"}, {"action", "direct"}}.dump())
                .value("type", ""),
            "rules_update");

  for (int round = 0; round < 2; ++round) {  // the second Connect comes while the first session is up
    SCOPED_TRACE(fmt::format("connect {}", round + 1));
    const json reply = connect("auto");
    EXPECT_EQ(reply, (json{{"type", "status_changed"}, {"status", "connected"}, {"mode", "auto"}, {"selected_node_id", nullptr}}))
        << "the automatic choice is not stored";
    EXPECT_EQ(world->tun_devices(), 1);
    const std::string routes = world->routes();
    EXPECT_EQ(count_of(routes, "0.0.0.0/1 "), 1) << routes;
    EXPECT_EQ(count_of(routes, fmt::format("{} via {}", gateway_ip, env("ROAD_ROUTER_LAN_IP"))), 1) << routes;

    // By name: a fake address, and the file comes through the gateway. By the address of the
    // direct rule's network: straight from the client, outside the tunnel.
    const std::string fake = world->in_client("dig +short +time=2 +tries=2 A " + env("ROAD_FILE_HOST"));
    EXPECT_TRUE(fake.starts_with("198.18.") || fake.starts_with("198.19.")) << fake;
    const int via_gateway = requests_from(gateway_ip), direct = requests_from(client_ip);
    EXPECT_TRUE(fetch_file());
    EXPECT_TRUE(fetch_file(by_address));
    EXPECT_EQ(requests_from(gateway_ip), via_gateway + 1);
    EXPECT_EQ(requests_from(client_ip), direct + 1);
  }
  EXPECT_EQ(config_requests(env("ROAD_CV_ID")), 2u);
  EXPECT_EQ(config_requests(env("ROAD_WG_ID")), 0u);
  EXPECT_EQ(count_of(log(), "fetched 2 gateways (excluding vrouter)"), 1) << "probed once, then from the cache";

  // get_stats gives the adapter's own counters, and the file fetched through the tunnel counts whole.
  const json before = call(R"({"type":"get_stats"})");
  ASSERT_EQ(before.value("type", ""), "stats_update") << before;
  auto kernel = adapter_counters();
  EXPECT_EQ(before.value("rx_bytes", std::uint64_t{0}), kernel.first);
  EXPECT_EQ(before.value("tx_bytes", std::uint64_t{0}), kernel.second);
  EXPECT_TRUE(fetch_file());
  const json after = call(R"({"type":"get_stats"})");
  kernel = adapter_counters();
  EXPECT_EQ(after.value("rx_bytes", std::uint64_t{0}), kernel.first);
  EXPECT_EQ(after.value("tx_bytes", std::uint64_t{0}), kernel.second);
  EXPECT_GE(after.value("rx_bytes", std::uint64_t{0}) - before.value("rx_bytes", std::uint64_t{0}),
            std::stoull(env("ROAD_FILE_BYTES")));
  EXPECT_GT(after.value("tx_bytes", std::uint64_t{0}), before.value("tx_bytes", std::uint64_t{0}));

  const json reply = call(R"({"type":"disconnect"})");
  EXPECT_EQ(reply.value("type", ""), "status_changed") << reply;
  expect_everything_given_back();
  EXPECT_EQ(call(R"({"type":"get_stats"})"), (json{{"type", "stats_update"}, {"rx_bytes", 0}, {"tx_bytes", 0}}));
  // The disconnect's DNS clean-up follows 3 seconds later and finds the resolver file as it was.
  EXPECT_TRUE(wait_for_log("NRPT rule removed via PowerShell (DNS service notified)", 2, 6s));
  EXPECT_EQ(world->resolv_text(), original_resolv_);
}

TEST_F(VpnRoad, AFailingNodeFallsBackAndReconnectionsFollowAddressChangesUntilADisconnect) {
  const std::string client_if = env("ROAD_CLIENT_IF");
  ASSERT_EQ(call(json{{"type", "add_rule"}, {"pattern", env("ROAD_INTERNET_IP") + "/32"}, {"action", "direct"}}.dump())
                .value("type", ""),
            "rules_update");
  // The node stored for the mode is one the backend no longer has.
  EXPECT_EQ(call(json{{"type", "select_node"}, {"node_id", kUnknownNode}}.dump()).value("selected_node_id", ""), kUnknownNode);

  EXPECT_EQ(connect("auto"),
            (json{{"type", "error"}, {"code", "NODE_FALLBACK"}, {"message", "Node offline, switched to " + env("ROAD_CV_NAME")}}));
  EXPECT_EQ(call(R"({"type":"get_status"})"),
            (json{{"type", "status_changed"}, {"status", "connected"}, {"mode", "auto"}, {"selected_node_id", env("ROAD_CV_ID")}}))
      << "the fallback is stored for the mode";
  EXPECT_TRUE(fetch_file());

  // An address change after the grace period brings the session back, with the direct rule's
  // exclusion.
  std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs + 200));
  ASSERT_TRUE(world->client_ok("ip addr add 10.77.1.50/24 dev " + client_if));
  EXPECT_TRUE(wait_for_log("Network change detected while VPN active, triggering reconnect"));
  EXPECT_TRUE(wait_for_log("Auto-reconnect: success")) << log();
  EXPECT_EQ(count_of(log(), "Auto-reconnect: reconnecting to " + env("ROAD_CV_ID")), 1);
  EXPECT_EQ(status(), "connected");
  EXPECT_EQ(world->tun_devices(), 1);
  EXPECT_NE(world->routes().find(fmt::format("{} via {}", env("ROAD_INTERNET_IP"), env("ROAD_ROUTER_LAN_IP"))),
            std::string::npos);
  const int direct = requests_from(env("ROAD_CLIENT_IP"));
  EXPECT_TRUE(fetch_file());
  EXPECT_TRUE(fetch_file(fmt::format("http://{}/big.bin", env("ROAD_INTERNET_IP"))));
  EXPECT_EQ(requests_from(env("ROAD_CLIENT_IP")), direct + 1);

  // The next change starts another reconnection; a Disconnect during it wins.
  std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs + 200));
  ASSERT_TRUE(world->client_ok("ip addr add 10.77.1.51/24 dev " + client_if));
  EXPECT_TRUE(wait_for_log("Network change detected while VPN active, triggering reconnect", 2));
  EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
  // Past the point where the reconnection would have connected again (1 s, then 0.5 s after its
  // own disconnect).
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(status(), "disconnected");
  EXPECT_EQ(world->tun_devices(), 0);
  EXPECT_EQ(count_of(log(), "Auto-reconnect: reconnecting to"), 1) << log();
  // Address changes from now on are ignored; the world gets its addresses back.
  for (const char* address : {"10.77.1.50/24", "10.77.1.51/24"}) {
    EXPECT_TRUE(world->client_ok(fmt::format("ip addr del {} dev {}", address, client_if)));
  }
  EXPECT_TRUE(wait_for_log("Network change detected but VPN not active, ignoring"));
  expect_everything_given_back();
}

TEST_F(VpnRoad, GlobalModeTakesTheWireGuardNodeThroughWireguardGo) {
  EXPECT_EQ(call(R"({"type":"set_mode","mode":"global"})").value("mode", ""), "global");
  const std::string tunnel_ip = env("ROAD_WG_CLIENT_TUN");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("connect {}", round + 1));
    const json reply = connect("auto");
    EXPECT_EQ(reply, (json{{"type", "status_changed"}, {"status", "connected"}, {"mode", "global"}, {"selected_node_id", nullptr}}))
        << log();
    EXPECT_EQ(world->tun_devices(), 1);
    EXPECT_NE(world->resolv_text().find("nameserver " + env("ROAD_DNS_IP")), std::string::npos) << world->resolv_text();
    const int through = requests_from(tunnel_ip);
    EXPECT_TRUE(fetch_file());
    EXPECT_EQ(requests_from(tunnel_ip), through + 1) << "the file came through the WireGuard tunnel";
  }
  EXPECT_EQ(config_requests(env("ROAD_WG_ID")), 2u);
  const json stats = call(R"({"type":"get_stats"})");
  EXPECT_GE(stats.value("rx_bytes", std::uint64_t{0}), std::stoull(env("ROAD_FILE_BYTES")));
  EXPECT_GT(stats.value("tx_bytes", std::uint64_t{0}), 0u);

  EXPECT_EQ(call(R"({"type":"disconnect"})").value("status", ""), "disconnected");
  expect_everything_given_back();
}

// Resident memory may grow while the allocator and the runtime's pools settle; past that, many
// more sessions must not make it grow by more than this.
constexpr long kRssGrowthKib = 8 * 1024;

TEST_F(VpnRoad, AThousandConnectsAndDisconnectsOverThePipeLeaveNothingBehind) {
  const pid_t pid = world->service_pid();
  ASSERT_GT(pid, 0);
  // The tasks the service runs besides a session's own, as it logs when one ends. That figure also
  // counts whatever is under way at that moment (a status request being answered, say), so the
  // least of the last few sessions' figures is the one that stays.
  const std::regex tasks_line(R"(CORVANTA TUN task ended \((\d+) other tasks running\))");
  constexpr std::size_t kTaskFigures = 5;
  auto figures = [&] {
    tarvelo::testing::LeakFigures f{tarvelo::testing::process_figures(pid), world->routes(), world->tun_devices()};
    const std::string all = log();
    std::vector<long> logged;
    for (auto it = std::sregex_iterator(all.begin(), all.end(), tasks_line); it != std::sregex_iterator(); ++it) {
      logged.push_back(std::stol((*it)[1]));
    }
    if (logged.size() >= kTaskFigures) {
      f.tasks = *std::ranges::min_element(logged | std::views::drop(logged.size() - kTaskFigures));
    }
    f.conntrack = world->live_conntrack_entries();
    return f;
  };
  const std::string node = env("ROAD_CV_ID");
  int sessions = 0;
  auto cycle = [&] {
    const json reply = connect(node);
    if (reply.value("status", "") != "connected") {
      ADD_FAILURE() << "session " << sessions + 1 << ": " << reply;
      return false;
    }
    call(R"({"type":"disconnect"})");
    ++sessions;
    // "disconnected" once the session's task has ended (until then "disconnecting").
    return eventually([&] { return status() == "disconnected"; }, 10s, 2ms);
  };

  for (std::size_t i = 0; i < kTaskFigures; ++i) ASSERT_TRUE(cycle());
  const auto start = figures();
  ASSERT_GE(start.tasks, 0) << log();
  tarvelo::testing::print_figures("start", start);
  // The sanitizer build runs the service about three times slower: fewer cycles there, the same checks.
#ifdef TARVELO_SANITIZE_ADDRESS
  constexpr int kCycles = 250, kSettling = 100;
#else
  constexpr int kCycles = 1000, kSettling = 100;
#endif
  long settled_rss = 0;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_TRUE(cycle()) << "cycle " << i;
    if (i + 1 == kSettling) {
      settled_rss = tarvelo::testing::process_figures(pid).rss_kib;
      std::printf("after %d cycles: %ld KiB resident\n", kSettling, settled_rss);
    }
  }

  // The neighbour-cache flush thread of the last session ends within its 5-second pause.
  tarvelo::testing::LeakFigures end;
  const bool same = eventually([&] { return tarvelo::testing::holds_the_same(start, end = figures()); }, 8s);
  tarvelo::testing::print_figures("end", end);
  EXPECT_TRUE(same) << "routes at the start:\n" << start.routes << "at the end:\n" << end.routes;
  EXPECT_EQ(count_of(log(), "CORVANTA TUN task ended"), sessions) << "every session's task logs its figure as it ends";
  EXPECT_EQ(end.routes, original_routes_);
  EXPECT_EQ(world->resolv_text(), original_resolv_);
#ifndef TARVELO_SANITIZE_ADDRESS  // the address checker's quarantine holds freed memory on purpose
  EXPECT_LE(end.process.rss_kib - settled_rss, kRssGrowthKib)
      << "resident memory after " << kSettling << " cycles: " << settled_rss << " KiB, after " << kCycles << ": "
      << end.process.rss_kib << " KiB";
#endif
}

}  // namespace
