#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>

namespace tarvelo {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// A secret as it may appear in a log line: its first 8 characters followed by "…" (the whole text
// when it is 8 characters or shorter is still cut to keep its length private: "abc" gives "abc…").
std::string shorten_secret(std::string_view secret);

}  // namespace tarvelo
