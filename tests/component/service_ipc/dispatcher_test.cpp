// The IPC front end over the real pipe: the inline commands with their exact replies, a command
// whose subsystem is missing, and bridged bodies that wait while other clients are served.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "ipc/frame_client.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "service/dispatcher.hpp"
#include "service/neighbours.hpp"
#include "service/run_bodies.hpp"

namespace tarvelo::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FrontEnd : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvelo-front-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("TARVELO_PIPE_DIR", (root_ / "run").c_str(), 1);
    neighbours() = Neighbours{};
    neighbours().credentials = creds_;
    command_bodies() = CommandBodies{};
  }
  void TearDown() override {
    server_task_.reset();
    runtime_.reset();
    neighbours() = Neighbours{};
    command_bodies() = CommandBodies{};
    ::unsetenv("TARVELO_PIPE_DIR");
    fs::remove_all(root_);
  }
  void start(std::size_t workers = 2) {
    runtime_ = rt::Runtime::create({.worker_threads = workers}).value();
    server_task_ = std::make_unique<rt::JoinHandle<void>>(runtime_->block_on([]() -> boost::asio::awaitable<rt::JoinHandle<void>> {
      co_return start_ipc_handler(nullptr, nullptr, std::make_shared<const MemoryTuning>());
    }));
  }
  ipc::FrameClient connect() {
    for (int i = 0; i < 300; ++i) {
      if (auto c = ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo")) return std::move(*c);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "pipe not up";
    std::abort();
  }

  fs::path root_;
  std::shared_ptr<MemoryCredentials> creds_ = std::make_shared<MemoryCredentials>();
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<rt::JoinHandle<void>> server_task_;
};

TEST_F(FrontEnd, InlineCommandsAnswerExactly) {
  start();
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
    EXPECT_EQ(client.call(s.command, 5s).value_or("?"), s.reply);
  }
  EXPECT_EQ(creds_->load_api_key(), "");
  EXPECT_TRUE(creds_->user_logged_in());
}

TEST_F(FrontEnd, RuleCommandsOverThePipe) {
  start();
  auto client = connect();
  const auto added = client.call(R"({"type":"add_rule","pattern":"example.com","action":{"direct":null}})", 5s);
  ASSERT_TRUE(added);
  const auto id_at = added->find("\"id\":\"r") + 6;
  const std::string id = added->substr(id_at, added->find('"', id_at) - id_at);
  EXPECT_EQ(*added, R"({"type":"rules_update","rules":[{"id":")" + id +
                        R"(","pattern":"example.com","action":"direct","source":"user"}]})");
  const auto second = client.call(R"({"type":"add_rule","pattern":"x.org","action":"block"})", 5s).value_or("?");
  EXPECT_EQ(second.find(id, second.find("x.org")), std::string::npos);  // a new id
  EXPECT_EQ(client.call(R"({"type":"sync_rules"})", 5s).value_or("?"), second);
  EXPECT_EQ(client.call(R"({"type":"remove_rule","id":"nope"})", 5s).value_or("?"), second);
  const auto removed = client.call(R"({"type":"remove_rule","id":")" + id + R"("})", 5s).value_or("?");
  EXPECT_EQ(removed.find("example.com"), std::string::npos);
  EXPECT_NE(removed.find("x.org"), std::string::npos);
}

TEST_F(FrontEnd, CommandsWithoutTheirSubsystemGetOneErrorEach) {
  start();
  auto client = connect();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"connect","node_id":"auto"})",
       R"({"type":"error","code":"CONNECT_FAILED","message":"connect is not available in this build"})"},
      {R"({"type":"get_profiles"})",
       R"({"type":"profile_error","code":"RELOAD_FAILED","message":"get_profiles is not available in this build"})"},
      {R"({"type":"get_plans"})",
       R"({"type":"error","code":"UNAVAILABLE","message":"get_plans is not available in this build"})"},
  };
  for (const auto& [command, reply] : cases) EXPECT_EQ(client.call(command, 5s).value_or("?"), reply);
}

TEST_F(FrontEnd, SlowBodiesDoNotHoldUpOtherClients) {
  std::atomic<int> running{0};
  command_bodies().set("get_plans", [&running](std::shared_ptr<IpcHandler>, ipc::IpcCommand) -> boost::asio::awaitable<ipc::IpcEvent> {
    ++running;
    co_await rt::sleep(2s);
    co_return ipc::IpcEvent::PlansLoaded{};
  });
  start(/*workers=*/1);  // fewer workers than waiting bodies
  auto slow1 = connect();
  auto slow2 = connect();
  ASSERT_TRUE(slow1.send(R"({"type":"get_plans"})"));
  ASSERT_TRUE(slow2.send(R"({"type":"get_plans"})"));
  for (int i = 0; i < 500 && running.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(running.load(), 2);

  auto quick = connect();
  const auto status = quick.call(R"({"type":"get_status"})", 5s);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("status_changed"), std::string::npos);
  // Both bodies were still waiting when the status came back.
  EXPECT_FALSE(slow1.receive(0ms));
  EXPECT_FALSE(slow2.receive(0ms));
  EXPECT_EQ(slow1.receive(10s).value_or("?"), R"({"type":"plans_loaded","plans":[]})");
  EXPECT_EQ(slow2.receive(10s).value_or("?"), R"({"type":"plans_loaded","plans":[]})");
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
  start();
  auto client = connect();
  for (const char* command : {R"({"type":"get_status"})", R"({"type":"get_stats"})", R"({"type":"get_rules"})",
                              R"({"type":"login","token":"0123456789abcdef"})"}) {
    ASSERT_TRUE(client.call(command, 5s));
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

TEST(FallbackConnect, NodeFallbackOnlyWhenTheSecondNodeConnected) {
  EXPECT_EQ(fallback_connect_reply("node-b", Result<void>{}).to_json(),
            R"({"type":"error","code":"NODE_FALLBACK","message":"Node offline, switched to node-b"})");
  EXPECT_EQ(fallback_connect_reply("node-b", std::unexpected(Error("handshake timed out"))).to_json(),
            R"({"type":"error","code":"CONNECT_FAILED","message":"handshake timed out"})");
}

}  // namespace
}  // namespace tarvelo::service
