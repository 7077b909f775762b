#include "service/auth/credential_format.hpp"

#include <fmt/format.h>

namespace tarvelo::service {

std::string debug_str(std::string_view text) {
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

std::string debug_opt(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_str(*text) + ")" : std::string("None");
}

}  // namespace tarvelo::service
