/*
 * Checks three text helpers of the API client. redacted_excerpt masks the values of secret-named
 * JSON members and shortens long bodies, trim_unicode_whitespace strips white space at both ends,
 * including multi-byte forms, and path_segment turns an identifier into one percent-encoded path
 * segment or refuses it.
 */
#include <gtest/gtest.h>

#include "api/client_text.hpp"

namespace tarvelo::api {
namespace {

TEST(ClientText, ExcerptsMaskSecretsAndStayShort) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // Only values under member names are masked, and their quoting is kept: the number 12345 becomes
  // bare ***, while a message that merely mentions a token is left alone.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {R"({"name":"a","access_token":"abc","refresh_token" : "d\"ef"})",
       R"({"name":"a","access_token":"***","refresh_token" : "***"})"},
      {R"({"wireguard":{"private_key":"K","preshared_key":"P","public_key":"Q"},"corvanta":{"uuid":"U","password":"W"}})",
       R"({"wireguard":{"private_key":"***","preshared_key":"***","public_key":"***"},"corvanta":{"uuid":"***","password":"***"}})"},
      {R"({"api_key":12345,"code":"123456","message":"token expired"})", R"({"api_key":***,"code":"***","message":"token expired"})"},
      {R"({"nested_secret":{"a":"b"}})", R"({"nested_secret":{"a":"b"}})"},
      {R"(["access_token","x"])", R"(["access_token","x"])"},  // a string that names no member
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redacted_excerpt(c.body), c.expected) << c.body;
  }
  std::string long_body(600, 'a');
  long_body += "é";
  // 600 ASCII bytes plus the two-byte é make 602; the excerpt keeps 10 bytes and reports the full
  // size.
  EXPECT_EQ(redacted_excerpt(long_body, 10), "aaaaaaaaaa… (602 bytes)");
  // Nine a's and é take 11 bytes, so a 10-byte cut would split é; the excerpt stops after the nine
  // a's.
  EXPECT_EQ(redacted_excerpt("aaaaaaaaaé", 10), "aaaaaaaaa… (11 bytes)");  // never half a character
}

TEST(ClientText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t1.2.3.4\r\n"), "1.2.3.4");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80x\xC2\xA0"), "x");
  EXPECT_EQ(trim_unicode_whitespace("  "), "");
  // Inner spaces stay; only the ends are trimmed.
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
}

TEST(ClientText, IdentifiersBecomeOnePathSegment) {
  EXPECT_EQ(path_segment("abc-123_~.x"), "abc-123_~.x");
  EXPECT_EQ(path_segment("a/b"), "a%2Fb");
  EXPECT_EQ(path_segment("../config?x=1#f"), "..%2Fconfig%3Fx%3D1%23f");
  EXPECT_EQ(path_segment("é %"), "%C3%A9%20%25");
  // The empty name and the dot segments are refused rather than encoded.
  for (const char* refused : {"", ".", ".."}) {
    EXPECT_FALSE(path_segment(refused)) << refused;
  }
}

}  // namespace
}  // namespace tarvelo::api
