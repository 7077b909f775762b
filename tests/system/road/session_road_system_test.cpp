// Sessions that never overlap, through the shipped service program in the demo's world
// (scripts/lib/road.sh):
//  - a Connect while connected, once the grace period after the first connect has passed: the
//    address changes of the service's own adapter (the old one's removal, the new one's address)
//    start no reconnection; one adapter, one set of routes and DNS settings afterwards;
//  - the service stopped (Ctrl+C in console mode, the service manager's STOP in service mode) in
//    the middle of a connect and in the middle of a disconnect, many times: it ends by itself,
//    without a crash or a sanitizer finding, and leaves the host as a stop does (no DNS policy
//    rule, no adapter, the resolver file restored unless a session is up); the next start removes
//    the rest (the routes, the servers of the adapter in the resolver file).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "ipc/frame_client.hpp"
#include "road_world/pipe_calls.hpp"
#include "road_world/road_world.hpp"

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
    if (!during_connect) ASSERT_EQ(connect_smart().value("status", ""), "connected");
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
    const std::string text = log().substr(from);
    const bool stayed_up = during_connect && text.find("CORVANTA Smart mode active") != std::string::npos &&
                           text.find("TUN inbound tarvelo-smart stopping") == std::string::npos;
    if (stayed_up) {
      EXPECT_TRUE(world_->resolv_text() == original_resolv_ ||
                  world_->resolv_text() == "# DNS servers of adapter tarvelo-tun\nnameserver 127.0.0.1\n")
          << world_->resolv_text();
    } else {
      EXPECT_EQ(world_->resolv_text(), original_resolv_) << text;
    }
    EXPECT_EQ(world_->registry_values(), 0) << "the DNS policy rule is left in the registry stand-in";
    EXPECT_EQ(world_->tun_devices(), 0);
    if (HasFailure()) break;
  }
  ASSERT_TRUE(world_->start_service()) << world_->failure();
  EXPECT_EQ(world_->routes(), original_routes_);
  EXPECT_EQ(world_->resolv_text(), original_resolv_);
}

INSTANTIATE_TEST_SUITE_P(Modes, Sessions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Service" : "Console"; });

}  // namespace
