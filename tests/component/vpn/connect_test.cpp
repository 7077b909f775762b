// The routed connect and the Connect command against the local backend, with the Corvanta test
// gateway behind the smart-mode outbound (a stand-in TUN inbound sends one flow through the router
// the session built) and a recording WireGuard engine; held backend answers let a newer command
// overtake a Connect at a chosen point.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "backend_fixture.hpp"
#include "common/log_limit.hpp"
#include "core/outbound/outbound.hpp"
#include "corvanta_gateway/gateway.hpp"
#include "log_capture.hpp"
#include "service/vpn/connect_command.hpp"
#include "service/vpn/reconnect.hpp"
#include "temp_dir.hpp"
#include "vpn_test/vpn_test_support.hpp"

namespace tarvelo::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Reply;

constexpr std::string_view kUuid = "0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e";
constexpr std::string_view kPassword = "s3cret-pass";
constexpr const char* kGatewayId = "7d7f0b5e-1c2a-4e53-9a51-0c3d1e2f3a41";
constexpr const char* kOtherId = "0e4c2b61-58a7-4d0c-b7cf-3f0d2a1e9b52";
constexpr const char* kNewerId = "5a1c9e37-0d4b-4f2e-8c61-7b9d3e2f1a08";

std::string config_path(std::string_view id) { return fmt::format("/api/v1/client/gateways/{}/config", id); }

// One flow through the router to the echo server: what the TUN inbound does for every connection.
asio::awaitable<Result<void>> echo_through(std::shared_ptr<core::Router> router, std::uint16_t echo_port) {
  core::Session session;
  session.inbound_tag = "tarvelo-smart";
  session.source = core::SocketAddress{core::IpAddress::v4(198, 18, 0, 1), 50000};
  session.destination = core::Address::socket(core::SocketAddress{core::IpAddress::v4(127, 0, 0, 1), echo_port});
  session.created_at = std::chrono::system_clock::now();
  auto outbound = co_await router->route(session);
  if (!outbound) co_return fail("route: {}", outbound.error().to_string());
  const core::Address destination = session.destination;
  auto connection = co_await (*outbound)->connect(destination, session);
  if (!connection) co_return fail("connect: {}", connection.error().to_string());
  const std::string hello = "hello through the tunnel";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
  if (auto w = co_await core::write_all(*connection->stream, bytes); !w) co_return fail("write failed");
  std::string back;
  std::array<std::uint8_t, 256> buffer{};
  while (back.size() < hello.size()) {
    auto n = co_await connection->stream->read(buffer);
    if (!n || *n == 0) co_return fail("read failed after {} bytes", back.size());
    back.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  if (back != hello) co_return fail("echo differs");
  co_return Result<void>{};
}

class Connect : public ::testing::Test {
 protected:
  Connect() {
    test::gateway::GatewayOptions options;
    options.uuid_text = std::string(kUuid);
    options.password = std::string(kPassword);
    gateway = test::gateway::CorvantaGateway::start(options);
    echo = test::gateway::EchoServer::start();
    inbounds->on_start = [port = echo->tcp_port()](std::shared_ptr<core::Router> router) {
      return echo_through(std::move(router), port);
    };
    auto tunnel = std::make_unique<testing::RecordingTunnel>();
    engine = tunnel->shared;
    vpn = std::make_shared<VpnManager>(VpnManagerParts{std::move(tunnel), inbounds->factory(), nullptr});
    GatewayCacheOptions cache_options;
    cache_options.probes = ProbeSettings{.port = closed_probe_port(), .timeout = 300ms};
    session = SessionContext{vpn, testing::device_client_for(backend), std::make_shared<GatewayCache>(cache_options),
                             std::make_shared<const MemoryTuning>(), std::nullopt};
  }

  static std::uint16_t closed_probe_port() {
    testing::TestBackend probe(testing::TestBackendOptions{.tls = false});
    const auto port = probe.port();
    probe.stop();
    return port;
  }

  std::string corvanta_config(std::string_view uuid = kUuid, std::string extra = "") const {
    return fmt::format(R"({{"gateway_id":"g","server_address":"127.0.0.1","server_port":{},{}"corvanta":{{"uuid":"{}","password":"{}"}}}})",
                       gateway->port(), extra, uuid, kPassword);
  }
  static std::string wireguard_record() {
    return R"("wireguard":{"private_key":"cHJpdmF0ZQ==","public_key":"cHVibGlj","allowed_ips":["0.0.0.0/0"],"interface_addresses":[]})";
  }

  std::expected<void, std::string> connect(std::string node, VpnMode mode, std::vector<core::IpNetwork> exclusions = {}) {
    ConnectRequest request{std::move(node), mode, std::move(exclusions), std::nullopt};
    return rt.run(connect_routed(session, std::move(request)));
  }

  ConnectCommandContext command(std::vector<RuleView> rules = {}) {
    ConnectCommandContext c;
    c.session = session;
    c.reconnect = reconnect;
    c.credentials = credentials;
    c.rules = [rules] { return rules; };
    c.status_event = [this] {
      const auto mode = credentials->get_vpn_mode();
      return ipc::IpcEvent(ipc::IpcEvent::StatusChanged{vpn->status(), std::string(to_string(mode)),
                                                        credentials->load_gateway_for_mode(mode)});
    };
    return c;
  }
  std::size_t engine_configs() const {
    std::lock_guard lock(engine->mutex);
    return engine->configs.size();
  }
  std::string handle(std::string node, std::vector<RuleView> rules = {}) {
    return rt.run(handle_connect(command(std::move(rules)), std::move(node))).to_json();
  }

  struct OvertakenReplies {
    std::string older, newer;
  };
  // A Connect to `older_node` is held once its session is up, before it records the VPN state,
  // until a Connect to `newer_node` has begun (it has moved the manager's generation on); then the
  // first goes on, and both replies are taken.
  void connect_overtaken(std::string older_node, std::string newer_node, OvertakenReplies& replies) {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    auto context = command();
    context.session_up = [&] {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
    auto release = [&] {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    };
    std::thread older([&] { replies.older = rt.run(handle_connect(std::move(context), std::move(older_node))).to_json(); });
    std::thread newer;
    struct Finish {
      std::function<void()> release;
      std::thread& older;
      std::thread& newer;
      ~Finish() {
        release();
        if (older.joinable()) older.join();
        if (newer.joinable()) newer.join();
      }
    } finish{release, older, newer};
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held; }));
    }
    const std::uint64_t older_generation = vpn->generation();
    newer = std::thread([&] { replies.newer = handle(std::move(newer_node)); });
    ASSERT_TRUE(testing::eventually([&] { return vpn->generation() != older_generation; }));
  }

  testing::LogCapture log{"info"};
  std::unique_ptr<test::gateway::CorvantaGateway> gateway;
  std::unique_ptr<test::gateway::EchoServer> echo;
  std::shared_ptr<testing::StandInInbounds> inbounds = std::make_shared<testing::StandInInbounds>();
  std::shared_ptr<testing::RecordingTunnel::Shared> engine;
  std::shared_ptr<VpnManager> vpn;
  testing::TestBackend backend;
  SessionContext session;
  std::shared_ptr<ReconnectState> reconnect = std::make_shared<ReconnectState>();
  std::shared_ptr<testing::TestCredentials> credentials = std::make_shared<testing::TestCredentials>();
  testing::TestRuntime rt;
};

TEST_F(Connect, SmartRoadCarriesFlowsForEveryFormOfTheUuid) {
  for (const std::string_view uuid : {"0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e", "{0B6E3C1D-2F4A-4B5C-8D9E-0F1A2B3C4D5E}",
                                      "urn:uuid:0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e", "0B6E3C1D2F4A4B5C8D9E0F1A2B3C4D5E"}) {
    SCOPED_TRACE(uuid);
    const std::size_t handshakes = gateway->handshakes();
    backend.on("GET", config_path(kGatewayId), Reply::json(200, corvanta_config(uuid)));
    auto connected = connect(kGatewayId, VpnMode::Smart);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    EXPECT_GT(gateway->handshakes(), handshakes);
    EXPECT_EQ(vpn->status(), VpnStatus::Connected);
  }
  EXPECT_EQ(inbounds->most_running(), 1);
  EXPECT_EQ(backend.count("GET", testing::kGatewaysPath), 0u);  // UUID-shaped ids are not looked up
  EXPECT_TRUE(log.contains(fmt::format("INFO tarvelo_service::vpn: Smart mode + combo gateway: connecting via CORVANTA to "
                                       "127.0.0.1:{}",
                                       gateway->port())));
  EXPECT_FALSE(log.contains("0b6e3c1d-2f4a"));
}

// A Connect right after a Disconnect, while the smart-mode session still stops: the backend is
// asked for the next node's configuration only once the old session (and its routes) are gone.
TEST_F(Connect, TheBackendIsAskedOnceTheStoppingSessionHasEnded) {
  backend.on("GET", config_path(kGatewayId), Reply::json(200, corvanta_config()));
  ASSERT_TRUE(connect(kGatewayId, VpnMode::Smart).has_value());
  inbounds->hold_stops();
  VpnSessionControl(vpn).disconnect();
  ASSERT_EQ(vpn->status(), VpnStatus::Disconnecting);
  // The old session's inbound finishes stopping a little after the Connect has begun; however
  // late that comes, the session is still stopping when the Connect begins.
  std::thread release([this] {
    EXPECT_TRUE(testing::eventually([&] { return inbounds->stops_waiting() == 1; }));
    std::this_thread::sleep_for(300ms);
    inbounds->release_stops();
  });
  std::atomic<int> stops_when_asked{-1};
  backend.on("GET", config_path(kOtherId), [this, &stops_when_asked](const testing::RecordedRequest&) {
    stops_when_asked = inbounds->stops();
    return Reply::json(200, corvanta_config());
  });
  const bool connected = connect(kOtherId, VpnMode::Smart).has_value();
  release.join();
  ASSERT_TRUE(connected);
  EXPECT_EQ(stops_when_asked.load(), 1) << "asked while the old session was still stopping";
  EXPECT_EQ(inbounds->most_running(), 1);
  EXPECT_EQ(vpn->status(), VpnStatus::Connected);
}

TEST_F(Connect, NodeNamesAreLookedUpAndUnknownOnesAskedForAsTheyAre) {
  backend.on("GET", testing::kGatewaysPath,
             Reply::json(200, testing::gateways_json({testing::gateway_json(kGatewayId, "Tokyo", "combo", "127.0.0.1"),
                                                      testing::gateway_json(kOtherId, "Tokyo", "combo", "127.0.0.1")})));
  backend.on("GET", config_path(kGatewayId), Reply::json(200, corvanta_config()));
  ASSERT_TRUE(connect("Tokyo", VpnMode::Auto).has_value());  // the first of two with that name
  EXPECT_EQ(backend.count("GET", config_path(kOtherId)), 0u);

  struct Case {
    std::string node;
    std::size_t list_requests;  // further gateway-list requests (none while the cache is fresh)
  };
  for (const auto& c : std::vector<Case>{{"Nowhere", 0}, {"abcdefgh-ijkl-mnop-qrst-uvwxyz012345", 0},
                                         {"abcdefgh-ijkl-mnop-qrstuvwxyz0123456", 0}}) {
    SCOPED_TRACE(c.node);
    auto failed = connect(c.node, VpnMode::Auto);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().rfind("Gateway config error: ", 0), 0u) << failed.error();
    EXPECT_EQ(backend.count("GET", config_path(c.node)), 1u);
  }
  EXPECT_TRUE(log.contains("WARN tarvelo_service::vpn: connect_routed: gateway 'Nowhere' not found in gateway list"));
  EXPECT_FALSE(log.contains("gateway 'abcdefgh-ijkl-mnop-qrst-uvwxyz012345' not found"));  // four "-": an id
  EXPECT_TRUE(log.contains("gateway 'abcdefgh-ijkl-mnop-qrstuvwxyz0123456' not found"));   // three: a name
  EXPECT_TRUE(log.contains("WARN tarvelo_service::vpn: get_gateway_config failed for node=Nowhere: "));
}

TEST_F(Connect, TheModeAndTheRecordsChooseTheRoad) {
  struct Case {
    const char* name;
    VpnMode mode;
    bool corvanta, wireguard;
    const char* road;  // "corvanta", "wireguard" or the error
  };
  const std::vector<Case> cases = {
      {"auto, both", VpnMode::Auto, true, true, "corvanta"},
      {"smart, both", VpnMode::Smart, true, true, "corvanta"},
      {"global, both", VpnMode::Global, true, true, "wireguard"},
      {"smart, WireGuard only", VpnMode::Smart, false, true, "wireguard"},
      {"global, Corvanta only", VpnMode::Global, true, false, "No protocol config for node " },
      {"smart, neither", VpnMode::Smart, false, false, "No protocol config for node "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        c.corvanta ? corvanta_config(kUuid, c.wireguard ? wireguard_record() + "," : "")
                   : fmt::format(R"({{"gateway_id":"g","server_address":"127.0.0.1"{}}})", c.wireguard ? "," + wireguard_record() : "");
    backend.on("GET", config_path(kGatewayId), Reply::json(200, body));
    const int starts = inbounds->starts();
    const std::size_t configs = engine_configs();
    auto connected = connect(kGatewayId, c.mode);
    if (std::string_view(c.road) == "corvanta") {
      ASSERT_TRUE(connected.has_value()) << connected.error();
      EXPECT_EQ(inbounds->starts(), starts + 1);
    } else if (std::string_view(c.road) == "wireguard") {
      ASSERT_TRUE(connected.has_value()) << connected.error();
      EXPECT_EQ(engine_configs(), configs + 1);
    } else {
      ASSERT_FALSE(connected.has_value());
      EXPECT_EQ(connected.error(), std::string(c.road) + kGatewayId);
    }
  }
  // Only one session at any time, whichever road: smart mode never ran beside WireGuard.
  EXPECT_EQ(inbounds->most_running(), 1);
  EXPECT_TRUE(log.contains("INFO tarvelo_service::vpn: WireGuard gateway: routing to WireGuard for node="));
  EXPECT_TRUE(log.contains("WARN tarvelo_service::vpn: No wireguard or corvanta config for node="));
}

TEST_F(Connect, WireGuardConfigurationFromTheGatewayRecord) {
  struct Case {
    const char* name;
    std::string config;
    std::string endpoint, address;
    std::vector<std::string> dns;
    std::uint16_t keepalive;
    std::uint32_t mtu;
  };
  const std::string wg_full =
      R"("wireguard":{"private_key":"k","public_key":"p","preshared_key":"s","allowed_ips":["0.0.0.0/0"],)"
      R"("interface_addresses":["10.66.0.2/32","10.66.0.3/32"],"keepalive":0})";
  const std::vector<Case> cases = {
      {"all given", R"({"server_address":"198.51.100.1","server_port":51000,"dns_servers":["10.66.0.1"],"mtu":1380,)" + wg_full + "}",
       "198.51.100.1:51000", "10.66.0.2/32", {"10.66.0.1"}, 0, 1380},
      {"defaults", "{" + wireguard_record() + "}", ":51820", "10.0.0.2/32", {"1.1.1.1"}, 25, 1420},
      {"an IPv6 server, no DNS", R"({"server_address":"2001:db8::1","dns_servers":[],)" + wireguard_record() + "}",
       "[2001:db8::1]:51820", "10.0.0.2/32", {}, 25, 1420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = json::from_text<api::GatewayConfigResponse>(c.config);
    ASSERT_TRUE(response.has_value());
    const auto wg = wireguard_config_from(*response);
    EXPECT_EQ(wg.peer.endpoint, c.endpoint);
    EXPECT_EQ(wg.address, c.address);
    EXPECT_EQ(wg.dns, c.dns);
    EXPECT_EQ(wg.peer.persistent_keepalive, c.keepalive);
    EXPECT_EQ(wg.mtu, c.mtu);
  }
}

TEST_F(Connect, TheEnginesFailureIsTheConnectsFailure) {
  backend.on("GET", config_path(kGatewayId), Reply::json(200, "{" + wireguard_record() + "}"));
  {
    std::lock_guard lock(engine->mutex);
    engine->connect_error = core::VpnError::invalid_config("Endpoint resolve failed for ':51820': invalid socket address");
  }
  auto failed = connect(kGatewayId, VpnMode::Global);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Invalid WireGuard configuration: Endpoint resolve failed for ':51820': invalid socket address");
}

// A pipe client may send connects as fast as they are answered: what a connect writes before it
// holds a session passes through a limit of its kind, a few times a window, as a line from outside
// (which the day's log file leaves out once it is full), on either road.
TEST_F(Connect, ConnectsThatBringNoSessionUpWriteLimitedLinesFromOutside) {
  struct Kind {
    std::string line;
    std::string count;  // the summary of the lines held back
  };
  struct Case {
    const char* name;
    VpnMode mode;
    std::string config;
    std::vector<Kind> kinds;
  };
  const Kind asked{"INFO tarvelo_service::ipc_handler: Connect: node=", "about connect commands"};
  const Kind failed{fmt::format("WARN tarvelo_service::ipc_handler: Connect to {} failed: ", kGatewayId),
                    "about failed connects"};
  const std::vector<Case> cases = {
      {"Corvanta", VpnMode::Smart, corvanta_config("not-a-uuid"),
       {asked, failed,
        {"INFO tarvelo_service::vpn: Smart mode + combo gateway: connecting via CORVANTA to 127.0.0.1:",
         "about connects through Corvanta gateways"},
        {"INFO tarvelo_service::vpn: CORVANTA connect: server=127.0.0.1:", "about Corvanta connects"},
        {"WARN tarvelo_service::vpn: CORVANTA connect failed: Invalid CORVANTA UUID", "about Corvanta connects that failed"}}},
      {"WireGuard", VpnMode::Global, "{" + wireguard_record() + "}",
       {asked, failed,
        {"INFO tarvelo_service::vpn: WireGuard gateway: routing to WireGuard for node=",
         "about connects through WireGuard gateways"},
        {"INFO tarvelo_service::vpn: VPN connect request: endpoint=", "about WireGuard connect requests"},
        {"WARN tarvelo_service::vpn: VPN connect failed: ", "about failed WireGuard connects"}}},
  };
  {
    std::lock_guard lock(engine->mutex);
    engine->connect_error = core::VpnError::invalid_config("refused");
  }
  // Three times the burst of each kind, all in one window of its limit however slowly they run: the
  // burst is written and every other line counted.
  constexpr std::size_t kEach = 3 * log::LineLimit::kDefaultBurst;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credentials->set_vpn_mode(c.mode);
    backend.on("GET", config_path(kGatewayId), Reply::json(200, c.config));
    log::restart_limits();
    log.clear();
    {
      testing::HeldLimitsClock held;
      for (std::size_t i = 0; i < kEach; ++i) {
        const std::string reply = handle(kGatewayId);
        ASSERT_EQ(reply.find(R"({"type":"error","code":"CONNECT_FAILED")"), 0u) << reply;
      }
      log::restart_limits();  // the window ends: the counts of the lines held back
    }
    for (const auto& kind : c.kinds) {
      SCOPED_TRACE(kind.line);
      const auto written = log.matching(kind.line);
      EXPECT_EQ(written.size(), log::LineLimit::kDefaultBurst);
      EXPECT_EQ(log.outside_matching(kind.line), written);
      EXPECT_EQ(log.held_back(kind.count), kEach - written.size()) << "every line held back is counted";
    }
  }
  EXPECT_EQ(inbounds->starts(), 0);
}

TEST_F(Connect, TheBuiltInNodeNeedsItsSettingsAndNeverAsksTheBackend) {
  auto missing = connect(std::string(kBuiltinNodeName), VpnMode::Smart);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "The built-in node ygkrq-ijqzhlhz is not configured on this machine");
  EXPECT_TRUE(backend.requests().empty());

  session.builtin = BuiltinNodeSettings{"127.0.0.1", std::string(kUuid), std::string(kPassword)};
  inbounds->on_start = nullptr;  // the built-in port has no gateway here
  for (const auto node : {kBuiltinNodeName, kBuiltinNodeGuid}) {
    ASSERT_TRUE(connect(std::string(node), VpnMode::Auto, {*core::IpNetwork::parse("10.0.0.0/8")}).has_value());
    const auto config = inbounds->configs().back();
    ASSERT_EQ(config.route_exclude.size(), 2u);
    EXPECT_EQ(config.route_exclude[0].to_string(), "127.0.0.1/32");
    EXPECT_EQ(config.mtu, 1420);
  }
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(log.contains("INFO tarvelo_service::vpn: Using built-in config for node=ygkrq-ijqzhlhz (skipping API)"));
  EXPECT_TRUE(log.contains("INFO tarvelo_service::vpn: CORVANTA DNS servers: 8.8.8.8, 1.1.1.1"));
  EXPECT_TRUE(log.contains("CORVANTA connect: server=127.0.0.1:64001 uuid=0b6e3c1d…"));

  // In mode "global" the built-in table is not consulted.
  EXPECT_FALSE(connect(std::string(kBuiltinNodeGuid), VpnMode::Global).has_value());
  EXPECT_EQ(backend.count("GET", config_path(kBuiltinNodeGuid)), 1u);
}

TEST_F(Connect, AutoTakesTheStoredNodeOrTheBestOneWithoutStoringIt) {
  credentials->set_vpn_mode(VpnMode::Smart);
  backend.on("GET", config_path(kGatewayId), Reply::json(200, corvanta_config()));
  backend.on("GET", config_path(kOtherId), Reply::json(200, corvanta_config()));
  backend.on("GET", testing::kGatewaysPath,
             Reply::json(200, testing::gateways_json({testing::gateway_json(kOtherId, "Osaka", "combo", "127.0.0.9", R"("status":"down")"),
                                                      testing::gateway_json(kGatewayId, "Tokyo", "combo", "127.0.0.9")})));

  credentials->save_gateway_for_mode(VpnMode::Smart, kOtherId);
  const std::string stored_reply = handle("auto");
  EXPECT_EQ(stored_reply.find(R"("type":"status_changed","status":"connected","mode":"smart")"), 1u) << stored_reply;
  EXPECT_TRUE(log.contains(fmt::format("INFO tarvelo_service::ipc_handler: Connect: node={} mode=smart", kOtherId)));
  EXPECT_EQ(backend.count("GET", testing::kGatewaysPath), 0u);

  credentials->save_gateway_for_mode(VpnMode::Global, "unused");
  auto fresh = std::make_shared<testing::TestCredentials>();
  fresh->set_vpn_mode(VpnMode::Smart);
  credentials = fresh;
  const std::string best_reply = handle("auto");
  EXPECT_NE(best_reply.find(R"("status":"connected")"), std::string::npos) << best_reply;
  EXPECT_EQ(backend.count("GET", config_path(kGatewayId)), 1u);  // the online one
  EXPECT_FALSE(credentials->load_gateway_for_mode(VpnMode::Smart).has_value());
  EXPECT_TRUE(reconnect->vpn_active);
  EXPECT_GT(reconnect->grace_until_ms.load(), grace_deadline_ms() - 5000);
  EXPECT_EQ(inbounds->most_running(), 1);  // the second Connect ended the first session first
  EXPECT_EQ(vpn->connected_node()->node_id, kGatewayId);

  backend.on("GET", testing::kGatewaysPath, Reply::json(200, R"({"gateways":[]})"));
  session.gateways = std::make_shared<GatewayCache>();
  EXPECT_EQ(handle("auto"), R"({"type":"error","code":"NO_GATEWAY","message":"No gateway available for auto-connect"})");
  EXPECT_TRUE(log.contains("WARN tarvelo_service::ipc_handler: auto-connect: no gateway available"));
}

TEST_F(Connect, DirectRulesStayOutsideTheTunnel) {
  backend.on("GET", config_path(kGatewayId), Reply::json(200, corvanta_config()));
  const std::vector<RuleView> rules = {
      {"10.0.0.0/8", ipc::RuleAction::Direct},   {"example.com", ipc::RuleAction::Proxy},
      {"192.0.2.7", ipc::RuleAction::Direct},    {"localhost", ipc::RuleAction::Direct},
      {"bad..name", ipc::RuleAction::Direct},    {"203.0.113.0/24", ipc::RuleAction::Block},
      {"2001:db8::5", ipc::RuleAction::Direct},  {"192.0.2.7", ipc::RuleAction::Direct},
  };
  const auto networks = rt.run(resolve_direct_rules(rules));
  std::vector<std::string> texts;
  for (const auto& n : networks) texts.push_back(n.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7/32", "127.0.0.1/32", "2001:db8::5/128",
                                             "192.0.2.7/32"}));
  EXPECT_TRUE(log.contains("WARN tarvelo_service::ipc_handler: DNS resolve failed for direct rule 'bad..name': "));

  ASSERT_NE(handle(kGatewayId, rules).find("status_changed"), std::string::npos);
  const auto config = inbounds->configs().back();
  ASSERT_EQ(config.route_exclude.size(), texts.size() + 1);
  EXPECT_EQ(config.route_exclude[0].to_string(), "127.0.0.1/32");  // the server's own, first
  EXPECT_EQ(config.route_exclude[1].to_string(), "10.0.0.0/8");
}

TEST_F(Connect, AFailedNodeFallsBackOnceToTheBestOther) {
  credentials->set_vpn_mode(VpnMode::Smart);
  backend.on("GET", testing::kGatewaysPath,
             Reply::json(200, testing::gateways_json({testing::gateway_json(kOtherId, "Osaka", "combo", "127.0.0.9")})));
  backend.on("GET", config_path(kGatewayId), Reply::json(500, R"({"message":"gateway offline"})"));
  backend.on("GET", config_path(kOtherId), Reply::json(200, corvanta_config()));

  EXPECT_EQ(handle(kGatewayId), R"({"type":"error","code":"NODE_FALLBACK","message":"Node offline, switched to Osaka"})");
  EXPECT_EQ(credentials->load_gateway_for_mode(VpnMode::Smart), std::optional<std::string>(kOtherId));
  EXPECT_TRUE(log.contains(fmt::format("WARN tarvelo_service::ipc_handler: Connect to {} failed: Gateway config error: ", kGatewayId)));
  EXPECT_TRUE(log.contains(fmt::format("INFO tarvelo_service::ipc_handler: Fallback: connecting to Osaka ({})", kOtherId)));
  EXPECT_EQ(vpn->status(), VpnStatus::Connected);
  EXPECT_TRUE(reconnect->vpn_active);

  // The other node fails too: it stays stored and the reply says why.
  backend.on("GET", config_path(kOtherId), Reply::json(500, R"({"message":"also offline"})"));
  const std::string both = handle(kGatewayId);
  EXPECT_EQ(both.find(R"({"type":"error","code":"CONNECT_FAILED","message":"Gateway config error: )"), 0u) << both;
  // Neither attempt got far enough to touch the session that was up: it still runs.
  EXPECT_EQ(vpn->status(), VpnStatus::Connected);
  EXPECT_TRUE(reconnect->vpn_active);

  // The best node is the failed one itself: no fallback, nothing stored.
  credentials->save_gateway_for_mode(VpnMode::Smart, "");
  const std::string same = handle(kOtherId);
  EXPECT_EQ(same.find(R"({"type":"error","code":"CONNECT_FAILED","message":"Gateway config error: )"), 0u) << same;
  EXPECT_EQ(credentials->load_gateway_for_mode(VpnMode::Smart), std::optional<std::string>(""));
}

// Connect to a node that is down; while its fallback is under way a newer command comes: a Connect
// to another node, or a Disconnect. The older command, stale from then on, changes nothing: the
// newer command's session (or none) stays, and the node stored for the mode is the fallback only
// when the fallback had taken the session-change lock before the newer command came.
TEST_F(Connect, AFallbackOvertakenByANewerCommandChangesNothing) {
  enum class Gate { ChoosingTheFallback, FallbackHoldsTheLock };
  enum class Newer { Connect, Disconnect };
  struct Case {
    const char* name;
    Gate gate;
    Newer newer;
  };
  const std::vector<Case> cases = {
      {"a Connect that is up before the fallback chooses its node", Gate::ChoosingTheFallback, Newer::Connect},
      {"a Disconnect before the fallback chooses its node", Gate::ChoosingTheFallback, Newer::Disconnect},
      {"a Connect while the fallback holds the lock", Gate::FallbackHoldsTheLock, Newer::Connect},
      {"a Disconnect while the fallback holds the lock", Gate::FallbackHoldsTheLock, Newer::Disconnect},
  };
  credentials->set_vpn_mode(VpnMode::Smart);
  GatewayCacheOptions cache_options;
  cache_options.probes = ProbeSettings{.port = closed_probe_port(), .timeout = 300ms};
  const std::string gateways =
      testing::gateways_json({testing::gateway_json(kOtherId, "Osaka", "combo", "127.0.0.9")});
  // The Disconnect command's arm: the VPN is inactive for the network monitor, the session ends.
  auto disconnect = [this] {
    reconnect->vpn_active = false;
    VpnSessionControl(vpn).disconnect();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credentials->save_gateway_for_mode(VpnMode::Smart, "stored before");
    session.gateways = std::make_shared<GatewayCache>(cache_options);  // the list is fetched again
    backend.clear_log();
    std::atomic<bool> open{false};
    auto opened = [&open] { return open.load(); };
    backend.on("GET", config_path(kGatewayId), Reply::json(500, R"({"message":"gateway offline"})"));
    backend.on("GET", testing::kGatewaysPath, Reply::json(200, gateways));
    backend.on("GET", config_path(kOtherId), Reply::json(200, corvanta_config()));
    backend.on("GET", config_path(kNewerId), Reply::json(200, corvanta_config()));
    const bool choosing = c.gate == Gate::ChoosingTheFallback;
    if (choosing) {
      backend.once("GET", testing::kGatewaysPath, Reply::json(200, gateways).once(opened));
    } else {
      backend.once("GET", config_path(kOtherId), Reply::json(200, corvanta_config()).once(opened));
    }
    const int starts = inbounds->starts();

    std::string older_reply, newer_reply;
    std::thread older([&] { older_reply = handle(kGatewayId); });
    // Opens the gate and joins whatever runs, also when an assertion below ends the case early.
    std::thread newer;
    struct Finish {
      std::atomic<bool>& open;
      std::thread& older;
      std::thread& newer;
      ~Finish() {
        open = true;
        if (older.joinable()) older.join();
        if (newer.joinable()) newer.join();
      }
    } finish{open, older, newer};
    const std::string held = choosing ? testing::kGatewaysPath : config_path(kOtherId);
    ASSERT_TRUE(testing::eventually([&] { return backend.count("GET", held) == 1; }));
    const std::uint64_t older_generation = vpn->generation();

    if (c.newer == Newer::Disconnect) {
      disconnect();
    } else if (choosing) {
      newer_reply = handle(kNewerId);
      ASSERT_EQ(vpn->status(), VpnStatus::Connected);
    } else {
      // The newer Connect has begun (and waits for the lock) before the fallback goes on.
      newer = std::thread([&] { newer_reply = handle(kNewerId); });
      ASSERT_TRUE(testing::eventually([&] { return vpn->generation() != older_generation; }));
    }
    open = true;
    older.join();
    if (newer.joinable()) newer.join();

    EXPECT_EQ(older_reply.find(R"({"type":"error","code":"CONNECT_FAILED","message":)"), 0u) << older_reply;
    EXPECT_EQ(credentials->load_gateway_for_mode(VpnMode::Smart),
              std::optional<std::string>(choosing ? "stored before" : kOtherId));
    if (c.newer == Newer::Connect) {
      EXPECT_NE(newer_reply.find(R"("type":"status_changed","status":"connected")"), std::string::npos) << newer_reply;
      EXPECT_EQ(vpn->status(), VpnStatus::Connected);
      EXPECT_EQ(inbounds->starts() - starts, 1) << "only the newer command's inbound ever started";
      EXPECT_EQ(inbounds->running(), 1);
      ASSERT_TRUE(vpn->connected_node().has_value());
      EXPECT_EQ(vpn->connected_node()->node_id, kNewerId);
      EXPECT_TRUE(reconnect->vpn_active);
    } else {
      EXPECT_EQ(vpn->status(), VpnStatus::Disconnected);
      EXPECT_EQ(inbounds->starts() - starts, 0);
      EXPECT_EQ(inbounds->running(), 0);
      EXPECT_FALSE(reconnect->vpn_active);
    }
    EXPECT_EQ(backend.count("GET", config_path(kOtherId)), choosing ? 0u : 1u);

    // The next case begins with no session.
    disconnect();
    ASSERT_TRUE(inbounds->wait_running(0));
    ASSERT_TRUE(testing::eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
  }
  EXPECT_EQ(inbounds->most_running(), 1);
}

// A Disconnect as a Connect ends, on the first attempt or on the fallback: the Disconnect's first
// step (the VPN marked inactive, every connect under way made stale) comes once the Connect's session
// is up and before the Connect records the VPN state; the rest (the session's end) follows. The
// overtaken Connect records nothing: the VPN stays inactive for the network monitor, which would
// otherwise bring the ended session back at the next network change.
TEST_F(Connect, AConnectOvertakenByADisconnectAsItEndsLeavesTheVpnInactive) {
  struct Case {
    const char* name;
    bool first_fails;
  };
  const std::vector<Case> cases = {{"the first attempt", false}, {"the fallback attempt", true}};
  credentials->set_vpn_mode(VpnMode::Smart);
  const std::string gateways = testing::gateways_json({testing::gateway_json(kOtherId, "Osaka", "combo", "127.0.0.9")});
  backend.on("GET", testing::kGatewaysPath, Reply::json(200, gateways));
  backend.on("GET", config_path(kOtherId), Reply::json(200, corvanta_config()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.first_fails) {
      backend.on("GET", config_path(kGatewayId), Reply::json(500, R"({"message":"gateway offline"})"));
    } else {
      backend.on("GET", config_path(kGatewayId), Reply::json(200, corvanta_config()));
    }
    backend.clear_log();
    int held = 0;
    auto context = command();
    context.session_up = [&] {
      ++held;
      // The Disconnect's first step as a Disconnect took it before it became one: the IPC handler's
      // mark, then the manager's cancel.
      reconnect->vpn_active = false;
      vpn->cancel_connects();
    };
    const std::string reply = rt.run(handle_connect(std::move(context), kGatewayId)).to_json();
    vpn->disconnect_unless_closing();  // the Disconnect's second step

    EXPECT_EQ(held, 1);
    EXPECT_EQ(backend.count("GET", config_path(kOtherId)), c.first_fails ? 1u : 0u);
    EXPECT_EQ(reply.find(R"({"type":"error","code":"CONNECT_FAILED","message":)"), 0u) << reply;
    EXPECT_FALSE(reconnect->vpn_active) << "the ended session still counts as up for the network monitor";
    ASSERT_TRUE(inbounds->wait_running(0));
    ASSERT_TRUE(testing::eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
  }
}

// A Connect whose session is up is overtaken by a later Connect before it records the VPN state
// (held there while the later one begins). Whatever the later Connect then does, the replies match
// what is left and the VPN counts as active while a session is up: when the later Connect fails
// before it touches the session (its node's configuration cannot be fetched, and there is no other
// node), the earlier session stays up, recorded as such, and only the later Connect failed; when
// the later Connect replaces the session, both succeeded and the later session is the one up.
TEST_F(Connect, AConnectOvertakenOnceItsSessionIsUpLeavesTheStateOfTheSessionThatStays) {
  struct Case {
    const char* name;
    bool newer_fails;
  };
  const std::vector<Case> cases = {{"the later Connect fails before it touches the session", true},
                                   {"the later Connect replaces the session", false}};
  credentials->set_vpn_mode(VpnMode::Smart);
  backend.on("GET", testing::kGatewaysPath, Reply::json(200, R"({"gateways":[]})"));
  backend.on("GET", config_path(kGatewayId), Reply::json(200, corvanta_config()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.newer_fails) {
      backend.on("GET", config_path(kNewerId), Reply::json(500, R"({"message":"gateway offline"})"));
    } else {
      backend.on("GET", config_path(kNewerId), Reply::json(200, corvanta_config()));
    }
    const int starts = inbounds->starts();
    OvertakenReplies replies;
    ASSERT_NO_FATAL_FAILURE(connect_overtaken(kGatewayId, kNewerId, replies));
    const std::string& older_reply = replies.older;
    const std::string& newer_reply = replies.newer;

    EXPECT_NE(older_reply.find(R"("type":"status_changed","status":"connected")"), std::string::npos) << older_reply;
    EXPECT_EQ(vpn->status(), VpnStatus::Connected);
    EXPECT_EQ(inbounds->running(), 1);
    EXPECT_TRUE(reconnect->vpn_active) << "a session is up and no Disconnect came after it";
    ASSERT_TRUE(vpn->connected_node().has_value());
    if (c.newer_fails) {
      EXPECT_EQ(newer_reply.find(R"({"type":"error","code":"CONNECT_FAILED","message":"Gateway config error: )"), 0u)
          << newer_reply;
      EXPECT_EQ(inbounds->starts() - starts, 1);
      EXPECT_EQ(vpn->connected_node()->node_id, kGatewayId);
    } else {
      EXPECT_NE(newer_reply.find(R"("type":"status_changed","status":"connected")"), std::string::npos) << newer_reply;
      EXPECT_EQ(inbounds->starts() - starts, 2);
      EXPECT_EQ(vpn->connected_node()->node_id, kNewerId);
    }

    // The next case begins with no session (the Disconnect command's arm).
    reconnect->vpn_active = false;
    VpnSessionControl(vpn).disconnect();
    ASSERT_TRUE(inbounds->wait_running(0));
    ASSERT_TRUE(testing::eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
  }
  EXPECT_EQ(inbounds->most_running(), 1);
}

// A Connect overtaken by a later Connect between its session's start and its record (held there
// while the later one begins), on either road; the later Connect fails before it touches the
// session (its node's configuration cannot be fetched, there is no other node, and nothing is
// stored for the mode). The session that stays up is recorded with its node: a network change once
// the (shortened) grace period has passed brings that node back up, not the node of a session
// disconnected before, and the reconnection does not give up for want of a node.
TEST_F(Connect, ANetworkChangeAfterAnOvertakenConnectBringsBackTheSessionThatStayedUp) {
  struct Case {
    const char* name;
    VpnMode mode;
    const char* before;  // a node connected and disconnected first; none when null
  };
  const std::vector<Case> cases = {
      {"smart mode, nothing connected before", VpnMode::Smart, nullptr},
      {"smart mode, another node connected before", VpnMode::Smart, kOtherId},
      {"global mode, nothing connected before", VpnMode::Global, nullptr},
      {"global mode, another node connected before", VpnMode::Global, kOtherId},
  };
  session.grace_period = 0ms;  // the network change below comes after it
  const std::string both_roads = corvanta_config(kUuid, wireguard_record() + ",");
  backend.on("GET", testing::kGatewaysPath, Reply::json(200, R"({"gateways":[]})"));
  backend.on("GET", config_path(kGatewayId), Reply::json(200, both_roads));
  backend.on("GET", config_path(kOtherId), Reply::json(200, both_roads));
  backend.on("GET", config_path(kNewerId), Reply::json(500, R"({"message":"gateway offline"})"));
  // The Disconnect command's arm: the VPN is inactive for the network monitor, the session ends.
  auto disconnect = [this] {
    reconnect->vpn_active = false;
    VpnSessionControl(vpn).disconnect();
    ASSERT_TRUE(inbounds->wait_running(0));
    ASSERT_TRUE(testing::eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager that has connected nothing yet, given the reconnect state as the service's wiring does.
    auto tunnel = std::make_unique<testing::RecordingTunnel>();
    engine = tunnel->shared;
    vpn = std::make_shared<VpnManager>(VpnManagerParts{std::move(tunnel), inbounds->factory(), nullptr});
    vpn->set_reconnect_state(reconnect);
    session.vpn = vpn;
    credentials = std::make_shared<testing::TestCredentials>();
    credentials->set_vpn_mode(c.mode);
    if (c.before) {
      const std::string before = handle(c.before);
      ASSERT_NE(before.find(R"("type":"status_changed","status":"connected")"), std::string::npos) << before;
      disconnect();
    }

    OvertakenReplies replies;
    ASSERT_NO_FATAL_FAILURE(connect_overtaken(kGatewayId, kNewerId, replies));
    const std::string& older_reply = replies.older;
    const std::string& newer_reply = replies.newer;
    EXPECT_NE(older_reply.find(R"("type":"status_changed","status":"connected")"), std::string::npos) << older_reply;
    EXPECT_EQ(newer_reply.find(R"({"type":"error","code":"CONNECT_FAILED","message":"Gateway config error: )"), 0u)
        << newer_reply;
    ASSERT_EQ(vpn->status(), VpnStatus::Connected);
    ASSERT_TRUE(reconnect->vpn_active);
    EXPECT_FALSE(credentials->load_gateway_for_mode(c.mode).has_value());

    const int starts = inbounds->starts();
    const std::size_t configs = engine_configs();
    const std::size_t fetched = backend.count("GET", config_path(kGatewayId));
    log.clear();
    ReconnectionContext reconnection{session, reconnect, credentials,
                                     ReconnectTimings{.first_delay = 10ms, .pause_after_disconnect = 5ms, .settle = 20ms}};
    // Only the monitor's handling of one change is used: no watch.
    auto monitor = std::make_shared<NetworkMonitor>(rt.runtime(), std::move(reconnection), nullptr);
    monitor->on_address_change();
    ASSERT_TRUE(testing::eventually([&] { return !reconnect->reconnecting.load(); }))
        << fmt::format("{}", fmt::join(log.matching(""), "\n"));

    EXPECT_TRUE(log.contains("Network change detected while VPN active, triggering reconnect"));
    EXPECT_FALSE(log.contains("Auto-reconnect: no stored node, aborting"));
    EXPECT_TRUE(log.contains(fmt::format("INFO tarvelo_service::ipc_handler: Auto-reconnect: reconnecting to {}", kGatewayId)))
        << fmt::format("{}", fmt::join(log.matching("Auto-reconnect: "), "\n"));
    EXPECT_TRUE(log.contains("INFO tarvelo_service::ipc_handler: Auto-reconnect: success"));
    EXPECT_EQ(backend.count("GET", config_path(kGatewayId)), fetched + 1);
    EXPECT_EQ(vpn->status(), VpnStatus::Connected);
    EXPECT_TRUE(reconnect->vpn_active);
    const auto kept = vpn->connected_node();
    EXPECT_EQ(kept ? kept->node_id : "(none)", kGatewayId);
    if (c.mode == VpnMode::Smart) {
      EXPECT_EQ(inbounds->starts() - starts, 1);
      EXPECT_EQ(inbounds->running(), 1);
    } else {
      EXPECT_EQ(engine_configs(), configs + 1);
      EXPECT_EQ(inbounds->running(), 0);
    }

    disconnect();
  }
  EXPECT_EQ(inbounds->most_running(), 1);
}

}  // namespace
}  // namespace tarvelo::service
