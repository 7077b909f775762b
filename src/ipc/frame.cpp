#include "ipc/frame.hpp"

#include "common/text.hpp"

namespace tarvelo::ipc {

std::size_t find_invalid_utf8(std::string_view s) { return tarvelo::find_invalid_utf8(s); }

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
