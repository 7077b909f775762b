/*
 * Thin wrappers over the shared quoting helper that add the None / Some(...) form for optional
 * texts.
 */
#include "service/auth/credential_format.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tarvelo::service {

std::string debug_str(std::string_view text) { return debug_quoted(text); }

std::string debug_opt(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_str(*text) + ")" : std::string("None");
}

}  // namespace tarvelo::service
