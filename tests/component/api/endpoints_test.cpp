// Every backend endpoint against the local HTTPS backend: method, path, credentials and the exact
// request body; identifiers as path segments; the gateway-configuration log line; the probe record.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/probe.hpp"
#include "api_test/api_test_support.hpp"

namespace tarvelo::api {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Reply;
using testing::run_coro;
using testing::TestBackend;

// Longer than eight characters, so the gateway-configuration log shortens it.
constexpr auto kKey = "device-key-0123456789";
// Longer than eight characters, so the log shows only its first eight followed by "...".
constexpr auto kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Discards the call's result so every endpoint fits the single function type of Endpoint::call.
template <class T>
asio::awaitable<void> drop(asio::awaitable<T> op) {
  (void)co_await std::move(op);
}

// One catalogue row: how to invoke an endpoint and the exact request it must produce against a 400
// fallback.
struct Endpoint {
  std::string name;
  std::function<asio::awaitable<void>(ApiClient&)> call;
  std::string method;
  std::string target;
  bool credentials;  // device headers and bearer
  // Nullopt means no body is expected. An empty string means an empty body, which is sent without
  // a Content-Type.
  std::optional<std::string> body;
};

// The fixed device whose JSON form is the dev string in catalogue().
DeviceInfo device() { return DeviceInfo{"pc-1", "desktop", "windows", "0.5.0"}; }

std::vector<Endpoint> catalogue() {
  // Expected device_info JSON; its field order must match the client's serialisation because
  // bodies are compared byte for byte.
  const std::string dev = R"({"name":"pc-1","device_type":"desktop","platform":"windows","client_version":"0.5.0"})";
  return {
      {"register_device",
       [](ApiClient& c) { return drop(c.register_device(RegisterDeviceRequest::for_device(device(), "fp"))); }, "POST",
       "/api/v1/client/devices/register", false,
       R"({"name":"pc-1","device_type":"desktop","platform":"windows","client_version":"0.5.0","device_fingerprint":"fp"})"},
      {"send_otp", [](ApiClient& c) { return drop(c.send_otp(std::string("a@b.test"))); }, "POST",
       "/api/v1/client/auth/otp/send", false, R"({"email":"a@b.test"})"},
      {"verify_otp", [](ApiClient& c) { return drop(c.verify_otp(VerifyOtpRequest{"a@b.test", "123456", "fp", device()})); },
       "POST", "/api/v1/client/auth/otp/verify", false,
       R"({"email":"a@b.test","code":"123456","device_fingerprint":"fp","device_info":)" + dev + "}"},
      {"refresh_tokens", [](ApiClient& c) { return drop(c.refresh_tokens("r-1")); }, "POST",
       "/api/v1/client/auth/otp/refresh", false, R"({"refresh_token":"r-1"})"},
      {"oauth_google_exchange",
       [](ApiClient& c) {
         // The expected body has merge_temporary_account set to true, although the request is
         // built without that field.
         return drop(c.oauth_google_exchange(GoogleOAuthExchangeRequest{"c", "v", "http://127.0.0.1/cb", "fp", device()}));
       },
       "POST", "/api/v1/client/auth/oauth/google/exchange", false,
       R"({"code":"c","code_verifier":"v","redirect_uri":"http://127.0.0.1/cb","device_fingerprint":"fp","device_info":)" +
           dev + R"(,"merge_temporary_account":true})"},
      {"oauth_github_exchange",
       [](ApiClient& c) {
         // The trailing nullopt field is left out of the expected body entirely.
         return drop(c.oauth_github_exchange(GithubOAuthExchangeRequest{"c", "http://127.0.0.1/cb", "fp", device(), std::nullopt}));
       },
       "POST", "/api/v1/client/auth/oauth/github/exchange", false,
       R"({"code":"c","redirect_uri":"http://127.0.0.1/cb","device_fingerprint":"fp","device_info":)" + dev + "}"},
      {"confirm_merge", [](ApiClient& c) { return drop(c.confirm_merge(MergeConfirmRequest{"m", "keep"})); }, "POST",
       "/api/v1/client/auth/oauth/merge/confirm", false, R"({"merge_token":"m","user_choice":"keep"})"},
      {"get_profile", [](ApiClient& c) { return drop(c.get_profile()); }, "GET", "/api/v1/profile", true, std::nullopt},
      {"get_subscription", [](ApiClient& c) { return drop(c.get_subscription()); }, "GET", "/api/v1/client/subscription",
       true, std::nullopt},
      {"get_plans", [](ApiClient& c) { return drop(c.get_plans()); }, "GET", "/api/v1/plans", false, std::nullopt},
      {"check_update", [](ApiClient& c) { return drop(c.check_update()); }, "GET",
       "/api/v1/client/version?platform=windows&current=0.5.0", false, std::nullopt},
      {"generate_console_link", [](ApiClient& c) { return drop(c.generate_console_link("tarvelo://done")); }, "POST",
       "/api/v1/client/devices/console-link", true,
       R"({"console_url":"https://console.tarvelo.invalid","return_url":"tarvelo://done"})"},
      {"get_gateways", [](ApiClient& c) { return drop(c.get_gateways()); }, "GET", "/api/v1/client/gateways", true,
       std::nullopt},
      {"get_gateway_config", [](ApiClient& c) { return drop(c.get_gateway_config("gw-1")); }, "GET",
       "/api/v1/client/gateways/gw-1/config", true, std::nullopt},
      {"get_rule_set_profiles", [](ApiClient& c) { return drop(c.get_rule_set_profiles()); }, "GET",
       "/api/v1/client/rule-set-profiles", true, std::nullopt},
      {"create_rule_set_profile",
       [](ApiClient& c) { return drop(c.create_rule_set_profile(CreateProfileRequest{"Home", std::nullopt, "direct"})); },
       "POST", "/api/v1/client/rule-set-profiles", true, R"({"name":"Home","default_outbound":"direct"})"},
      {"update_rule_set_profile",
       [](ApiClient& c) { return drop(c.update_rule_set_profile("p1", UpdateProfileRequest{std::nullopt, "d", std::nullopt})); },
       "PUT", "/api/v1/client/rule-set-profiles/p1", true, R"({"description":"d"})"},
      {"delete_rule_set_profile", [](ApiClient& c) { return drop(c.delete_rule_set_profile("p1")); }, "DELETE",
       "/api/v1/client/rule-set-profiles/p1", true, std::nullopt},
      {"activate_rule_set_profile", [](ApiClient& c) { return drop(c.activate_rule_set_profile("p1")); }, "POST",
       "/api/v1/client/rule-set-profiles/p1/activate", true, ""},
      {"get_profile_quota", [](ApiClient& c) { return drop(c.get_profile_quota()); }, "GET",
       "/api/v1/client/rule-set-profiles/quota", true, std::nullopt},
      {"get_profile_rule_sets", [](ApiClient& c) { return drop(c.get_profile_rule_sets("p1")); }, "GET",
       "/api/v1/client/rule-set-profiles/p1/rule-sets", true, std::nullopt},
      {"add_profile_rule_set",
       [](ApiClient& c) { return drop(c.add_profile_rule_set("p1", CreateRuleSetRequest{"Ads", "block", 3, std::nullopt})); },
       "POST", "/api/v1/client/rule-set-profiles/p1/rule-sets", true,
       R"({"name":"Ads","outbound":"block","sing_box_version":3})"},
      {"update_profile_rule_set",
       [](ApiClient& c) {
         // Nullopt fields are omitted, so only the name is sent.
         return drop(c.update_profile_rule_set("p1", "rs2", UpdateRuleSetRequest{"Ads2", std::nullopt, std::nullopt}));
       },
       "PUT", "/api/v1/client/rule-set-profiles/p1/rule-sets/rs2", true, R"({"name":"Ads2"})"},
      {"delete_profile_rule_set", [](ApiClient& c) { return drop(c.delete_profile_rule_set("p1", "rs2")); }, "DELETE",
       "/api/v1/client/rule-set-profiles/p1/rule-sets/rs2", true, std::nullopt},
      {"reorder_profile_rule_sets",
       [](ApiClient& c) { return drop(c.reorder_profile_rule_sets("p1", ReorderRuleSetsRequest{{"b", "a"}})); }, "PUT",
       "/api/v1/client/rule-set-profiles/p1/rule-sets/order", true, R"({"rule_set_ids":["b","a"]})"},
      {"get_templates", [](ApiClient& c) { return drop(c.get_templates()); }, "GET",
       "/api/v1/client/rule-set-profiles/templates?type=official&sort=rating", true, std::nullopt},
      {"fork_template", [](ApiClient& c) { return drop(c.fork_template("t1")); }, "POST",
       "/api/v1/client/rule-set-profiles/templates/t1/fork", true, "{}"},
      {"generate_share_code", [](ApiClient& c) { return drop(c.generate_share_code("p1")); }, "POST",
       "/api/v1/client/rule-set-profiles/p1/share", true, "{}"},
      {"import_share_code", [](ApiClient& c) { return drop(c.import_share_code(std::string("SHARE-1"))); }, "POST",
       "/api/v1/client/rule-set-profiles/import", true, R"({"share_code":"SHARE-1"})"},
      {"get_dns_config", [](ApiClient& c) { return drop(c.get_dns_config("p1")); }, "GET",
       "/api/v1/client/rule-set-profiles/p1/dns-config", true, std::nullopt},
      {"update_dns_config", [](ApiClient& c) { return drop(c.update_dns_config("p1", DnsConfig{{"1.1.1.1"}, true})); },
       "PUT", "/api/v1/client/rule-set-profiles/p1/dns-config", true, R"({"servers":["1.1.1.1"],"use_custom":true})"},
      {"logout", [](ApiClient& c) { return drop(c.logout()); }, "POST", "/api/v1/client/devices/logout", true, ""},
  };
}

// The 400 fallback answers every call, so each one ends in an error and only the recorded request
// is checked.
TEST(Endpoints, EachSendsItsMethodPathCredentialsAndBody) {
  TestBackend backend;
  auto client = testing::client_for(backend);
  client->set_credentials_with_tokens(kKey, kFingerprint, "acc", "ref");
  backend.set_fallback(Reply::json(400, R"({"message":"recorded"})"));
  for (const Endpoint& e : catalogue()) {
    SCOPED_TRACE(e.name);
    // Resets the log per row, so requests() holds exactly this endpoint's request.
    backend.clear_log();
    run_coro(e.call(*client));
    const auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    const RecordedRequest& r = sent[0];
    EXPECT_EQ(r.method, e.method);
    EXPECT_EQ(r.target, e.target);
    // Every endpoint, with or without credentials, carries the same User-Agent.
    EXPECT_EQ(r.header("User-Agent"), "Tarvelo-Windows/0.5.0 (tarvelo)");
    EXPECT_EQ(r.has_header("X-Device-API-Key"), e.credentials);
    EXPECT_EQ(r.has_header("X-Device-Fingerprint"), e.credentials);
    // Logout carries the device headers but no bearer token.
    EXPECT_EQ(r.has_header("Authorization"), e.credentials && e.name != "logout");
    if (e.credentials) {
      EXPECT_EQ(r.header("X-Device-API-Key"), kKey);
    }
    if (e.credentials && e.name != "logout") {
      EXPECT_EQ(r.header("Authorization"), "Bearer acc");
    }
    EXPECT_EQ(r.body, e.body.value_or(""));
    // "{}" counts as a JSON body and gets the JSON Content-Type; "" and nullopt get none.
    const bool json_body = e.body && !e.body->empty();
    EXPECT_EQ(r.header("Content-Type"), json_body ? std::optional<std::string>("application/json") : std::nullopt);
  }
}

// Identifiers are percent-encoded so "/", "?", "#" and spaces cannot change the path or add a
// query. "..%2F.." stays a single segment and cannot reach the logout route.
TEST(Endpoints, IdentifiersStayInsideTheirPathSegment) {
  TestBackend backend;
  auto client = testing::client_for(backend);
  client->set_credentials(kKey, kFingerprint);
  // A bodiless 204 makes the deletes succeed but the gateway config fail, since that call needs a
  // record to decode.
  backend.set_fallback(Reply::empty(204));
  EXPECT_TRUE(run_coro(client->delete_rule_set_profile("../../devices/logout")));
  EXPECT_TRUE(run_coro(client->delete_profile_rule_set("a b", "x?y#z")));
  EXPECT_FALSE(run_coro(client->get_gateway_config("gw/1")));  // 204 has no record to read
  const auto sent = backend.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/api/v1/client/rule-set-profiles/..%2F..%2Fdevices%2Flogout");
  EXPECT_EQ(sent[1].target, "/api/v1/client/rule-set-profiles/a%20b/rule-sets/x%3Fy%23z");
  EXPECT_EQ(sent[2].target, "/api/v1/client/gateways/gw%2F1/config");

  backend.clear_log();
  // Empty, "." and ".." are rejected with invalid_id before anything is sent, as the empty request
  // log below confirms.
  for (const char* id : {"", ".", ".."}) {
    auto r = run_coro(client->delete_rule_set_profile(id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::invalid_id(id));
    EXPECT_EQ(run_coro(client->update_profile_rule_set("p", id, UpdateRuleSetRequest{})).error(), ApiError::invalid_id(id));
  }
  EXPECT_TRUE(backend.requests().empty());
}

// The first debug line of get_gateway_config names the URL and a shortened form of the
// credentials. A key of exactly eight characters prints only "…", while nine characters print the
// first eight plus "…". An eight-character fingerprint prints in full; a longer one prints eight
// characters plus "...".
TEST(Endpoints, GatewayConfigLogsShortenedCredentials) {
  TestBackend backend;
  auto client = testing::client_for(backend);
  // The logged URL is the backend's base URL joined with the relative gateway path.
  const std::string url = backend.base_url() + "client/gateways/gw-1/config";
  struct Case {
    std::optional<std::pair<std::string, std::string>> credentials;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "DEBUG tarvelo_api::client: get_gateway_config → GET " + url + "  NO CREDENTIALS SET"},
      {std::pair{"12345678", "abcdefgh"},
       "DEBUG tarvelo_api::client: get_gateway_config → GET " + url + "  api_key=…  fingerprint=abcdefgh"},
      {std::pair{"123456789", kFingerprint},
       "DEBUG tarvelo_api::client: get_gateway_config → GET " + url + "  api_key=12345678…  fingerprint=01234567..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture logs("debug");
    // The credentials persist on the shared client; the nullopt case runs first, so at that point
    // none are set.
    if (c.credentials) client->set_credentials(c.credentials->first, c.credentials->second);
    auto r = run_coro(client->get_gateway_config("gw-1"));
    // No route is registered, so every case ends in an error whether or not a request was sent.
    ASSERT_FALSE(r);
    EXPECT_EQ(logs.lines().front(), c.line);
  }
  // Without credentials nothing reached the backend.
  EXPECT_EQ(backend.requests().size(), 2u);
}

// Plans keep free before business and drop enterprise. The reorder reply is kept as raw JSON
// whatever its shape.
TEST(Endpoints, AnswersAreReadIntoTheirRecords) {
  TestBackend backend;
  auto client = testing::client_for(backend);
  client->set_credentials(kKey, kFingerprint);
  backend.on("GET", "/api/v1/plans",
             Reply::json(200, R"({"plans":{"business":[{"id":"b","name":"B"}],"enterprise":[{"id":"e","name":"E"}],)"
                              R"("free":[{"id":"f","name":"F"}]}})"));
  backend.on("PUT", "/api/v1/client/rule-set-profiles/p1/rule-sets/order", Reply::json(200, R"([1,"two",null])"));
  // The version check ignores the status code: a 503 with a valid record still decodes, while a
  // non-JSON page fails as a Network error rather than Decode.
  backend.once("GET", "/api/v1/client/version", Reply::json(503, R"({"latest_version":"0.6.0","update_available":true})"));
  backend.once("GET", "/api/v1/client/version", Reply::text(503, "<html>maintenance</html>"));
  // An empty 200 body fails decoding, and the error text ends with the empty body excerpt.
  backend.on("POST", "/api/v1/client/rule-set-profiles/templates/t1/fork", Reply::json(200, ""));

  auto plans = run_coro(client->get_plans());
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].id, "f");
  EXPECT_EQ((*plans)[1].id, "b");

  auto order = run_coro(client->reorder_profile_rule_sets("p1", ReorderRuleSetsRequest{{"a"}}));
  ASSERT_TRUE(order);
  EXPECT_EQ(json::to_text(*order), R"([1,"two",null])");

  auto update = run_coro(client->check_update());  // the status is not looked at
  ASSERT_TRUE(update);
  EXPECT_EQ(update->latest_version, "0.6.0");
  auto page = run_coro(client->check_update());
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().is(ApiError::Kind::Network));

  auto fork = run_coro(client->fork_template("t1"));
  ASSERT_FALSE(fork);
  EXPECT_TRUE(fork.error().is(ApiError::Kind::Decode));
  EXPECT_THAT(fork.error().to_string(), ::testing::EndsWith(" — body: "));
}

// A plain-HTTP backend stands in for the gateway; ping_gateway takes the host from its argument
// and the port and timeout from the options.
TEST(Endpoints, TheProbeReadsTheGatewaysRecord) {
  TestBackend gateway(testing::TestBackendOptions{.tls = false});
  const ProbeOptions options{.port = gateway.port(), .timeout = std::chrono::milliseconds(2000)};
  gateway.once("GET", "/", Reply::json(200, R"({"status":"ok","ping_tests":[{"target":"a","latency":12.5,"status":"ok","timestamp":1},)"
                                            R"({"target":"b","latency":0.4,"status":"ok","timestamp":2}]})"));
  gateway.once("GET", "/", Reply::empty(204));
  gateway.once("GET", "/", Reply::json(200, R"({"ping_tests":[]})"));  // "status" is required
  gateway.once("GET", "/", Reply::json(200, "{\"status\":\"\xff\"}"));   // raw bytes: no repair
  auto ping = run_coro(ping_gateway("127.0.0.1", options));
  ASSERT_TRUE(ping);
  // The smallest latency, 0.4 ms, is reported as 1.
  EXPECT_EQ(ping->min_latency_ms(), 1u);
  // These three calls fail on the 204, the missing "status" and the invalid UTF-8 byte, in that
  // order.
  EXPECT_FALSE(run_coro(ping_gateway("127.0.0.1", options)));
  EXPECT_FALSE(run_coro(ping_gateway("127.0.0.1", options)));
  EXPECT_FALSE(run_coro(ping_gateway("127.0.0.1", options)));
  // A host containing a path fails without sending anything, so five probes produce only four
  // requests.
  EXPECT_FALSE(run_coro(ping_gateway("127.0.0.1/x", options)));
  EXPECT_EQ(gateway.requests().size(), 4u);
}

}  // namespace
}  // namespace tarvelo::api
