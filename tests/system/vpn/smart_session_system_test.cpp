// Smart mode as the session runs it, on the real TUN inbound with the real network configuration:
// the Corvanta outbound carries flows to the Corvanta test gateway in the gateway namespace, and
// programs of the client namespace reach a server behind it by name through the fake-IP DNS.
// Disconnecting gives back the routes and the resolver file byte for byte; a second connect
// leaves one session; a gateway that dies does not end the session; many sessions leave nothing.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "netns_fixture.hpp"
#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"
#include "platform/system_tools.hpp"
#include "scoped_env.hpp"
#include "service/vpn/smart_mode.hpp"
#include "service/vpn/tun_smart_inbound.hpp"
#include "tun/routing/windows_network_setup.hpp"
#include "vpn_test/vpn_test_support.hpp"
#include "vpn_world/vpn_world.hpp"

namespace tarvelo::service {
namespace {

using namespace std::chrono_literals;
using testing::VpnWorld;

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class SmartSessionSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::StderrLog::install_from_env();
    world_ = std::make_unique<VpnWorld>();
    if (::geteuid() != 0) GTEST_SKIP() << world_->why();
    ASSERT_TRUE(world_->ok()) << world_->why();
    state_root_.emplace("TARVELO_STATE_ROOT", (world_->dir() / "state").string());
    resolv_conf_.emplace("TARVELO_RESOLV_CONF", world_->resolv().string());
    ASSERT_TRUE(world_->start_corvanta());
    web_ = std::make_unique<testing::PeerHttpServer>(world_->gateway(), testing::kWebIp);
    ASSERT_TRUE(web_->ok());
    original_routes_ = world_->routes();

    // The runtime's threads, the adapter and every socket and netlink handle live in the client
    // namespace. The neighbour-cache flush thread ends soon after each session here.
    world_->in_client([&] {
      runtime_ = std::make_unique<testing::TestRuntime>(4);
      auto ip = platform::make_ip_helper();
      auto tools = platform::make_system_tools(ip, {world_->resolv()});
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
    web_.reset();
    world_.reset();
  }

  std::expected<void, std::string> connect() {
    SmartModeRequest request;
    request.server_address = testing::kNodeAIp;
    request.server_port = world_->corvanta_port();
    request.uuid = testing::kCorvantaUuid;
    request.password = testing::kCorvantaPassword;
    request.dns_servers = {"10.78.0.2"};
    return runtime_->run(connect_corvanta_smart(vpn_, std::move(request)));
  }

  void disconnect() {
    VpnSessionControl(vpn_).disconnect();
    runtime_->run(vpn_->end_session());
  }

  std::unique_ptr<VpnWorld> world_;
  std::optional<testing::ScopedEnv> state_root_, resolv_conf_;
  std::unique_ptr<testing::PeerHttpServer> web_;
  std::string original_routes_;
  std::unique_ptr<testing::TestRuntime> runtime_;
  std::shared_ptr<VpnManager> vpn_;
};

TEST_F(SmartSessionSystem, NamedFlowsReachTheServerBehindTheGatewayAndDisconnectGivesEverythingBack) {
  for (int round = 0; round < 2; ++round) {  // the second connect comes while the first session is up
    SCOPED_TRACE(fmt::format("connect {}", round + 1));
    auto connected = connect();
    ASSERT_TRUE(connected.has_value()) << connected.error();
    EXPECT_EQ(vpn_->status(), VpnStatus::Connected);
    EXPECT_EQ(world_->tun_devices(), 1);
    const std::string routes = world_->routes();
    EXPECT_EQ(count_of(routes, "0.0.0.0/1 "), 1) << routes;
    EXPECT_EQ(count_of(routes, "128.0.0.0/1 "), 1) << routes;
    EXPECT_EQ(count_of(routes, fmt::format("{} via {}", testing::kNodeAIp, testing::kRouterIp)), 1) << routes;
    EXPECT_NE(world_->resolv_text().find("nameserver 127.0.0.1"), std::string::npos) << world_->resolv_text();

    // The name resolves to a fake address of the adapter's range; the flow to it reaches the
    // server through the gateway, which connects from the gateway namespace.
    const std::string fake = world_->lookup(testing::kWebName);
    EXPECT_TRUE(fake.starts_with("198.18.") || fake.starts_with("198.19.")) << fake;
    EXPECT_EQ(world_->fetch(fmt::format("http://{}/peer", testing::kWebName)), std::string(testing::kWebIp) + "\n");
  }

  disconnect();
  EXPECT_EQ(vpn_->status(), VpnStatus::Disconnected);
  EXPECT_EQ(world_->tun_devices(), 0);
  EXPECT_EQ(world_->routes(), original_routes_);
  EXPECT_EQ(world_->resolv_text(), testing::kOriginalResolv);
  EXPECT_EQ(world_->fetch(fmt::format("http://{}/peer", testing::kWebName), 2), "");
}

TEST_F(SmartSessionSystem, AGatewayThatDiesLeavesTheSessionConnectedAndFlowsResumeWhenItIsBack) {
  ASSERT_TRUE(connect().has_value());
  const std::string url = fmt::format("http://{}/peer", testing::kWebName);
  ASSERT_EQ(world_->fetch(url), std::string(testing::kWebIp) + "\n");

  // The session's data plane runs on: the status stays connected while flows fail.
  world_->kill_corvanta();
  EXPECT_EQ(world_->fetch(url, 3), "");
  EXPECT_EQ(vpn_->status(), VpnStatus::Connected);
  EXPECT_EQ(world_->tun_devices(), 1);

  ASSERT_TRUE(world_->start_corvanta());
  EXPECT_TRUE(testing::eventually([&] { return world_->fetch(url, 3) == std::string(testing::kWebIp) + "\n"; }, 10s));
  EXPECT_EQ(vpn_->status(), VpnStatus::Connected);
  disconnect();
  EXPECT_EQ(world_->routes(), original_routes_);
}

TEST_F(SmartSessionSystem, TwoHundredConnectsAndDisconnectsLeaveNoThreadDescriptorRouteDeviceOrTask) {
  // One session first: the runtime's blocking threads and the process's lasting descriptors exist
  // from then on.
  ASSERT_TRUE(connect().has_value());
  disconnect();
  struct Figures {
    testing::ProcessFigures process;
    std::string routes;
    int devices = 0;
    std::size_t tasks = 0;
  };
  auto figures = [&] {
    return Figures{testing::process_figures(0), world_->routes(), world_->tun_devices(),
                   runtime_->runtime().live_tasks()};
  };
  auto show = [](const char* when, const Figures& f) {
    std::printf("%s: %d threads (%d of the runtime's pools), %d descriptors, %d route lines, %d TUN devices, %zu tasks\n",
                when, f.process.threads, f.process.pool_threads, f.process.fds, count_of(f.routes, "\n"), f.devices,
                f.tasks);
  };
  // Helper threads of the set-up (the IPv6 switch-off, the firewall rule's removal) may still be
  // finishing: the start figures are taken once two readings agree.
  Figures start = figures();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(200ms);
    const Figures again = figures();
    if (again.process.own_threads() == start.process.own_threads() && again.process.fds == start.process.fds) break;
    start = again;
  }
  show("start", start);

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
  Figures end;
  testing::eventually(
      [&] {
        end = figures();
        return end.process.own_threads() == start.process.own_threads() && end.process.fds == start.process.fds &&
               end.tasks == start.tasks;
      },
      10s);
  show("end", end);
  EXPECT_EQ(end.process.own_threads(), start.process.own_threads());
  EXPECT_EQ(end.process.fds, start.process.fds);
  EXPECT_EQ(end.routes, start.routes);
  EXPECT_EQ(end.routes, original_routes_);
  EXPECT_EQ(end.devices, 0);
  EXPECT_EQ(end.tasks, start.tasks);
  EXPECT_EQ(world_->resolv_text(), testing::kOriginalResolv);
}

}  // namespace
}  // namespace tarvelo::service
