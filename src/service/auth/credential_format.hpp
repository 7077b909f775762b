#pragma once
// Text forms the credential, fingerprint and authentication log lines share.

#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::service {

// A text in its debug form: between double quotes, with backslash escapes for the backslash, the
// double quote and control characters ("a\\b\n" -> "\"a\\\\b\\n\"").
std::string debug_str(std::string_view text);

// An optional text in its debug form: None, or Some("...").
std::string debug_opt(const std::optional<std::string>& text);

}  // namespace tarvelo::service
