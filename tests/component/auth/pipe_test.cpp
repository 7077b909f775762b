// Commands over the real pipe: the IPC front end wired as the service wires it (authentication,
// credentials, account and profile commands), against the local backend. Commands, request bodies
// and replies are compared byte for byte.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "eventually.hpp"
#include "test_backend/test_ca.hpp"
#include "ipc/frame_client.hpp"
#include "rt/runtime.hpp"
#include "service/profiles/active_state.hpp"
#include "service/profiles/ruleset_file_manager.hpp"
#include "service/run_bodies.hpp"
#include "service/wiring.hpp"

namespace tarvelo::testing {
namespace {

using namespace std::chrono_literals;
namespace credential = service::credential;

// The IPC front end as the service wires it, serving the real pipe with a given backend client.
class OverPipe : public AuthScenario {
 protected:
  // Points TARVELO_PIPE_DIR at a run folder inside this test's temporary folder. Because it is set
  // as a member before the constructor body runs, the variable is already in place when SetUp and
  // start() run.
  OverPipe() : pipe_dir_("TARVELO_PIPE_DIR", (tmp_ / "run").string()) {}
  // Both paths are checked before any test body starts the service, so a failed ASSERT stops the
  // test before it can send a single command.
  void SetUp() override {
    // Every file the commands write (rule-set cache, active selection) stays in this test's own
    // folder, never in the working folder of the test run.
    ASSERT_EQ(service::rule_set_cache_dir(), tmp_ / "local" / "Tarvelo" / "RuleSets");
    ASSERT_EQ(service::active_state_path(), tmp_ / "local" / "Tarvelo" / "active_state.json");
  }
  // Releases the server's join handle before the runtime it was started on, so the handle never
  // outlives that runtime. Both pointers are still null when start() was never called, and reset()
  // on null does nothing.
  ~OverPipe() override {
    server_.reset();
    runtime_.reset();
  }
  // Builds a two-worker runtime, runs the service's IPC start-up to completion on it with
  // block_on, and keeps the returned join handle in server_. It must be called before connect().
  void start(std::shared_ptr<api::ApiClient> client) {
    runtime_ = rt::Runtime::create({.worker_threads = 2}).value();
    auto wiring = service::service_wiring();
    // The coroutine takes the wiring and the client as parameters rather than captures. Parameters
    // are copied into the coroutine frame, whereas captures would live in the temporary lambda
    // object.
    auto started = runtime_->block_on(
        [](std::shared_ptr<const service::ServiceWiring> w,
           std::shared_ptr<api::ApiClient> c) -> boost::asio::awaitable<Result<rt::JoinHandle<void>>> {
          co_return service::start_ipc_handler(w, c, nullptr, std::make_shared<const service::MemoryTuning>());
        }(wiring, std::move(client)));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::make_unique<rt::JoinHandle<void>>(std::move(*started));
  }
  // Retries the connection to the service's Windows named pipe every 10 ms for up to 30 seconds,
  // and returns the first client that connects.
  ipc::FrameClient connect() {
    std::optional<ipc::FrameClient> client;
    (void)tarvelo::testing::eventually([&] {
      if (auto c = ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo")) client.emplace(std::move(*c));
      return client.has_value();
    }, 30s, 10ms);
    if (client) return std::move(*client);
    // With no client to return, the failure is recorded and the process is aborted, because a
    // function that yields a FrameClient has no plain return left.
    ADD_FAILURE() << "pipe not up";
    std::abort();
  }

  ScopedEnv pipe_dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  // The running IPC handler's join handle, released in the destructor before runtime_.
  std::unique_ptr<rt::JoinHandle<void>> server_;
};

using LoginOverPipe = OverPipe;

TEST_F(LoginOverPipe, LoginLogoutAndProfileEndToEnd) {
  // start() shares the fixture's client_ with the service, so the credentials set on it next are
  // the ones the service's backend requests carry.
  start(client_);
  // The test begins as a guest, with the key both stored and loaded into the client.
  credential::save_api_key("GUEST-KEY");
  client_->set_credentials("GUEST-KEY", kFingerprint);
  // One scripted reply per backend route the commands reach. The GitHub exchange answers 502, so
  // that step checks the failure reply, and logout answers 204 with no body.
  backend_.on("POST", "/api/v1/client/auth/otp/send", Reply::json(200, "{}"));
  backend_.on("POST", "/api/v1/client/auth/otp/verify",
              Reply::json(200, R"({"device":{"api_key":"USER-KEY"},"tokens":{"access_token":"A1","refresh_token":"R1",)"
                               R"("expires_at":"2030-02-01T00:00:00Z"}})"));
  backend_.on("GET", "/api/v1/profile", Reply::json(200, R"({"id":"u","email":"user@example.com","name":"U","role":"member"})"));
  backend_.on("POST", "/api/v1/client/auth/oauth/google/exchange",
              Reply::json(200, R"({"user":{"id":"u","email":"g@example.com","oauth_provider":"google"},"device":{"api_key":"G-KEY"}})"));
  backend_.on("POST", "/api/v1/client/auth/oauth/github/exchange", Reply::json(502, "{}"));
  backend_.on("POST", "/api/v1/client/auth/oauth/merge/confirm", Reply::json(200, "{}"));
  backend_.on("POST", "/api/v1/client/devices/logout", Reply::empty(204));

  auto pipe = connect();
  // One command, its expected reply and the first backend request it must cause. requests counts
  // every backend request the step makes, so a step that makes more or fewer fails even when the
  // first request matches.
  struct Step {
    std::string command;
    std::string reply;
    std::string path;  // the first backend request the step makes, with its exact body
    std::string body;
    std::size_t requests = 1;
  };
  // The device_info object that the verify and OAuth exchange bodies carry after the device
  // fingerprint.
  const std::string info = R"("device_info":{"name":"test-pc","device_type":"desktop","platform":"windows","client_version":"0.5.0"})";
  // Steps run in order over one connection and depend on each other. verify_otp logs the user in
  // with two requests, the verify and then the profile, so the next get_profile reports
  // is_temporary false. After logout the same backend profile comes back with an empty email and
  // is_temporary true. The failed GitHub exchange answers success false with a message and no
  // email, and confirm_merge forwards choice as user_choice.
  const std::vector<Step> steps = {
      {R"({"type":"send_otp","email":"user@example.com"})", R"({"type":"ok","message":"OTP sent"})",
       "/api/v1/client/auth/otp/send", R"({"email":"user@example.com"})"},
      {R"({"type":"verify_otp","email":"user@example.com","code":"123456"})",
       R"({"type":"auth_result","success":true,"is_temporary":false,"email":"user@example.com","message":null})",
       "/api/v1/client/auth/otp/verify",
       std::string(R"({"email":"user@example.com","code":"123456","device_fingerprint":")") + kFingerprint + "\"," + info + "}",
       2},  // then the profile
      {R"({"type":"get_profile"})",
       R"({"type":"profile_info","email":"user@example.com","name":"U","is_temporary":false,"role":"member"})",
       "/api/v1/profile", ""},
      {R"({"type":"oauth_google_exchange","code":"c","code_verifier":"v","redirect_uri":"r"})",
       R"({"type":"auth_result","success":true,"is_temporary":false,"email":"g@example.com","message":null})",
       "/api/v1/client/auth/oauth/google/exchange",
       std::string(R"({"code":"c","code_verifier":"v","redirect_uri":"r","device_fingerprint":")") + kFingerprint + "\"," + info +
           R"(,"merge_temporary_account":true})"},
      {R"({"type":"oauth_github_exchange","code":"c","redirect_uri":"r"})",
       R"({"type":"auth_result","success":false,"is_temporary":false,"email":null,"message":"GitHub OAuth exchange"})",
       "/api/v1/client/auth/oauth/github/exchange",
       std::string(R"({"code":"c","redirect_uri":"r","device_fingerprint":")") + kFingerprint + "\"," + info +
           R"(,"merge_temporary_account":true})"},
      {R"({"type":"confirm_merge","merge_token":"m","choice":"keep"})", R"({"type":"ok","message":"merge confirmed"})",
       "/api/v1/client/auth/oauth/merge/confirm", R"({"merge_token":"m","user_choice":"keep"})"},
      {R"({"type":"logout"})",
       R"({"type":"auth_result","success":true,"is_temporary":true,"email":null,"message":"logged out"})",
       "/api/v1/client/devices/logout", ""},
      {R"({"type":"get_profile"})", R"({"type":"profile_info","email":"","name":"U","is_temporary":true,"role":"member"})",
       "/api/v1/profile", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    // Clearing the log for each step makes the request count and sent[0] belong to this step
    // alone.
    backend_.clear_log();
    // value_or turns a failed or timed-out call into "?", which fails the comparison instead of
    // throwing.
    EXPECT_EQ(pipe.call(s.command, 30s).value_or("?"), s.reply);
    const auto sent = backend_.requests();
    // ASSERT rather than EXPECT, so sent[0] is never read from an empty list.
    ASSERT_EQ(sent.size(), s.requests);
    EXPECT_EQ(sent[0].path, s.path);
    EXPECT_EQ(sent[0].body, s.body);
  }
  // After all the steps, the Google exchange's key is the stored one: the failed GitHub exchange
  // did not replace it and logout kept it, while logout dropped the access token and the logged-in
  // flag.
  EXPECT_EQ(stored("api_key"), "G-KEY");
  EXPECT_EQ(stored("user_logged_in"), "false");
  EXPECT_EQ(stored("access_token"), std::nullopt);
}

// The account-information commands as the user interface sends them, through the pipe to the
// backend and back; replies compared byte for byte.
TEST_F(OverPipe, AccountCommandsEndToEnd) {
  // This test builds its own client instead of using client_, so the public-IP lookup goes to the
  // test backend's /ip route and the backend's CA is added to the client.
  api::ApiSettings settings;
  settings.base_url = backend_.base_url();
  settings.public_ip_url = backend_.origin() + "/ip";
  settings.extra_ca_pem = TestBackend::ca_pem();
  auto client = api::ApiClient::create(std::move(settings)).value();
  client->set_credentials("DEVICE-KEY-123456", kFingerprint);
  start(client);

  // The backend answers in its own shapes; the expected pipe replies below show how the service
  // reshapes each one.
  backend_.on("GET", "/api/v1/plans",
              Reply::json(200, R"({"plans":{"free":[{"id":"a","name":"Free","features":["Fast"],"max_devices":5}]}})"));
  backend_.on("GET", "/api/v1/client/subscription",
              Reply::json(200, R"({"plan":"free","expires_at":null,"traffic_used_gb":1.5,"traffic_limit_gb":10,"can_upgrade":true})"));
  backend_.on("GET", "/ip", Reply::text(200, " 203.0.113.9\n"));
  backend_.on("POST", "/api/v1/client/devices/console-link",
              Reply::json(200, R"({"link":"https://console.test/s?t=1","expires_in":60})"));
  backend_.on("GET", "/api/v1/client/version", Reply::json(200, R"({"latest_version":"0.6.0","update_available":true})"));

  auto pipe = connect();
  // Only the target of the first request, its path plus query string, is compared here, not its
  // body.
  struct Step {
    std::string command;
    std::string reply;
    std::string target;
  };
  // get_subscription is sent in the array form. The subscription's gigabyte figures reach the pipe
  // in bytes at 1024^3 per gigabyte, so 1.5 gives 1610612736 and 10 gives 10737418240. The IP text
  // arrives trimmed of its spaces and newline, the feature list becomes features_text, and
  // check_update adds the platform and current version as query parameters.
  const std::vector<Step> steps = {
      {R"({"type":"get_plans"})",
       R"({"type":"plans_loaded","plans":[{"id":"a","name":"Free","description":"","price_monthly_text":"Free",)"
       R"("price_yearly_text":"Free","max_devices":5,"features_text":"Fast"}]})",
       "/api/v1/plans"},
      {R"(["get_subscription"])",
       R"({"type":"subscription_update","plan_name":"Free","expires_at":null,"bandwidth_used_bytes":1610612736,)"
       R"("bandwidth_limit_bytes":10737418240,"show_upgrade_banner":true,"bandwidth_banner_text":null})",
       "/api/v1/client/subscription"},
      {R"({"type":"get_public_ip"})", R"({"type":"public_ip_update","ip":"203.0.113.9"})", "/ip"},
      {R"({"type":"generate_console_link","redirect":"tarvelo://back"})",
       R"({"type":"console_link_result","link":"https://console.test/s?t=1"})", "/api/v1/client/devices/console-link"},
      {R"({"type":"check_update"})",
       R"({"type":"update_available","latest_version":"0.6.0","download_url":"","release_notes":""})",
       "/api/v1/client/version?platform=windows&current=0.5.0"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    backend_.clear_log();
    EXPECT_EQ(pipe.call(s.command, 30s).value_or("?"), s.reply);
    const auto sent = backend_.requests();
    // ASSERT so that sent[0] exists; extra requests within a step are allowed here.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].target, s.target);
  }
}

// Profile commands through the pipe: the list with its quota, and an activation that is recorded,
// remembered in "active_state.json" and fetches the profile's rule-set files into the cache.
TEST_F(OverPipe, ProfileListAndActivationEndToEnd) {
  // Set before start(), and for this test only, to the test CA's certificate file.
  ScopedEnv ca("TARVELO_API_EXTRA_CA_FILE", TestCa::ca_file().string());
  client_->set_credentials("DEVICE-KEY-123456", kFingerprint);
  start(client_);

  const std::string api = "/api/v1/client/rule-set-profiles";
  backend_.on("GET", api, Reply::json(200, R"({"profiles":[{"id":"p1","name":"Home","is_active":true,"rule_set_count":1}]})"));
  backend_.on("GET", api + "/quota", Reply::json(200, R"({"current":1,"limit":3})"));
  backend_.on("POST", api + "/p1/activate", Reply::empty(204));
  // The rule set's URL points back at the test backend, so the download that activation triggers
  // is served by the /files/geo.srs route below.
  backend_.on("GET", api + "/p1/rule-sets",
              Reply::json(200, R"({"rule_sets":[{"id":"r1","name":"R","rules_json":{"version":3,"rules":[{"url":")" +
                                   backend_.origin() + R"(/files/geo.srs"}]}}]})"));
  backend_.on("GET", "/files/geo.srs", Reply::bytes(200, "SRS-BYTES"));

  auto pipe = connect();
  // The list and the quota come from two backend calls and are merged into one reply. Fields the
  // backend omits get defaults: an empty description, default_outbound tunnel and sync_state none.
  // With current 1 against limit 3, the quota carries can_create true.
  EXPECT_EQ(pipe.call(R"({"type":"get_profiles"})", 30s).value_or("?"),
            R"({"type":"profiles_updated","profiles":[{"id":"p1","name":"Home","description":"","is_active":true,)"
            R"("default_outbound":"tunnel","rule_set_count":1,"sync_state":"none","sync_downloaded":0,"sync_total":0}],)"
            R"("quota":{"current":1,"limit":3,"can_create":true}})");
  EXPECT_EQ(pipe.call(R"(["activate_profile","p1"])", 30s).value_or("?"),
            R"({"type":"active_state_changed","active_type":"profile","active_id":"p1"})");
  EXPECT_EQ(backend_.count("POST", api + "/p1/activate"), 1u);
  // The files are read right after the reply with no waiting, so activation must have written the
  // state file and finished the rule-set download before it answered.
  const auto folder = tmp_ / "local" / "Tarvelo";
  std::ifstream state(folder / "active_state.json");
  // The state file holds exactly this text, with two-space indentation and no trailing newline.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(state), {}), "{\n  \"type\": \"profile\",\n  \"id\": \"p1\"\n}");
  // The cached file is named after the last segment of the rule's URL and holds the served bytes
  // unchanged.
  std::ifstream file(folder / "RuleSets" / "geo.srs");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "SRS-BYTES");
}

}  // namespace
}  // namespace tarvelo::testing
