#include "common/json_record.hpp"

#include "common/text.hpp"

namespace tarvelo::json::detail {

std::string shorten_secret(std::string_view text) {
  std::size_t chars = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  // A secret of 8 characters or fewer (a one-time code) would show whole as its first 8
  // characters: nothing of it is shown.
  if (chars <= 8) return "…";
  return tarvelo::shorten_secret(text);
}

}  // namespace tarvelo::json::detail
