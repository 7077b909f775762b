// The IPC front end over the real pipe: the inline commands with their exact replies, a command
// whose subsystem is missing, and bridged bodies that wait while other clients are served.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/panic.hpp"

#include "common/log.hpp"
#include "eventually.hpp"
#include "ipc/frame_client.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "scoped_env.hpp"
#include "service/auth/credential.hpp"
#include "service/dispatcher.hpp"
#include "service/run_bodies.hpp"
#include "service/vpn/vpn_manager.hpp"
#include "service/wiring.hpp"
#include "temp_dir.hpp"

namespace tarvelo::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a test waits for an answer that must come (it returns as soon as it is there): long
// enough for a sanitizer build on a busy machine.
constexpr auto kReply = 30s;

// The IPC front end over the real pipe, wired with what each test needs: the real credential store
// in a temporary folder, a controller that is never connected, and the bodies the test registers.
class FrontEnd : public ::testing::Test {
 protected:
  FrontEnd() {
    wiring_->credentials = creds_;
    wiring_->make_vpn = [] { return std::make_shared<IdleVpn>(); };
    wiring_->make_profiles = [](std::shared_ptr<api::ApiClient>) -> Result<std::shared_ptr<RuleSetProfileManager>> {
      return std::shared_ptr<RuleSetProfileManager>();
    };
    wiring_->spawn_network_monitor = [](const ReconnectContext&) -> Result<void> { return {}; };
    wiring_->stop_network_monitor = [] {};
    wiring_->settle_sessions = []() -> boost::asio::awaitable<void> { co_return; };
    wiring_->set_client_credentials = [](api::ApiClient&, std::string, std::string) {};
    wiring_->cleanup_stale_dns = [] {};
    wiring_->cleanup_stale_routes = [] {};
  }
  void TearDown() override {
    server_task_.reset();
    runtime_.reset();
  }
  Result<void> start(std::size_t workers = 2, std::size_t pinned_loops = 0) {
    runtime_ = rt::Runtime::create({.worker_threads = workers, .pinned_loops = pinned_loops}).value();
    auto started = runtime_->block_on(
        [](std::shared_ptr<const ServiceWiring> w) -> boost::asio::awaitable<Result<rt::JoinHandle<void>>> {
          co_return start_ipc_handler(w, nullptr, nullptr, std::make_shared<const MemoryTuning>());
        }(wiring_));
    if (!started) return std::unexpected(started.error());
    server_task_ = std::make_unique<rt::JoinHandle<void>>(std::move(*started));
    return {};
  }
  ipc::FrameClient connect() {
    std::optional<ipc::FrameClient> client;
    (void)tarvelo::testing::eventually([&] {
      if (auto c = ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo")) client.emplace(std::move(*c));
      return client.has_value();
    }, kReply, 10ms);
    if (client) return std::move(*client);
    ADD_FAILURE() << "pipe not up";
    std::abort();
  }

  tarvelo::testing::TempDir root_;
  tarvelo::testing::ScopedEnv pipe_dir_{"TARVELO_PIPE_DIR", (root_ / "run").string()};
  tarvelo::testing::ScopedEnv program_data_{"PROGRAMDATA", (root_ / "programdata").string()};
  tarvelo::testing::ScopedEnv state_root_{"TARVELO_STATE_ROOT", (root_ / "state").string()};
  tarvelo::testing::ScopedEnv app_data_{"APPDATA", (root_ / "appdata").string()};
  std::shared_ptr<StoreCredentials> creds_ = std::make_shared<StoreCredentials>();
  std::shared_ptr<ServiceWiring> wiring_ = std::make_shared<ServiceWiring>();
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<rt::JoinHandle<void>> server_task_;
};

TEST_F(FrontEnd, InlineCommandsAnswerExactly) {
  ASSERT_TRUE(start());
  auto client = connect();
  struct Step {
    std::string command;
    std::string reply;  // "*" in place of a rule id's digits is filled from the previous reply
  };
  const std::vector<Step> steps = {
      {R"({"type":"get_status"})",
       R"({"type":"status_changed","status":"disconnected","mode":"auto","selected_node_id":null})"},
      {R"({"type":"set_mode","mode":"Smart"})",
       R"({"type":"status_changed","status":"disconnected","mode":"auto","selected_node_id":null})"},
      {R"({"type":"set_mode","mode":"smart"})",
       R"({"type":"status_changed","status":"disconnected","mode":"smart","selected_node_id":null})"},
      {R"({"type":"select_node","node_id":"no-such-node"})",
       R"({"type":"status_changed","status":"disconnected","mode":"smart","selected_node_id":"no-such-node"})"},
      {R"({"type":"set_mode","mode":"global"})",
       R"({"type":"status_changed","status":"disconnected","mode":"global","selected_node_id":null})"},
      {R"(["get_rules"])", R"({"type":"rules_update","rules":[]})"},
      {R"({"type":"get_stats"})", R"({"type":"stats_update","rx_bytes":0,"tx_bytes":0})"},
      {R"({"type":"login","token":""})",
       R"({"type":"auth_result","success":true,"is_temporary":false,"email":null,"message":"credentials updated"})"},
      {R"({"type":"disconnect"})",
       R"({"type":"status_changed","status":"disconnected","mode":"global","selected_node_id":null})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    EXPECT_EQ(client.call(s.command, kReply).value_or("?"), s.reply);
  }
  EXPECT_EQ(credential::load_api_key(), "");
  EXPECT_TRUE(credential::is_user_logged_in());
}

TEST_F(FrontEnd, RuleCommandsOverThePipe) {
  ASSERT_TRUE(start());
  auto client = connect();
  const auto added = client.call(R"({"type":"add_rule","pattern":"example.com","action":{"direct":null}})", kReply);
  ASSERT_TRUE(added);
  const auto id_at = added->find("\"id\":\"r") + 6;
  const std::string id = added->substr(id_at, added->find('"', id_at) - id_at);
  EXPECT_EQ(*added, R"({"type":"rules_update","rules":[{"id":")" + id +
                        R"(","pattern":"example.com","action":"direct","source":"user"}]})");
  const auto second = client.call(R"({"type":"add_rule","pattern":"x.org","action":"block"})", kReply).value_or("?");
  EXPECT_EQ(second.find(id, second.find("x.org")), std::string::npos);  // a new id
  EXPECT_EQ(client.call(R"({"type":"sync_rules"})", kReply).value_or("?"), second);
  EXPECT_EQ(client.call(R"({"type":"remove_rule","id":"nope"})", kReply).value_or("?"), second);
  const auto removed = client.call(R"({"type":"remove_rule","id":")" + id + R"("})", kReply).value_or("?");
  EXPECT_EQ(removed.find("example.com"), std::string::npos);
  EXPECT_NE(removed.find("x.org"), std::string::npos);
}

TEST_F(FrontEnd, CommandsWithoutTheirSubsystemGetOneErrorEach) {
  ASSERT_TRUE(start());
  auto client = connect();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"connect","node_id":"auto"})",
       R"({"type":"error","code":"CONNECT_FAILED","message":"connect is not available in this build"})"},
      {R"({"type":"get_profiles"})",
       R"({"type":"profile_error","code":"RELOAD_FAILED","message":"get_profiles is not available in this build"})"},
      {R"({"type":"get_plans"})",
       R"({"type":"error","code":"UNAVAILABLE","message":"get_plans is not available in this build"})"},
  };
  for (const auto& [command, reply] : cases) EXPECT_EQ(client.call(command, kReply).value_or("?"), reply);
}

TEST_F(FrontEnd, SlowBodiesDoNotHoldUpOtherClients) {
  std::atomic<int> running{0};
  std::atomic<bool> release{false};  // the bodies wait until the test lets them finish
  wiring_->bodies.set("get_plans", [&running, &release](std::shared_ptr<IpcHandler>, ipc::IpcCommand) -> boost::asio::awaitable<ipc::IpcEvent> {
    ++running;
    while (!release.load()) co_await rt::sleep(1ms);
    co_return ipc::IpcEvent::PlansLoaded{};
  });
  ASSERT_TRUE(start(/*workers=*/1));  // fewer workers than waiting bodies
  auto slow1 = connect();
  auto slow2 = connect();
  ASSERT_TRUE(slow1.send(R"({"type":"get_plans"})"));
  ASSERT_TRUE(slow2.send(R"({"type":"get_plans"})"));
  (void)tarvelo::testing::eventually([&] { return running.load() >= 2; });
  ASSERT_EQ(running.load(), 2);

  auto quick = connect();
  const auto status = quick.call(R"({"type":"get_status"})", kReply);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("status_changed"), std::string::npos);
  // Both bodies were still waiting when the status came back.
  EXPECT_FALSE(slow1.receive(0ms));
  EXPECT_FALSE(slow2.receive(0ms));
  release = true;
  EXPECT_EQ(slow1.receive(kReply).value_or("?"), R"({"type":"plans_loaded","plans":[]})");
  EXPECT_EQ(slow2.receive(kReply).value_or("?"), R"({"type":"plans_loaded","plans":[]})");
}

// A WireGuard engine whose connect holds (and so holds the VPN lock) until the test opens its gate.
class HeldTunnel final : public core::VpnTunnel {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool connected = false;
  };
  explicit HeldTunnel(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  core::VpnResult<void> connect(core::WireGuardConfig) override {
    std::unique_lock lock(gate_->mutex);
    gate_->entered = true;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->open; });
    gate_->connected = true;
    return {};
  }
  core::VpnResult<void> disconnect() override { return {}; }
  core::TunnelState status() override {
    std::lock_guard lock(gate_->mutex);
    return {gate_->connected ? core::TunnelState::Kind::Connected : core::TunnelState::Kind::Disconnected, {}};
  }
  std::pair<std::uint64_t, std::uint64_t> stats() override { return {7, 9}; }

 private:
  std::shared_ptr<Gate> gate_;
};

// A connect holds the VPN lock for the engine's whole run. Meanwhile the status queries wait for
// it, each holding up only its own connection: the rule commands of another connection on the
// same loop are answered, and so is a status query on a loop that the lock is free for again.
TEST_F(FrontEnd, ConnectHoldingTheVpnLockHoldsUpOnlyTheStatusQueries) {
  auto gate = std::make_shared<HeldTunnel::Gate>();
  auto manager = std::make_shared<VpnManager>(VpnManagerParts{.tunnel = std::make_unique<HeldTunnel>(gate)});
  wiring_->make_vpn = [manager] { return std::make_shared<VpnSessionControl>(manager); };
  ASSERT_TRUE(start(/*workers=*/2, /*pinned_loops=*/1));  // every connection on one loop
  auto status_client = connect();
  auto stats_client = connect();
  auto rules_client = connect();
  const std::string disconnected =
      R"({"type":"status_changed","status":"disconnected","mode":"auto","selected_node_id":null})";
  ASSERT_EQ(status_client.call(R"({"type":"get_status"})", 5s).value_or("?"), disconnected);
  ASSERT_EQ(stats_client.call(R"({"type":"get_stats"})", 5s).value_or("?"),
            R"({"type":"stats_update","rx_bytes":7,"tx_bytes":9})");

  // The gate opens when the test is done, passed or not, and the connect ends with it.
  struct Opener {
    std::shared_ptr<HeldTunnel::Gate> gate;
    std::thread connecting;
    void open() {
      {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
      }
      gate->changed.notify_all();
      if (connecting.joinable()) connecting.join();
    }
    ~Opener() { open(); }
  } opener{gate, std::thread([manager] { (void)manager->connect(core::WireGuardConfig{}); })};
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->entered; }));
  }
  ASSERT_TRUE(status_client.send(R"({"type":"get_status"})"));
  ASSERT_TRUE(stats_client.send(R"({"type":"get_stats"})"));

  // Answered while the connect still holds the lock.
  EXPECT_EQ(rules_client.call(R"({"type":"get_rules"})", 10s).value_or("?"), R"({"type":"rules_update","rules":[]})");
  const auto added = rules_client.call(R"({"type":"add_rule","pattern":"example.com","action":"direct"})", 10s);
  ASSERT_TRUE(added);
  EXPECT_NE(added->find("example.com"), std::string::npos);
  EXPECT_FALSE(status_client.receive(0ms));
  EXPECT_FALSE(stats_client.receive(0ms));

  opener.open();
  EXPECT_EQ(status_client.receive(10s).value_or("?"),
            R"({"type":"status_changed","status":"connected","mode":"auto","selected_node_id":null})");
  EXPECT_EQ(stats_client.receive(10s).value_or("?"), R"({"type":"stats_update","rx_bytes":7,"tx_bytes":9})");
  EXPECT_EQ(rules_client.call(R"({"type":"get_status"})", 5s).value_or("?"),
            R"({"type":"status_changed","status":"connected","mode":"auto","selected_node_id":null})");
}

class CommandLog : public log::Destination {
 public:
  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field>) override {
    if (target != "tarvelo_service::ipc_handler") return;
    std::lock_guard lock(mutex);
    lines.push_back(fmt::format("{} {}", log::level_name(level), message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(FrontEnd, CommandsAreLoggedWithStatusQueriesAtTrace) {
  static CommandLog sink;  // outlives every thread that may still hold it
  log::install(log::Filter::parse("trace"), &sink);
  ASSERT_TRUE(start());
  auto client = connect();
  for (const char* command : {R"({"type":"get_status"})", R"({"type":"get_stats"})", R"({"type":"get_rules"})",
                              R"({"type":"login","token":"0123456789abcdef"})"}) {
    ASSERT_TRUE(client.call(command, kReply));
  }
  log::install(log::Filter::parse("off"), nullptr);
  std::lock_guard lock(sink.mutex);
  ASSERT_EQ(sink.lines.size(), 4u);
  EXPECT_EQ(sink.lines[0], "TRACE IPC command: GetStatus");
  EXPECT_EQ(sink.lines[1], "TRACE IPC command: GetStats");
  EXPECT_EQ(sink.lines[2], "DEBUG IPC command: GetRules");
  EXPECT_EQ(sink.lines[3].rfind("DEBUG IPC command: Login", 0), 0u);
  EXPECT_EQ(sink.lines[3].find("0123456789abcdef"), std::string::npos);  // the key is not written whole
}

TEST_F(FrontEnd, OversizedRulesAreRefusedNamingTheLimit) {
  ASSERT_TRUE(start());
  auto client = connect();
  const std::string long_pattern(kMaxRulePatternBytes + 1, 'a');
  EXPECT_EQ(client.call(R"({"type":"add_rule","pattern":")" + long_pattern + R"(","action":"block"})", kReply).value_or("?"),
            R"({"type":"rule_error","message":"rule pattern of 4097 bytes refused: the limit is 4096 bytes"})");
  EXPECT_EQ(client.call(R"({"type":"get_rules"})", kReply).value_or("?"), R"({"type":"rules_update","rules":[]})");
}

std::mutex g_panic_mutex;
std::vector<std::string> g_panics;
void record_panic(std::string_view location, std::string_view message) {
  std::lock_guard lock(g_panic_mutex);
  g_panics.push_back(fmt::format("{}: {}", location, message));
}

// A body that throws is a panic: it is reported once (the line and the crash record), its
// connection ends without a reply, and every other connection goes on.
TEST_F(FrontEnd, PanickingBodyEndsOnlyItsConnectionAndIsReported) {
  {
    std::lock_guard lock(g_panic_mutex);
    g_panics.clear();
  }
  const auto previous = set_panic_reporter(record_panic);
  wiring_->bodies.set("get_plans", [](std::shared_ptr<IpcHandler>, ipc::IpcCommand) -> boost::asio::awaitable<ipc::IpcEvent> {
    co_await rt::sleep(1ms);
    throw std::runtime_error("body fault");
  });
  ASSERT_TRUE(start());
  auto bystander = connect();
  ASSERT_TRUE(bystander.call(R"({"type":"get_status"})", kReply));
  auto faulty = connect();
  ASSERT_TRUE(faulty.send(R"({"type":"get_plans"})"));
  EXPECT_TRUE(faulty.wait_closed(kReply));
  EXPECT_NE(bystander.call(R"({"type":"get_status"})", kReply).value_or("?").find("status_changed"), std::string::npos);
  server_task_.reset();
  runtime_.reset();
  set_panic_reporter(previous);
  std::lock_guard lock(g_panic_mutex);
  ASSERT_EQ(g_panics.size(), 1u);
  EXPECT_TRUE(g_panics[0].ends_with(": body fault")) << g_panics[0];
}

// A second front end on the same pipe is refused, and the first keeps serving on its socket.
TEST_F(FrontEnd, SecondInstanceIsRefusedAndTheFirstKeepsThePipe) {
  ASSERT_TRUE(start());
  auto client = connect();
  ASSERT_TRUE(client.call(R"({"type":"get_status"})", kReply));
  auto second = runtime_->block_on(
      [](std::shared_ptr<const ServiceWiring> w) -> boost::asio::awaitable<Result<rt::JoinHandle<void>>> {
        co_return start_ipc_handler(w, nullptr, nullptr, std::make_shared<const MemoryTuning>());
      }(wiring_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another instance is serving the pipe");
  EXPECT_TRUE(client.call(R"({"type":"get_status"})", kReply));
  EXPECT_TRUE(connect().call(R"({"type":"get_status"})", kReply));
}

// A socket file that nobody listens on (left by a run that was killed) is replaced.
TEST_F(FrontEnd, StaleSocketIsReplaced) {
  std::filesystem::create_directories(root_ / "run");
  ::chmod((root_ / "run").c_str(), 0755);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = (root_ / "run" / "tarvelo").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the file stays, nobody behind it
  ASSERT_TRUE(start());
  EXPECT_TRUE(connect().call(R"({"type":"get_status"})", kReply));
}

// Shutdown aborts the connection tasks, a command in the middle of its body included, and waits for
// them: the body's frame is unwound and the client's connection closed before the runtime is gone.
TEST_F(FrontEnd, ShutdownAbortsAndAwaitsTheConnections) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  wiring_->bodies.set("get_plans", [unwound, started](std::shared_ptr<IpcHandler>, ipc::IpcCommand) {
    return [](std::shared_ptr<std::atomic<bool>> u, std::shared_ptr<std::atomic<bool>> s) -> boost::asio::awaitable<ipc::IpcEvent> {
      struct Flag {
        std::shared_ptr<std::atomic<bool>> f;
        ~Flag() { f->store(true); }
      } flag{u};
      s->store(true);
      co_await rt::sleep(std::chrono::hours(1));
      co_return ipc::IpcEvent::PlansLoaded{};
    }(unwound, started);
  });
  ASSERT_TRUE(start());
  auto idle = connect();
  ASSERT_TRUE(idle.call(R"({"type":"get_status"})", kReply));
  auto busy = connect();
  ASSERT_TRUE(busy.send(R"({"type":"get_plans"})"));
  (void)tarvelo::testing::eventually([&] { return started->load(); });
  ASSERT_TRUE(started->load());
  server_task_.reset();
  runtime_.reset();
  EXPECT_TRUE(unwound->load());
  EXPECT_TRUE(idle.wait_closed(kReply));
  EXPECT_TRUE(busy.wait_closed(kReply));
}

TEST(FallbackConnect, NodeFallbackOnlyWhenTheSecondNodeConnected) {
  EXPECT_EQ(fallback_connect_reply("node-b", Result<void>{}).to_json(),
            R"({"type":"error","code":"NODE_FALLBACK","message":"Node offline, switched to node-b"})");
  EXPECT_EQ(fallback_connect_reply("node-b", std::unexpected(Error("handshake timed out"))).to_json(),
            R"({"type":"error","code":"CONNECT_FAILED","message":"handshake timed out"})");
}

}  // namespace
}  // namespace tarvelo::service
