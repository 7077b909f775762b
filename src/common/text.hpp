#pragma once
// Small text helpers shared by every module: UTF-8 checks and repair, cutting texts on character
// boundaries, and the forms of secrets, texts and durations in log lines.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelo {

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 to 4), or 0 when there is
// none (overlong forms, surrogates and values past U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

// For a position where no well-formed sequence starts: the length of the maximal subpart of a
// well-formed sequence found there (at least 1), which a decoder replaces as one unit.
std::size_t utf8_invalid_length(std::string_view text, std::size_t i) noexcept;

// Offset of the first byte that starts no well-formed UTF-8 sequence, or npos.
std::size_t find_invalid_utf8(std::string_view text) noexcept;

// Whether the bytes are well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) noexcept { return find_invalid_utf8(text) == std::string_view::npos; }

// The bytes as UTF-8 text: every ill-formed sequence replaced by U+FFFD, one per maximal subpart.
std::string utf8_lossy(std::string_view bytes);

// The first `n` characters (whole UTF-8 characters) of `text`; the whole text when it is shorter.
std::string_view first_chars(std::string_view text, std::size_t n) noexcept;

// At most the first `max_bytes` bytes of `text`, moved back to a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

// A secret as it may appear in a log line: its first 8 characters followed by "…"; a secret of 8
// characters or fewer (a one-time code, say) gives "…" alone, since its first 8 would be all of it.
std::string shorten_secret(std::string_view secret);

// A text in its debug form: between double quotes, with backslash escapes for the backslash, the
// double quote and control characters ("a\\b\n" -> "\"a\\\\b\\n\"").
std::string debug_quoted(std::string_view text);

// A duration in its debug form: "1.5s", "250ms", "12µs", "7ns" (a negative one as 0ns).
std::string debug_duration(std::chrono::nanoseconds duration);

}  // namespace tarvelo
