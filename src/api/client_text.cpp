/*
 * Pure text helpers for the backend client: a lexical redactor that masks secret-looking member
 * values in body excerpts and cuts them to a byte budget, Unicode white-space trimming,
 * percent-encoding of one URL path segment, and syntax checks for IP literals and DNS names. The
 * case-insensitive matchers serve only the secret-name test, and leading_space serves both
 * trimming directions.
 */
#include "api/client_text.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tarvelo::api {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool icontains(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (iequals(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

}  // namespace

// A name is secret when it contains any listed fragment in any case, or is exactly authorization
// in any case, so "refresh_token" and "apiKey" both count.
bool is_secret_member(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kParts = {
      "token", "password", "secret", "key", "uuid", "code", "otp", "verifier", "cookie"};
  for (std::string_view part : kParts) {
    if (icontains(name, part)) return true;
  }
  return iequals(name, "authorization");
}

std::string redacted_excerpt(std::string_view body, std::size_t max_bytes) {
  // Lexical pass: a quoted string followed by ':' is a member name; when it names a secret, its
  // value (a string, or a bare token up to ',', '}' or ']') is replaced.
  std::string out;
  out.reserve(std::min(body.size(), max_bytes * 2) + 16);
  std::size_t i = 0;
  const std::size_t n = body.size();
  auto scan_string = [&](std::size_t start) {  // start at the opening quote; returns one past the close
    std::size_t j = start + 1;
    while (j < n && body[j] != '"') j += (body[j] == '\\') ? 2 : 1;
    return std::min(j + 1, n);
  };
  // Scanning stops once the output passes twice max_bytes, which bounds the copying for long
  // bodies; any such output is cut below.
  while (i < n && out.size() <= max_bytes * 2) {
    if (body[i] != '"') {
      out.push_back(body[i++]);
      continue;
    }
    const std::size_t end = scan_string(i);
    const std::string_view name = body.substr(i + 1, end >= i + 2 ? end - i - 2 : 0);
    out.append(body.substr(i, end - i));
    i = end;
    std::size_t j = i;
    while (j < n && std::isspace(static_cast<unsigned char>(body[j]))) ++j;
    if (j >= n || body[j] != ':' || !is_secret_member(name)) continue;
    ++j;
    while (j < n && std::isspace(static_cast<unsigned char>(body[j]))) ++j;
    out.append(body.substr(i, j - i));
    // For {"token": "abc", "n": 1} the name token is secret, the colon and space are copied, and
    // the quoted value becomes "***", giving {"token": "***", "n": 1}.
    if (j < n && body[j] == '"') {
      out.append("\"***\"");
      i = scan_string(j);
    } else if (j < n && body[j] != '{' && body[j] != '[') {
      // A bare value such as 123 in "otp":123} is skipped up to the next delimiter or line end and
      // written as ***.
      std::size_t k = j;
      while (k < n && body[k] != ',' && body[k] != '}' && body[k] != ']' && body[k] != '\n') ++k;
      out.append("***");
      i = k;
    } else {
      // An object or array value is left to the main loop, so secret members nested inside it are
      // still masked.
      i = j;
    }
  }
  // For a 600-byte body with no secrets and max_bytes 512, the first 512 bytes are kept and "…
  // (600 bytes)" appended; the count is always the original body's size.
  if (out.size() <= max_bytes && i >= n) return out;
  std::string cut(utf8_prefix(out, max_bytes));
  cut += fmt::format("… ({} bytes)", body.size());
  return cut;
}

namespace {

// Length of the Unicode white-space character at the start (or end) of `t`, 0 when none.
std::size_t leading_space(std::string_view t) {
  if (t.empty()) return 0;
  const auto c = static_cast<unsigned char>(t[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (t.starts_with(w)) return w.size();
  }
  return 0;
}

// Tries tails of 1, 2 and 3 bytes and accepts one only when a whole white-space character spans
// exactly that tail, so a lone continuation byte never matches.
std::size_t trailing_space(std::string_view t) {
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    const std::string_view tail = t.substr(t.size() - len);
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (std::size_t k = leading_space(text)) text.remove_prefix(k);
  while (std::size_t k = trailing_space(text)) text.remove_suffix(k);
  return text;
}

std::expected<std::string, std::string> path_segment(std::string_view id) {
  // Dots pass through unencoded, so these three would stay navigation segments; they are returned
  // as the error instead.
  if (id.empty() || id == "." || id == "..") return std::unexpected(std::string(id));
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    // For "a b/c" the space and slash are encoded, giving "a%20b%2Fc".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool is_ipv6_literal(std::string_view text) {
  // 45 bytes is the longest textual IPv6 address; the copy gives inet_pton the terminating NUL it
  // needs.
  if (text.empty() || text.size() > 45) return false;
  std::string s(text);
  in6_addr a6{};
  return inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

bool is_ip_literal(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  std::string s(text);
  in_addr a4{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || is_ipv6_literal(text);
}

bool is_dns_name(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  // The 253-byte limit applies after the optional final dot is dropped, so "example.com." is
  // checked as "example.com".
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    const std::string_view label = text.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace tarvelo::api
