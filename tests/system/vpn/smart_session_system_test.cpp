// Smart mode as the session runs it, on the real TUN inbound with the real network configuration,
// in the demo's world of namespaces: the Corvanta outbound carries flows to the Corvanta test
// gateway, and programs of the client namespace reach the file server behind it by name through
// the fake-IP DNS. Disconnecting gives back the routes and the resolver file byte for byte; a
// second connect leaves one session; a gateway that dies does not end the session; many sessions
// leave nothing behind.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "netns_fixture.hpp"
#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"
#include "platform/system_tools.hpp"
#include "road_world/road_world.hpp"
#include "scoped_env.hpp"
#include "service/vpn/smart_mode.hpp"
#include "service/vpn/tun_smart_inbound.hpp"
#include "tun/routing/windows_network_setup.hpp"
#include "vpn_test/vpn_test_support.hpp"

namespace tarvelo::service {
namespace {

using namespace std::chrono_literals;
using testing::RoadWorld;

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

RoadWorld* world = nullptr;

class SmartSessionSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testbed::StderrLog::install_from_env();
    if (::geteuid() == 0) world = new RoadWorld(std::map<std::string, std::string>{{"ROAD_FILE_MB", "1"}});
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices)";
    ASSERT_TRUE(world && world->up()) << (world ? world->failure() : "");
    state_root_.emplace("TARVELO_STATE_ROOT", (world->dir() / "session-state").string());
    resolv_conf_.emplace("TARVELO_RESOLV_CONF", world->env("ROAD_RESOLV"));
    original_routes_ = world->routes();
    original_resolv_ = world->resolv_text();
    std::ifstream(world->dir() / "keys" / "corvanta.password") >> password_;

    // The runtime's threads, the adapter and every socket and netlink handle live in the client
    // namespace. The neighbour-cache flush thread ends soon after each session here.
    world->on_client_thread([&] {
      runtime_ = std::make_unique<testing::TestRuntime>(4);
      auto ip = platform::make_ip_helper();
      auto tools = platform::make_system_tools(ip, {world->env("ROAD_RESOLV")});
      auto network = std::make_shared<tun::routing::WindowsNetworkSetup>(
          ip, tools, platform::registry(), tun::routing::WindowsNetworkSetupOptions{100ms});
      vpn_ = std::make_shared<VpnManager>(VpnManagerParts{nullptr, make_tun_inbound_factory(network), ip});
    });
    ASSERT_TRUE(vpn_);
  }

  void TearDown() override {
    if (vpn_) runtime_->run(vpn_->end_session());
    vpn_.reset();
    runtime_.reset();
  }

  std::expected<void, std::string> connect() {
    SmartModeRequest request;
    request.server_address = world->env("ROAD_CV_IP");
    request.server_port = static_cast<std::uint16_t>(std::stoi(world->env("ROAD_CV_PORT")));
    request.uuid = world->env("ROAD_CV_UUID");
    request.password = password_;
    request.dns_servers = {world->env("ROAD_DNS_IP")};
    return runtime_->run(connect_corvanta_smart(vpn_, std::move(request)));
  }

  void disconnect() {
    VpnSessionControl(vpn_).disconnect();
    runtime_->run(vpn_->end_session());
  }

  // Fetches the file by its name from the client namespace: whether it came whole.
  bool fetch_file(int max_seconds = 60) const {
    const std::string sum = world->in_client(fmt::format("curl -sf -m {} {} | sha256sum", max_seconds, world->env("ROAD_FILE_URL")));
    return sum == world->env("ROAD_FILE_SHA256") + "  -\n";
  }
  // Requests the file server has seen from an address.
  int requests_from(const std::string& address) const {
    std::ifstream in(world->dir() / "logs" / "http.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return count_of(text, address + " - - [");
  }

  std::optional<testing::ScopedEnv> state_root_, resolv_conf_;
  std::string original_routes_, original_resolv_, password_;
  std::unique_ptr<testing::TestRuntime> runtime_;
  std::shared_ptr<VpnManager> vpn_;
};

TEST_F(SmartSessionSystem, NamedFlowsReachTheServerBehindTheGatewayAndDisconnectGivesEverythingBack) {
  const std::string gateway = world->env("ROAD_CV_IP");
  for (int round = 0; round < 2; ++round) {  // the second connect comes while the first session is up
    SCOPED_TRACE(fmt::format("connect {}", round + 1));
    auto connected = connect();
    ASSERT_TRUE(connected.has_value()) << connected.error();
    EXPECT_EQ(vpn_->status(), VpnStatus::Connected);
    EXPECT_EQ(world->tun_devices(), 1);
    const std::string routes = world->routes();
    EXPECT_EQ(count_of(routes, "0.0.0.0/1 "), 1) << routes;
    EXPECT_EQ(count_of(routes, "128.0.0.0/1 "), 1) << routes;
    EXPECT_EQ(count_of(routes, fmt::format("{} via {}", gateway, world->env("ROAD_ROUTER_LAN_IP"))), 1) << routes;
    EXPECT_NE(world->resolv_text().find("nameserver 127.0.0.1"), std::string::npos) << world->resolv_text();

    // The name resolves to a fake address of the adapter's range; the flow to it reaches the file
    // server through the gateway, which asks for it from its own address.
    const std::string fake = world->in_client("dig +short +time=5 +tries=3 A " + world->env("ROAD_FILE_HOST"));
    EXPECT_TRUE(fake.starts_with("198.18.") || fake.starts_with("198.19.")) << fake;
    const int through_gateway = requests_from(gateway);
    EXPECT_TRUE(fetch_file());
    // The server logs a request once it has answered it.
    EXPECT_TRUE(testing::eventually([&] { return requests_from(gateway) == through_gateway + 1; }, 60s))
        << requests_from(gateway) << " requests, " << through_gateway << " before";
  }

  disconnect();
  EXPECT_EQ(vpn_->status(), VpnStatus::Disconnected);
  EXPECT_EQ(world->tun_devices(), 0);
  EXPECT_EQ(world->routes(), original_routes_);
  EXPECT_EQ(world->resolv_text(), original_resolv_);
  // The name is the world's own again, and the file comes straight from the client.
  EXPECT_EQ(world->in_client("dig +short +time=5 +tries=3 A " + world->env("ROAD_FILE_HOST")), world->env("ROAD_INTERNET_IP") + "\n");
  const int direct = requests_from(world->env("ROAD_CLIENT_IP"));
  EXPECT_TRUE(fetch_file());
  EXPECT_TRUE(testing::eventually([&] { return requests_from(world->env("ROAD_CLIENT_IP")) == direct + 1; }, 60s))
      << requests_from(world->env("ROAD_CLIENT_IP")) << " requests, " << direct << " before";
}

TEST_F(SmartSessionSystem, AGatewayThatDiesLeavesTheSessionConnectedAndFlowsResumeWhenItIsBack) {
  ASSERT_TRUE(connect().has_value());
  ASSERT_TRUE(fetch_file());

  // The session's data plane runs on: the status stays connected while flows fail.
  int status = -1;
  world->road("stop-corvanta", "", &status);
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(fetch_file(3));
  EXPECT_EQ(vpn_->status(), VpnStatus::Connected);
  EXPECT_EQ(world->tun_devices(), 1);

  world->road("start-corvanta", "", &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(testing::eventually([&] { return fetch_file(3); }, 60s));
  EXPECT_EQ(vpn_->status(), VpnStatus::Connected);
  disconnect();
  EXPECT_EQ(world->routes(), original_routes_);
}

TEST_F(SmartSessionSystem, TwoHundredConnectsAndDisconnectsLeaveNoThreadDescriptorRouteDeviceOrTask) {
  // One session first: the runtime's blocking threads and the process's lasting descriptors exist
  // from then on.
  ASSERT_TRUE(connect().has_value());
  disconnect();
  auto figures = [&] {
    return testing::LeakFigures{testing::process_figures(0), world->routes(), world->tun_devices(),
                                static_cast<long>(runtime_->runtime().live_tasks())};
  };
  // Helper threads of the set-up (the IPv6 switch-off, the firewall rule's removal) may still be
  // finishing: the start figures are taken once two readings agree.
  testing::LeakFigures start = figures();
  testing::eventually([&] {
    const auto again = figures();
    const bool agree = again.process.own_threads() == start.process.own_threads() && again.process.fds == start.process.fds;
    start = again;
    return agree;
  }, 60s, 200ms);
  testing::print_figures("start", start);

  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    auto connected = connect();
    ASSERT_TRUE(connected.has_value()) << "cycle " << i << ": " << connected.error();
    // The next connect ends this session and awaits its clean-up.
    VpnSessionControl(vpn_).disconnect();
  }
  runtime_->run(vpn_->end_session());
  EXPECT_EQ(vpn_->status(), VpnStatus::Disconnected);

  // Detached helper threads of the network set-up end on their own shortly after.
  testing::LeakFigures end;
  const bool same = testing::eventually([&] { return testing::holds_the_same(start, end = figures()); }, 60s);
  testing::print_figures("end", end);
  EXPECT_TRUE(same) << "routes at the start:\n" << start.routes << "at the end:\n" << end.routes;
  EXPECT_EQ(end.routes, original_routes_);
  EXPECT_EQ(world->resolv_text(), original_resolv_);
}

}  // namespace
}  // namespace tarvelo::service
