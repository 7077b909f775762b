#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>

namespace tarvelo {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// A secret as it may appear in a log line: its first 8 characters followed by "…"; a secret of 8
// characters or fewer (a one-time code, say) gives "…" alone, since its first 8 would be all of it.
std::string shorten_secret(std::string_view secret);

}  // namespace tarvelo
