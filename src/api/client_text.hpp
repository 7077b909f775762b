#pragma once
// Text helpers of the backend client: body excerpts for errors and logs, trimming, path segments
// and address checks. Pure functions. (UTF-8 repair and cutting texts on character boundaries are
// in common/text.hpp.)

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tarvelo::api {

// Bodies longer than this are cut in errors and log lines.
inline constexpr std::size_t kBodyExcerptBytes = 512;

// A body as it may appear in an error text or a log line: the values of members whose names look
// like secrets (tokens, keys, passwords, codes, UUIDs of the tunnel settings) replaced by "***",
// then cut to `max_bytes` on a character boundary with "… (N bytes)" appended when cut.
// Works on any text, JSON or not.
std::string redacted_excerpt(std::string_view body, std::size_t max_bytes = kBodyExcerptBytes);

// Whether a JSON member of this name carries a secret.
bool is_secret_member(std::string_view name);

// The text without leading and trailing white space (ASCII and the other Unicode White_Space
// characters).
std::string_view trim_unicode_whitespace(std::string_view text);

// One identifier as one URL path segment: every byte but the unreserved characters
// (A-Z a-z 0-9 - . _ ~) percent-encoded. "", "." and ".." are refused (returned as the error).
std::expected<std::string, std::string> path_segment(std::string_view id);

// Whether the text is an IPv4 or IPv6 address literal (no brackets, no zone, no port).
bool is_ip_literal(std::string_view text);
bool is_ipv6_literal(std::string_view text);

// Whether the text is a DNS host name: dot-separated labels of letters, digits and inner hyphens,
// 1 to 63 bytes each, 253 bytes at most, an optional final dot.
bool is_dns_name(std::string_view text);

}  // namespace tarvelo::api
