// The client's state and texts, without the network.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tarvelo::api {
namespace {

// Assumes creation with default settings succeeds; value() on a failed result fails the calling
// test.
std::shared_ptr<ApiClient> make_client() { return ApiClient::create(ApiSettings{}).value(); }

TEST(ApiErrorTexts, DisplayAndDiagnosticForms) {
  struct Case {
    ApiError error;
    std::string display, debug;
  };
  // The display text and fmt::format must agree, and the debug form names the variant with its
  // fields quoted.
  const std::vector<Case> cases = {
      {ApiError::no_credentials(), "no credentials: device not registered", "NoCredentials"},
      {ApiError::http(500, "y"), "HTTP 500: y", R"(Http { status: 500, message: "y" })"},
      {ApiError::http(503, ""), "HTTP 503: ", R"(Http { status: 503, message: "" })"},
      {ApiError::network(HttpError{28, "Operation timed out"}), "network error: Operation timed out",
       R"(Network("Operation timed out"))"},
      {ApiError::decode("x at line 1 column 2 — body: {}"), "decode error: x at line 1 column 2 — body: {}",
       R"(Decode("x at line 1 column 2 — body: {}"))"},
      {ApiError::unauthorized(), "auth required", "Unauthorized"},
      {ApiError::rate_limited(), "rate limited", "RateLimited"},
      {ApiError::invalid_id(".."), R"(invalid identifier: "..")", R"(InvalidId(".."))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  // Only Network has a cause.
  const Error net = ApiError::network(HttpError{7, "Couldn't connect to server"});
  ASSERT_NE(net.cause(), nullptr);
  EXPECT_EQ(net.cause()->message(), "Couldn't connect to server");
  // An HTTP error converted to Error carries no cause, unlike the network one above.
  EXPECT_EQ(Error(ApiError::http(404, "x")).cause(), nullptr);
}

TEST(ApiClientState, CredentialsAndHeaders) {
  auto c = make_client();
  EXPECT_FALSE(c->has_credentials());
  // With no record stored, building headers fails with the same error as a refused record.
  EXPECT_EQ(c->auth_headers().error(), ApiError::no_credentials());

  // Tokens set before any credentials are lost: set_credentials then replaces the whole record, so
  // only two headers follow.
  c->set_access_token("early");
  c->set_refresh_token("early");
  c->set_credentials("key", "fp");
  EXPECT_EQ(c->auth_headers().value(), (HttpHeaders{{"X-Device-API-Key", "key"}, {"X-Device-Fingerprint", "fp"}}));

  c->set_credentials_with_tokens("key", "fp", "acc", "ref");
  EXPECT_EQ(c->auth_headers().value(),
            (HttpHeaders{{"X-Device-API-Key", "key"}, {"X-Device-Fingerprint", "fp"}, {"Authorization", "Bearer acc"}}));
  // Clearing the access token drops the Authorization header but keeps the refresh token.
  c->clear_access_token();
  EXPECT_EQ(c->auth_headers()->size(), 2u);
  EXPECT_EQ(c->credentials()->refresh_token, "ref");
  c->set_access_token("");
  // An empty access token still produces the header; presence decides, not content.
  EXPECT_EQ(c->auth_headers()->back().second, "Bearer ");

  c->set_credentials("key", "fp");  // replaces the whole record: the tokens are gone
  EXPECT_EQ(c->credentials(), (DeviceCredentials{"key", "fp", std::nullopt, std::nullopt}));
  c->clear_refresh_token();
  // A record without either token still counts as credentials.
  EXPECT_TRUE(c->has_credentials());

  // A value that could break the header block is never sent.
  c->set_credentials("key\r\nX-Other: 1", "fp");
  EXPECT_EQ(c->auth_headers().error(), ApiError::no_credentials());
  // Only line-breaking characters are refused here: a tab and the byte 0x80 still pass.
  c->set_credentials("key\twith tab", "fp\x80");
  EXPECT_TRUE(c->auth_headers());
}

TEST(ApiClientState, Addresses) {
  auto c = make_client();
  EXPECT_EQ(c->url("profile"), "https://api.tarvelo.invalid/api/v1/profile");
  // The relative path, query included, is appended to the base URL verbatim.
  EXPECT_EQ(c->url("client/rule-set-profiles/templates?type=official&sort=rating"),
            "https://api.tarvelo.invalid/api/v1/client/rule-set-profiles/templates?type=official&sort=rating");
  EXPECT_EQ(user_agent(), "Tarvelo-Windows/0.5.0 (tarvelo)");
}

TEST(ApiClientState, SettingsFromTheEnvironment) {
  ::setenv("TARVELO_API_BASE_URL", "https://backend.test:8443/api/v1", 1);
  ::setenv("TARVELO_PUBLIC_IP_URL", "http://plain.test/", 1);  // refused: not https
  auto s = ApiSettings::from_environment();
  // The base URL gains a trailing slash, and the refused plain-http address falls back to the
  // default.
  EXPECT_EQ(s.base_url, "https://backend.test:8443/api/v1/");
  EXPECT_EQ(s.public_ip_url, kDefaultPublicIpUrl);
  EXPECT_FALSE(s.extra_ca_pem);
  ::unsetenv("TARVELO_API_BASE_URL");
  ::unsetenv("TARVELO_PUBLIC_IP_URL");
  // The variables are unset before this check, so the default base URL returns.
  EXPECT_EQ(ApiSettings::from_environment().base_url, kDefaultBaseUrl);
}

TEST(ApiClientState, ExtraRootCertificatesAreAnnouncedAtEveryStart) {
  testing::TempDir dir;
  const auto pem_file = dir / "extra.pem";
  { std::ofstream(pem_file) << "-----BEGIN CERTIFICATE-----\n"; }
  struct Case {
    std::optional<std::string> variable;
    bool loaded;
    std::vector<std::string> warnings;  // WARN lines of reading the settings and creating the client
  };
  const std::string file = pem_file.string();
  const std::string missing = (dir / "missing.pem").string();
  const std::vector<Case> cases = {
      {std::nullopt, false, {}},
      {"", false, {}},
      {file, true,
       {"WARN tarvelo_api::client: TARVELO_API_EXTRA_CA_FILE is set: the certificates in " + file +
        " are trusted besides the system roots"}},
      {missing, false,
       {"WARN tarvelo_api::client: Ignoring TARVELO_API_EXTRA_CA_FILE: cannot read " + missing,
        "WARN tarvelo_api::client: TARVELO_API_EXTRA_CA_FILE is set: the certificates in " + missing +
            " are trusted besides the system roots"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    testing::ScopedEnv env("TARVELO_API_EXTRA_CA_FILE", c.variable);
    // Captures WARN lines from both reading the settings and creating the client, so the expected
    // list spans both steps.
    testing::LogCapture logs("warn");
    auto settings = ApiSettings::from_environment();
    EXPECT_EQ(settings.extra_ca_pem.has_value(), c.loaded);
    ASSERT_TRUE(ApiClient::create(settings));
    EXPECT_EQ(logs.lines(), c.warnings);
  }
}

TEST(ApiClientState, OnlyTheLastCallbackIsKept) {
  auto c = make_client();
  int first = 0;
  c->set_on_tokens_refreshed([&](const std::string&, const std::string&, const std::string&) { ++first; });
  // The second registration replaces the first without calling it.
  c->set_on_tokens_refreshed([](const std::string&, const std::string&, const std::string&) {});
  c->set_on_session_expired([] {});
  EXPECT_EQ(first, 0);  // replaced callbacks are dropped, never called
}

}  // namespace
}  // namespace tarvelo::api
