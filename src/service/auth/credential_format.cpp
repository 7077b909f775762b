#include "service/auth/credential_format.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tarvelo::service {

std::string debug_str(std::string_view text) { return debug_quoted(text); }

std::string debug_opt(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_str(*text) + ")" : std::string("None");
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace tarvelo::service
