// The network monitor's decisions and the automatic reconnection, on the built-in node's road (no
// backend) with a stand-in TUN inbound and delays shrunk to milliseconds.

#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rt/watch.hpp"
#include "service/vpn/connect_command.hpp"
#include "service/vpn/reconnect.hpp"
#include "vpn_test/vpn_test_support.hpp"

namespace tarvelo::service {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// An address-change watch fed by the test.
class FakeWatch final : public platform::AddressChangeWatch {
 public:
  Result<void> wait() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return fail("closed");
    auto next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  bool empty() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }
  void push(Result<void> r) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(r));
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Result<void>> queue_;
  bool closed_ = false;
};

// A switch that holds a session's stop or start until the test releases it, and counts the holds.
struct Gate {
  Gate() {
    auto [tx, rx] = rt::watch<bool>(false);
    release_tx = std::move(tx);
    release_rx = std::move(rx);
  }
  void release() { release_tx.send_replace(true); }
  std::atomic<int> held{0};
  rt::WatchSender<bool> release_tx;
  rt::WatchReceiver<bool> release_rx;
};

boost::asio::awaitable<void> hold(std::shared_ptr<Gate> gate) {
  gate->held.fetch_add(1);
  auto released = gate->release_rx;
  while (!released.borrow_and_update()) {
    if (!co_await released.changed()) break;
  }
}

boost::asio::awaitable<Result<void>> hold_start(std::shared_ptr<Gate> gate) {
  co_await hold(std::move(gate));
  co_return Result<void>{};
}

// The Disconnect command's delayed DNS clean-up, as its timer calls it on the runtime; `over` is
// set once it has run or been skipped.
boost::asio::awaitable<void> clean_up_after_disconnect(std::shared_ptr<VpnControl> control,
                                                       std::shared_ptr<std::atomic<int>> cleanups,
                                                       std::shared_ptr<std::atomic<bool>> over) {
  control->clean_up_unless_in_use([cleanups] { cleanups->fetch_add(1); }, [over] { over->store(true); });
  co_return;
}

class Reconnection : public ::testing::Test {
 protected:
  Reconnection() {
    auto tunnel = std::make_unique<testing::RecordingTunnel>();
    vpn = std::make_shared<VpnManager>(VpnManagerParts{std::move(tunnel), inbounds->factory(), nullptr});
    context.session = SessionContext{vpn, nullptr, nullptr, std::make_shared<const MemoryTuning>(),
                                     BuiltinNodeSettings{"127.0.0.1", "0b6e3c1d2f4a4b5c8d9e0f1a2b3c4d5e", "pw"}};
    context.reconnect = state;
    context.credentials = credentials;
    context.timings = ReconnectTimings{.first_delay = 10ms, .max_delay = 30000ms, .max_attempts = 5,
                                       .pause_after_disconnect = 5ms, .settle = 20ms, .retry_failed_wait = 20ms};
    vpn->set_reconnect_state(state);
    monitor = std::make_shared<NetworkMonitor>(rt.runtime(), context, watch);
  }

  // A session brought up as the Connect command does, then armed: grace passed.
  void connect_and_arm(std::vector<core::IpNetwork> exclusions = {}) {
    ConnectRequest request{std::string(kBuiltinNodeName), VpnMode::Smart, std::move(exclusions), vpn->begin_connect()};
    ASSERT_TRUE(rt.run(connect_routed(context.session, std::move(request))).has_value());
    state->vpn_active = true;
    state->grace_until_ms = 1;
  }
  bool watch_empty() { return watch->empty(); }
  bool reconnection_over() {
    return eventually([&] { return !state->reconnecting.load(); });
  }

  testing::LogCapture log{"info,tarvelo_service::ipc_handler=debug"};
  std::shared_ptr<testing::StandInInbounds> inbounds = std::make_shared<testing::StandInInbounds>();
  std::shared_ptr<testing::TestCredentials> credentials = std::make_shared<testing::TestCredentials>();
  std::shared_ptr<ReconnectState> state = std::make_shared<ReconnectState>();
  std::shared_ptr<FakeWatch> watch = std::make_shared<FakeWatch>();
  std::shared_ptr<VpnManager> vpn;
  ReconnectionContext context;
  testing::TestRuntime rt;
  std::shared_ptr<NetworkMonitor> monitor;
};

TEST_F(Reconnection, ChangesAreIgnoredUnlessTheVpnIsUpAndItsGracePassed) {
  monitor->on_address_change();
  EXPECT_TRUE(log.contains("INFO tarvelo_service::reconnect: Network change detected but VPN not active, ignoring"));

  state->vpn_active = true;
  state->grace_until_ms = unix_now_ms() + 60000;
  monitor->on_address_change();
  EXPECT_TRUE(log.contains("INFO tarvelo_service::reconnect: Network change detected but in grace period, ignoring"));

  state->grace_until_ms = 0;
  state->reconnecting = true;
  monitor->on_address_change();
  EXPECT_TRUE(log.contains(
      "INFO tarvelo_service::reconnect: Network change detected but reconnect already in progress, skipping"));
  EXPECT_FALSE(log.contains("triggering reconnect"));
  EXPECT_EQ(inbounds->created(), 0);
}

TEST_F(Reconnection, ReconnectsWhatWasConnectedWithItsExclusions) {
  connect_and_arm({*core::IpNetwork::parse("10.0.0.0/8"), *core::IpNetwork::parse("192.0.2.7/32")});
  monitor->on_address_change();
  ASSERT_TRUE(reconnection_over());

  EXPECT_TRUE(log.contains("INFO tarvelo_service::reconnect: Network change detected while VPN active, triggering reconnect"));
  EXPECT_TRUE(log.contains("INFO tarvelo_service::ipc_handler: Auto-reconnect: attempt 1 in 10ms"));
  // Nothing was stored for the mode: the node actually connected is reconnected.
  EXPECT_TRUE(log.contains("INFO tarvelo_service::ipc_handler: Auto-reconnect: reconnecting to ygkrq-ijqzhlhz"));
  EXPECT_TRUE(log.contains("INFO tarvelo_service::ipc_handler: Auto-reconnect: success"));
  EXPECT_FALSE(credentials->load_gateway_for_mode(VpnMode::Smart).has_value());
  EXPECT_EQ(vpn->status(), VpnStatus::Connected);
  EXPECT_TRUE(state->vpn_active);
  EXPECT_GT(state->grace_until_ms.load(), unix_now_ms() + 40000);

  const auto configs = inbounds->configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[1].route_exclude, configs[0].route_exclude);
  EXPECT_EQ(configs[1].route_exclude.size(), 3u);
  EXPECT_EQ(inbounds->most_running(), 1);
}

TEST_F(Reconnection, ChangesDuringAReconnectionStartNoSecondOne) {
  connect_and_arm();
  inbounds->hold_starts();  // the reconnection stays under way until released
  monitor->on_address_change();
  ASSERT_TRUE(eventually([&] { return !state->vpn_active.load(); }));
  monitor->on_address_change();
  EXPECT_EQ(log.matching("Network change detected but VPN not active, ignoring").size(), 1u);
  ASSERT_TRUE(eventually([&] { return inbounds->starts_waiting() == 1; }));
  monitor->on_address_change();
  EXPECT_EQ(log.matching("Network change detected but VPN not active, ignoring").size(), 2u);
  inbounds->release_starts();
  ASSERT_TRUE(reconnection_over());
  EXPECT_EQ(log.matching("Auto-reconnect: attempt").size(), 1u);
}

TEST_F(Reconnection, StoredNodeWhenNothingWasConnectedAndAbortWithoutOne) {
  state->vpn_active = true;
  state->grace_until_ms = 0;
  credentials->set_vpn_mode(VpnMode::Smart);
  credentials->save_gateway_for_mode(VpnMode::Smart, kBuiltinNodeGuid);
  monitor->on_address_change();
  ASSERT_TRUE(reconnection_over());
  EXPECT_TRUE(log.contains("Auto-reconnect: reconnecting to 2b50f283-e966-1193-bd6e-aadfba923e10"));
  EXPECT_EQ(vpn->status(), VpnStatus::Connected);

  // Another manager with nothing connected and nothing stored.
  vpn = std::make_shared<VpnManager>(VpnManagerParts{std::make_unique<testing::RecordingTunnel>(), inbounds->factory(), nullptr});
  vpn->set_reconnect_state(state);
  context.session.vpn = vpn;
  credentials->save_gateway_for_mode(VpnMode::Smart, "");
  monitor = std::make_shared<NetworkMonitor>(rt.runtime(), context, watch);
  state->vpn_active = true;
  state->grace_until_ms = 0;
  monitor->on_address_change();
  ASSERT_TRUE(reconnection_over());
  EXPECT_TRUE(log.contains("WARN tarvelo_service::ipc_handler: Auto-reconnect: no stored node, aborting"));
  EXPECT_FALSE(state->vpn_active);
}

TEST_F(Reconnection, GivesUpAfterFiveFailedAttempts) {
  connect_and_arm();
  inbounds->start_error = core::CoreError::outbound_not_found("Failed to create TUN device: Device error: gone");
  monitor->on_address_change();
  ASSERT_TRUE(eventually([&] { return log.contains("max attempts reached"); }));
  ASSERT_TRUE(reconnection_over());
  EXPECT_EQ(log.matching("WARN tarvelo_service::ipc_handler: Auto-reconnect: connect_routed failed: TUN start failed: "
                         "outbound not found: Failed to create TUN device: Device error: gone")
                .size(),
            5u);
  for (const char* line : {"attempt 1 in 10ms", "attempt 2 in 20ms", "attempt 3 in 40ms", "attempt 4 in 80ms",
                           "attempt 5 in 160ms"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  EXPECT_TRUE(log.contains("WARN tarvelo_service::ipc_handler: Auto-reconnect: max attempts reached, giving up"));
  EXPECT_FALSE(state->vpn_active);
  EXPECT_EQ(vpn->status(), VpnStatus::Disconnected);
}

TEST_F(Reconnection, ADisconnectCancelsTheReconnectionWhereverItIs) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first_delay;  // long enough that only the Disconnect ends the wait
    bool hold_start;                        // the inbound's start waits for the test
    const char* wait_for;                   // the log line after which the Disconnect comes
  };
  for (const auto& c : std::vector<Case>{{"while it waits", 10min, false, "attempt 1 in"},
                                         {"while it connects", 10ms, true, "reconnecting to"}}) {
    SCOPED_TRACE(c.name);
    log.clear();
    context.timings.first_delay = c.first_delay;
    monitor = std::make_shared<NetworkMonitor>(rt.runtime(), context, watch);
    connect_and_arm();
    if (c.hold_start) inbounds->hold_starts();
    monitor->on_address_change();
    ASSERT_TRUE(eventually([&] { return log.contains(c.wait_for); }));
    if (c.hold_start) {
      ASSERT_TRUE(eventually([&] { return inbounds->starts_waiting() == 1; }));
    }

    VpnSessionControl(vpn).disconnect();  // the Disconnect command's tunnel side
    inbounds->release_starts();
    ASSERT_TRUE(reconnection_over());
    EXPECT_FALSE(state->vpn_active);
    // Nothing comes back up: a start let go after the Disconnect is undone.
    EXPECT_TRUE(eventually([&] { return inbounds->starts_waiting() == 0; }));
    EXPECT_TRUE(inbounds->wait_running(0));
    // The stopped session's end is awaited a moment after its inbound stops: Disconnecting until then.
    EXPECT_TRUE(eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
    EXPECT_FALSE(log.contains("Auto-reconnect: success"));
  }
}

TEST_F(Reconnection, ANewSessionWaitsForTheTeardownOfTheOneAnAbortedReconnectionEnded) {
  struct Case {
    const char* name;
    bool disconnect_first;  // a Disconnect aborts the reconnection, a Connect follows
  };
  for (const auto& c : std::vector<Case>{{"aborted by a Connect", false}, {"aborted by a Disconnect", true}}) {
    SCOPED_TRACE(c.name);
    log.clear();
    inbounds = std::make_shared<testing::StandInInbounds>();
    vpn = std::make_shared<VpnManager>(VpnManagerParts{std::make_unique<testing::RecordingTunnel>(), inbounds->factory(), nullptr});
    vpn->set_reconnect_state(state);
    context.session.vpn = vpn;
    monitor = std::make_shared<NetworkMonitor>(rt.runtime(), context, watch);
    connect_and_arm();

    // The old session's clean-up is held while the reconnection waits for it.
    inbounds->hold_stops();
    monitor->on_address_change();
    ASSERT_TRUE(eventually([&] { return inbounds->stops_waiting() == 1; }));

    if (c.disconnect_first) VpnSessionControl(vpn).disconnect();
    ConnectRequest request{std::string(kBuiltinNodeName), VpnMode::Smart, {}, vpn->begin_connect()};
    ASSERT_TRUE(reconnection_over());
    auto connect = rt.runtime().spawn(connect_routed(context.session, std::move(request)));

    // However long the clean-up takes, nothing new is set up beside the old session.
    EXPECT_FALSE(eventually([&] { return inbounds->created() > 1; }, 500ms));
    EXPECT_EQ(vpn->status(), VpnStatus::Disconnecting);

    inbounds->release_stops();
    auto connected = rt.run(connect.join());
    ASSERT_TRUE(connected.has_value());
    EXPECT_TRUE(connected->has_value());
    EXPECT_EQ(vpn->status(), VpnStatus::Connected);
    EXPECT_EQ(inbounds->created(), 2);
    EXPECT_EQ(inbounds->stops(), 1);
    EXPECT_EQ(inbounds->running(), 1);
    EXPECT_EQ(inbounds->most_running(), 1);
    EXPECT_FALSE(log.contains("Auto-reconnect: success"));

    rt.run(vpn->end_session());
    EXPECT_EQ(inbounds->running(), 0);
  }
}

TEST_F(Reconnection, TheDnsCleanUpAfterADisconnectLeavesASessionThatStartsOrRunsAlone) {
  struct Case {
    const char* name;
    bool connect;    // a connect comes before the clean-up's turn
    bool hold;       // and is held where its DNS rule is written
    bool cleans_up;
  };
  for (const auto& c : std::vector<Case>{{"nothing starts or runs", false, false, true},
                                         {"a start held where it writes its DNS rule", true, true, false},
                                         {"a session is up", true, false, false}}) {
    SCOPED_TRACE(c.name);
    log.clear();
    inbounds = std::make_shared<testing::StandInInbounds>();
    vpn = std::make_shared<VpnManager>(VpnManagerParts{std::make_unique<testing::RecordingTunnel>(), inbounds->factory(), nullptr});
    context.session.vpn = vpn;
    auto gate = std::make_shared<Gate>();
    if (c.hold) inbounds->on_start = [gate](std::shared_ptr<core::Router>) { return hold_start(gate); };
    std::optional<rt::JoinHandle<std::expected<void, std::string>>> connect;
    if (c.connect) {
      ConnectRequest request{std::string(kBuiltinNodeName), VpnMode::Smart, {}, vpn->begin_connect()};
      connect = rt.runtime().spawn(connect_routed(context.session, std::move(request)));
      if (c.hold) {
        ASSERT_TRUE(eventually([&] { return gate->held.load() == 1; }));
      } else {
        ASSERT_TRUE(rt.run(connect->join()).value().has_value());
      }
    }

    auto cleanups = std::make_shared<std::atomic<int>>(0);
    auto over = std::make_shared<std::atomic<bool>>(false);
    rt.run(clean_up_after_disconnect(std::make_shared<VpnSessionControl>(vpn), cleanups, over));
    if (c.hold) {
      // Not while the start writes its rule...
      EXPECT_FALSE(eventually([&] { return cleanups->load() > 0; }, 300ms));
      EXPECT_FALSE(over->load());
      gate->release();
      ASSERT_TRUE(rt.run(connect->join()).value().has_value());
    }
    // ...and not after it either: the session is up. Its end is told either way.
    ASSERT_TRUE(eventually([&] { return over->load(); }));
    EXPECT_EQ(log.contains("Skipping DNS clean-up after disconnect"), !c.cleans_up);
    EXPECT_EQ(cleanups->load(), c.cleans_up ? 1 : 0);
    EXPECT_EQ(vpn->status(), c.connect ? VpnStatus::Connected : VpnStatus::Disconnected);

    inbounds->on_start = nullptr;
    rt.run(vpn->end_session());
  }
}

TEST_F(Reconnection, TheMonitorLoopRetriesFailedWaitsAndStops) {
  std::thread loop([m = monitor] { m->run(); });
  watch->push(fail("netlink gone"));
  watch->push(Result<void>{});
  ASSERT_TRUE(eventually([&] { return log.contains("Network change detected but VPN not active, ignoring"); }));
  monitor->stop();
  loop.join();
  EXPECT_TRUE(log.contains("INFO tarvelo_service::reconnect: Network monitor started"));
  EXPECT_TRUE(log.contains("WARN tarvelo_service::reconnect: NotifyAddrChange failed, retrying in 5s"));
}

// A stop while a change is being handled returns only after it: the change may start a task on
// the runtime, which has to stand until then. The handling is held on the manager's lock.
TEST_F(Reconnection, StopWaitsForAChangeBeingHandled) {
  std::thread loop([m = monitor] { m->run(); });
  std::atomic<bool> stopped{false};
  bool stopped_while_held = false;
  std::thread stopper;
  {
    auto held = vpn->lock();
    watch->push(Result<void>{});
    ASSERT_TRUE(eventually([&] { return watch_empty(); }));
    stopper = std::thread([&] {
      monitor->stop();
      stopped = true;
    });
    // Either the stop came before the change was taken up (then it is never handled), or it
    // waits for the handling, which cannot go on while the lock is held.
    stopped_while_held = eventually([&] { return stopped.load(); }, 300ms);
  }
  stopper.join();
  if (stopped_while_held) {
    EXPECT_FALSE(eventually([&] { return log.contains("Network change detected"); }, 300ms))
        << "a change was handled after stop() returned";
  }
  loop.join();
}

// Once stopped, the monitor holds nothing of the session, though it and its thread may outlive the
// stop: a process that ends right after it lets the session go (its adapter and DNS settings).
TEST_F(Reconnection, AStoppedMonitorLetsTheSessionGo) {
  std::thread loop([m = monitor] { m->run(); });
  ASSERT_TRUE(eventually([&] { return log.contains("Network monitor started"); }));
  const std::weak_ptr<VpnManager> manager = vpn;
  monitor->stop();
  vpn.reset();
  context.session.vpn.reset();
  EXPECT_TRUE(manager.expired());
  loop.join();
}

TEST_F(Reconnection, SpawnedMonitorRunsOnItsOwnThread) {
  auto spawned = spawn_network_monitor(rt.runtime(), context, watch);
  ASSERT_TRUE(spawned.has_value());
  watch->push(Result<void>{});
  ASSERT_TRUE(eventually([&] { return log.contains("Network change detected but VPN not active, ignoring"); }));
  (*spawned)->stop();
}

}  // namespace
}  // namespace tarvelo::service
