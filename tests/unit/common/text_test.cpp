#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tarvelo {
namespace {

TEST(Text, ShortenSecretKeepsEightCharactersOfLongSecretsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "…"},
      {"123456", "…"},
      {"12345678", "…"},
      {"123456789", "12345678…"},
      {"tvk_0123456789abcdef", "tvk_0123…"},
      {"ééééééééé", "éééééééé…"},  // characters, not bytes
  };
  for (const auto& [secret, shown] : cases) EXPECT_EQ(shorten_secret(secret), shown) << secret;
}

TEST(Text, Utf8Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},         {"\xc3\xa9", true},         {"\xf0\x9f\x98\x80", true},
      {"\xff", false},         {"\xc3", false},            {"\xc0\xaf", false} /* overlong */,
      {"\xed\xa0\x80", false} /* surrogate */, {"\xf4\x90\x80\x80", false} /* > U+10FFFF */,
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid);
}

}  // namespace
}  // namespace tarvelo
