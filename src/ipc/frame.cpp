#include "ipc/frame.hpp"

namespace tarvelo::ipc {

std::size_t find_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3f);
    }
    constexpr char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
    i += len;
  }
  return std::string_view::npos;
}

FrameDecodeResult decode_ipc_frame(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kFrameHeaderSize) return NeedMoreData{};
  const std::size_t length = static_cast<std::size_t>(buffer[0]) |
                             (static_cast<std::size_t>(buffer[1]) << 8) |
                             (static_cast<std::size_t>(buffer[2]) << 16) |
                             (static_cast<std::size_t>(buffer[3]) << 24);
  if (buffer.size() - kFrameHeaderSize < length) return NeedMoreData{};
  const std::string_view payload(reinterpret_cast<const char*>(buffer.data() + kFrameHeaderSize), length);
  if (const auto bad = find_invalid_utf8(payload); bad != std::string_view::npos) {
    return InvalidFrame{Error(fmt::format("invalid utf-8 sequence at byte {} of the payload", bad))};
  }
  return DecodedFrame{payload, kFrameHeaderSize + length};
}

std::string encode_ipc_frame(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(payload.size() + kFrameHeaderSize);
  frame.push_back(static_cast<char>(length & 0xff));
  frame.push_back(static_cast<char>((length >> 8) & 0xff));
  frame.push_back(static_cast<char>((length >> 16) & 0xff));
  frame.push_back(static_cast<char>((length >> 24) & 0xff));
  frame.append(payload);
  return frame;
}

}  // namespace tarvelo::ipc
