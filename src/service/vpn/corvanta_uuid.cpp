/*
 * Turns UUID text into its 16 bytes or, on failure, into a message saying what is wrong. try_parse
 * picks a form by exact length alone (32 plain digits, 36 hyphenated, 38 braced, 45 after the
 * 9-character "urn:uuid:" prefix) and hands the digits to parse_digits. describe runs only after
 * that has failed: it walks the text again and reports the first problem it finds, in the order
 * bad character, missing hyphens, group count, group lengths.
 */
#include "service/vpn/corvanta_uuid.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tarvelo::service {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the text's ASCII capitals are folded before comparing, so "URN:UUID:" matches too.
bool has_urn_prefix(std::string_view text) {
  if (text.size() < kUrnPrefix.size()) return false;
  for (std::size_t i = 0; i < kUrnPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUrnPrefix[i]) return false;
  }
  return true;
}

// Hexadecimal digits only, two per byte, hyphens skipped where `hyphenated` puts them.
std::optional<corvanta::Uuid> parse_digits(std::string_view s, bool hyphenated) {
  // This starts zeroed because each digit is OR-ed into its byte: an even nibble fills the high
  // half and the next one the low half, so "a7" gives 0xa7.
  corvanta::Uuid out{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // In the 36-character form the hyphens sit at indexes 8, 13, 18 and 23, and any other
    // character there rejects the text.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(s[i]);
    if (v < 0 || nibble >= 32) return std::nullopt;
    out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  if (nibble != 32) return std::nullopt;
  return out;
}

std::optional<corvanta::Uuid> try_parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
      return std::nullopt;
    case 45:
      if (has_urn_prefix(text)) return parse_digits(text.substr(kUrnPrefix.size()), true);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A character as the description shows it: printable ASCII as it is, anything else escaped, so
// that the text stays on one line.
std::string shown(std::string_view character) {
  // Control characters, DEL and multi-byte characters are shown byte by byte; a tab, for example,
  // becomes "\x09".
  if (character.size() == 1 && character[0] >= 0x20 && character[0] < 0x7f) return std::string(character);
  std::string out;
  for (const unsigned char c : character) out += fmt::format("\\x{:02x}", c);
  return out;
}

std::string describe(std::string_view text) {
  if (!is_valid_utf8(text)) return "failed to parse a UUID";
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = true;
  // Braces or the prefix are cut off before the walk. offset keeps positions counted in the whole
  // text, so a "g" right after "{" is reported at 2. Clearing simple drops the length message for
  // these forms.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2), offset = 1, simple = false;
  } else if (has_urn_prefix(text)) {
    body = text.substr(kUrnPrefix.size()), offset = kUrnPrefix.size(), simple = false;
  }

  std::size_t hyphens = 0;
  std::array<std::size_t, 4> bounds{};
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t len = utf8_sequence_length(body, i);
    const std::string_view character = body.substr(i, len);
    if (len == 1 && body[i] == '-') {
      // Only the first four hyphen positions are kept, but extra hyphens still count toward the
      // group-count message.
      if (hyphens < bounds.size()) bounds[hyphens] = i;
      ++hyphens;
    } else if (len != 1 || hex_value(body[i]) < 0) {
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
          shown(character), i + offset + 1);
    }
    i += len;
  }
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}", text.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);

  std::size_t start = 0;
  for (std::size_t g = 0; g < kGroupLengths.size(); ++g) {
    // Each group runs from just after the previous hyphen to the next one, and the last group runs
    // to the end. "1234-..." therefore fails group 0 with expected 8, found 4.
    const std::size_t end = g < bounds.size() ? bounds[g] : body.size();
    const std::size_t length = end - start;
    if (length != kGroupLengths[g]) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLengths[g], length);
    }
    start = end + 1;
  }
  // This is reached when every check above passes yet try_parse still rejected the text.
  return "failed to parse a UUID";
}

}  // namespace

std::expected<corvanta::Uuid, std::string> parse_uuid_text(std::string_view text) {
  if (auto uuid = try_parse(text)) return *uuid;
  return std::unexpected(describe(text));
}

}  // namespace tarvelo::service
