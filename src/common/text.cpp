#include "common/text.hpp"

namespace tarvelo {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  char32_t cp = 0;
  if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

std::size_t find_invalid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string shorten_secret(std::string_view secret) {
  // Cut on a character boundary: count code points, not bytes.
  std::size_t bytes = 0;
  int chars = 0;
  while (bytes < secret.size() && chars < 8) {
    ++bytes;
    while (bytes < secret.size() && (static_cast<unsigned char>(secret[bytes]) & 0xc0) == 0x80) ++bytes;
    ++chars;
  }
  // A secret of 8 characters or fewer (a one-time code) would be shown whole: show none of it.
  if (bytes == secret.size()) return "…";
  return std::string(secret.substr(0, bytes)) + "…";
}

}  // namespace tarvelo
