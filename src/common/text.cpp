/*
 * Implements the UTF-8 checks and repair by classifying each lead byte and then matching the bytes
 * that follow it against that lead's ranges. Validation, lossy repair, character counting, byte
 * cuts and the debug forms all walk the text byte by byte and allocate only for the returned
 * strings.
 */
#include "common/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tarvelo {

namespace {

// The rules of RFC 3629: the lead byte fixes the length and the range of the second byte.
struct Lead {
  // For ASCII the length is 1 and the ranges are unused.
  std::size_t length;  // 0: the byte starts no sequence
  unsigned char lo;    // range of the second byte
  unsigned char hi;
};

Lead lead_of(unsigned char c) noexcept {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// How many bytes from text[i] on follow the rules of the lead byte's sequence (at least 1 when
// the lead byte starts one), and the sequence's full length.
std::size_t matching_prefix(std::string_view s, std::size_t i, std::size_t& length) noexcept {
  const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
  length = lead.length;
  // ASCII returns 1 and a non-lead byte returns 0 without looking further.
  if (lead.length <= 1) return lead.length;
  std::size_t k = 1;
  // Stops at the first byte outside its range or at the end of the text. For E0 A0 at the very end
  // this returns 2 while the length is 3; for E0 80 it returns 1, since 80 is below the A0 floor.
  for (; k < lead.length && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char lo = k == 1 ? lead.lo : 0x80;
    const unsigned char hi = k == 1 ? lead.hi : 0xBF;
    if (c < lo || c > hi) break;
  }
  return k;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  std::size_t length = 0;
  const std::size_t matched = matching_prefix(s, i, length);
  // Any shortfall, whether a bad byte or a truncated end, means no well-formed sequence starts
  // here.
  return matched == length ? length : 0;
}

std::size_t utf8_invalid_length(std::string_view s, std::size_t i) noexcept {
  std::size_t length = 0;
  const std::size_t matched = matching_prefix(s, i, length);
  // A byte that starts no sequence counts as one unit, so callers always advance by at least 1 and
  // cannot loop forever.
  return matched == 0 ? 1 : matched;
}

std::size_t find_invalid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII is stepped over directly instead of going through the lead table.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t run = i;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    out.append(bytes.substr(run, i - run));
    // Stopping here keeps utf8_sequence_length from being called with i equal to the size.
    if (i == bytes.size()) break;
    if (const std::size_t len = utf8_sequence_length(bytes, i)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // The replacement is appended once per maximal subpart: truncated E0 A0 becomes a single
      // replacement, not two.
      i += utf8_invalid_length(bytes, i);
    }
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t i = 0;
  // Each pass takes one byte and then skips every continuation byte (10xxxxxx) after it. For
  // "héllo" with n = 2 the cut lands after the two bytes of é, at byte 3.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
  // Otherwise text[max_bytes] exists. The cut backs off while that byte is a continuation byte:
  // for "hé" (3 bytes) and max_bytes 2 it gives "h".
  if (max_bytes >= text.size()) return text;
  while (max_bytes > 0 && (static_cast<unsigned char>(text[max_bytes]) & 0xC0) == 0x80) --max_bytes;
  return text.substr(0, max_bytes);
}

std::string shorten_secret(std::string_view secret) {
  const std::string_view shown = first_chars(secret, 8);
  // A secret of 8 characters or fewer (a one-time code) would be shown whole: show none of it.
  if (shown.size() == secret.size()) return "…";
  return std::string(shown) + "…";
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // The fraction is padded to the unit's full width before trailing zeros are cut. Thus
      // 1'000'250 ns gives "000250", then "00025", then "1.00025ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += unit;
    return out;
  };
  // The largest unit that fits is chosen: 1'500'000'000 ns gives whole 1 and fraction 500000000,
  // shown as "1.5s".
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace tarvelo
