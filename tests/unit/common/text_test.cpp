/*
 * Checks the UTF-8 helpers in common/text: secret shortening by character count, strict
 * validation, lossy decoding with one replacement per maximal invalid subpart, and prefixes that
 * never split a multi-byte character.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tarvelo {
namespace {

TEST(Text, ShortenSecretKeepsEightCharactersOfLongSecretsOnly) {
  // Eight characters or fewer show only the ellipsis, so nothing of a short secret is printed;
  // from nine characters on, the first eight are kept.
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

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  // r is the three-byte sequence each invalid subpart turns into, so the expected outputs count
  // replacements by repeating it.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // truncated 3-byte sequence: one subpart
      {"\xE2\x82" "a", r + "a"},
      {"\xED\xA0\x80", r + r + r},           // surrogate: the lead alone is the subpart
      {"\xF0\x80\x80", r + r + r},           // overlong: the lead alone is the subpart
      {"\xF0\x9F\x98" "a", r + "a"},
      {"\xC0\xAF", r + r},                   // overlong lead bytes are never valid
      {"\xF4\x90\x80\x80", r + r + r + r},   // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, PrefixesStopOnCharacterBoundaries) {
  // "aé€😀": 1, 2, 3 and 4 bytes.
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(first_chars(text, 0), "");
  // first_chars counts characters, so two characters here are "a" plus the two-byte é, three bytes
  // in all; asking for 9 of the 4 characters returns the whole text.
  EXPECT_EQ(first_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_chars(text, 9), text);
  EXPECT_EQ(utf8_prefix(text, 0), "");
  EXPECT_EQ(utf8_prefix(text, 2), "a");  // never half a character
  EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA9");
  // utf8_prefix counts bytes but backs off to a character boundary: 9 bytes cover a, é and € (6
  // bytes), and the emoji would need bytes 7 to 10, so it is dropped.
  EXPECT_EQ(utf8_prefix(text, 9), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix(text, 100), text);
}

}  // namespace
}  // namespace tarvelo
