/*
 * Checks the authentication records, which are read from either a JSON object or a positional
 * array. Array length is checked against the field count, and optional positions may be omitted
 * only as shown case by case. It also pins the request bodies written for login, registration and
 * OAuth: member order, escaping, defaults and a shortened debug form. Finally, it checks how the
 * device name is taken from environment variables.
 */
#include <cstdlib>

#include "api/records.hpp"
#include "golden.hpp"

namespace tarvelo::api::test {
namespace {

TEST(RegistrationRecords, Golden) {
  expect_reads<RegisterDeviceResponse>({
      {"{}", "missing field `api_key` at line 1 column 2"},
      {R"({"device_id":null,"api_key":"k"})", ""},
      {R"({"api_key":"k"})", ""},
      {"[]", "invalid length 1, expected struct RegisterDeviceResponse with 2 elements at line 1 column 2"},
      {R"(["k"])", "invalid length 1, expected struct RegisterDeviceResponse with 2 elements at line 1 column 5"},
      {R"([null,"k"])", ""},
      {R"({"api_key":"k","api_key":"k"})", "duplicate field `api_key` at line 1 column 24"},
  });
  auto r = read_ok<RegisterDeviceResponse>(R"([null,"k"])");
  EXPECT_EQ(r.device_id, std::nullopt);
  EXPECT_EQ(r.api_key, "k");

  // Every field is optional, so an empty object or an array of up to two elements reads.
  expect_reads<OtpSendResponse>({
      {"{}", ""},
      {"[]", ""},
      {R"(["m"])", ""},
      {R"(["m","e"])", ""},
      {R"(["m","e","x"])", "trailing characters at line 1 column 10"},
      {R"(5)", "invalid type: integer `5`, expected struct OtpSendResponse at line 1 column 1"},
  });
}

TEST(TokenRecords, Golden) {
  expect_reads<AuthTokenResponse>({
      {"{}", "missing field `device` at line 1 column 2"},
      {R"({"device":{"api_key":"k"}})", ""},
      {R"({"device":{"api_key":"k"},"tokens":null})", ""},
      {R"({"device":{"api_key":"k"},"tokens":{"access_token":"a","expires_at":"e"}})",
       "missing field `refresh_token` at line 1 column 72"},
      {R"([{"api_key":"k"}])", ""},
      {R"([])", "invalid length 0, expected struct AuthTokenResponse with 2 elements at line 1 column 2"},
      {R"({"device":[]})", "invalid length 0, expected struct AuthDevice with 1 element at line 1 column 12"},
  });
  expect_reads<TokensInfo>({
      {R"({"access_token":"a","refresh_token":"r","expires_at":"e","token_type":null})",
       "invalid type: null, expected a string at line 1 column 74"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"e","token_type":"x","token_type":"y"})",
       "duplicate field `token_type` at line 1 column 86"},
      {R"(["a","r"])", "invalid length 2, expected struct TokensInfo with 4 elements at line 1 column 9"},
      {R"(["a","r","e"])", ""},
  });
  expect_reads<RefreshTokenResponse>({
      {R"({"refresh_token":"r"})", "missing field `access_token` at line 1 column 21"},
      {R"(["a"])", "invalid length 1, expected struct RefreshTokenResponse with 4 elements at line 1 column 5"},
  });
  // An omitted token_type becomes "Bearer", the same value default_token_type() returns.
  EXPECT_EQ(read_ok<TokensInfo>(R"(["a","r","e"])").token_type, "Bearer");
  EXPECT_EQ(read_ok<RefreshTokenResponse>(R"({"access_token":"a","refresh_token":"r","expires_at":"e"})").token_type,
            default_token_type());
  EXPECT_EQ(read_ok<TokensInfo>(R"({"access_token":"a","refresh_token":"r","expires_at":"e","token_type":"mac"})")
                .token_type,
            "mac");
  auto t = read_ok<AuthTokenResponse>(R"({"device":{"api_key":"k"},"tokens":{"access_token":"a",)"
                                      R"("refresh_token":"r","expires_at":"2030-01-01T00:00:00Z"}})");
  ASSERT_TRUE(t.tokens);
  // expires_at is kept as raw text, with no date parsing.
  EXPECT_EQ(t.tokens->expires_at, "2030-01-01T00:00:00Z");
}

TEST(ProfileAndOAuthRecords, Golden) {
  expect_reads<ProfileResponse>({
      {R"({"id":"i"})", "missing field `email` at line 1 column 10"},
      {R"({"id":"i","email":"e","email_verified":null})",
       "invalid type: null, expected a boolean at line 1 column 43"},
      {R"(["i"])", "invalid length 1, expected struct ProfileResponse with 7 elements at line 1 column 5"},
      {R"(["i","e"])", ""},
  });
  auto p = read_ok<ProfileResponse>(R"(["i","e"])");
  // Every omitted optional reads as empty or false.
  EXPECT_FALSE(p.name || p.role || p.status || p.email_verified || p.is_temporary);

  expect_reads<OAuthLoginResponse>({
      {R"({"user":{"id":"i","email":"e","oauth_provider":"g"},"device":{"api_key":"k"}})", ""},
      {R"({"user":{"id":"i","email":"e","oauth_provider":"g"},"device":{"api_key":"k"},"merged_account":null})", ""},
      {R"({"user":{"id":"i","email":"e","oauth_provider":"g"},"device":{"api_key":"k"},)"
       R"("merged_account":{"old_device_id":"o"}})",
       "missing field `subscription_transferred` at line 1 column 115"},
      {R"({"user":["i","e","g"],"device":["k"]})",
       "invalid length 3, expected struct OAuthUserInfo with 4 elements at line 1 column 21"},
      {R"({"user":["i","e",null,"g"],"device":["k"]})", ""},
      {R"([["i","e",null,"g"],["k"]])", ""},
      {R"([["i","e",null,"g"]])", "invalid length 1, expected struct OAuthLoginResponse with 3 elements at line 1 column 20"},
  });
}

TEST(AuthBodies, AreWrittenInTableOrder) {
  const DeviceInfo d{"PC \"1\"", "desktop", "windows", "0.5.0"};
  // Members follow declaration order, and the device object is nested with its quotes escaped.
  EXPECT_EQ(json::to_text(VerifyOtpRequest{"a@b.c", "123456", "fp", d}),
            R"({"email":"a@b.c","code":"123456","device_fingerprint":"fp","device_info":{"name":"PC \"1\"",)"
            R"("device_type":"desktop","platform":"windows","client_version":"0.5.0"}})");
  EXPECT_EQ(json::to_text(RegisterDeviceRequest::for_device(d, "fp")),
            R"({"name":"PC \"1\"","device_type":"desktop","platform":"windows","client_version":"0.5.0",)"
            R"("device_fingerprint":"fp"})");
  // Non-ASCII bytes are written as they are; the newline below becomes \n.
  EXPECT_EQ(json::to_text(SendOtpRequest{"\xC3\xA9@x"}), "{\"email\":\"\xC3\xA9@x\"}");
  EXPECT_EQ(json::to_text(RefreshTokenRequest{"r\n"}), R"({"refresh_token":"r\n"})");
  // merge_temporary_account defaults to true for the Google exchange.
  EXPECT_EQ(json::to_text(GoogleOAuthExchangeRequest{"c", "v", "u", "fp", d}),
            R"({"code":"c","code_verifier":"v","redirect_uri":"u","device_fingerprint":"fp","device_info":)"
            R"({"name":"PC \"1\"","device_type":"desktop","platform":"windows","client_version":"0.5.0"},)"
            R"("merge_temporary_account":true})");
  GithubOAuthExchangeRequest gh{"c", "u", "fp", d};
  // Resetting the optional drops the member entirely rather than writing null.
  gh.merge_temporary_account.reset();
  EXPECT_EQ(json::to_text(gh),
            R"({"code":"c","redirect_uri":"u","device_fingerprint":"fp","device_info":)"
            R"({"name":"PC \"1\"","device_type":"desktop","platform":"windows","client_version":"0.5.0"}})");
  EXPECT_EQ(json::to_text(MergeConfirmRequest{"t", "keep"}), R"({"merge_token":"t","user_choice":"keep"})");
  // Secrets never reach the log form whole.
  EXPECT_EQ(json::debug_form(RefreshTokenRequest{"0123456789abcdef"}),
            R"(RefreshTokenRequest { refresh_token: "01234567…" })");
}

TEST(AuthBodies, DeviceNameComesFromTheEnvironment) {
  // The values are copied to strings before any setenv or unsetenv, because those calls may
  // invalidate the pointers getenv returned.
  const char* saved_computer = std::getenv("COMPUTERNAME");
  const char* saved_host = std::getenv("HOSTNAME");
  const std::string computer = saved_computer ? saved_computer : "";
  const std::string host = saved_host ? saved_host : "";
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
  // With neither variable set, the name falls back to "windows-pc".
  EXPECT_EQ(device_name(), "windows-pc");
  ::setenv("HOSTNAME", "box", 1);
  EXPECT_EQ(device_name(), "box");
  ::setenv("COMPUTERNAME", "", 1);
  // COMPUTERNAME wins over HOSTNAME even when set but empty, giving an empty name.
  EXPECT_EQ(device_name(), "");
  EXPECT_EQ(DeviceInfo::current().client_version, "0.5.0");
  // Restores the environment as found, unsetting variables that were absent before.
  if (saved_computer) ::setenv("COMPUTERNAME", computer.c_str(), 1); else ::unsetenv("COMPUTERNAME");
  if (saved_host) ::setenv("HOSTNAME", host.c_str(), 1); else ::unsetenv("HOSTNAME");
}

}  // namespace
}  // namespace tarvelo::api::test
