/*
 * Drives start-up authentication against the fixture's test backend and checks each request body,
 * header, stored value and log line it produces. Each case scripts backend replies per method and
 * path, seeds stored credentials, runs one auth call to completion with run(), and then reads the
 * recorded requests, the values read back through stored(), the client's credentials and the
 * captured log lines. The scenarios follow the start-up path: date parsing and key redaction,
 * registering a fresh device, renewing tokens before the profile check, falling back from a
 * refused token to the bare key and from a refused key to a new registration. The last cases cover
 * the background loop that retries registration after start-up has failed.
 */
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "eventually.hpp"
#include "service/auth/auth_background.hpp"

namespace tarvelo::testing {
namespace {

namespace auth = service::auth;
namespace credential = service::credential;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The backend routes the start-up path calls: registration, the profile check that validates the
// stored key, and the OTP token refresh.
constexpr const char* kRegister = "/api/v1/client/devices/register";
constexpr const char* kProfile = "/api/v1/profile";
constexpr const char* kRefresh = "/api/v1/client/auth/otp/refresh";
// A logged-in user's profile, used wherever the profile check is meant to succeed.
constexpr const char* kProfileBody = R"({"id":"u1","email":"user@example.com","is_temporary":false})";

// The registration body expected byte for byte: device info and the fingerprint, and no key.
std::string register_body() {
  return std::string(R"({"name":"test-pc","device_type":"desktop","platform":"windows","client_version":"0.5.0",)") +
         R"("device_fingerprint":")" + kFingerprint + R"("})";
}

// Timestamps must carry a zone, either Z or a numeric offset, and a lowercase t is accepted for T.
// Offsets are subtracted to reach UTC, so 01:30 at +01:30 and 23:00 the day before at -01:00 both
// land on 2030-01-01T00:00:00Z, and .250 adds 250 ms. A missing zone, an impossible date such as
// 30 February, words and the empty string all give nullopt.
TEST(AuthText, Rfc3339AndKeyRedaction) {
  using std::chrono::sys_days;
  const auto base = sys_days{std::chrono::year{2030} / 1 / 1};
  const std::pair<std::string, std::optional<std::chrono::system_clock::time_point>> times[] = {
      {"2030-01-01T00:00:00Z", base},
      {"2030-01-01t01:30:00+01:30", base},
      {"2029-12-31T23:00:00-01:00", base},
      {"2030-01-01T00:00:00.250Z", base + 250ms},
      {"2030-01-01T00:00:00", std::nullopt},
      {"2030-02-30T00:00:00Z", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : times) EXPECT_EQ(auth::parse_rfc3339(text), expected) << text;

  // Redaction keeps at most the first eight bytes and appends an ellipsis. A three-byte key keeps
  // all three, a ten-byte key keeps eight, and when the eighth byte begins a multi-byte character
  // that whole character is dropped, leaving seven.
  EXPECT_EQ(auth::redact_api_key(std::nullopt), std::nullopt);
  EXPECT_EQ(auth::redact_api_key("abc"), "abc…");
  EXPECT_EQ(auth::redact_api_key("0123456789"), "01234567…");
  EXPECT_EQ(auth::redact_api_key("1234567\xC3\xA4x"), "1234567…");  // never half a character
}

// A device with no key, but with tokens and a logged-in flag left from earlier, registers as a
// guest. The request carries neither key nor bearer header and no profile check follows. The old
// tokens are cleared, the flag is reset to false, and the client ends up holding the new key and
// the fingerprint only.
TEST_F(AuthScenario, FreshDeviceRegistersAsGuestWithTheExactBody) {
  // Tokens of an earlier account with no key: they must not be paired with the new key.
  credential::save_tokens("old-access", "old-refresh", "2030-01-01T00:00:00Z");
  credential::set_user_logged_in(true);
  backend_.on("POST", kRegister, Reply::json(200, R"({"device_id":"d-1","api_key":"KEY-1"})"));
  LogCapture logs("tarvelo_service=info");

  auto r = run(auth::ensure_registered(client_, context_));
  ASSERT_TRUE(r.has_value());

  const auto sent = backend_.requests("POST", kRegister);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, register_body());
  EXPECT_FALSE(sent[0].has_header("X-Device-API-Key"));
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  EXPECT_EQ(backend_.count("GET", kProfile), 0u);

  EXPECT_EQ(stored("api_key"), "KEY-1");
  EXPECT_EQ(stored("user_logged_in"), "false");
  for (const char* key : {"access_token", "refresh_token", "token_expires_at"}) EXPECT_EQ(stored(key), std::nullopt) << key;
  EXPECT_EQ(client_->credentials(), (api::DeviceCredentials{"KEY-1", kFingerprint, std::nullopt, std::nullopt}));

  EXPECT_TRUE(logs.contains("WARN tarvelo_service::auth: IMPORTANT: re-registering as guest because api_key was invalidated."));
  // Only the first eight characters of the fingerprint reach the log, followed by three dots.
  EXPECT_TRUE(logs.contains(std::string("INFO tarvelo_service::auth: registering device (fp: ") + std::string(kFingerprint, 8) + "...)"));
  EXPECT_TRUE(logs.contains("INFO tarvelo_service::auth: device registered as guest"));
}

// With retry enabled, a 409 on registration is retried exactly once. If the second attempt also
// gets 409, the call fails with that 409 kept as the error's cause and no key stored. If it gets
// 200, the key is stored. In both cases the two attempts send identical bodies, and each run logs
// the conflict once.
TEST_F(AuthScenario, FingerprintConflictIsRetriedOnce) {
  struct Case {
    std::uint16_t second;
    bool succeeds;
  };
  // Each case scripts one reply per attempt: the first attempt always meets the 409, and the
  // second meets the case's own reply.
  for (const Case c : {Case{409, false}, Case{200, true}}) {
    backend_.clear_log();
    backend_.once("POST", kRegister, Reply::json(409, R"({"message":"duplicate"})"));
    backend_.once("POST", kRegister, c.second == 200 ? Reply::json(200, R"({"api_key":"KEY-2"})")
                                                      : Reply::json(409, R"({"message":"duplicate"})"));
    LogCapture logs("tarvelo_service=info");
    auto r = run(auth::register_device(client_, true));
    EXPECT_EQ(r.has_value(), c.succeeds);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "device registration failed");
      ASSERT_TRUE(r.error().cause().has_value());
      EXPECT_EQ(r.error().cause()->status(), 409);
      EXPECT_EQ(stored("api_key"), std::nullopt);
    } else {
      EXPECT_EQ(stored("api_key"), "KEY-2");
    }
    const auto sent = backend_.requests("POST", kRegister);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(logs.matching("device fingerprint conflict (409), resetting fingerprint and retrying").size(), 1u);
    EXPECT_EQ(logs.matching("fingerprint reset requested (409 conflict)").size(), 1u);
  }
  // Without the retry a conflict fails at once.
  backend_.clear_log();
  // With retry turned off, the same 409 ends registration after a single request.
  backend_.once("POST", kRegister, Reply::json(409, "{}"));
  EXPECT_FALSE(run(auth::register_device(client_, false)).has_value());
  EXPECT_EQ(backend_.count("POST", kRegister), 1u);
}

// The stored pair is renewed from 300 seconds before its expiry on, and not a second earlier.
TEST_F(AuthScenario, ProactiveRefreshStartsFiveMinutesBeforeExpiry) {
  struct Case {
    std::string expires_at;  // with now_ at 2030-01-01T00:00:00Z
    bool refreshes;
  };
  // Here now_ is midnight. An expiry exactly 300 s later refreshes, while 301 s and 300.5 s later
  // do not, so the window is inclusive and counts fractions of a second. The +01:00 case is the
  // same instant as the first case. An expiry already in the past and text that does not parse
  // both refresh.
  const Case cases[] = {
      {"2030-01-01T00:05:00Z", true},
      {"2030-01-01T00:05:01Z", false},
      {"2030-01-01T01:05:00+01:00", true},   // the same instant in another offset
      {"2030-01-01T00:05:00.5Z", false},
      {"2029-12-31T00:00:00Z", true},
      {"tomorrow", true},
  };
  backend_.on("GET", kProfile, Reply::json(200, kProfileBody));
  backend_.on("POST", kRefresh,
              Reply::json(200, R"({"access_token":"A2","refresh_token":"R2","expires_at":"2030-01-02T00:00:00Z"})"));
  // Each case starts from key K and the pair A/R with the case's expiry. The profile check then
  // follows once, with the key and fingerprint headers, and carries whichever access token is
  // current after the refresh decision.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    backend_.clear_log();
    credential::save_api_key("K");
    credential::save_tokens("A", "R", c.expires_at);
    LogCapture logs("tarvelo_service=debug");
    ASSERT_TRUE(run(auth::ensure_registered(client_, context_)).has_value());
    const auto refreshes = backend_.requests("POST", kRefresh);
    ASSERT_EQ(refreshes.size(), c.refreshes ? 1u : 0u);
    const auto profile = backend_.requests("GET", kProfile);
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0].header("X-Device-API-Key"), "K");
    EXPECT_EQ(profile[0].header("X-Device-Fingerprint"), kFingerprint);
    if (c.refreshes) {
      EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"R"})");
      EXPECT_EQ(stored("access_token"), "A2");
      EXPECT_EQ(stored("refresh_token"), "R2");
      EXPECT_EQ(stored("token_expires_at"), "2030-01-02T00:00:00Z");
      EXPECT_EQ(profile[0].header("Authorization"), "Bearer A2");
      EXPECT_TRUE(logs.contains("INFO tarvelo_service::auth: tokens refreshed (new expires_at=2030-01-02T00:00:00Z)"));
    } else {
      EXPECT_EQ(stored("access_token"), "A");
      EXPECT_EQ(profile[0].header("Authorization"), "Bearer A");
      EXPECT_TRUE(logs.contains("DEBUG tarvelo_service::auth: token still valid (expires_at=" + c.expires_at + ")"));
    }
    if (c.expires_at == "tomorrow") {
      EXPECT_TRUE(logs.contains("WARN tarvelo_service::auth: unparseable token_expires_at=tomorrow, forcing refresh"));
    }
  }
}

// A refused refresh token ends the session; a backend that is down or failing does not.
TEST_F(AuthScenario, FailedProactiveRefreshClearsTokensOnlyOn401) {
  // Every case still completes start-up. Only a 401 on the refresh clears the stored pair, and the
  // profile check then goes out without a bearer header. A 503 or a dropped connection keeps A/R,
  // and the profile check uses A.
  struct Case {
    Reply reply;
    bool tokens_kept;
    std::string reason;
  };
  const Case cases[] = {
      {Reply::json(503, R"({"message":"maintenance"})"), true, "token refresh failed"},
      {Reply::close(), true, "token refresh failed"},
      {Reply::json(401, "{}"), false, "session expired"},
  };
  backend_.on("GET", kProfile, Reply::json(200, kProfileBody));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    backend_.clear_log();
    backend_.on("POST", kRefresh, c.reply);
    credential::save_api_key("K");
    // This expiry is already past, so every case attempts the proactive refresh.
    credential::save_tokens("A", "R", "2029-01-01T00:00:00Z");
    LogCapture logs("tarvelo_service=info");
    ASSERT_TRUE(run(auth::ensure_registered(client_, context_)).has_value());
    EXPECT_TRUE(logs.contains("WARN tarvelo_service::auth: proactive token refresh failed: " + c.reason));
    const auto profile = backend_.requests("GET", kProfile);
    ASSERT_EQ(profile.size(), 1u);
    if (c.tokens_kept) {
      EXPECT_EQ(stored("access_token"), "A");
      EXPECT_EQ(stored("refresh_token"), "R");
      EXPECT_EQ(profile[0].header("Authorization"), "Bearer A");
      EXPECT_TRUE(logs.contains("WARN tarvelo_service::auth: token refresh failed (will retry later): "));
    } else {
      EXPECT_EQ(stored("access_token"), std::nullopt);
      EXPECT_EQ(stored("token_expires_at"), std::nullopt);
      EXPECT_FALSE(profile[0].has_header("Authorization"));
      EXPECT_TRUE(logs.contains("WARN tarvelo_service::auth: refresh token rejected (401), clearing tokens"));
    }
  }
}

// The client's own refresh (after a 401 on another request) may replace the pair while the
// proactive refresh is under way: whatever the proactive refresh then hears, the newer pair stays.
TEST_F(AuthScenario, ProactiveRefreshNeverUndoesTokensReplacedWhileItRan) {
  struct Case {
    const char* what;
    Reply reply;
  };
  const Case cases[] = {
      {"refused", Reply::json(401, "{}")},
      {"accepted", Reply::json(200, R"({"access_token":"A3","refresh_token":"R3","expires_at":"2030-01-03T00:00:00Z"})")},
  };
  backend_.on("GET", kProfile, Reply::json(200, kProfileBody));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.clear_log();
    // The proactive refresh hears its answer only once the pair has been replaced.
    auto replaced = std::make_shared<std::atomic<bool>>(false);
    Reply held = c.reply;
    held.ready = [replaced] { return replaced->load(); };
    backend_.on("POST", kRefresh, held);
    credential::save_api_key("K");
    credential::save_tokens("A", "R", "2029-01-01T00:00:00Z");
    LogCapture logs("tarvelo_service=info");
    std::optional<bool> ok;
    // ensure_registered runs on its own thread because it stays blocked on the gated reply. ok is
    // read only after join, which orders the thread's write before the test's read.
    std::thread startup([&] { ok = run(auth::ensure_registered(client_, context_)).has_value(); });
    // Waits until the refresh request has reached the backend, so the swap below happens while the
    // proactive refresh is still in flight.
    EXPECT_TRUE(tarvelo::testing::eventually([&] { return backend_.count("POST", kRefresh) > 0; }));
    // What the client's own refresh does when it succeeds: new tokens in the client, then stored.
    client_->set_access_token("A2");
    client_->set_refresh_token("R2");
    auth::on_tokens_refreshed("A2", "R2", "2030-01-02T00:00:00Z");
    replaced->store(true);
    startup.join();
    // Whether the held answer refuses or accepts, A2/R2 remain in the client and in storage, the
    // profile check uses A2, and nothing is cleared.
    ASSERT_EQ(ok, true);
    EXPECT_EQ(client_->credentials()->access_token, "A2");
    EXPECT_EQ(client_->credentials()->refresh_token, "R2");
    EXPECT_EQ(stored("access_token"), "A2");
    EXPECT_EQ(stored("refresh_token"), "R2");
    EXPECT_EQ(stored("token_expires_at"), "2030-01-02T00:00:00Z");
    const auto profile = backend_.requests("GET", kProfile);
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0].header("Authorization"), "Bearer A2");
    EXPECT_FALSE(logs.contains("clearing tokens"));
  }
}

// A refused bearer token whose client refresh is also refused falls back to the bare key. The
// first profile check carries Bearer A and the second carries only K. The second answer has no
// is_temporary field and is logged as is_guest=true. The tokens are cleared, the logged-in flag
// drops to false, and no registration is made.
TEST_F(AuthScenario, ProfileRefusedThenAcceptedWithoutTokens) {
  credential::save_api_key("K");
  credential::save_tokens("A", "R", "2031-01-01T00:00:00Z");
  credential::set_user_logged_in(true);
  backend_.once("GET", kProfile, Reply::json(401, "{}"));
  backend_.on("POST", kRefresh, Reply::json(401, "{}"));  // the client's own refresh is refused too
  backend_.on("GET", kProfile, Reply::json(200, R"({"id":"g","email":"guest@example.com"})"));
  LogCapture logs("tarvelo_service=info");

  ASSERT_TRUE(run(auth::ensure_registered(client_, context_)).has_value());
  const auto profile = backend_.requests("GET", kProfile);
  ASSERT_EQ(profile.size(), 2u);
  EXPECT_EQ(profile[0].header("Authorization"), "Bearer A");
  EXPECT_FALSE(profile[1].has_header("Authorization"));
  EXPECT_EQ(profile[1].header("X-Device-API-Key"), "K");
  EXPECT_EQ(stored("access_token"), std::nullopt);
  EXPECT_EQ(stored("user_logged_in"), "false");  // a guest's profile: reset without a line of its own
  EXPECT_EQ(stored("api_key"), "K");
  EXPECT_FALSE(logs.contains("resetting login state"));
  EXPECT_TRUE(logs.contains("WARN tarvelo_service::auth: get_profile 401: clearing JWT tokens, retrying without JWT"));
  EXPECT_TRUE(logs.contains("INFO tarvelo_service::auth: api_key valid after token clear (email=guest@example.com, is_guest=true)"));
  EXPECT_EQ(backend_.count("POST", kRegister), 0u);
}

// A key refused by the profile check is replaced by a new registration, both for a logged-in user
// and for a guest. Only the warning lines differ, and the IMPORTANT re-registration line appears
// only when a logged-in user loses the key.
TEST_F(AuthScenario, RejectedKeyIsReplacedByANewRegistration) {
  for (const bool logged_in : {true, false}) {
    SCOPED_TRACE(logged_in);
    backend_.clear_log();
    credential::save_api_key("OLD");
    credential::set_user_logged_in(logged_in);
    backend_.on("GET", kProfile, Reply::json(401, "{}"));
    backend_.on("POST", kRegister, Reply::json(200, R"({"api_key":"NEW"})"));
    LogCapture logs("tarvelo_service=info");
    ASSERT_TRUE(run(auth::ensure_registered(client_, context_)).has_value());
    // The key is checked twice before the registration replaces it.
    EXPECT_EQ(backend_.count("GET", kProfile), 2u);
    EXPECT_EQ(stored("api_key"), "NEW");
    EXPECT_EQ(stored("user_logged_in"), "false");
    EXPECT_EQ(logs.contains("api_key rejected (401) for logged-in user!"), logged_in);
    EXPECT_EQ(logs.contains("guest api_key rejected (401), will re-register"), !logged_in);
    EXPECT_EQ(logs.contains("IMPORTANT: re-registering as guest"), logged_in);
  }
}

// A 500 on the profile check neither rejects the key nor leads to registration. The checked
// variant reports Unconfirmed, the key stays in the client, and the log joins the status and the
// backend's message as "HTTP 500: boom".
TEST_F(AuthScenario, UncheckableKeyCountsAsValid) {
  credential::save_api_key("K");
  backend_.on("GET", kProfile, Reply::json(500, R"({"message":"boom"})"));
  LogCapture logs("tarvelo_service=info");
  auto r = run(auth::ensure_registered_checked(client_, context_));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, auth::Validation::Kind::Unconfirmed);
  EXPECT_TRUE(logs.contains("INFO tarvelo_service::auth: device already registered (could not validate: HTTP 500: boom, assuming valid)"));
  EXPECT_EQ(client_->credentials()->api_key, "K");
  EXPECT_EQ(backend_.count("POST", kRegister), 0u);
}

// Backend down at start: the start-up fails, and the background retry gives up after its limit.
TEST_F(AuthScenario, BackgroundRetriesStopAfterTheLimit) {
  backend_.on("POST", kRegister, Reply::json(503, R"({"message":"down"})"));
  auto first = run(auth::ensure_registered(client_, context_));
  ASSERT_FALSE(first.has_value());
  // Formatting the error gives only its own text, without the backend's "down" message.
  EXPECT_EQ(fmt::format("Device registration failed: {}", Error(first.error())), "Device registration failed: device registration failed");

  backend_.clear_log();
  // Turning off the auth, credential and fingerprint targets leaves only the loop's own lines
  // under tarvelo_service, so lines() can be compared as a whole.
  LogCapture logs("tarvelo_service=info,tarvelo_service::auth=off,tarvelo_service::credential=off,tarvelo_service::fingerprint=off");
  service::BackgroundRegistrationOptions options;
  // A 5 ms wait between attempts keeps the ten attempts quick.
  options.wait = 5ms;
  options.context = context_;
  run(service::background_registration_loop(client_, "tarvelo_service", options));
  // Ten attempts, each logging a start line and a failure line, give 20 lines, and the final
  // give-up error makes 21.
  EXPECT_EQ(backend_.count("POST", kRegister), 10u);
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) {
    expected.push_back(fmt::format("INFO tarvelo_service: Background registration retry #{}", i));
    expected.push_back(fmt::format("WARN tarvelo_service: Background registration retry #{} failed: device registration failed", i));
  }
  expected.push_back("ERROR tarvelo_service: Giving up background registration after 10 attempts");
  EXPECT_EQ(logs.lines(), expected);
}

// A key the backend rejected at start-up, followed by an unreachable backend, is not a success;
// the retry goes on until the backend answers.
TEST_F(AuthScenario, BackgroundRetryNeedsAnAnswerFromTheBackend) {
  credential::save_api_key("REJECTED");
  std::atomic<int> profile_calls{0};
  // Counts every profile request across start-up and the retries, so each one can be given its own
  // scripted answer.
  backend_.on("GET", kProfile, [&](const RecordedRequest&) {
    const int n = ++profile_calls;
    if (n <= 2) return Reply::json(401, "{}");  // start-up: both checks refuse the key
    if (n == 3) return Reply::close();          // retry 1: backend unreachable
    return Reply::json(200, kProfileBody);       // retry 2: the key is accepted after all
  });
  // Registration never gets an answer, so start-up fails after both checks refuse the key.
  backend_.on("POST", kRegister, Reply::close());
  ASSERT_FALSE(run(auth::ensure_registered(client_, context_)).has_value());

  // The loop logs under the target passed to it, so capturing only tarvelo_service::service yields
  // just its own lines.
  LogCapture logs("tarvelo_service::service=info");
  service::BackgroundRegistrationOptions options;
  options.wait = 5ms;
  options.context = context_;
  run(service::background_registration_loop(client_, "tarvelo_service::service", options));
  const auto lines = logs.lines();
  // Retry 1 fails with the network error instead of counting the refused key as valid. Retry 2
  // gets the 200 and the loop reports success on attempt 2.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "INFO tarvelo_service::service: Background registration retry #1");
  EXPECT_THAT(lines[1], ::testing::StartsWith("WARN tarvelo_service::service: Background registration retry #1 failed: network error: "));
  EXPECT_EQ(lines[2], "INFO tarvelo_service::service: Background registration retry #2");
  EXPECT_EQ(lines[3], "INFO tarvelo_service::service: Background registration succeeded on attempt #2");
}

// The first attempt succeeds, yet the loop still waits its full interval before making it, so the
// elapsed time is at least the 50 ms wait.
TEST_F(AuthScenario, BackgroundSuccessOnTheFirstAttempt) {
  backend_.on("POST", kRegister, Reply::json(200, R"({"api_key":"K1"})"));
  LogCapture logs("tarvelo_service=info,tarvelo_service::auth=off,tarvelo_service::credential=off,tarvelo_service::fingerprint=off");
  service::BackgroundRegistrationOptions options;
  options.wait = 50ms;
  options.context = context_;
  const auto start = std::chrono::steady_clock::now();
  run(service::background_registration_loop(client_, "tarvelo_service", options));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);  // never at once
  // A success on attempt 1 logs exactly two lines, with no failure line and no give-up line.
  EXPECT_THAT(logs.lines(), ElementsAre("INFO tarvelo_service: Background registration retry #1",
                                        "INFO tarvelo_service: Background registration succeeded on attempt #1"));
}

}  // namespace
}  // namespace tarvelo::testing
