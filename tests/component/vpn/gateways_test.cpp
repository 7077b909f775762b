// The gateway list against the local backend and probe listeners on 127.0.0.x: the vrouter
// exclusion, one probe per host, the cache's age and failures, IPv6 probe addresses, the automatic
// choice, the name lookup and the node list.

#include <atomic>

#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "log_capture.hpp"
#include "service/vpn/nodes.hpp"
#include "vpn_test/vpn_test_support.hpp"

namespace tarvelo::service {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

constexpr const char* kPing =
    R"({"status":"ok","ping_tests":[{"target":"1.1.1.1","latency":40.4,"status":"ok","timestamp":1},)"
    R"({"target":"8.8.8.8","latency":3,"status":"fail","timestamp":1}]})";

class GatewayList : public ::testing::Test {
 protected:
  GatewayList() {
    GatewayCacheOptions options;
    options.now = [clock = clock] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock->load())); };
    // Every probe here is answered or refused at once: the time-out only has to outlast a busy machine.
    options.probes = ProbeSettings{.port = listeners.port(), .timeout = 30s};
    cache = std::make_shared<GatewayCache>(options);
    listeners.at(0).on("GET", "/", Reply::json(200, kPing));  // 127.0.0.2
  }
  std::vector<ProbedGateway> fetch() { return rt.run(fetch_gateways(api, cache)); }
  static std::vector<std::string> ids(const std::vector<ProbedGateway>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.gateway.id);
    return out;
  }
  void serve_list() {
    backend.on("GET", testing::kGatewaysPath,
               Reply::json(200, testing::gateways_json({
                                    testing::gateway_json("a", "Tokyo", "combo", "127.0.0.2"),
                                    testing::gateway_json("r", "Router", "VRouter", "127.0.0.3"),
                                    testing::gateway_json("b", "Tokyo", "WireGuard", "127.0.0.2"),
                                    testing::gateway_json("c", "Closed", "combo", "127.0.84.4"),
                                    testing::gateway_json("d", "Hostless", "vrouter-like", ""),
                                })));
  }

  testing::LogCapture log{"tarvelo_service::gateway=debug"};
  std::shared_ptr<std::atomic<long>> clock = std::make_shared<std::atomic<long>>(1000);
  testing::ProbeListeners listeners{2};
  testing::TestBackend backend;
  std::shared_ptr<api::ApiClient> api = testing::device_client_for(backend);
  std::shared_ptr<GatewayCache> cache;
  testing::TestRuntime rt;
};

TEST_F(GatewayList, FetchedWithoutVroutersAndEachHostProbedOnce) {
  serve_list();
  const auto list = fetch();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(log.contains("INFO tarvelo_service::gateway: fetched 4 gateways (excluding vrouter)"));

  // "a" and "b" share 127.0.0.2: one connect probe and one endpoint request for both.
  EXPECT_EQ(listeners.at(0).connections_made(), 2u);
  EXPECT_EQ(listeners.at(0).requests().size(), 1u);
  ASSERT_TRUE(list[0].latency_ms.has_value());
  EXPECT_EQ(list[0].latency_ms, list[0].local_rtt_ms);
  EXPECT_EQ(list[1].latency_ms, list[0].latency_ms);
  ASSERT_TRUE(list[0].ping.has_value());
  EXPECT_EQ(list[0].ping->ping_tests.size(), 2u);
  // Nothing listens on 127.0.84.4; "d" has no host: no figures.
  for (const auto& e : {list[2], list[3]}) {
    EXPECT_FALSE(e.latency_ms || e.local_rtt_ms || e.ping) << e.gateway.id;
  }
  const auto closed = fmt::format("127.0.84.4:{}", listeners.port());
  EXPECT_TRUE(log.contains(fmt::format("DEBUG tarvelo_service::gateway: {} probe failed/timeout", closed)));
  EXPECT_TRUE(log.contains("DEBUG tarvelo_service::gateway: 127.0.84.4 local_rtt=None probe=0 e2e=None"));
  EXPECT_TRUE(log.contains("DEBUG tarvelo_service::gateway:  local_rtt=None probe=0 e2e=None"));
  const auto rtt = *list[0].local_rtt_ms;
  EXPECT_TRUE(log.contains(fmt::format("127.0.0.2 local_rtt=Some({}) probe=2 e2e=Some({})", rtt, rtt + 40)));
  EXPECT_EQ(backend.count("GET", testing::kGatewaysPath), 1u);
}

TEST_F(GatewayList, CachedForThreeHundredSecondsFromTheStore) {
  serve_list();
  const auto first = fetch();
  *clock += 299;
  EXPECT_EQ(ids(fetch()), ids(first));
  EXPECT_TRUE(log.contains("DEBUG tarvelo_service::gateway: using cached gateway list (4 gateways)"));
  EXPECT_EQ(backend.count("GET", testing::kGatewaysPath), 1u);
  *clock += 1;
  fetch();
  EXPECT_EQ(backend.count("GET", testing::kGatewaysPath), 2u);
}

TEST_F(GatewayList, AFailedFetchGivesTheCachedListAndTriesAgainNextTime) {
  backend.on("GET", testing::kGatewaysPath, Reply::json(503, R"({"message":"maintenance"})"));
  EXPECT_TRUE(fetch().empty());
  EXPECT_TRUE(log.contains("WARN tarvelo_service::gateway: gateway fetch failed: "));
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(backend.count("GET", testing::kGatewaysPath), 2u);

  serve_list();
  const auto stored = fetch();
  *clock += 400;
  backend.on("GET", testing::kGatewaysPath, Reply::json(500, "{}"));
  const auto old = fetch();  // the old list with its old figures
  EXPECT_EQ(ids(old), ids(stored));
  EXPECT_EQ(old[0].latency_ms, stored[0].latency_ms);
  fetch();  // the stamp stayed: the backend is asked again
  EXPECT_EQ(backend.count("GET", testing::kGatewaysPath), 5u);

  // An empty answer is stored like any other.
  backend.on("GET", testing::kGatewaysPath, Reply::json(200, R"({"gateways":[]})"));
  *clock += 400;
  EXPECT_TRUE(fetch().empty());
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(backend.count("GET", testing::kGatewaysPath), 6u);
}

// The connect probe reaches an IPv6 host; the gateway's own endpoint is asked only for a host in
// brackets: without them the probe address is invalid and nothing is sent.
TEST_F(GatewayList, IPv6HostsWithoutBracketsGetOnlyTheConnectProbe) {
  std::unique_ptr<testing::TestBackend> v6;
  try {
    v6 = std::make_unique<testing::TestBackend>(testing::TestBackendOptions{.tls = false, .address = "::1", .port = 0});
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  v6->on("GET", "/", Reply::json(200, kPing));
  const auto result = rt.run(probe_gateway("::1", ProbeSettings{.port = v6->port(), .timeout = 30s}));
  ASSERT_TRUE(result.local_rtt_ms.has_value());
  EXPECT_FALSE(result.ping.has_value());
  EXPECT_TRUE(v6->requests().empty());
  EXPECT_EQ(result.e2e_ms, *result.local_rtt_ms);
  EXPECT_TRUE(log.contains(fmt::format("DEBUG tarvelo_service::gateway: [::1]:{} latency=", v6->port())));
}

TEST_F(GatewayList, ChoiceNameLookupAndNodesWorkOnTheSameList) {
  serve_list();
  // "a" answers the probes, "c" does not: the measured one wins.
  EXPECT_EQ(rt.run(pick_auto_gateway(api, cache, VpnMode::Smart))->id, "a");
  EXPECT_EQ(rt.run(pick_auto_gateway(api, cache, VpnMode::Global))->id, "b");
  EXPECT_EQ(rt.run(find_gateway_by_name(api, cache, "Tokyo")), std::optional<std::string>("a"));
  EXPECT_EQ(rt.run(find_gateway_by_name(api, cache, "tokyo")), std::nullopt);

  const auto event = rt.run(get_nodes(api, cache, VpnMode::Smart));
  const auto& nodes = std::get<ipc::IpcEvent::NodesUpdated>(event.kind).nodes;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id, "a");
  EXPECT_EQ(nodes[1].id, "c");  // offline or unmeasured nodes are listed too
  EXPECT_EQ(nodes[0].ping_tests->at(0).latency_ms, 40);
  EXPECT_EQ(nodes[0].ping_tests->at(1).latency_ms, -1);
  EXPECT_FALSE(nodes[1].ping_tests.has_value());
  EXPECT_EQ(backend.count("GET", testing::kGatewaysPath), 1u);
}

}  // namespace
}  // namespace tarvelo::service
