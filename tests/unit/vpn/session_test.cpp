// The session manager and the smart-mode start, with a stand-in TUN inbound and a recording
// WireGuard engine: status, disconnect, the engine's errors passed on, the smart-mode task's start,
// stop and failures, one session at a time, the adapter counters, and the shutdown (a Disconnect
// once it has begun, an engine disconnect that outlasts its wait).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "platform_fakes/platform_fakes.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "service/vpn/net_stats.hpp"
#include "service/vpn/smart_mode.hpp"
#include "vpn_test/vpn_test_support.hpp"

namespace tarvelo::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;

constexpr std::string_view kUuid = "0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e";

// A loopback port nobody listens on: the outbound's pool is refused at once.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

core::WireGuardConfig wg_config() {
  core::WireGuardConfig c;
  c.peer.endpoint = "192.0.2.1:51820";
  return c;
}

class Session : public ::testing::Test {
 protected:
  Session() {
    auto tunnel = std::make_unique<testing::RecordingTunnel>();
    engine = tunnel->shared;
    ip_helper = std::make_shared<fakes::FakeIpHelper>();
    vpn = std::make_shared<VpnManager>(VpnManagerParts{std::move(tunnel), inbounds->factory(), ip_helper});
  }

  SmartModeRequest request(std::string server = "127.0.0.1") const {
    SmartModeRequest r;
    r.server_address = std::move(server);
    r.server_port = port;
    r.uuid = std::string(kUuid);
    r.password = "pw";
    r.tuning = MemoryTuning{1, 2, 3};
    return r;
  }
  std::expected<void, std::string> start(SmartModeRequest r) { return rt.run(connect_corvanta_smart(vpn, std::move(r))); }
  std::expected<void, std::string> start() { return start(request()); }

  testing::LogCapture log{"debug"};
  std::shared_ptr<testing::StandInInbounds> inbounds = std::make_shared<testing::StandInInbounds>();
  std::shared_ptr<testing::RecordingTunnel::Shared> engine;
  std::shared_ptr<fakes::FakeIpHelper> ip_helper;
  std::shared_ptr<VpnManager> vpn;
  std::uint16_t port = closed_port();
  testing::TestRuntime rt;
};

TEST_F(Session, StatusFollowsTheEngineAndNeverReportsReconnecting) {
  struct Case {
    core::TunnelState::Kind engine_state;
    VpnStatus status;
  };
  for (const auto& c : std::vector<Case>{{core::TunnelState::Kind::Disconnected, VpnStatus::Disconnected},
                                         {core::TunnelState::Kind::Connecting, VpnStatus::Connecting},
                                         {core::TunnelState::Kind::Connected, VpnStatus::Connected},
                                         {core::TunnelState::Kind::Disconnecting, VpnStatus::Disconnecting},
                                         {core::TunnelState::Kind::Error, VpnStatus::Error}}) {
    {
      std::lock_guard lock(engine->mutex);
      engine->state = core::TunnelState{c.engine_state, "boom"};
    }
    EXPECT_EQ(vpn->status(), c.status);
  }
}

TEST_F(Session, EngineOutcomesArePassedOnAndLogged) {
  vpn->disconnect();
  EXPECT_TRUE(log.contains("WARN tarvelo_service::vpn: VPN disconnect failed: VPN tunnel not connected"));

  {
    std::lock_guard lock(engine->mutex);
    engine->connect_error = core::VpnError::invalid_config("private_key is required");
  }
  auto failed = vpn->connect(wg_config());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Invalid WireGuard configuration: private_key is required");
  EXPECT_TRUE(log.contains("INFO tarvelo_service::vpn: VPN connect request: endpoint=192.0.2.1:51820"));
  EXPECT_TRUE(log.contains("WARN tarvelo_service::vpn: VPN connect failed: Invalid WireGuard configuration"));
  EXPECT_EQ(vpn->status(), VpnStatus::Error);

  {
    std::lock_guard lock(engine->mutex);
    engine->connect_error.reset();
    engine->state = {};
  }
  ASSERT_TRUE(vpn->connect(wg_config()).has_value());
  EXPECT_TRUE(log.contains("INFO tarvelo_service::vpn: VPN connect succeeded"));
  auto again = vpn->connect(wg_config());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "VPN tunnel already connected");
  EXPECT_EQ(vpn->status(), VpnStatus::Connected);  // the engine keeps its session

  // A connect made stale by a Disconnect command never reaches the engine.
  vpn->disconnect();
  const auto generation = vpn->begin_connect();
  vpn->cancel_connects();
  EXPECT_EQ(vpn->connect(wg_config(), generation).error().message(), kConnectCancelled);
  std::lock_guard lock(engine->mutex);
  EXPECT_EQ(engine->configs.size(), 2u);
  EXPECT_EQ(engine->state.kind, core::TunnelState::Kind::Disconnected);
}

TEST_F(Session, SmartStartBuildsTheInboundAndHoldsTheStopSignal) {
  auto r = request();
  r.dns_servers = {"8.8.8.8", "1.1.1.1"};
  r.exclusions = {*core::IpNetwork::parse("10.0.0.0/8"), *core::IpNetwork::parse("2001:db8::/32")};
  ASSERT_TRUE(start(std::move(r)).has_value());
  EXPECT_EQ(vpn->status(), VpnStatus::Connected);
  EXPECT_TRUE(vpn->lock().smart_session_up());

  const auto configs = inbounds->configs();
  ASSERT_EQ(configs.size(), 1u);
  const auto& c = configs[0];
  EXPECT_EQ(c.tag, "tarvelo-smart");
  EXPECT_EQ(c.interface_name, "tarvelo-tun");
  EXPECT_EQ(c.addresses, (std::vector<core::IpAddress>{core::IpAddress::v4(198, 18, 0, 1)}));
  std::vector<std::string> routes, excluded;
  for (const auto& n : c.routes) routes.push_back(n.to_string());
  for (const auto& n : c.route_exclude) excluded.push_back(n.to_string());
  EXPECT_EQ(routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(excluded, (std::vector<std::string>{"127.0.0.1/32", "10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_EQ(c.udp_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.memory, (MemoryTuning{1, 2, 3}));
  EXPECT_EQ(c.mtu, 1420);
  EXPECT_TRUE(c.auto_route);

  const auto server = fmt::format("127.0.0.1:{}", port);
  EXPECT_TRUE(log.contains(fmt::format("INFO tarvelo_service::vpn: CORVANTA connect: server={} uuid=0b6e3c1d…", server)));
  EXPECT_TRUE(log.contains("INFO tarvelo_service::vpn: CORVANTA DNS servers: 8.8.8.8, 1.1.1.1"));
  EXPECT_TRUE(log.contains(
      fmt::format("INFO tarvelo_service::vpn: CORVANTA Smart mode active: TUN started, all traffic routing via {}", server)));
  EXPECT_FALSE(log.contains(kUuid));  // the UUID is never written whole
}

TEST_F(Session, ServerAddressesBecomeTheirOwnExclusionAndMtuDefaults) {
  struct Case {
    std::string server;
    std::uint16_t mtu;
    std::string exclusion;
    std::uint16_t config_mtu;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 0, "127.0.0.1/32", 1420, "server=127.0.0.1:"},
      {"::1", 1380, "::1/128", 1380, "server=[::1]:"},
      {"[::1]", 1500, "::1/128", 1500, "server=[::1]:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto r = request(c.server);
    r.mtu = c.mtu;
    ASSERT_TRUE(start(std::move(r)).has_value());
    const auto config = inbounds->configs().back();
    EXPECT_EQ(config.route_exclude.front().to_string(), c.exclusion);
    EXPECT_EQ(config.mtu, c.config_mtu);
    EXPECT_TRUE(log.contains(c.logged));
  }
  EXPECT_FALSE(log.contains("CORVANTA DNS servers"));  // none given, none logged
}

TEST_F(Session, FailuresBeforeTheInboundRunsLeaveNoSession) {
  struct Case {
    std::string name;
    std::function<void(SmartModeRequest&)> change;
    std::string error;
    int created;
  };
  const std::vector<Case> cases = {
      {"a bad UUID", [](SmartModeRequest& r) { r.uuid = "0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4dZZ"; },
       "Invalid CORVANTA UUID '0b6e3c1d…': invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `Z` at 35",
       0},
      {"no server", [](SmartModeRequest& r) { r.server_address.clear(); }, "DNS lookup failed for : empty host name", 0},
      {"the inbound refuses",
       [this](SmartModeRequest&) {
         inbounds->start_error = core::CoreError::outbound_not_found("Failed to create TUN device: Device error: no driver");
       },
       "TUN start failed: outbound not found: Failed to create TUN device: Device error: no driver", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    c.change(r);
    const int before = inbounds->created();
    auto result = start(std::move(r));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(inbounds->created() - before, c.created);
    EXPECT_EQ(vpn->status(), VpnStatus::Disconnected);
    EXPECT_FALSE(vpn->lock().smart_session_up());
  }
  EXPECT_EQ(inbounds->starts(), 0);
  EXPECT_FALSE(log.contains("0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4dZZ"));
}

TEST_F(Session, DisconnectStopsTheInboundAndStatusSeesItStopping) {
  ASSERT_TRUE(start().has_value());
  inbounds->hold_stops();
  vpn->disconnect();
  EXPECT_TRUE(log.contains("INFO tarvelo_service::vpn: Stopping CORVANTA TUN task"));
  EXPECT_EQ(vpn->status(), VpnStatus::Disconnecting);
  EXPECT_TRUE(eventually([&] { return inbounds->stops_waiting() == 1; }));
  EXPECT_EQ(vpn->status(), VpnStatus::Disconnecting);  // for as long as the inbound takes to stop
  inbounds->release_stops();
  EXPECT_TRUE(eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
  EXPECT_EQ(inbounds->stops(), 1);
  EXPECT_TRUE(log.contains("INFO tarvelo_service::vpn: CORVANTA TUN shutdown signal received, stopping"));

  // The next disconnect goes to the engine.
  log.clear();
  vpn->disconnect();
  EXPECT_TRUE(log.contains("VPN disconnect failed: VPN tunnel not connected"));
}

TEST_F(Session, ADataPlaneThatEndsByItselfShowsAsErrorAndIsCleanedUp) {
  ASSERT_TRUE(start().has_value());
  inbounds->end_last_by_itself(tun::TunError::device("read failed"));
  EXPECT_TRUE(eventually([&] { return vpn->status() == VpnStatus::Error; }));
  EXPECT_TRUE(inbounds->wait_running(0));  // its routes and DNS settings are undone
  EXPECT_TRUE(log.contains("ERROR tarvelo_service::vpn: CORVANTA TUN packet loop ended by itself, stopping: "
                           "Device error: read failed"));
  EXPECT_EQ(vpn->status(), VpnStatus::Error);  // until the user disconnects
  // The session's task ends once its inbound has stopped; until then a disconnect shows it
  // stopping.
  EXPECT_TRUE(eventually([&] { return log.contains("DEBUG tarvelo_service::vpn: CORVANTA TUN task ended"); }));
  EXPECT_EQ(vpn->status(), VpnStatus::Error);
  vpn->disconnect();
  EXPECT_TRUE(eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
  EXPECT_FALSE(vpn->lock().smart_session_up());
}

TEST_F(Session, ASecondStartEndsTheFirstSessionBeforeItsInboundStarts) {
  inbounds->stop_delay = 200ms;
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(inbounds->starts(), 2);
  EXPECT_EQ(inbounds->stops(), 1);
  EXPECT_EQ(inbounds->most_running(), 1);
  EXPECT_EQ(vpn->status(), VpnStatus::Connected);

  // A WireGuard session is ended too before smart mode starts, and the other way round.
  rt.run(vpn->end_session());
  ASSERT_TRUE(vpn->connect(wg_config()).has_value());
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(inbounds->running(), 1);
  std::lock_guard lock(engine->mutex);
  EXPECT_EQ(engine->state.kind, core::TunnelState::Kind::Disconnected);
  EXPECT_EQ(engine->disconnects, 1);
}

TEST_F(Session, AStartMadeStaleMeanwhileStopsItsInbound) {
  inbounds->hold_starts();
  auto r = request();
  r.generation = vpn->begin_connect();
  // The Disconnect comes while the inbound starts.
  std::thread disconnect([&] {
    EXPECT_TRUE(eventually([&] { return inbounds->starts_waiting() == 1; }));
    VpnSessionControl(vpn).disconnect();
    inbounds->release_starts();
  });
  auto result = start(std::move(r));
  disconnect.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kConnectCancelled);
  EXPECT_TRUE(inbounds->wait_running(0));
  EXPECT_TRUE(eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
}

TEST_F(Session, ReleasingTheManagerStopsTheInbound) {
  ASSERT_TRUE(start().has_value());
  vpn.reset();
  EXPECT_TRUE(inbounds->wait_running(0));
}

// Once the service is shutting down (the settle has begun) a Disconnect command stops nothing: a
// stop begun then could outlast the settle's wait and be cut off halfway when the runtime goes. The
// session that is up stays up and goes with the service's stop (here: with the manager).
asio::awaitable<void> disconnect_while_a_connect_holds_up_the_settle(std::shared_ptr<VpnManager> vpn) {
  auto changes = co_await vpn->lock_session_changes();  // as a connect under way
  auto settling = rt::spawn(vpn->settle());
  while (!vpn->closing()) co_await rt::yield_now();
  VpnSessionControl(vpn).disconnect();
  changes.unlock();
  (void)co_await settling.join();
}

TEST_F(Session, ADisconnectOnceShuttingDownLeavesTheSessionToTheStop) {
  struct Case {
    const char* name;
    bool smart;        // smart mode, or the WireGuard engine
    bool settle_over;  // the Disconnect comes after the settle, or while it waits for a connect
  };
  const std::vector<Case> cases = {{"smart mode, after the settle", true, true},
                                   {"smart mode, while the settle waits for a connect", true, false},
                                   {"WireGuard, after the settle", false, true},
                                   {"WireGuard, while the settle waits for a connect", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = std::make_unique<testing::RecordingTunnel>();
    engine = tunnel->shared;
    vpn = std::make_shared<VpnManager>(VpnManagerParts{std::move(tunnel), inbounds->factory(), ip_helper});
    if (c.smart) {
      ASSERT_TRUE(start().has_value());
    } else {
      ASSERT_TRUE(vpn->connect(wg_config()).has_value());
    }
    const int stops = inbounds->stops();
    if (c.settle_over) {
      rt.run(vpn->settle());
      VpnSessionControl(vpn).disconnect();
    } else {
      rt.run(disconnect_while_a_connect_holds_up_the_settle(vpn));
    }
    EXPECT_EQ(VpnSessionControl(vpn).status(), VpnStatus::Connected);  // what the reply shows
    EXPECT_EQ(vpn->lock().smart_session_up(), c.smart);
    EXPECT_EQ(inbounds->stops(), stops);
    EXPECT_EQ(inbounds->running(), c.smart ? 1 : 0);
    {
      std::lock_guard lock(engine->mutex);
      EXPECT_EQ(engine->disconnects, 0);
      EXPECT_EQ(engine->state.kind,
                c.smart ? core::TunnelState::Kind::Disconnected : core::TunnelState::Kind::Connected);
    }
    vpn.reset();
    EXPECT_TRUE(inbounds->wait_running(0));
  }
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

std::string descriptor_list() {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    all += " " + e.path().filename().string() + ":" + std::filesystem::read_symlink(e.path(), ec).string();
  }
  return all;
}

TEST_F(Session, TwoHundredCyclesLeaveNothingBehind) {
  log.clear();
  ASSERT_TRUE(start().has_value());  // the first cycle starts the pool threads a run keeps
  vpn->disconnect();
  ASSERT_TRUE(eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
  const std::size_t descriptors = open_descriptors();
  const std::string before = descriptor_list();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(start().has_value());
    VpnSessionControl(vpn).disconnect();
    ASSERT_TRUE(eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
  }
  // Every inbound, and with it every router, outbound and pool, has been released.
  // The last sessions' ends may still be under way: under the sanitizers on a loaded machine they
  // have taken more than half a minute.
  EXPECT_TRUE(eventually([&] { return inbounds->alive() == 0; }, std::chrono::minutes(2)));
  EXPECT_EQ(inbounds->running(), 0);
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }, std::chrono::minutes(2)))
      << "before:" << before << "\nafter:" << descriptor_list();
}

TEST_F(Session, CountersComeFromTheAdapterWhileSmartModeRuns) {
  {
    std::lock_guard lock(engine->mutex);
    engine->counters = {5, 6};
  }
  EXPECT_EQ(vpn->traffic().rx_bytes, 5u);  // no smart session: the engine's

  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(vpn->traffic().rx_bytes, 0u);  // the adapter is not there
  {
    std::lock_guard lock(ip_helper->mutex);
    ip_helper->interfaces["tarvelo-tun"] = 7;
    ip_helper->counters[7] = platform::InterfaceCounters{1000, 2000, 1, 2};
  }
  const auto counters = vpn->traffic();
  EXPECT_EQ(counters.rx_bytes, 1000u);
  EXPECT_EQ(counters.tx_bytes, 2000u);
}

TEST(TunCounters, OnlyTheExactAliasIsRead) {
  struct Case {
    const char* alias;
    bool counters_readable;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> result;
    bool logged;
  };
  for (const auto& c : std::vector<Case>{{"tarvelo-tun", true, std::pair<std::uint64_t, std::uint64_t>{1000, 2000}, false},
                                         {"Tarvelo-TUN", true, std::nullopt, false},
                                         {"tarvelo-tun0", true, std::nullopt, false},
                                         {"tarvelo-tun", false, std::nullopt, true}}) {
    SCOPED_TRACE(c.alias);
    testing::LogCapture log("tarvelo_service::net_stats=debug");
    fakes::FakeIpHelper ip;
    ip.interfaces[c.alias] = 3;
    if (c.counters_readable) ip.counters[3] = platform::InterfaceCounters{1000, 2000, 0, 0};
    EXPECT_EQ(read_tun_counters(ip), c.result);
    EXPECT_EQ(log.contains("DEBUG tarvelo_service::net_stats: GetIfTable2 failed: status=0x1F"), c.logged);
  }
}

// A WireGuard engine whose disconnect waits at a gate until the test opens it, then writes its own
// state, as the engine does once its blocking calls are over.
class GatedTunnel final : public core::VpnTunnel {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
  };
  explicit GatedTunnel(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  core::VpnResult<void> connect(core::WireGuardConfig) override {
    connected_ = true;
    return {};
  }
  core::VpnResult<void> disconnect() override {
    {
      std::unique_lock lock(gate_->mutex);
      gate_->entered = true;
      gate_->changed.notify_all();
      gate_->changed.wait(lock, [&] { return gate_->open; });
    }
    connected_ = false;
    return {};
  }
  core::TunnelState status() override {
    return {connected_ ? core::TunnelState::Kind::Connected : core::TunnelState::Kind::Disconnected, {}};
  }
  std::pair<std::uint64_t, std::uint64_t> stats() override { return {0, 0}; }

 private:
  std::shared_ptr<Gate> gate_;
  std::atomic<bool> connected_{false};
};

// Set when the coroutine frame that holds it goes.
struct SetWhenGone {
  explicit SetWhenGone(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  SetWhenGone(SetWhenGone&&) = default;
  ~SetWhenGone() {
    if (flag_) *flag_ = true;
  }
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A connect that has to end the current session when the service's shutdown has begun: it holds
// the session-change lock, so the settle waits for it.
// `holding` is set once it holds the lock.
asio::awaitable<void> end_the_session_once_closing(std::shared_ptr<VpnManager> vpn, [[maybe_unused]] SetWhenGone gone,
                                                   std::shared_ptr<std::atomic<bool>> holding) {
  auto changes = co_await vpn->lock_session_changes();
  holding->store(true);
  while (!vpn->closing()) co_await rt::yield_now();
  co_await vpn->end_session();
}

asio::awaitable<void> begin_a_connect(std::shared_ptr<VpnManager> vpn, std::shared_ptr<std::atomic<bool>> gone,
                                      std::shared_ptr<std::atomic<bool>> holding) {
  SetWhenGone flag(std::move(gone));
  rt::spawn(end_the_session_once_closing(std::move(vpn), std::move(flag), std::move(holding))).detach();
  co_return;
}

asio::awaitable<bool> settle_within(std::shared_ptr<VpnManager> vpn, std::chrono::milliseconds limit) {
  auto settled = co_await rt::timeout(limit, vpn->settle());
  co_return settled.has_value();
}

// The shutdown gives up waiting for an engine disconnect that outlasts the settle limit and
// releases the runtime, with it every task and every reference the service held to the manager.
// The disconnect still runs on the blocking pool: it keeps the manager (and its engine) until it is
// over, and the manager goes with it.
TEST(SessionShutdown, AnEngineDisconnectOutlastingTheSettleLimitKeepsTheManager) {
  auto gate = std::make_shared<GatedTunnel::Gate>();
  auto runtime = rt::Runtime::create({.worker_threads = 2}).value();
  auto vpn = std::make_shared<VpnManager>(
      VpnManagerParts{std::make_unique<GatedTunnel>(gate), {}, std::make_shared<fakes::FakeIpHelper>()});
  ASSERT_TRUE(vpn->connect(wg_config()).has_value());
  auto connect_gone = std::make_shared<std::atomic<bool>>(false);
  auto connect_holds_the_lock = std::make_shared<std::atomic<bool>>(false);
  runtime->block_on(begin_a_connect(vpn, connect_gone, connect_holds_the_lock));
  ASSERT_TRUE(eventually([&] { return connect_holds_the_lock->load(); }, 30s));
  EXPECT_FALSE(runtime->block_on(settle_within(vpn, 50ms))) << "settled while a connect ends the session";
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->entered; }));
  }

  const std::weak_ptr<VpnManager> manager = vpn;
  vpn.reset();
  // The engine's disconnect ends once the runtime's shutdown has taken the connect that waited for
  // it.
  std::thread opener([&] {
    EXPECT_TRUE(eventually([&] { return connect_gone->load(); }, 60s));
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->changed.notify_all();
  });
  runtime.reset();
  opener.join();
  EXPECT_TRUE(manager.expired());
}

}  // namespace
}  // namespace tarvelo::service
