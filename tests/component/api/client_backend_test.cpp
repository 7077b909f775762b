// The backend client against the local HTTPS test backend: request shape, error mapping, the
// token refresh, time-outs and the transport's limits.

#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api_test/api_test_support.hpp"
#include "eventually.hpp"

namespace tarvelo::api {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;  // from the shared test support
using testing::RecordedRequest;
using testing::Reply;
using testing::run_coro;
using testing::TestBackend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Named {
  std::string name;
};
// A record with one required text member, read as the shared record readers do (their error text
// is fixed here so that the Decode texts can be compared whole).
std::expected<Named, std::string> read_named(std::string_view text) {
  // The third argument makes parse return a discarded value instead of throwing, so an empty body
  // and a body with trailing text (`{"name":"n"} x`, which strict parsing refuses) both take the
  // first fixed text below.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("expected value at line 1 column 1"));
  // Anything that is not an object with a string `name` gets the second fixed text; for example
  // `{}` and `{"name":5}` both end here.
  if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string()) {
    return std::unexpected(std::string("missing field `name` at line 1 column 2"));
  }
  return Named{doc["name"].get<std::string>()};
}

// Fixed device credentials; the tests compare them with the headers the backend recorded.
constexpr auto kKey = "device-key-0123456789";
constexpr auto kFingerprint = "f00dfacef00dfacef00dfacef00dface";

// Each test gets a fresh test backend and a client built for it by the shared support, so routes,
// the request log and connection counts start empty.
class ClientTest : public ::testing::Test {
 protected:
  TestBackend backend;
  std::shared_ptr<ApiClient> client = testing::client_for(backend);
  // The request target as the backend records it: the client calls take the bare relative name
  // ("a"), and the backend sees "/api/v1/a".
  std::string path(std::string_view p) { return std::string("/api/v1/") + std::string(p); }
};

TEST_F(ClientTest, EachHelperSendsItsMethodCredentialsAndBody) {
  // Both device credentials and tokens are held, so the authenticated helpers add the bearer
  // header as well as the device headers.
  client->set_credentials_with_tokens(kKey, kFingerprint, "access-1", "refresh-1");
  backend.on("GET", path("a"), Reply::json(200, R"({"name":"a"})"));
  backend.on("POST", path("b"), Reply::json(200, R"({"name":"b"})"));
  backend.on("PUT", path("c"), Reply::json(200, R"({"name":"c"})"));
  // put_empty is answered with a bodiless 204, and post_empty below with a JSON body it ignores:
  // status-only helpers decode nothing.
  backend.on("PUT", path("d"), Reply::empty(204));
  backend.on("POST", path("e"), Reply::json(200, R"({"ignored":true})"));
  backend.on("DELETE", path("f"), Reply::empty(200));
  backend.on("GET", path("g"), Reply::json(200, R"({"name":"g"})"));
  backend.on("POST", path("h"), Reply::json(200, R"({"name":"h"})"));

  // The calls run one after another, each to completion, so the request log holds them in the
  // order of the table below.
  EXPECT_TRUE(run_coro(client->get<Named>("a", read_named)));
  EXPECT_TRUE(run_coro(client->post<Named>("b", R"({"x":1})", read_named)));
  EXPECT_TRUE(run_coro(client->put<Named>("c", R"({"y":[]})", read_named)));
  EXPECT_TRUE(run_coro(client->put_empty("d", R"({"z":null})")));
  EXPECT_TRUE(run_coro(client->post_empty("e")));
  EXPECT_TRUE(run_coro(client->delete_("f")));
  EXPECT_TRUE(run_coro(client->get_public<Named>("g", read_named)));
  EXPECT_TRUE(run_coro(client->post_no_auth<Named>("h", "{}", read_named)));

  struct Expect {
    std::string method, path;
    bool device, bearer;
    std::optional<std::string> content_type;
    std::string body;
  };
  // One row per call, in call order. get_public and post_no_auth send neither device headers nor a
  // bearer. Only calls given a body carry a JSON content type, so post_empty and delete_ send
  // none.
  const std::vector<Expect> table = {
      {"GET", path("a"), true, true, std::nullopt, ""},
      {"POST", path("b"), true, true, "application/json", R"({"x":1})"},
      {"PUT", path("c"), true, true, "application/json", R"({"y":[]})"},
      {"PUT", path("d"), true, true, "application/json", R"({"z":null})"},
      {"POST", path("e"), true, true, std::nullopt, ""},
      {"DELETE", path("f"), true, true, std::nullopt, ""},
      {"GET", path("g"), false, false, std::nullopt, ""},
      {"POST", path("h"), false, false, "application/json", "{}"},
  };
  const auto log = backend.requests();
  // Exactly one request per call: no refresh or retry took place.
  ASSERT_EQ(log.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].method + " " + table[i].path);
    const RecordedRequest& r = log[i];
    EXPECT_EQ(r.method, table[i].method);
    EXPECT_EQ(r.target, table[i].path);
    // Every request, public ones included, carries the same user agent.
    EXPECT_EQ(r.header("User-Agent"), "Tarvelo-Windows/0.5.0 (tarvelo)");
    EXPECT_EQ(r.header("X-Device-API-Key"), table[i].device ? std::optional<std::string>(kKey) : std::nullopt);
    EXPECT_EQ(r.header("X-Device-Fingerprint"),
              table[i].device ? std::optional<std::string>(kFingerprint) : std::nullopt);
    EXPECT_EQ(r.header("Authorization"),
              table[i].bearer ? std::optional<std::string>("Bearer access-1") : std::nullopt);
    EXPECT_EQ(r.header("Content-Type"), table[i].content_type);
    // No Expect header is sent, so a body never waits for a 100-continue.
    EXPECT_FALSE(r.has_header("Expect"));
    EXPECT_EQ(r.body, table[i].body);
  }
  // One pooled connection carried every request.
  EXPECT_EQ(backend.connections(), 1u);
}

// After the routes change, a kept-alive connection may lead nowhere: requests from then on open a
// new one, and reuse that one again.
TEST_F(ClientTest, ForgottenConnectionsAreNotReused) {
  // Device credentials without tokens; these requests need no refresh.
  client->set_credentials(kKey, kFingerprint);
  backend.on("GET", path("a"), Reply::json(200, R"({"name":"a"})"));
  ASSERT_TRUE(run_coro(client->get<Named>("a", read_named)));
  ASSERT_TRUE(run_coro(client->get<Named>("a", read_named)));
  // The second request reused the first one's kept-alive connection.
  EXPECT_EQ(backend.connections(), 1u);
  client->forget_connections();
  ASSERT_TRUE(run_coro(client->get<Named>("a", read_named)));
  // After forget_connections, the next request opened connection number two.
  EXPECT_EQ(backend.connections(), 2u);
  ASSERT_TRUE(run_coro(client->get<Named>("a", read_named)));
  // The new connection is pooled again and reused.
  EXPECT_EQ(backend.connections(), 2u);
  // Forgetting twice with no request between them still costs only one new connection: the count
  // goes from 2 to 3.
  client->forget_connections();
  client->forget_connections();
  ASSERT_TRUE(run_coro(client->get<Named>("a", read_named)));
  EXPECT_EQ(backend.connections(), 3u);
}

TEST_F(ClientTest, WithoutCredentialsNothingIsSent) {
  LogCapture logs;
  // The client holds no credentials at all, so authenticated helpers fail before anything reaches
  // the backend.
  auto r = run_coro(client->get<Named>("a", read_named));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no credentials: device not registered");
  EXPECT_FALSE(run_coro(client->delete_("a")));
  EXPECT_FALSE(run_coro(client->logout()));
  EXPECT_TRUE(backend.requests().empty());
  // The failing GET writes no request line to the log.
  EXPECT_FALSE(logs.contains("GET "));
  // Unlike get, logout logs its debug line (full URL, base included) before it fails on the
  // missing credentials.
  EXPECT_TRUE(logs.contains(fmt::format("DEBUG tarvelo_api::client: POST {}client/devices/logout", backend.base_url())));
}

TEST_F(ClientTest, AnswersMapToErrorsAsTheBackendMeantThem) {
  client->set_credentials(kKey, kFingerprint);
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected;  // display text, or "ok:<name>"
  };
  // 299 still counts as success and 300 does not. 401 and 429 map to fixed texts whatever the body
  // says. Otherwise a string `message` wins over `error`. A null message falls back to `error`,
  // and an empty string is kept as is. A non-string message or an empty object gives the raw body.
  // A 200 that fails to decode shows the reader's text and then the body. The last case expects an
  // invalid byte in the name to come back as the UTF-8 replacement character.
  const std::vector<Case> cases = {
      {200, R"({"name":"n"})", "ok:n"},
      {299, R"({"name":"m"})", "ok:m"},
      {200, "", "decode error: expected value at line 1 column 1 — body: "},
      {200, "{}", "decode error: missing field `name` at line 1 column 2 — body: {}"},
      {200, R"({"name":"n"} x)", "decode error: expected value at line 1 column 1 — body: {\"name\":\"n\"} x"},
      {401, R"({"message":"ignored"})", "auth required"},
      {429, R"({"message":"ignored"})", "rate limited"},
      {500, R"({"error":"x","message":"y"})", "HTTP 500: y"},
      {500, R"({"error":"e"})", "HTTP 500: e"},
      {500, R"({"message":null,"error":"e"})", "HTTP 500: e"},
      {500, R"({"message":"","error":"e"})", "HTTP 500: "},
      {500, "{}", "HTTP 500: {}"},
      {400, R"({"message":5})", "HTTP 400: {\"message\":5}"},
      {502, "<html><body>Bad gateway</body></html>", "HTTP 502: <html><body>Bad gateway</body></html>"},
      {503, "", "HTTP 503: "},
      {404, "plain words", "HTTP 404: plain words"},
      {300, R"({"name":"n"})", "HTTP 300: {\"name\":\"n\"}"},
      {200, "{\"name\":\"\xff\"}", "ok:\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    // A one-shot route, so each case is answered by its own reply.
    backend.once("GET", path("t"), Reply::json(c.status, c.body));
    auto r = run_coro(client->get<Named>("t", read_named));
    if (c.expected.starts_with("ok:")) {
      // On failure the error text is streamed into the assertion message.
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->name, c.expected.substr(3));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.expected);
    }
  }
}

TEST_F(ClientTest, DecodeTextsAndDebugLinesHoldOnlyARedactedExcerpt) {
  LogCapture logs;
  client->set_credentials(kKey, kFingerprint);
  // A body with secret-looking keys and 2000 bytes of padding, so that both masking and cutting
  // are exercised.
  const std::string secret_body = R"({"private_key":"c2VjcmV0LWtleQ==","password":"hunter2","padding":")" +
                                  std::string(2000, 'p') + "\"}";
  backend.once("GET", path("t"), Reply::json(200, secret_body));
  auto r = run_coro(client->get<Named>("t", read_named));
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  // The values of the secret-looking keys become "***"; other values such as the padding are kept,
  // up to the cut.
  EXPECT_THAT(text, StartsWith(R"(decode error: missing field `name` at line 1 column 2 — body: {"private_key":"***","password":"***","padding":"ppp)"));
  // The excerpt ends with an ellipsis and the body's full length in bytes, not the length of the
  // excerpt.
  EXPECT_THAT(text, HasSubstr(fmt::format("… ({} bytes)", secret_body.size())));
  // Under 700 characters even though the body is over 2000.
  EXPECT_LT(text.size(), 700u);
  // A 500 whose body echoes a token, to check masking on the error path too.
  backend.once("GET", path("t"), Reply::json(500, R"({"access_token":"tok-123","detail":"x"})"));
  EXPECT_FALSE(run_coro(client->get<Named>("t", read_named)));
  // No captured log line may hold any secret value, not even the leading part of the encoded key.
  for (const auto& line : logs.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("c2VjcmV0")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("tok-123")));
  }
  // The decode failure is logged as two lines: the reader's text, then the masked body.
  EXPECT_TRUE(logs.contains("JSON decode failed: missing field `name` at line 1 column 2\nBody: {\"private_key\":\"***\""));
  // The error path logs the masked body after two spaces and "body=".
  EXPECT_TRUE(logs.contains(R"(DEBUG tarvelo_api::client: API error HTTP 500  body={"access_token":"***","detail":"x"})"));
}

TEST_F(ClientTest, ErrorTextsCarryACutAndMaskedExcerptOfTheBody) {
  // A large error page, or one that echoes what it was sent, reaches log lines and replies only
  // as a short excerpt with its secrets masked.
  client->set_credentials(kKey, kFingerprint);
  // An error page over 200 KiB; its secret value sits before the long filler, so it falls inside
  // the excerpt and must be masked there.
  const std::string page = R"({"access_token":"tok-secret","detail":")" + std::string(200 * 1024, 'x') + "\"}";
  const std::string long_message = R"({"message":")" + std::string(4000, 'm') + "\"}";
  // Persistent routes: each request below is answered the same way.
  backend.on("GET", path("t"), Reply::json(502, page));
  backend.on("DELETE", path("t"), Reply::json(502, page));
  backend.on("GET", path("m"), Reply::json(400, long_message));
  // The public address endpoint lives outside the /api/v1/ prefix and answers plain text.
  backend.on("GET", "/ip", Reply::text(500, page));
  auto decoded = run_coro(client->get<Named>("t", read_named));
  auto status_only = run_coro(client->delete_("t"));
  auto message = run_coro(client->get<Named>("m", read_named));
  auto public_ip = run_coro(client->get_public_ip());
  // The decoding helper, the status-only helper and the public address call all shape the excerpt
  // the same way. The page has no `message`, so the text falls back to the body.
  for (const auto* r : {&decoded.error(), &status_only.error(), &public_ip.error()}) {
    const std::string text = r->to_string();
    EXPECT_THAT(text, StartsWith(R"(HTTP 5)"));
    EXPECT_THAT(text, HasSubstr(R"({"access_token":"***","detail":"xxx)"));
    EXPECT_THAT(text, HasSubstr(fmt::format("… ({} bytes)", page.size())));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("tok-secret")));
    // Under 600 characters, for a page of over 200 KiB.
    EXPECT_LT(text.size(), 600u);
  }
  // A message taken from `message` is cut too. The 4000-character message keeps its first 512
  // characters, then "…" and the message's own length (4000), not the body's.
  EXPECT_EQ(message.error().to_string(), "HTTP 400: " + std::string(512, 'm') + "… (4000 bytes)");
}

TEST_F(ClientTest, StatusOnlyHelpersReportEveryFailureAsHttp) {
  client->set_credentials(kKey, kFingerprint);
  // Three one-shot answers on one route, taken in order by the three calls below.
  backend.once("DELETE", path("x"), Reply::json(429, R"({"message":"slow down"})"));
  backend.once("DELETE", path("x"), Reply::json(409, R"({"error":"conflict"})"));
  backend.once("DELETE", path("x"), Reply::json(401, "{}"));
  auto a = run_coro(client->delete_("x"));
  auto b = run_coro(client->delete_("x"));
  auto c = run_coro(client->delete_("x"));
  // A status-only helper reports 429 as HTTP with its message, where get maps it to "rate
  // limited".
  EXPECT_EQ(a.error().to_string(), "HTTP 429: slow down");
  // The `error` field serves as the message when there is no `message`.
  EXPECT_EQ(b.error(), ApiError::http(409, "conflict"));
  EXPECT_EQ(c.error().to_string(), "auth required");  // no refresh token held: no refresh
  EXPECT_EQ(backend.count("POST", path("client/auth/otp/refresh")), 0u);
}

// ---- Token refresh ----------------------------------------------------------------------------

class RefreshTest : public ClientTest {
 protected:
  // Atomic because the callbacks may run on whatever thread runs the client's coroutines.
  std::atomic<int> refreshed_calls{0};
  std::atomic<int> expired_calls{0};
  // Arguments of the last refresh callback: access token, refresh token, expiry.
  std::vector<std::string> refreshed_args;

  void SetUp() override {
    // Refresh answers are held until a race is set up: only that condition, not a busy machine's
    // handshakes running into the time-out, decides how long a request waits.
    auto settings = testing::settings_for(backend);
    // A long request time-out, so only a held refresh answer (see `ready`) decides how long a
    // request waits.
    settings.request_timeout = std::chrono::minutes(2);
    // Replaces the client that the base fixture built.
    client = testing::client_for(backend, settings);
    client->set_credentials_with_tokens(kKey, kFingerprint, "old-access", "old-refresh");
    // Called after a successful refresh with the new access token, refresh token and expiry text.
    client->set_on_tokens_refreshed([this](const std::string& a, const std::string& r, const std::string& e) {
      ++refreshed_calls;
      refreshed_args = {a, r, e};
    });
    client->set_on_session_expired([this] { ++expired_calls; });
    // The endpoint accepts only the new access token.
    backend.on("GET", path("profile"), [](const RecordedRequest& r) {
      // Only the refreshed bearer is accepted; any other request gets a 401, which starts the
      // refresh path.
      return r.header("Authorization") == "Bearer new-access" ? Reply::json(200, R"({"name":"me"})")
                                                               : Reply::json(401, R"({"error":"expired"})");
    });
  }
  // `ready`, when given, holds each refresh answer back until it holds.
  void rotate_tokens_once(std::function<bool()> ready = nullptr) {
    // The first use of "old-refresh" succeeds; any later use is refused (rotating tokens).
    auto used = std::make_shared<std::atomic<bool>>(false);
    // `used` is shared by every copy of the handler, so the one-time success holds across calls.
    // exchange(true) lets exactly one known request succeed.
    backend.on("POST", path("client/auth/otp/refresh"), [used, ready](const RecordedRequest& r) {
      // A body without `refresh_token` counts as unknown and is refused.
      const bool known = nlohmann::json::parse(r.body).value("refresh_token", "") == "old-refresh";
      Reply reply = known && !used->exchange(true)
                        ? Reply::json(200, R"({"access_token":"new-access","refresh_token":"new-refresh",)"
                                           R"("expires_at":"2030-01-01T00:00:00Z","token_type":"Bearer"})")
                        : Reply::json(401, R"({"error":"invalid refresh token"})");
      // The reply (success or refusal) is held back while `ready` is false.
      reply.ready = ready;
      return reply;
    });
  }
};

TEST_F(RefreshTest, A401IsRefreshedOnceAndResentWithTheNewBearer) {
  LogCapture logs;
  rotate_tokens_once();
  // A callback installed later replaces the one before: only the last is called.
  int replaced_calls = 0;
  // This callback is replaced by the next line's before any request, so it must never be called.
  client->set_on_tokens_refreshed([&](const std::string&, const std::string&, const std::string&) { ++replaced_calls; });
  client->set_on_tokens_refreshed([this](const std::string& a, const std::string& r, const std::string& e) {
    ++refreshed_calls;
    refreshed_args = {a, r, e};
  });
  auto r = run_coro(client->get<Named>("profile", read_named));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "me");

  const auto sent = backend.requests();
  // Three requests: the original with the old bearer, the refresh, and one retry.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer old-access");
  EXPECT_EQ(sent[1].target, path("client/auth/otp/refresh"));
  EXPECT_EQ(sent[1].body, R"({"refresh_token":"old-refresh"})");
  // The refresh request carries neither the bearer nor the device key.
  EXPECT_FALSE(sent[1].has_header("Authorization"));
  EXPECT_FALSE(sent[1].has_header("X-Device-API-Key"));
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer new-access");
  // The retry carries the device key again alongside the new bearer.
  EXPECT_EQ(sent[2].header("X-Device-API-Key"), kKey);

  EXPECT_EQ(refreshed_calls, 1);
  EXPECT_EQ(replaced_calls, 0);
  EXPECT_THAT(refreshed_args, ElementsAre("new-access", "new-refresh", "2030-01-01T00:00:00Z"));
  EXPECT_EQ(expired_calls, 0);
  // The stored credentials now hold the rotated pair.
  const auto creds = client->credentials();
  EXPECT_EQ(creds->access_token, "new-access");
  EXPECT_EQ(creds->refresh_token, "new-refresh");

  // base_url ends in a slash, so the relative path is appended directly.
  const std::string url = backend.base_url() + "profile";
  EXPECT_TRUE(logs.contains("DEBUG tarvelo_api::client: GET " + url));
  EXPECT_TRUE(logs.contains("DEBUG tarvelo_api::client: 401 received, attempting token auto-refresh"));
  EXPECT_TRUE(logs.contains("INFO tarvelo_api::client: token auto-refresh succeeded (expires_at=2030-01-01T00:00:00Z)"));
  // The retry has a log line of its own, marked as coming after the refresh.
  EXPECT_TRUE(logs.contains("DEBUG tarvelo_api::client: GET " + url + " (retry after refresh)"));
}

TEST_F(RefreshTest, TheResentPostCarriesTheSameBody) {
  rotate_tokens_once();
  // Like profile, this route accepts only the refreshed bearer, so the first POST gets a 401 and
  // is sent again.
  backend.on("POST", path("console"), [](const RecordedRequest& r) {
    return r.header("Authorization") == "Bearer new-access" ? Reply::json(200, R"({"name":"l"})") : Reply::json(401, "");
  });
  ASSERT_TRUE(run_coro(client->post<Named>("console", R"({"return_url":"x"})", read_named)));
  const auto posts = backend.requests("POST", path("console"));
  ASSERT_EQ(posts.size(), 2u);
  // The retried POST repeats the original body byte for byte.
  EXPECT_EQ(posts[0].body, posts[1].body);
}

TEST_F(RefreshTest, ARefusedRefreshExpiresTheSession) {
  LogCapture logs;
  // Every refresh is refused, so the session must end.
  backend.on("POST", path("client/auth/otp/refresh"), Reply::json(401, R"({"error":"invalid"})"));
  auto r = run_coro(client->get<Named>("profile", read_named));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "auth required");
  // The expiry callback runs once, and no tokens are reported.
  EXPECT_EQ(expired_calls, 1);
  EXPECT_EQ(refreshed_calls, 0);
  // Both tokens are dropped and the device credentials are kept.
  EXPECT_EQ(client->credentials(), (DeviceCredentials{kKey, kFingerprint, std::nullopt, std::nullopt}));
  EXPECT_TRUE(logs.contains("WARN tarvelo_api::client: token auto-refresh failed: auth required"));
  // Without a refresh token a later 401 ends at once.
  EXPECT_FALSE(run_coro(client->get<Named>("profile", read_named)));
  // Without a refresh token, the second 401 causes no further refresh: the count stays at 1.
  EXPECT_EQ(backend.count("POST", path("client/auth/otp/refresh")), 1u);
  // The access token was cleared too, so the last request goes out without a bearer.
  EXPECT_FALSE(backend.requests().back().has_header("Authorization"));
}

TEST_F(RefreshTest, OtherRefreshFailuresChangeNothing) {
  struct Case {
    Reply reply;
    std::string warn;
  };
  // Failures other than a refusal: a 200 missing `expires_at`, a server error, rate limiting and a
  // closed connection. Each keeps the old tokens, calls no callback and logs a WARN line.
  const std::vector<Case> cases = {
      {Reply::json(200, R"({"access_token":"a","refresh_token":"b"})"),
       "token auto-refresh failed: decode error: missing field `expires_at`"},
      {Reply::json(503, R"({"message":"maintenance"})"), "token auto-refresh failed: HTTP 503: maintenance"},
      {Reply::json(429, ""), "token auto-refresh failed: rate limited"},
      {Reply::close(), "token auto-refresh failed: network error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warn);
    LogCapture logs;
    backend.on("POST", path("client/auth/otp/refresh"), c.reply);
    auto r = run_coro(client->get<Named>("profile", read_named));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "auth required");
    EXPECT_EQ(client->credentials()->access_token, "old-access");
    EXPECT_EQ(client->credentials()->refresh_token, "old-refresh");
    // Neither callback ran in any case.
    EXPECT_EQ(expired_calls + refreshed_calls, 0);
    EXPECT_TRUE(logs.contains("WARN tarvelo_api::client: " + c.warn)) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  }
}

TEST_F(RefreshTest, ASecond401AfterTheRefreshIsFinal) {
  // This route overrides the fixture's profile handler: even the refreshed bearer gets a 401.
  backend.on("GET", path("profile"), Reply::json(401, "{}"));
  backend.on("DELETE", path("thing"), Reply::json(401, R"({"message":"still no"})"));
  rotate_tokens_once();
  auto g = run_coro(client->get<Named>("profile", read_named));
  EXPECT_EQ(g.error().to_string(), "auth required");
  // The original request and exactly one retry; the second 401 starts no second refresh.
  EXPECT_EQ(backend.count("GET", path("profile")), 2u);
  EXPECT_EQ(backend.count("POST", path("client/auth/otp/refresh")), 1u);

  // The first round rotated the tokens, so the old pair is restored. rotate_tokens_once then makes
  // a fresh `used` flag, so the next refresh succeeds again.
  client->set_credentials_with_tokens(kKey, kFingerprint, "old-access", "old-refresh");
  rotate_tokens_once();
  auto d = run_coro(client->delete_("thing"));
  // After the retry's 401, the status-only helper reports HTTP 401 with the body's message, not
  // "auth required".
  EXPECT_EQ(d.error(), ApiError::http(401, "still no"));
  EXPECT_EQ(backend.count("DELETE", path("thing")), 2u);
  // The count is cumulative: one refresh per round.
  EXPECT_EQ(backend.count("POST", path("client/auth/otp/refresh")), 2u);
}

TEST_F(RefreshTest, PublicHelpersNeverRefresh) {
  rotate_tokens_once();
  backend.on("GET", path("plans"), Reply::json(401, "{}"));
  backend.on("POST", path("client/auth/otp/send"), Reply::json(401, "{}"));
  // A public helper maps a 401 to "auth required" without trying a refresh.
  EXPECT_EQ(run_coro(client->get_public<Named>("plans", read_named)).error().to_string(), "auth required");
  EXPECT_EQ(run_coro(client->post_no_auth<Named>("client/auth/otp/send", "{}", read_named)).error().to_string(),
            "auth required");
  EXPECT_EQ(backend.count("POST", path("client/auth/otp/refresh")), 0u);
  // Public helpers send no credentials of any kind, even though the client holds them.
  for (const auto& r : backend.requests()) {
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_FALSE(r.has_header("X-Device-API-Key"));
    EXPECT_FALSE(r.has_header("X-Device-Fingerprint"));
  }
}

TEST_F(RefreshTest, TenConcurrent401sShareOneRefresh) {
  // The refresh answer is held until every request has met its 401.
  rotate_tokens_once([this] { return backend.count("GET", path("profile")) >= 10; });
  // One io_context run on this thread: the ten coroutines interleave at their awaits.
  asio::io_context io;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(
        io,
        [](std::shared_ptr<ApiClient> c, std::atomic<int>& n) -> asio::awaitable<void> {
          auto r = co_await c->get<Named>("profile", read_named);
          if (r) ++n;
        }(client, ok),
        asio::detached);
  }
  // Returns once all ten coroutines have finished.
  io.run();
  EXPECT_EQ(ok, 10);
  // Ten 401s, but one refresh request, shared by every waiting request.
  EXPECT_EQ(backend.count("POST", path("client/auth/otp/refresh")), 1u);
  EXPECT_EQ(refreshed_calls, 1);
  EXPECT_EQ(expired_calls, 0);
  EXPECT_EQ(client->credentials()->refresh_token, "new-refresh");
}

TEST_F(RefreshTest, ARefusalOfAReplacedRefreshTokenKeepsTheNewTokens) {
  // While the refused refresh is under way, the user signs in again: the new tokens stay and the
  // session is not reported as expired.
  auto signed_in = std::make_shared<std::atomic<bool>>(false);
  // The refusal is held back until the flag below is set, leaving time for a new sign-in.
  backend.on("POST", path("client/auth/otp/refresh"), Reply::json(401, "{}").once([signed_in] { return signed_in->load(); }));
  asio::io_context io;
  auto done = asio::co_spawn(io, client->get<Named>("profile", read_named), asio::use_future);
  // The io_context runs on its own thread, so this thread can change the credentials while the
  // request waits.
  std::thread runner([&] { io.run(); });
  // Waits until the refresh request has reached the backend, so the sign-in below happens while it
  // is under way.
  EXPECT_TRUE(testing::eventually([&] { return backend.count("POST", path("client/auth/otp/refresh")) > 0; }));
  client->set_credentials_with_tokens(kKey, kFingerprint, "fresh-access", "fresh-refresh");
  // Releases the held refusal.
  signed_in->store(true);
  runner.join();
  // The original request still fails.
  EXPECT_FALSE(done.get());
  EXPECT_EQ(client->credentials()->access_token, "fresh-access");
  EXPECT_EQ(client->credentials()->refresh_token, "fresh-refresh");
  // The refusal was for a refresh token that is no longer held, so no expiry is reported.
  EXPECT_EQ(expired_calls, 0);
}

TEST_F(RefreshTest, ASlowSuccessfulRefreshNeverUndoesALogoutOrANewSignIn) {
  struct Case {
    const char* what;
    std::function<void(ApiClient&)> meanwhile;
    std::optional<std::string> access_after, refresh_after;
  };
  const std::vector<Case> cases = {
      {"logout",
       [](ApiClient& c) {
         // A logout clears both tokens while the refresh is pending.
         c.clear_access_token();
         c.clear_refresh_token();
       },
       std::nullopt, std::nullopt},
      {"new sign-in",
       [](ApiClient& c) { c.set_credentials_with_tokens(kKey, kFingerprint, "fresh-access", "fresh-refresh"); },
       "fresh-access", "fresh-refresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the old tokens with an empty request log and a zeroed callback count.
    client->set_credentials_with_tokens(kKey, kFingerprint, "old-access", "old-refresh");
    backend.clear_log();
    refreshed_calls = 0;
    auto meanwhile_done = std::make_shared<std::atomic<bool>>(false);
    // A fresh one-time success, held until the meanwhile step has run.
    rotate_tokens_once([meanwhile_done] { return meanwhile_done->load(); });
    asio::io_context io;
    auto done = asio::co_spawn(io, client->get<Named>("profile", read_named), asio::use_future);
    std::thread runner([&] { io.run(); });
    EXPECT_TRUE(testing::eventually([&] { return backend.count("POST", path("client/auth/otp/refresh")) > 0; }));
    c.meanwhile(*client);
    meanwhile_done->store(true);
    runner.join();
    // The refresh succeeded, but its answer is dropped, so the request fails.
    EXPECT_FALSE(done.get());
    // The tokens are whatever the meanwhile step left: none after the logout, the new pair after
    // the sign-in.
    EXPECT_EQ(client->credentials()->access_token, c.access_after);
    EXPECT_EQ(client->credentials()->refresh_token, c.refresh_after);
    EXPECT_EQ(refreshed_calls, 0);  // nothing was persisted for the dropped answer
    EXPECT_EQ(expired_calls, 0);
  }
}

// ---- Transport --------------------------------------------------------------------------------

class TransportTest : public ::testing::Test {
 protected:
  TestBackend backend;
  // A client with a short time-out whose connection is already open, so that the time-out is
  // spent on the exchange under test, not on a TLS handshake of a busy machine.
  std::shared_ptr<ApiClient> short_client(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    // Each client gets its own settings: the given time-out and a 4096-byte body cap.
    auto s = testing::settings_for(backend);
    s.request_timeout = timeout;
    s.max_body_bytes = 4096;
    auto c = testing::client_for(backend, s);
    c->set_credentials(kKey, kFingerprint);
    // A one-shot warm-up route; its request opens and pools the connection.
    backend.once("GET", "/api/v1/warm-up", Reply::json(200, R"({"name":"w"})"));
    // Up to five attempts, adding another one-shot route after each failed one.
    for (int i = 0; i < 5 && !run_coro(c->get<Named>("warm-up", read_named)); ++i) {
      backend.once("GET", "/api/v1/warm-up", Reply::json(200, R"({"name":"w"})"));
    }
    // Warm-up requests are removed from the log so that counts in the tests start at zero.
    backend.clear_log();
    return c;
  }
};

TEST_F(TransportTest, TheTimeOutCoversWaitingAndReadingTheBody) {
  // Each answer starts at once and then takes far longer than the time-out (its body one byte
  // every 10 ms): the time-out ends the exchange however slow the machine. The four exchanges run
  // at once, each on a warm connection of its own.
  const std::string slow_body(2000, ' ');
  // Never answers.
  backend.once("GET", "/api/v1/stall", Reply::stall());
  backend.once("GET", "/api/v1/drip", Reply::json(200, slow_body + R"({"name":"x"})").slowly(1, std::chrono::milliseconds(10)));
  backend.once("GET", "/api/v1/drip-error", Reply::json(500, std::string(2000, 'e')).slowly(1, std::chrono::milliseconds(10)));
  backend.once("DELETE", "/api/v1/drip-ok", Reply::json(200, std::string(2000, 'o')).slowly(1, std::chrono::milliseconds(10)));
  // One client per exchange, each with its own warm connection.
  auto stall_client = short_client();
  auto drip_client = short_client();
  auto error_client = short_client();
  auto delete_client = short_client();

  asio::io_context io;
  auto stall_done = asio::co_spawn(io, stall_client->get<Named>("stall", read_named), asio::use_future);
  auto drip_done = asio::co_spawn(io, drip_client->get<Named>("drip", read_named), asio::use_future);
  auto error_done = asio::co_spawn(io, error_client->get<Named>("drip-error", read_named), asio::use_future);
  auto delete_done = asio::co_spawn(io, delete_client->delete_("drip-ok"), asio::use_future);
  // All four exchanges run concurrently on this thread until each has ended.
  io.run();

  auto stalled = stall_done.get();
  ASSERT_FALSE(stalled);
  // A stall ends as a network error flagged as a time-out.
  ASSERT_TRUE(stalled.error().is(ApiError::Kind::Network));
  EXPECT_TRUE(stalled.error().network_error()->timed_out());
  EXPECT_THAT(stalled.error().to_string(), StartsWith("network error: "));

  auto dripped = drip_done.get();
  ASSERT_FALSE(dripped);
  // Headers arrived in time, but reading the body still ran into the time-out.
  EXPECT_TRUE(dripped.error().network_error() && dripped.error().network_error()->timed_out());

  // A failed answer whose body cannot be read in time keeps its status with an empty message.
  auto failed = error_done.get();
  ASSERT_FALSE(failed);
  // A failed status whose body could not be read keeps its status, with an empty message.
  EXPECT_EQ(failed.error(), ApiError::http(500, ""));

  // A status-only request judges a 2xx answer by its status, whatever happens to the body.
  EXPECT_TRUE(delete_done.get());
}

// The server's 2xx means it carried the request out: a status-only helper reports success even
// when the connection breaks before the body has arrived. A helper that needs the body, and a
// failed status, are judged as before.
TEST_F(TransportTest, ACarriedOutRequestIsASuccessWhateverHappensToItsBody) {
  // A default client: no time-out or body-cap changes matter here.
  auto client = testing::client_for(backend);
  client->set_credentials(kKey, kFingerprint);
  using Call = std::function<ApiResult<void>()>;
  struct Case {
    const char* what;
    std::string method, target;
    Reply reply;
    Call call;
    std::string expected;  // "ok" or the error's text
  };
  // A 100-byte body; cut_after(n) breaks the connection after n of its bytes.
  const std::string body(100, 'o');
  // cut_after(0) breaks off before any body byte. 202 and 204 count as carried out just like 200.
  // A 409 keeps its status with an empty message. Only the decoding helper turns the break into a
  // network error.
  const std::vector<Case> cases = {
      {"delete", "DELETE", "/api/v1/x", Reply::json(200, body).cut_after(10),
       [&] { return run_coro(client->delete_("x")); }, "ok"},
      {"put_empty, nothing of the body", "PUT", "/api/v1/y", Reply::json(204, body).cut_after(0),
       [&] { return run_coro(client->put_empty("y", "{}")); }, "ok"},
      {"post_empty", "POST", "/api/v1/z", Reply::json(202, body).cut_after(50),
       [&] { return run_coro(client->post_empty("z")); }, "ok"},
      {"logout", "POST", "/api/v1/client/devices/logout", Reply::json(200, body).cut_after(10),
       [&] { return run_coro(client->logout()); }, "ok"},
      {"a failed status keeps its status", "DELETE", "/api/v1/x", Reply::json(409, body).cut_after(10),
       [&] { return run_coro(client->delete_("x")); }, "HTTP 409: "},
      {"a decoding helper needs the body", "GET", "/api/v1/w", Reply::json(200, body).cut_after(10),
       [&]() -> ApiResult<void> {
         // Reduces the decoded result to ApiResult<void> so that it fits the table's call type.
         auto r = run_coro(client->get<Named>("w", read_named));
         if (r) return {};
         return std::unexpected(r.error());
       },
       "network error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend.once(c.method, c.target, c.reply);
    const auto result = c.call();
    if (c.expected == "ok") {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().to_string(), StartsWith(c.expected));
    }
  }
  // No case triggered a refresh.
  EXPECT_EQ(backend.count("POST", "/api/v1/client/auth/otp/refresh"), 0u);
}

TEST_F(TransportTest, BodiesAreCapped) {
  auto s = testing::settings_for(backend);
  s.max_body_bytes = 4096;
  auto client = testing::client_for(backend, s);
  client->set_credentials(kKey, kFingerprint);
  // 5000 bytes against a cap of 4096.
  backend.once("GET", "/api/v1/big", Reply::json(200, std::string(5000, 'x')));
  auto r = run_coro(client->get<Named>("big", read_named));
  ASSERT_FALSE(r);
  // The cap is reported as a network error that names the limit.
  EXPECT_EQ(r.error().to_string(), "network error: response body exceeds 4096 bytes");
}

TEST_F(TransportTest, AServerOutsideTheTrustedRootsIsRefused) {
  auto s = testing::settings_for(backend);
  // Without the extra CA, the backend's certificate fails verification.
  s.extra_ca_pem.reset();
  auto client = testing::client_for(backend, s);
  client->set_credentials(kKey, kFingerprint);
  auto r = run_coro(client->get<Named>("x", read_named));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ApiError::Kind::Network));
  // The connection fails before any request is sent, so the backend records none.
  EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(TransportTest, AnAbandonedRequestEndsPromptly) {
  // The time-out is far away: only the cancellation can end the request in time.
  auto client = short_client(std::chrono::minutes(2));
  backend.on("GET", "/api/v1/stall", Reply::stall());
  asio::io_context io;
  // Turns the outcome into text, so the future yields a string either way.
  auto op = [](std::shared_ptr<ApiClient> c) -> asio::awaitable<std::string> {
    auto r = co_await c->get<Named>("stall", read_named);
    co_return r ? std::string("answered") : r.error().to_string();
  };
  // Terminal cancellation from a timer: the request is taken off the wire and the coroutine ends.
  asio::cancellation_signal signal;
  // The cancellation slot is bound to the coroutine's completion token, so the signal reaches the
  // awaited request.
  auto done = asio::co_spawn(io, op(client), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Fires after 50 ms, while the request is still stalled.
  asio::steady_timer timer(io, std::chrono::milliseconds(50));
  // Terminal cancellation takes the request off the wire.
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  // Cancellation is reported as a network error with its own text.
  EXPECT_EQ(done.get(), "network error: request cancelled");
}

TEST_F(TransportTest, LogoutSendsOnlyTheDeviceHeadersAndNeverRefreshes) {
  auto client = testing::client_for(backend);
  client->set_credentials_with_tokens(kKey, kFingerprint, "acc", "ref");
  backend.once("POST", "/api/v1/client/devices/logout", Reply::json(200, "{}"));
  // The second logout gets a 401 with a message.
  backend.once("POST", "/api/v1/client/devices/logout", Reply::json(401, R"({"message":"gone"})"));
  EXPECT_TRUE(run_coro(client->logout()));
  // Logout reports a 401 as HTTP with its message, not "auth required", and tries no refresh.
  EXPECT_EQ(run_coro(client->logout()).error(), ApiError::http(401, "gone"));
  const auto sent = backend.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("X-Device-API-Key"), kKey);
  EXPECT_EQ(sent[0].header("X-Device-Fingerprint"), kFingerprint);
  // The client holds tokens, but logout sends no bearer.
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  // No body, so no content type.
  EXPECT_FALSE(sent[0].has_header("Content-Type"));
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(backend.count("POST", "/api/v1/client/auth/otp/refresh"), 0u);
}

TEST_F(TransportTest, ThePublicAddressMustBeAnAddress) {
  auto client = testing::client_for(backend);
  struct Case {
    Reply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Reply::text(200, "  203.0.113.7\r\n"), "ok:203.0.113.7"},
      {Reply::text(200, "\xC2\xA0" "2001:db8::1\n"), "ok:2001:db8::1"},
      {Reply::text(500, "<html>upstream down</html>"), "HTTP 500: <html>upstream down</html>"},
      {Reply::text(200, "<html>captive portal</html>"), "decode error: not an IP address — body: <html>captive portal</html>"},
      {Reply::close(), "network error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case replaces the answer of the /ip route before its call.
    backend.on("GET", "/ip", c.reply);
    auto r = run_coro(client->get_public_ip());
    if (c.expected.starts_with("ok:")) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, c.expected.substr(3));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().to_string(), StartsWith(c.expected));
    }
  }
  // The address request goes to /ip itself, not under the API prefix, and carries no device key.
  for (const auto& r : backend.requests()) {
    EXPECT_FALSE(r.has_header("X-Device-API-Key"));
    EXPECT_EQ(r.target, "/ip");
  }
}

TEST(ClientSettings, OnlyHttpsBaseAddressesAreAccepted) {
  ApiSettings s;
  // A plain http base address is refused at creation.
  s.base_url = "http://127.0.0.1:1/api/v1/";
  EXPECT_FALSE(ApiClient::create(s));
  // An https base without a trailing slash is accepted; url() still joins it to the relative path
  // with one slash.
  s.base_url = "https://127.0.0.1:1/api/v1";
  auto c = ApiClient::create(s);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->url("profile"), "https://127.0.0.1:1/api/v1/profile");
  // Default settings yield an https base that ends in "/api/v1/".
  EXPECT_EQ(ApiClient::create(ApiSettings{}).value()->base_url(), "https://api.tarvelo.invalid/api/v1/");
}

}  // namespace
}  // namespace tarvelo::api
