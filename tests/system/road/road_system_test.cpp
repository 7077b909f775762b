// The road as a user meets it, through the real service program in the demo's world of network
// namespaces (scripts/lib/road.sh): the world itself, login by e-mail code against the scripted
// backend, the node list with both gateways probed, status, logout, and the backend's faults (5xx,
// down, an expired access token with a working refresh, a revoked session) with the recovery after
// each. After every test, no secret the backend issued may appear whole in the service's output.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/frame_client.hpp"
#include "road_world/road_world.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kEmail = "demo@road.test";

using tarvelo::testing::run_command;

std::string run(const std::string& command, int* status = nullptr) { return run_command(command, status); }

// One world for the suite: building it and starting the service takes about two seconds.
struct World {
  tarvelo::testing::RoadWorld road{std::map<std::string, std::string>{{"ROAD_FILE_MB", "1"}}};
  bool up = false;
  std::string failure;

  void build() {
    up = road.up() && road.start_service();
    failure = road.failure();
  }

  std::string env(const std::string& key) const { return road.env(key); }

  json stats() const { return json::parse(road.control("stats"), nullptr, false); }

  // The secrets of the run that appear whole in the service's output.
  std::vector<std::string> leaked_secrets() const { return road.leaked_secrets(road.service_output()); }
};

World* world = nullptr;

class Road : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    world = new World;
    world->build();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    ASSERT_TRUE(world && world->up) << (world ? world->failure : "");
    ASSERT_EQ(world->road.control("fault/none"), "ok\n");
  }
  void TearDown() override {
    if (world == nullptr || !world->up) return;
    EXPECT_EQ(world->leaked_secrets(), std::vector<std::string>()) << "secrets in the service's log or console output";
  }

  // One command over the service's pipe; the reply as JSON.
  static json call(const std::string& command, std::chrono::milliseconds timeout = 20s) {
    auto client = tarvelo::ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo");
    if (!client) return json();
    auto reply = client->call(command, timeout);
    if (!reply) return json();
    return json::parse(*reply, nullptr, false);
  }

  // The code the backend mailed for kEmail.
  static std::string mailed_code() {
    std::ifstream in(world->env("ROAD_CODE_FILE"));
    std::string email, code;
    in >> email >> code;
    return email == kEmail ? code : std::string();
  }

  static json verify(const std::string& code) {
    return call(json{{"type", "verify_otp"}, {"email", kEmail}, {"code", code}}.dump());
  }

  static void log_in() {
    ASSERT_EQ(call(json{{"type", "send_otp"}, {"email", kEmail}}.dump())["type"], "ok");
    ASSERT_EQ(verify(mailed_code())["success"], true);
  }

  static std::uint64_t requests(const json& stats, const std::string& route) {
    return stats["requests"].value(route, std::uint64_t{0});
  }
};

TEST_F(Road, EmailCodeLoginProfileStatusAndLogout) {
  const json sent = call(json{{"type", "send_otp"}, {"email", kEmail}}.dump());
  EXPECT_EQ(sent, (json{{"type", "ok"}, {"message", "A sign-in code was sent to demo@road.test"}}));
  const std::string code = mailed_code();
  ASSERT_EQ(code.size(), 6u);
  const std::string wrong = code == "000000" ? "000001" : "000000";

  const json refused = verify(wrong);
  EXPECT_EQ(refused, (json{{"type", "auth_result"}, {"success", false}, {"is_temporary", false}, {"email", nullptr},
                           {"message", "verify OTP"}}));
  const json accepted = verify(code);
  EXPECT_EQ(accepted, (json{{"type", "auth_result"}, {"success", true}, {"is_temporary", false}, {"email", kEmail},
                            {"message", nullptr}}));
  EXPECT_EQ(verify(code)["success"], false) << "a code is good once";

  EXPECT_EQ(call(R"({"type":"get_profile"})"),
            (json{{"type", "profile_info"}, {"email", kEmail}, {"name", "Road Demo"}, {"is_temporary", false}, {"role", "user"}}));
  EXPECT_EQ(call(R"({"type":"get_status"})"),
            (json{{"type", "status_changed"}, {"status", "disconnected"}, {"mode", "auto"}, {"selected_node_id", nullptr}}));

  EXPECT_EQ(call(R"({"type":"logout"})"), (json{{"type", "auth_result"}, {"success", true}, {"is_temporary", true},
                                                {"email", nullptr}, {"message", "logged out"}}));
  const json after = call(R"({"type":"get_profile"})");
  EXPECT_EQ(after["type"], "profile_info") << after;
  EXPECT_EQ(after["email"], "");
  EXPECT_EQ(after["is_temporary"], true);
  const json s = world->stats();
  EXPECT_EQ(s["unauthorized"], 0) << s;
}

// The world the road runs in, before any tunnel: the file by its DNS name (byte for byte) and the
// UDP echo, from the client namespace through the router; the Corvanta gateway killed and back.
TEST_F(Road, TheInternetAnswersByNameWithoutATunnel) {
  const World& e = *world;
  const std::string in_client = "ip netns exec " + e.env("ROAD_NS_C") + " ";
  EXPECT_EQ(run(in_client + "getent hosts " + e.env("ROAD_FILE_HOST") + " | cut -d' ' -f1"), e.env("ROAD_INTERNET_IP") + "\n");
  EXPECT_EQ(run(in_client + "curl -sf -m 10 " + e.env("ROAD_FILE_URL") + " | sha256sum"), e.env("ROAD_FILE_SHA256") + "  -\n");
  EXPECT_EQ(run(in_client + "sh -c \"printf road | nc -u -w 1 " + e.env("ROAD_FILE_HOST") + " " + e.env("ROAD_ECHO_UDP_PORT") + "\""), "road");
  // An unknown name is refused at once.
  int status = 0;
  run(in_client + "getent hosts nowhere.road.test", &status);
  EXPECT_EQ(status, 2);

  // The Corvanta gateway goes away at once and comes back on the same address.
  const std::string knock = in_client + "nc -z -w 2 " + e.env("ROAD_CV_IP") + " " + e.env("ROAD_CV_PORT");
  run(knock, &status);
  EXPECT_EQ(status, 0);
  world->road.road("stop-corvanta", "", &status);
  ASSERT_EQ(status, 0);
  run(knock, &status);
  EXPECT_NE(status, 0);
  world->road.road("start-corvanta", "", &status);
  ASSERT_EQ(status, 0);
  run(knock, &status);
  EXPECT_EQ(status, 0);
}

// Both gateways of the backend's list, each probed in its namespace: the connect time to its probe
// port and the gateway's own measurements, in the backend's order.
void expect_both_gateways(const json& event) {
  ASSERT_EQ(event["type"], "nodes_updated") << event;
  ASSERT_EQ(event["nodes"].size(), 2u) << event;
  struct Expected {
    const char* id_key;
    const char* name;
    const char* type;
    const char* country;
    const char* code;
    int file_ms;
  };
  const Expected expected[] = {{"ROAD_CV_ID", "Frankfurt", "combo", "Germany", "DE", 3},
                               {"ROAD_WG_ID", "Amsterdam", "wireguard", "Netherlands", "NL", 8}};
  for (std::size_t i = 0; i < 2; ++i) {
    const json& node = event["nodes"][i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(node["id"], world->env(expected[i].id_key));
    EXPECT_EQ(node["name"], expected[i].name);
    EXPECT_EQ(node["gateway_type"], expected[i].type);
    EXPECT_EQ(node["country"], expected[i].country);
    EXPECT_EQ(node["country_code"], expected[i].code);
    ASSERT_TRUE(node["latency_ms"].is_number()) << "the probe port did not answer: " << node;
    EXPECT_EQ(node["local_rtt_ms"], node["latency_ms"]);
    EXPECT_LT(node["latency_ms"].get<int>(), 3000);
    const json tests = json::array({{{"target", "files.road.test"}, {"latency_ms", expected[i].file_ms}, {"status", "ok"}},
                                    {{"target", "203.0.113.53"}, {"latency_ms", 1}, {"status", "ok"}}});
    EXPECT_EQ(node["ping_tests"], tests);
  }
}

// The node list code against the world, run in the client namespace as the service would run it.
TEST_F(Road, NodeListOfTheWorldsGateways) {
  int status = -1;
  const std::string out = run("ip netns exec " + world->env("ROAD_NS_C") + " env TARVELO_API_BASE_URL=" +
                                  world->env("ROAD_API_URL") + " TARVELO_API_EXTRA_CA_FILE=" +
                                  world->env("ROAD_CA_FILE") + " " NODE_LIST_EXE,
                              &status);
  ASSERT_EQ(status, 0) << out;
  expect_both_gateways(json::parse(out, nullptr, false));
}

TEST_F(Road, NodeListOverThePipe) {
  log_in();
  const json piped = call(R"({"type":"get_nodes"})");
  expect_both_gateways(piped);
}

// The backend's faults as the user meets them: each command fails with the service's own error
// text while the fault lasts, and the next one after the backend recovers succeeds.
TEST_F(Road, BackendFaultsAndRecovery) {
  log_in();
  struct Case {
    const char* fault;         // control path that injects it
    json during;               // reply to get_profile while it lasts
    const char* refresh_note;  // what happens to the token refresh
    int refreshes;             // refresh requests it causes
  };
  const json profile = {{"type", "profile_info"}, {"email", kEmail}, {"name", "Road Demo"}, {"is_temporary", false}, {"role", "user"}};
  const Case cases[] = {
      {"fault/5xx", {{"type", "error"}, {"code", "PROFILE_FAILED"}, {"message", "HTTP 503: backend under maintenance"}}, "none", 0},
      {"expire-tokens", profile, "one refresh with a new token pair, then the request again", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const json before = world->stats();
    ASSERT_EQ(world->road.control(c.fault), "ok\n");
    EXPECT_EQ(call(R"({"type":"get_profile"})"), c.during) << c.refresh_note;
    const json after = world->stats();
    EXPECT_EQ(requests(after, "POST client/auth/otp/refresh") - requests(before, "POST client/auth/otp/refresh"),
              static_cast<std::uint64_t>(c.refreshes));
    ASSERT_EQ(world->road.control("fault/none"), "ok\n");
    EXPECT_EQ(call(R"({"type":"get_profile"})"), profile);
  }

  // Down: the connection is refused; the reply says so and nothing is retried on the user's behalf.
  {
    ASSERT_EQ(world->road.control("fault/down"), "ok\n");
    const json during = call(R"({"type":"get_profile"})");
    EXPECT_EQ(during["code"], "PROFILE_FAILED") << during;
    EXPECT_TRUE(during["message"].get<std::string>().starts_with("network error: ")) << during;
    ASSERT_EQ(world->road.control("fault/none"), "ok\n");
    EXPECT_EQ(call(R"({"type":"get_profile"})"), profile);
  }

  // A revoked session: the refresh is refused too, the service drops its tokens and goes on as the
  // device it still is.
  {
    ASSERT_EQ(world->road.control("revoke-session"), "ok\n");
    const json during = call(R"({"type":"get_profile"})");
    EXPECT_EQ(during, (json{{"type", "error"}, {"code", "PROFILE_FAILED"}, {"message", "auth required"}}));
    EXPECT_NE(world->road.service_log().find("session expired"), std::string::npos);
    const json next = call(R"({"type":"get_profile"})");
    EXPECT_EQ(next["type"], "profile_info") << next;
  }
}

}  // namespace
