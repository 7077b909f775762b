#include "common/json_record.hpp"

namespace tarvelo::json::detail {

std::string shorten_secret(std::string_view text) {
  // Count whole characters, not bytes, so a multi-byte character is never cut.
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 8) {
      cut = i;
      break;
    }
    ++chars;
  }
  // A secret of 8 characters or fewer (a one-time code) would be shown whole: show nothing of it.
  if (cut == text.size()) return "…";
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace tarvelo::json::detail
