/*
 * Drives the auth service's command handlers (OTP send and verify, Google and GitHub OAuth
 * exchange, merge confirmation, logout and the profile query) against the scripted backend. Each
 * test checks the event a handler returns, the bodies and headers it sent, what ends up in the
 * credential files and in the client, and the log lines written. previous_session() seeds a guest
 * key and old tokens, so a test can see what a flow keeps, replaces or drops. Two tests go beyond
 * single calls: one runs a login and a logout on one io_context to check that they are serialised,
 * and one repeats every command under held log-limit clocks to check limits per kind of line.
 */
#include <functional>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "common/log_limit.hpp"
#include "eventually.hpp"
#include "service/auth/auth_commands.hpp"
#include "service/auth/profile_command.hpp"

namespace tarvelo::testing {
namespace {

namespace auth = service::auth;
namespace credential = service::credential;
using namespace std::chrono_literals;

// Paths under the backend root; the backend's routes and its request log are both keyed by them.
constexpr const char* kProfile = "/api/v1/profile";
constexpr const char* kRefresh = "/api/v1/client/auth/otp/refresh";
constexpr const char* kSendOtp = "/api/v1/client/auth/otp/send";
constexpr const char* kVerifyOtp = "/api/v1/client/auth/otp/verify";
constexpr const char* kGoogle = "/api/v1/client/auth/oauth/google/exchange";
constexpr const char* kGithub = "/api/v1/client/auth/oauth/github/exchange";
constexpr const char* kMerge = "/api/v1/client/auth/oauth/merge/confirm";
constexpr const char* kLogout = "/api/v1/client/devices/logout";

// The device_info JSON that sign-in bodies must embed; its name matches the COMPUTERNAME set by
// the fixture.
std::string device_info() {
  return R"({"name":"test-pc","device_type":"desktop","platform":"windows","client_version":"0.5.0"})";
}

class LoginFlows : public AuthScenario {
 protected:
  // A registered guest device holding a user's tokens from an earlier login.
  void previous_session() {
    // Seeds both the store and the client: the handlers use the client's credentials, while the
    // assertions read the files.
    credential::save_api_key("GUEST-KEY");
    credential::save_tokens("old-A", "old-R", "2031-01-01T00:00:00Z");
    client_->set_credentials_with_tokens("GUEST-KEY", kFingerprint, "old-A", "old-R");
  }
};

TEST_F(LoginFlows, SendOtpReplies) {
  struct Case {
    Reply reply;
    std::string event;
  };
  // A message in the reply body replaces the default text. Any failure, whether an HTTP error or a
  // dropped connection, maps to the same OTP_SEND_FAILED event.
  const Case cases[] = {
      {Reply::json(200, "{}"), R"({"type":"ok","message":"OTP sent"})"},
      {Reply::json(200, R"({"message":"check your inbox","expires_at":"x"})"), R"({"type":"ok","message":"check your inbox"})"},
      {Reply::json(429, "{}"), R"({"type":"error","code":"OTP_SEND_FAILED","message":"send OTP"})"},
      {Reply::close(), R"({"type":"error","code":"OTP_SEND_FAILED","message":"send OTP"})"},
  };
  for (const auto& c : cases) {
    // Clearing the log keeps each case's requests apart from the earlier ones.
    backend_.clear_log();
    backend_.on("POST", kSendOtp, c.reply);
    LogCapture logs("tarvelo_service=info");
    EXPECT_EQ(run(auth::handle_send_otp(client_, "u@example.com")).to_json(), c.event);
    const auto sent = backend_.requests("POST", kSendOtp);
    ASSERT_GE(sent.size(), 1u);  // a connection closed unanswered may be tried again by the transport
    EXPECT_EQ(sent[0].body, R"({"email":"u@example.com"})");
    // The warning must appear for the error cases and only for them.
    EXPECT_EQ(logs.contains("WARN tarvelo_service::ipc_handler: send_otp failed: send OTP"), c.event.find("error") != std::string::npos);
  }
}

TEST_F(LoginFlows, VerifyOtpStoresKeyTokensAndLoginFlag) {
  previous_session();
  backend_.on("POST", kVerifyOtp,
              Reply::json(200, R"({"device":{"api_key":"USER-KEY"},"tokens":{"access_token":"A1","refresh_token":"R1",)"
                               R"("expires_at":"2030-02-01T00:00:00Z","token_type":"Bearer"}})"));
  backend_.on("GET", kProfile, Reply::json(200, R"({"id":"u","email":"user@example.com","is_temporary":true})"));
  LogCapture logs("tarvelo_service=info");
  EXPECT_EQ(run(auth::handle_verify_otp(client_, "user@example.com", "123456")).to_json(),
            R"({"type":"auth_result","success":true,"is_temporary":false,"email":"user@example.com","message":null})");
  const auto sent = backend_.requests("POST", kVerifyOtp);
  ASSERT_EQ(sent.size(), 1u);
  // The body carries the fixture's fingerprint and device info, and it is sent without the guest
  // device key header.
  EXPECT_EQ(sent[0].body, std::string(R"({"email":"user@example.com","code":"123456","device_fingerprint":")") +
                              kFingerprint + R"(","device_info":)" + device_info() + "}");
  EXPECT_FALSE(sent[0].has_header("X-Device-API-Key"));
  // The profile is fetched with the new access token, so the tokens are installed in the client
  // before that request.
  EXPECT_EQ(backend_.requests("GET", kProfile)[0].header("Authorization"), "Bearer A1");
  EXPECT_EQ(stored("api_key"), "USER-KEY");
  EXPECT_EQ(stored("access_token"), "A1");
  EXPECT_EQ(stored("refresh_token"), "R1");
  EXPECT_EQ(stored("token_expires_at"), "2030-02-01T00:00:00Z");
  EXPECT_EQ(stored("user_logged_in"), "true");
  EXPECT_EQ(client_->credentials(), (api::DeviceCredentials{"USER-KEY", kFingerprint, "A1", "R1"}));
  EXPECT_TRUE(logs.contains("INFO tarvelo_service::auth: OTP tokens received: expires_at=2030-02-01T00:00:00Z"));
  EXPECT_TRUE(logs.contains("INFO tarvelo_service::auth: user logged in: user@example.com (temporary=true)"));
  EXPECT_TRUE(logs.contains("INFO tarvelo_service::auth: verify_otp: set_user_logged_in(true), readback=true"));
}

TEST_F(LoginFlows, VerifyOtpWithoutTokensDropsTheEarlierSession) {
  previous_session();
  backend_.on("POST", kVerifyOtp, Reply::json(200, R"({"device":{"api_key":"USER-KEY"}})"));
  backend_.on("GET", kProfile, Reply::json(200, R"({"id":"u","email":"user@example.com"})"));
  EXPECT_EQ(run(auth::handle_verify_otp(client_, "user@example.com", "1")).to_json(),
            R"({"type":"auth_result","success":true,"is_temporary":false,"email":"user@example.com","message":null})");
  EXPECT_EQ(stored("api_key"), "USER-KEY");
  // Without tokens in the reply, old-A and old-R are removed from the store instead of being left
  // paired with the new key.
  for (const char* key : {"access_token", "refresh_token", "token_expires_at"}) EXPECT_EQ(stored(key), std::nullopt) << key;
  EXPECT_EQ(client_->credentials(), (api::DeviceCredentials{"USER-KEY", kFingerprint, std::nullopt, std::nullopt}));
  // The profile request goes out with the key alone.
  EXPECT_FALSE(backend_.requests("GET", kProfile)[0].has_header("Authorization"));
}

TEST_F(LoginFlows, VerifyOtpFailures) {
  struct Case {
    Reply verify;
    Reply profile;
    std::string message;
    std::optional<std::string> key_after;
  };
  // In the first case, verify is refused and the guest key stays. In the second, verify succeeds
  // and NEW is stored, but the profile fetch fails; the key stays written while the event reports
  // failure.
  const Case cases[] = {
      {Reply::json(401, "{}"), Reply::json(200, "{}"), "verify OTP", "GUEST-KEY"},
      {Reply::json(200, R"({"device":{"api_key":"NEW"}})"), Reply::json(500, "{}"), "fetch profile after OTP login", "NEW"},
  };
  for (const auto& c : cases) {
    previous_session();
    // Reset in each iteration, so the final false cannot be a leftover from an earlier case.
    credential::set_user_logged_in(false);
    backend_.clear_log();
    backend_.on("POST", kVerifyOtp, c.verify);
    backend_.on("GET", kProfile, c.profile);
    LogCapture logs("tarvelo_service=info");
    EXPECT_EQ(run(auth::handle_verify_otp(client_, "u@example.com", "1")).to_json(),
              R"({"type":"auth_result","success":false,"is_temporary":false,"email":null,"message":")" + c.message + R"("})");
    EXPECT_TRUE(logs.contains("WARN tarvelo_service::ipc_handler: verify_otp failed: " + c.message));
    EXPECT_EQ(stored("api_key"), c.key_after);
    EXPECT_EQ(stored("user_logged_in"), "false");
    // A 401 on verify does not lead to a token refresh.
    EXPECT_EQ(backend_.count("POST", kRefresh), 0u);  // the verify call has no refresh
  }
}

TEST_F(LoginFlows, OAuthSignInsSendTheirBodiesAndStoreTheAccountKey) {
  struct Case {
    const char* path;
    bool google;
    std::string body;
    std::string log;
  };
  // Shared tail of both bodies; only Google's body also has code_verifier, empty here as passed.
  const std::string tail = std::string(R"("device_fingerprint":")") + kFingerprint + R"(","device_info":)" + device_info() +
                           R"(,"merge_temporary_account":true})";
  const Case cases[] = {
      {kGoogle, true, R"({"code":"c1","code_verifier":"","redirect_uri":"http://127.0.0.1:9/cb",)" + tail,
       "INFO tarvelo_service::auth: Google OAuth login: user@example.com"},
      {kGithub, false, R"({"code":"c1","redirect_uri":"http://127.0.0.1:9/cb",)" + tail,
       "INFO tarvelo_service::auth: GitHub OAuth login: user@example.com"},
  };
  for (const auto& c : cases) {
    previous_session();
    backend_.clear_log();
    backend_.on("POST", c.path,
                Reply::json(200, R"({"user":{"id":"u","email":"user@example.com","oauth_provider":"x"},)"
                                 R"("device":{"api_key":"ACCOUNT-KEY"},"merged_account":{"old_device_id":"d0","subscription_transferred":true}})"));
    LogCapture logs("tarvelo_service=info");
    auto event = c.google ? run(auth::handle_oauth_google_exchange(client_, "c1", "", "http://127.0.0.1:9/cb"))
                          : run(auth::handle_oauth_github_exchange(client_, "c1", "http://127.0.0.1:9/cb"));
    EXPECT_EQ(event.to_json(), R"({"type":"auth_result","success":true,"is_temporary":false,"email":"user@example.com","message":null})");
    const auto sent = backend_.requests("POST", c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_FALSE(sent[0].has_header("X-Device-API-Key"));
    EXPECT_EQ(stored("api_key"), "ACCOUNT-KEY");
    EXPECT_EQ(stored("user_logged_in"), "true");
    // The earlier session's tokens belong to another key: gone from the store and the client.
    for (const char* key : {"access_token", "refresh_token", "token_expires_at"}) EXPECT_EQ(stored(key), std::nullopt) << key;
    EXPECT_EQ(client_->credentials(), (api::DeviceCredentials{"ACCOUNT-KEY", kFingerprint, std::nullopt, std::nullopt}));
    EXPECT_TRUE(logs.contains(c.log));
    // The merged account's old device id must not appear in the log.
    EXPECT_FALSE(logs.contains("d0"));
  }
}

TEST_F(LoginFlows, OAuthFailuresChangeNothing) {
  previous_session();
  credential::set_user_logged_in(false);
  backend_.on("POST", kGoogle, Reply::json(401, "{}"));
  backend_.on("POST", kGithub, Reply::json(200, R"({"user":{"id":"u","email":"e","oauth_provider":"x"}})"));  // no device
  EXPECT_EQ(run(auth::handle_oauth_google_exchange(client_, "c", "v", "r")).to_json(),
            R"({"type":"auth_result","success":false,"is_temporary":false,"email":null,"message":"Google OAuth exchange"})");
  EXPECT_EQ(run(auth::handle_oauth_github_exchange(client_, "c", "r")).to_json(),
            R"({"type":"auth_result","success":false,"is_temporary":false,"email":null,"message":"GitHub OAuth exchange"})");
  // Neither failure writes anything: the key, the old token and the flag are unchanged.
  EXPECT_EQ(stored("api_key"), "GUEST-KEY");
  EXPECT_EQ(stored("access_token"), "old-A");
  EXPECT_EQ(stored("user_logged_in"), "false");
  EXPECT_EQ(backend_.count("POST", kRefresh), 0u);
}

TEST_F(LoginFlows, MergeConfirmationRelaysTheChoice) {
  struct Case {
    Reply reply;
    std::string event;
  };
  // Only a 200 counts as confirmed: a 204 with no body fails just as a 400 does.
  const Case cases[] = {
      {Reply::json(200, "{}"), R"({"type":"ok","message":"merge confirmed"})"},
      {Reply::json(200, R"({"merged":true})"), R"({"type":"ok","message":"merge confirmed"})"},
      {Reply::empty(204), R"({"type":"error","code":"MERGE_FAILED","message":"OAuth merge confirm"})"},
      {Reply::json(400, R"({"error":"bad"})"), R"({"type":"error","code":"MERGE_FAILED","message":"OAuth merge confirm"})"},
  };
  for (const auto& c : cases) {
    backend_.clear_log();
    backend_.on("POST", kMerge, c.reply);
    EXPECT_EQ(run(auth::handle_confirm_merge(client_, "mt-1", "Keep Both \"x\"")).to_json(), c.event);
    const auto sent = backend_.requests("POST", kMerge);
    ASSERT_EQ(sent.size(), 1u);
    // The quotes in the choice reach the wire escaped as JSON.
    EXPECT_EQ(sent[0].body, R"({"merge_token":"mt-1","user_choice":"Keep Both \"x\""})");
  }
}

TEST_F(LoginFlows, LogoutEndsTheSessionWhateverTheBackendSays) {
  struct Case {
    Reply reply;
    std::string warning;  // empty: success line expected
  };
  const Case cases[] = {
      {Reply::empty(204), ""},
      {Reply::json(401, R"({"message":"nope"})"), "server logout failed (proceeding with local logout): HTTP 401: nope"},
      {Reply::close(), "server logout failed (proceeding with local logout): network error: "},
  };
  for (const auto& c : cases) {
    previous_session();
    credential::set_user_logged_in(true);
    backend_.clear_log();
    backend_.on("POST", kLogout, c.reply);
    LogCapture logs("tarvelo_service=info");
    EXPECT_EQ(run(auth::handle_logout(client_)).to_json(),
              R"({"type":"auth_result","success":true,"is_temporary":true,"email":null,"message":"logged out"})");
    const auto sent = backend_.requests("POST", kLogout);
    ASSERT_GE(sent.size(), 1u);  // a connection closed unanswered may be tried again by the transport
    // Logout is sent with the device key only, without a bearer token.
    EXPECT_FALSE(sent[0].has_header("Authorization"));
    EXPECT_EQ(sent[0].header("X-Device-API-Key"), "GUEST-KEY");
    // The device key survives logout; only the tokens and the login flag are removed.
    EXPECT_EQ(stored("api_key"), "GUEST-KEY");
    EXPECT_EQ(stored("user_logged_in"), "false");
    for (const char* key : {"access_token", "refresh_token", "token_expires_at"}) EXPECT_EQ(stored(key), std::nullopt) << key;
    // Both tokens leave the client: a later 401 cannot bring the session back.
    EXPECT_EQ(client_->credentials(), (api::DeviceCredentials{"GUEST-KEY", kFingerprint, std::nullopt, std::nullopt}));
    if (c.warning.empty()) {
      EXPECT_TRUE(logs.contains("INFO tarvelo_service::auth: server logout successful"));
    } else {
      EXPECT_TRUE(logs.contains("WARN tarvelo_service::auth: " + c.warning));
    }
    EXPECT_TRUE(logs.contains("INFO tarvelo_service::auth: logged out, device in Guest mode (api_key retained)"));
  }
  // After logout, a 401 on the profile gives an auth-required error, and no refresh request is
  // sent.
  backend_.clear_log();
  backend_.on("GET", kProfile, Reply::json(401, "{}"));
  EXPECT_EQ(run(service::handle_get_profile(client_)).to_json(),
            R"({"type":"error","code":"PROFILE_FAILED","message":"auth required"})");
  EXPECT_EQ(backend_.count("POST", kRefresh), 0u);
}

TEST_F(LoginFlows, ProfileQueryFollowsTheLocalLoginFlag) {
  credential::save_api_key("K");
  client_->set_credentials("K", kFingerprint);
  struct Case {
    std::optional<std::string> flag;
    std::string profile;
    std::string event;
  };
  // The profile's own is_temporary is ignored. With the flag true, the event is non-temporary and
  // carries the profile's fields. With the flag false or its file missing, the event is temporary
  // with empty email and role, whatever the profile says.
  const Case cases[] = {
      {"true", R"({"id":"u","email":"a@b.c","name":"Ann","role":"admin","is_temporary":true})",
       R"({"type":"profile_info","email":"a@b.c","name":"Ann","is_temporary":false,"role":"admin"})"},
      {"false", R"({"id":"u","email":"a@b.c","is_temporary":false})",
       R"({"type":"profile_info","email":"","name":null,"is_temporary":true,"role":""})"},
      {std::nullopt, R"({"id":"u","email":"a@b.c"})",
       R"({"type":"profile_info","email":"","name":null,"is_temporary":true,"role":""})"},
  };
  for (const auto& c : cases) {
    if (c.flag) {
      credential::set_user_logged_in(*c.flag == "true");
    } else {
      // Deleting the file tests an absent flag separately from an explicit false.
      std::filesystem::remove(cred_file("user_logged_in"));
    }
    backend_.on("GET", kProfile, Reply::json(200, c.profile));
    EXPECT_EQ(run(service::handle_get_profile(client_)).to_json(), c.event);
  }
  // A client with the same settings but no credentials fails with the no-credentials error.
  auto bare = api::ApiClient::create(client_->settings()).value();
  LogCapture logs("tarvelo_service=warn");
  EXPECT_EQ(run(service::handle_get_profile(bare)).to_json(),
            R"({"type":"error","code":"PROFILE_FAILED","message":"no credentials: device not registered"})");
  EXPECT_TRUE(logs.contains("WARN tarvelo_service::ipc_handler: GetProfile failed: no credentials: device not registered"));
}

// A logout that arrives while a login is under way waits for it, so the device ends logged out
// and not half of each.
TEST_F(LoginFlows, CredentialFlowsDoNotInterleave) {
  previous_session();
  backend_.on("POST", kVerifyOtp,
              Reply::json(200, R"({"device":{"api_key":"USER-KEY"},"tokens":{"access_token":"A1","refresh_token":"R1",)"
                               R"("expires_at":"2030-02-01T00:00:00Z"}})")
                  .after(150ms));
  // The 150 ms verify delay and the 50 ms profile delay keep the login in flight after the logout
  // has been started.
  backend_.on("GET", kProfile, Reply::json(200, R"({"id":"u","email":"user@example.com"})").after(50ms));
  backend_.on("POST", kLogout, Reply::empty(204));

  boost::asio::io_context io;
  std::optional<ipc::IpcEvent> login, logout;
  // Both handlers run on one io_context, and the login is started first.
  start(io, auth::handle_verify_otp(client_, "user@example.com", "1"), login);
  start(io, auth::handle_logout(client_), logout);
  io.run();
  ASSERT_TRUE(login && logout);
  EXPECT_EQ(login->to_json(),
            R"({"type":"auth_result","success":true,"is_temporary":false,"email":"user@example.com","message":null})");

  const auto requests = backend_.requests();
  // There are exactly three requests in this order: the logout went out only after the login's
  // profile fetch.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, kVerifyOtp);
  EXPECT_EQ(requests[1].path, kProfile);
  EXPECT_EQ(requests[2].path, kLogout);
  // The logout carries the key that the login stored, so it ran after the login had finished.
  EXPECT_EQ(requests[2].header("X-Device-API-Key"), "USER-KEY");
  EXPECT_EQ(stored("user_logged_in"), "false");
  EXPECT_EQ(stored("access_token"), std::nullopt);
  EXPECT_EQ(client_->credentials(), (api::DeviceCredentials{"USER-KEY", kFingerprint, std::nullopt, std::nullopt}));
}

// A pipe client may send these commands as fast as they are answered: each kind of line they
// write (their failures, the fingerprint that every sign-in attempt computes, the logout's steps)
// passes through a limit of its kind, a few times a window, as a line from outside.
TEST_F(LoginFlows, RepeatedCommandsWriteEachKindOfLineAFewTimesAWindowFromOutside) {
  previous_session();
  backend_.on("POST", kSendOtp, Reply::json(429, "{}"));
  backend_.on("POST", kVerifyOtp, Reply::json(401, "{}"));
  backend_.on("POST", kGoogle, Reply::json(401, "{}"));
  backend_.on("POST", kGithub, Reply::json(401, "{}"));
  backend_.on("GET", kProfile, Reply::json(500, "{}"));
  backend_.on("POST", kLogout, Reply::json(500, "{}"));
  struct Kind {
    std::string line;
    std::string count;  // the summary of the lines held back
  };
  struct Case {
    const char* name;
    std::function<ipc::IpcEvent()> send;
    std::vector<Kind> kinds;
  };
  // Every sign-in attempt writes this line, so verify, Google and GitHub all feed the same limit.
  const Kind fingerprint{"INFO tarvelo_service::fingerprint: hardware fingerprint: ", "about the hardware fingerprint"};
  const Case cases[] = {
      {"send_otp", [&] { return run(auth::handle_send_otp(client_, "u@example.com")); },
       {{"WARN tarvelo_service::ipc_handler: send_otp failed: send OTP", "about failed send_otp commands"}}},
      {"verify_otp", [&] { return run(auth::handle_verify_otp(client_, "u@example.com", "1")); },
       {{"WARN tarvelo_service::ipc_handler: verify_otp failed: verify OTP", "about failed verify_otp commands"}, fingerprint}},
      {"oauth_google_exchange", [&] { return run(auth::handle_oauth_google_exchange(client_, "c", "v", "r")); },
       {fingerprint}},
      {"oauth_github_exchange", [&] { return run(auth::handle_oauth_github_exchange(client_, "c", "r")); }, {fingerprint}},
      {"get_profile", [&] { return run(service::handle_get_profile(client_)); },
       {{"WARN tarvelo_service::ipc_handler: GetProfile failed: ", "about failed get_profile commands"}}},
      {"logout", [&] { return run(auth::handle_logout(client_)); },
       {{"INFO tarvelo_service::auth: logging out", "about logouts starting"},
        {"WARN tarvelo_service::auth: server logout failed (proceeding with local logout): ", "about logouts the server refused"},
        {"INFO tarvelo_service::auth: logged out, device in Guest mode (api_key retained)", "about logouts"}}},
  };
  // Three times the burst of each command, all in one window of each limit however slowly they
  // run: of each kind, the burst is written and every other line counted.
  constexpr std::size_t kEach = 3 * log::LineLimit::kDefaultBurst;
  LogCapture logs("tarvelo_service=info");
  {
    // The held clock keeps the limits' window from advancing, so every call falls in one window
    // however long the loop takes.
    HeldLimitsClock held;
    for (const auto& c : cases) {
      for (std::size_t i = 0; i < kEach; ++i) c.send();
    }
    log::restart_limits();  // the window ends: the counts of the lines held back
  }
  // A kind shared by several commands is caused kEach times by each of them; the fingerprint line,
  // fed by three sign-in commands, is caused 3 × kEach times.
  std::map<std::string, std::size_t> caused;  // by line
  for (const auto& c : cases) {
    for (const auto& kind : c.kinds) caused[kind.line] += kEach;
  }
  for (const auto& c : cases) {
    for (const auto& kind : c.kinds) {
      SCOPED_TRACE(fmt::format("{}: {}", c.name, kind.line));
      const auto written = logs.matching(kind.line);
      // Each kind writes exactly its burst, even the fingerprint line that three commands feed.
      EXPECT_EQ(written.size(), log::LineLimit::kDefaultBurst);
      // Every line written must also be marked as coming from outside.
      EXPECT_EQ(logs.outside_matching(kind.line), written);
      // For the fingerprint line with burst B: 9B caused, B written, so 8B are held back.
      EXPECT_EQ(logs.held_back(kind.count), caused[kind.line] - written.size()) << "every line held back is counted";
    }
  }
}

}  // namespace
}  // namespace tarvelo::testing
