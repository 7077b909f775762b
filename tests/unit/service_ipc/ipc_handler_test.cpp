// The inline commands on the handler state, over the real credential store in a temporary
// program-data folder and a VPN controller whose state the test sets.

#include "service/ipc_handler.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "api/client.hpp"
#include "common/log_limit.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "platform_fakes/platform_fakes.hpp"
#include "rt/runtime.hpp"
#include "scoped_env.hpp"
#include "service/auth/credential.hpp"
#include "service/auth/credential_platform.hpp"
#include "service/auth/fingerprint.hpp"
#include "service/dispatcher.hpp"
#include "service/dns_cleanup.hpp"
#include "service/vpn/vpn_manager.hpp"
#include "temp_dir.hpp"

namespace tarvelo::service {
namespace {

using namespace std::chrono_literals;
using tarvelo::testing::ScopedEnv;
using tarvelo::testing::TempDir;

class ScriptedVpn final : public VpnControl {
 public:
  std::atomic<VpnStatus> state{VpnStatus::Connected};
  std::atomic<int> disconnects{0};
  VpnStatus status() override { return state.load(); }
  void disconnect() override {
    ++disconnects;
    state = VpnStatus::Disconnected;
  }
  TrafficCounters stats() override { return {123, 456}; }
};

// The credential store in a folder of its own, for one test.
struct StoreFolder {
  TempDir dir;
  ScopedEnv program_data{"PROGRAMDATA", (dir / "programdata").string()};
  ScopedEnv state_root{"TARVELO_STATE_ROOT", (dir / "state").string()};
  ScopedEnv app_data{"APPDATA", (dir / "appdata").string()};
};

struct Fixture {
  StoreFolder store;
  boost::asio::io_context io;
  std::shared_ptr<ScriptedVpn> vpn = std::make_shared<ScriptedVpn>();
  std::shared_ptr<StoreCredentials> creds = std::make_shared<StoreCredentials>();
  std::atomic<int> cleanups{0};
  std::vector<std::pair<std::string, std::string>> client_credentials;
  IpcHandler handler;

  Fixture() {
    handler.vpn = vpn;
    handler.credentials = creds;
    handler.rules = std::make_shared<RuleList>();
    handler.reconnect = std::make_shared<ReconnectState>();
    handler.runtime = io.get_executor();
    handler.cleanup_delay = 20ms;
    handler.cleanup_stale_dns = [this] { ++cleanups; };
    // A real client that is never asked to reach the backend (a disconnect makes it drop its
    // kept-alive connections).
    handler.api = api::ApiClient::create(api::ApiSettings{}).value();
    handler.set_client_credentials = [this](api::ApiClient&, std::string key, std::string fp) {
      client_credentials.emplace_back(std::move(key), std::move(fp));
    };
  }
};

TEST(IpcHandlerInline, SetModeTable) {
  struct Case {
    const char* text;
    VpnMode stored;
  };
  const Case cases[] = {{"smart", VpnMode::Smart}, {"global", VpnMode::Global}, {"auto", VpnMode::Auto},
                        {"", VpnMode::Auto},        {"Smart", VpnMode::Auto},    {"GLOBAL", VpnMode::Auto},
                        {"smart ", VpnMode::Auto}};
  Fixture f;
  f.creds->save_gateway_for_mode(VpnMode::Smart, "node-s");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const StatusView view = f.handler.set_mode(c.text);
    EXPECT_EQ(credential::get_vpn_mode(), c.stored);
    EXPECT_EQ(view.mode, c.stored);
    EXPECT_EQ(view.status, VpnStatus::Connected);  // a running tunnel is left alone
    EXPECT_EQ(view.selected_node_id, c.stored == VpnMode::Smart ? std::optional<std::string>("node-s") : std::nullopt);
  }
  EXPECT_EQ(f.vpn->disconnects.load(), 0);
}

TEST(IpcHandlerInline, SelectNodeStoresForTheCurrentModeWithoutChecking) {
  Fixture f;
  f.creds->set_vpn_mode(VpnMode::Global);
  const StatusView view = f.handler.select_node("no-such-gateway");
  EXPECT_EQ(view, (StatusView{VpnStatus::Connected, VpnMode::Global, "no-such-gateway"}));
  EXPECT_EQ(credential::load_gateway_for_mode(VpnMode::Global), "no-such-gateway");
  EXPECT_EQ(credential::load_gateway_for_mode(VpnMode::Auto), std::nullopt);
}

TEST(IpcHandlerInline, RuleCommands) {
  Fixture f;
  EXPECT_TRUE(f.handler.get_rules().empty());
  auto list = f.handler.add_rule("example.com", RuleAction::Direct).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pattern, "example.com");
  EXPECT_EQ(list[0].action, RuleAction::Direct);
  ASSERT_GT(list[0].id.size(), 1u);
  EXPECT_EQ(list[0].id[0], 'r');
  EXPECT_EQ(list[0].id.find_first_not_of("0123456789", 1), std::string::npos);

  list = f.handler.add_rule("", RuleAction::Block).value();  // patterns are not checked
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].id, list[1].id);
  EXPECT_EQ(f.handler.get_rules(), list);

  EXPECT_EQ(f.handler.remove_rule("r-none"), list);  // nothing matches: unchanged
  list = f.handler.remove_rule(list[0].id);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pattern, "");
}

// Any local program may add rules, and every reply carries the whole list: a pattern beyond the
// pattern limit, a rule beyond the count limit and a pattern that would take the list beyond its
// size limit (counted as a reply writes the patterns, escaped) are refused, naming the limit, and
// the list stays as it was. The service's own limits where they are cheap to reach, small ones for
// the rest.
TEST(IpcHandlerInline, RuleListIsBounded) {
  struct Case {
    const char* name;
    RuleLimits limits;
    std::vector<std::string> before;  // added first, all accepted
    std::string pattern;
    std::optional<std::string> refusal;
  };
  const std::string control_4k(kMaxRulePatternBytes, '\x01');  // 24 KiB once escaped
  const std::string plain_4k(kMaxRulePatternBytes, 'x');
  // 42 escaped patterns (1,032,192 bytes) and 3 plain ones: 4,096 bytes left.
  std::vector<std::string> nearly_full(kMaxRuleListBytes / (6 * kMaxRulePatternBytes), control_4k);
  nearly_full.insert(nearly_full.end(), 3, plain_4k);
  const std::string quotes_4(4, '"');  // 8 bytes once escaped
  const Case cases[] = {
      {"longest pattern", {}, {}, plain_4k, std::nullopt},
      {"one byte too long", {}, {}, plain_4k + "x", "rule pattern of 4097 bytes refused: the limit is 4096 bytes"},
      {"far too long", {}, {"p", "q"}, std::string(1 << 20, 'x'),
       "rule pattern of 1048576 bytes refused: the limit is 4096 bytes"},
      {"fills the list exactly", {}, nearly_full, plain_4k, std::nullopt},
      {"as many bytes as sent but more once escaped", {}, nearly_full, std::string(kMaxRulePatternBytes - 1, 'x') + "\x01",
       "rule refused: the list's patterns are limited to 1048576 bytes in all"},
      {"escaped pattern into a nearly full list", {}, nearly_full, control_4k,
       "rule refused: the list's patterns are limited to 1048576 bytes in all"},
      {"last rule of the count", {.rules = 3}, {"a", "b"}, "c", std::nullopt},
      {"one rule beyond the count", {.rules = 3}, {"a", "b", "c"}, "d", "rule refused: the list is limited to 3 rules"},
      {"exactly the list size", {.list_bytes = 16}, {quotes_4}, quotes_4, std::nullopt},
      {"escaped beyond the list size", {.list_bytes = 16}, {quotes_4}, quotes_4 + "x",
       "rule refused: the list's patterns are limited to 16 bytes in all"},
  };
  EXPECT_EQ(RuleLimits{}.rules, 10'000u);
  EXPECT_EQ(RuleLimits{}.pattern_bytes, 4096u);
  EXPECT_EQ(RuleLimits{}.list_bytes, 1'048'576u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleList rules(c.limits);
    for (const auto& p : c.before) ASSERT_TRUE(rules.add(p, RuleAction::Proxy, 1));
    const auto before = rules.snapshot();
    const auto added = rules.add(c.pattern, RuleAction::Block, 2);
    if (!c.refusal) {
      ASSERT_TRUE(added.has_value()) << added.error().message;
      EXPECT_EQ(added->size(), c.before.size() + 1);
      EXPECT_EQ(added->back().pattern, c.pattern);
    } else {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().message, *c.refusal);
      EXPECT_EQ(rules.snapshot(), before);
    }
  }
}

// Removing rules gives their share of the size back.
TEST(IpcHandlerInline, RemovedRulesFreeTheirSize) {
  RuleList rules({.list_bytes = 12});
  const auto first = rules.add("\n\n\n", RuleAction::Proxy, 1).value();  // 6 bytes escaped
  ASSERT_TRUE(rules.add("abcdef", RuleAction::Proxy, 2));
  ASSERT_FALSE(rules.add("x", RuleAction::Proxy, 3));
  EXPECT_EQ(rules.remove(first.front().id).size(), 1u);
  ASSERT_TRUE(rules.add("\t\t\t", RuleAction::Proxy, 4));
  ASSERT_FALSE(rules.add("x", RuleAction::Proxy, 5));
  EXPECT_EQ(rules.snapshot().size(), 2u);
}

TEST(IpcHandlerInline, RuleIdsStayUniqueWithinOneMillisecondAndBackwardsClock) {
  RuleList rules;
  rules.add("a", RuleAction::Proxy, 1718000000000);
  rules.add("b", RuleAction::Proxy, 1718000000000);
  rules.add("c", RuleAction::Proxy, 1717999999999);  // clock set back
  auto list = rules.add("d", RuleAction::Proxy, 1718000000500).value();
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1718000000000", "r1718000000001", "r1718000000002", "r1718000000500"}));
  EXPECT_EQ(rules.remove("r1718000000001").size(), 3u);  // one removal takes one rule

  RuleList before_epoch;
  EXPECT_EQ(before_epoch.add("x", RuleAction::Proxy, -5)->back().id, "r0");
  EXPECT_EQ(before_epoch.add("y", RuleAction::Proxy, -5)->back().id, "r1");
}

TEST(IpcHandlerInline, ConcurrentRuleChangesAreAllApplied) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) (void)f.handler.add_rule("p", RuleAction::Proxy);
    });
  }
  for (auto& t : threads) t.join();
  auto list = f.handler.get_rules();
  EXPECT_EQ(list.size(), 200u);
  std::set<std::string> ids;
  for (const auto& r : list) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 200u);
}

TEST(IpcHandlerInline, LoginStoresKeyAndDropsTokensOfAnotherKey) {
  Fixture f;
  credential::save_api_key("old-key");
  credential::save_tokens("access", "refresh", "2030-01-01T00:00:00Z");
  f.handler.login("old-key");  // the same key: its session stays
  EXPECT_EQ(credential::platform::load(credential::target_for("access_token")), "access");

  f.handler.login("new-key");
  EXPECT_EQ(credential::load_api_key(), "new-key");
  EXPECT_TRUE(credential::is_user_logged_in());
  for (const char* key : {"access_token", "refresh_token", "token_expires_at"}) {
    EXPECT_EQ(credential::platform::load(credential::target_for(key)), std::nullopt) << key;
  }
  ASSERT_EQ(f.client_credentials.size(), 2u);
  EXPECT_EQ(f.client_credentials.back(),
            (std::pair<std::string, std::string>{"new-key", fingerprint::get_device_fingerprint()}));

  f.handler.login("");  // not validated: stored as it is
  EXPECT_EQ(credential::load_api_key(), "");
}

TEST(IpcHandlerInline, StatsComeFromTheVpn) {
  Fixture f;
  const auto stats = f.handler.get_stats();
  EXPECT_EQ(stats.rx_bytes, 123u);
  EXPECT_EQ(stats.tx_bytes, 456u);
}

TEST(IpcHandlerInline, DisconnectCleansDnsLaterUnlessASessionIsUpAgain) {
  {
    Fixture f;
    f.handler.reconnect->vpn_active = true;
    const StatusView view = f.handler.disconnect();
    EXPECT_EQ(view.status, VpnStatus::Disconnected);
    EXPECT_FALSE(f.handler.reconnect->vpn_active.load());
    EXPECT_EQ(f.cleanups.load(), 0);  // not at once
    f.io.run();
    EXPECT_EQ(f.cleanups.load(), 1);
  }
  {
    Fixture f;
    f.handler.disconnect();
    f.vpn->state = VpnStatus::Connected;  // a connect came in before the delay ran out
    f.io.run();
    EXPECT_EQ(f.cleanups.load(), 0);
  }
  {
    Fixture f;
    f.handler.disconnect();
    f.handler.disconnect();  // one clean-up covers both
    f.io.run();
    EXPECT_EQ(f.cleanups.load(), 1);
    EXPECT_EQ(f.vpn->disconnects.load(), 2);
  }
}

// When the clean-up that waits is due, for disconnects at the given times (seconds after the first):
// the delay after the latest, but no more than the longest wait after the first.
TEST(DisconnectCleanupSchedule, DueAfterTheLatestDisconnectButNoLaterThanTheLongestWaitAfterTheFirst) {
  struct Case {
    const char* name;
    std::vector<double> disconnects;
    double due;
  };
  const Case cases[] = {
      {"one", {0}, 3},
      {"three within the delay", {0, 1, 2.5}, 5.5},
      {"a pause longer than the delay", {0, 4}, 7},  // the timer has not fired: still the same one
      {"one a second for twelve seconds", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 10},
      {"the last just before the longest wait", {0, 6, 9.9}, 10},
      {"earlier times later (clock read on other threads)", {0, 2, 1}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;  // never run: no timer fires
    auto cleanups = std::make_shared<DisconnectCleanups>();
    const auto t0 = DisconnectCleanups::Clock::now();
    const auto at = [&](double seconds) {
      return t0 + std::chrono::duration_cast<DisconnectCleanups::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    EXPECT_EQ(cleanups->due(), std::nullopt);
    for (double t : c.disconnects) {
      cleanups->request(io.get_executor(), [](std::function<void()> done) { done(); }, 3000ms, 10000ms, at(t));
    }
    EXPECT_EQ(cleanups->due(), at(c.due));
    EXPECT_FALSE(cleanups->running());
  }
}

// A disconnect while a clean-up runs starts the next waiting one, which runs only once the
// running one is over, and what the latest disconnect asks for is what runs.
TEST(DisconnectCleanupSchedule, TheNextCleanUpWaitsForTheRunningOne) {
  boost::asio::io_context io;
  auto cleanups = std::make_shared<DisconnectCleanups>();
  std::vector<std::string> ran;
  std::function<void()> finish;
  const auto run_as = [&](std::string name) {
    return [&, name](std::function<void()> done) {
      ran.push_back(name);
      finish = std::move(done);
    };
  };
  cleanups->request(io.get_executor(), run_as("first"), 1ms, 1ms);
  io.run();
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  EXPECT_TRUE(cleanups->running());
  EXPECT_EQ(cleanups->due(), std::nullopt);

  cleanups->request(io.get_executor(), run_as("second"), 1ms, 1ms);
  cleanups->request(io.get_executor(), run_as("third"), 1ms, 1ms);
  ASSERT_TRUE(cleanups->due().has_value());
  io.restart();
  io.run();  // nothing is armed while the first runs
  EXPECT_EQ(ran, std::vector<std::string>{"first"});

  std::exchange(finish, {})();
  io.restart();
  io.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(cleanups->due(), std::nullopt);
  std::exchange(finish, {})();
  EXPECT_FALSE(cleanups->running());
}

// Ten thousand disconnects as fast as a client can send them, against the session control the
// service runs: while one clean-up runs (held here), the others leave no task behind them (one
// clean-up waits, as a timer), and a connect that asks for the session lock right after them gets
// it once the running clean-up is over, not after ten thousand more.
TEST(IpcHandlerInline, TenThousandDisconnectsLeaveOneCleanUpWaitingAndOneRunning) {
  tarvelo::testing::LogCapture quiet{"off"};
  Fixture f;
  auto runtime = rt::Runtime::create({.worker_threads = 2}).value();
  auto manager = std::make_shared<VpnManager>();
  f.handler.vpn = std::make_shared<VpnSessionControl>(manager);
  f.handler.runtime = runtime->executor();
  f.handler.cleanup_delay = 1ms;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  std::atomic<int> started{0}, finished{0};
  f.handler.cleanup_stale_dns = [&] {
    ++started;
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
    ++finished;
  };

  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(f.handler.disconnect().status, VpnStatus::Disconnected);
  ASSERT_TRUE(tarvelo::testing::eventually([&] { return started.load() == 1; }));
  EXPECT_LE(runtime->live_tasks(), 1u) << "tasks left behind by the disconnects";

  // The connect: it holds the session lock for its whole run.
  std::atomic<int> ran_before_connect{-1};
  auto connect = [](std::shared_ptr<VpnManager> manager, std::atomic<int>* started,
                    std::atomic<int>* ran_before) -> boost::asio::awaitable<void> {
    auto changes = co_await manager->lock_session_changes();
    ran_before->store(started->load());
  };
  auto connecting = runtime->spawn(connect(manager, &started, &ran_before_connect));
  ASSERT_TRUE(tarvelo::testing::eventually([&] { return runtime->live_tasks() >= 2; }));
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  ASSERT_TRUE(tarvelo::testing::eventually([&] { return ran_before_connect.load() >= 0; }));
  // The running one, and at most the one that waited.
  EXPECT_LE(ran_before_connect.load(), 2);
  // Then the one that waited (if the first did not cover every disconnect) runs, and nothing more.
  const auto& cleanups = f.handler.disconnect_cleanups;
  EXPECT_TRUE(tarvelo::testing::eventually([&] {
    return !cleanups->due() && !cleanups->running() && finished.load() == started.load() && runtime->live_tasks() == 0;
  }));
  EXPECT_LE(started.load(), 2);
  runtime.reset();  // before the gate goes
}

// What a client's repeated inline commands make the service write: the line naming each command
// (a debug line, one limit per kind of command), the disconnect's line, the login's fingerprint
// line and the clean-up's line pass through limits of their kinds, a few per window, as lines from
// outside. The same code run for the service itself (the start-up's clean-up and fingerprint)
// writes ordinary lines, every one.
TEST(IpcHandlerInline, RepeatedCommandsWriteLimitedLinesFromOutside) {
  tarvelo::testing::LogCapture log{"info,tarvelo_service::ipc_handler=debug"};
  Fixture f;
  auto runtime = rt::Runtime::create({.worker_threads = 2}).value();
  f.handler.vpn = std::make_shared<VpnSessionControl>(std::make_shared<VpnManager>());
  f.handler.runtime = runtime->executor();
  f.handler.cleanup_delay = 1ms;
  fakes::FakeRegistry registry;
  fakes::FakeSystemTools tools;
  std::atomic<int> cleanups{0};
  f.handler.cleanup_stale_dns = [&] {
    dns_cleanup::cleanup_stale_dns_on(tools, registry);
    ++cleanups;
  };
  const std::shared_ptr<IpcHandler> handler(&f.handler, [](IpcHandler*) {});
  const auto command = [](const char* text) { return ipc::IpcCommand::deserialize(text).value(); };

  // Three times the burst of each kind, all in one window of its limit however slowly they run: the
  // burst is written and every other line counted.
  constexpr std::size_t kEach = 3 * log::LineLimit::kDefaultBurst;
  {
    tarvelo::testing::HeldLimitsClock held;
    for (std::size_t i = 0; i < kEach; ++i) {
      runtime->block_on(handle_command(handler, command(R"({"type":"disconnect"})")));
      runtime->block_on(handle_command(handler, command(R"({"type":"login","token":"key"})")));
    }
    ASSERT_TRUE(tarvelo::testing::eventually([&] {
      return cleanups.load() >= 1 && !f.handler.disconnect_cleanups->due() && !f.handler.disconnect_cleanups->running();
    }));
    log::restart_limits();  // the window ends: the counts of the lines held back
  }
  struct Kind {
    const char* line;
    const char* about;  // the summary of the lines held back
    std::size_t caused;
  };
  const std::size_t cleaned = static_cast<std::size_t>(cleanups.load());
  const Kind kinds[] = {
      {"DEBUG tarvelo_service::ipc_handler: IPC command: Disconnect", "about disconnect commands", kEach},
      {"DEBUG tarvelo_service::ipc_handler: IPC command: Login", "about login commands", kEach},
      {"WARN tarvelo_service::vpn: VPN disconnect failed: VPN tunnel not connected", "about failed disconnects", kEach},
      {"INFO tarvelo_service::fingerprint: hardware fingerprint: ", "about the hardware fingerprint", kEach},
      {"INFO tarvelo_service::dns_cleanup: NRPT rule removed via PowerShell (DNS service notified)",
       "about NRPT rules removed", cleaned},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.line);
    const auto written = log.matching(kind.line);
    EXPECT_EQ(written.size(), std::min(kind.caused, log::LineLimit::kDefaultBurst));
    EXPECT_EQ(log.outside_matching(kind.line), written);
    EXPECT_EQ(log.held_back(kind.about), kind.caused - written.size()) << "every line held back is counted";
  }

  log.clear();
  dns_cleanup::cleanup_stale_dns_on(tools, registry);
  for (int i = 0; i < 10; ++i) (void)fingerprint::get_device_fingerprint();
  EXPECT_EQ(log.matching(kinds[3].line).size(), 10u);
  EXPECT_EQ(log.matching(kinds[4].line).size(), 1u);
  for (const Kind& kind : kinds) EXPECT_TRUE(log.outside_matching(kind.line).empty()) << kind.line;
  runtime.reset();
}

// The status values come from memory once read, and every kind of writer is still seen at once:
// this object, another part of the service (the credential functions), another process, and a
// removal.
TEST(StatusValuesInMemory, ServedFromMemoryAndEveryWriterIsSeen) {
  StoreFolder folder;
  credential::set_vpn_mode(VpnMode::Smart);
  credential::save_gateway_for_mode(VpnMode::Smart, "node-1");
  std::this_thread::sleep_for(150ms);  // older than the file times' granularity
  StoreCredentials store;
  EXPECT_EQ(store.status_values(), (StatusValues{VpnMode::Smart, "node-1"}));
  const auto reads = store.store_reads();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(store.status_values(), (StatusValues{VpnMode::Smart, "node-1"}));
  EXPECT_EQ(store.store_reads(), reads);  // no file was read again

  struct Writer {
    const char* name;
    std::function<void()> write;
    StatusValues expected;
  };
  const Writer writers[] = {
      {"this object", [&] { store.save_gateway_for_mode(VpnMode::Smart, "node-2"); }, {VpnMode::Smart, "node-2"}},
      {"the credential functions", [] { credential::set_vpn_mode(VpnMode::Global); }, {VpnMode::Global, std::nullopt}},
      {"another process",
       [] {
         const pid_t child = ::fork();
         if (child == 0) {
           credential::save_gateway_for_mode(VpnMode::Global, "node-3");
           ::_exit(0);
         }
         int status = 0;
         ::waitpid(child, &status, 0);
       },
       {VpnMode::Global, "node-3"}},
      {"a removal", [] { credential::platform::remove(credential::target_for("vpn_mode")); }, {VpnMode::Auto, std::nullopt}},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    w.write();
    // At once, even within the same tick of the file times.
    EXPECT_EQ(store.status_values(), w.expected);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(store.status_values(), w.expected);
    const auto settled = store.store_reads();
    EXPECT_EQ(store.status_values(), w.expected);
    EXPECT_EQ(store.store_reads(), settled);
  }
}

}  // namespace
}  // namespace tarvelo::service

#include "service/service_host.hpp"

namespace tarvelo::service {
namespace {

TEST(ServiceControlHandler, StopSendsOneMessageEachTimeAndTheStateStays) {
  auto [tx, rx] = ShutdownChannel::create();
  ControlHandlerState state(std::move(tx));
  EXPECT_EQ(service_control_handler(1, 0, nullptr, &state), 0u);      // STOP
  EXPECT_EQ(service_control_handler(4, 0, nullptr, &state), 0u);      // INTERROGATE
  EXPECT_EQ(service_control_handler(5, 0, nullptr, &state), 120u);    // SHUTDOWN
  EXPECT_EQ(service_control_handler(0x0F, 0, nullptr, &state), 120u); // PRESHUTDOWN
  EXPECT_EQ(service_control_handler(200, 0, nullptr, &state), 120u);  // user-defined
  EXPECT_TRUE(rx.recv());
  EXPECT_EQ(service_control_handler(1, 0, nullptr, &state), 0u);  // a second STOP is harmless
  EXPECT_TRUE(rx.recv());
}

TEST(ShutdownChannelTest, KeepsAnEarlyMessageAndFailsWhenClosed) {
  {
    auto [tx, rx] = ShutdownChannel::create();
    EXPECT_TRUE(tx.send());  // before anyone waits
    EXPECT_TRUE(rx.recv());
  }
  {
    auto pair = ShutdownChannel::create();
    auto rx = std::move(pair.second);
    { auto tx = std::move(pair.first); }
    const auto r = rx.recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "receiving on a closed channel");
  }
  {
    auto pair = ShutdownChannel::create();
    auto tx = std::move(pair.first);
    { auto rx = std::move(pair.second); }
    EXPECT_FALSE(tx.send());  // the body has gone: ignored
  }
}

}  // namespace
}  // namespace tarvelo::service
