/*
 * Encodes and decodes IPC frames: a little-endian 32-bit payload length, then a payload that must
 * be valid UTF-8. Decoding never consumes a partial frame.
 */
#include "ipc/frame.hpp"

#include "common/text.hpp"

namespace tarvelo::ipc {

std::size_t find_invalid_utf8(std::string_view s) { return tarvelo::find_invalid_utf8(s); }

FrameDecodeResult decode_ipc_frame(std::span<const std::uint8_t> buffer) {
  // Too few bytes for the length means the caller must read more and call again with the longer
  // buffer.
  if (buffer.size() < kFrameHeaderSize) return NeedMoreData{};
  // Little-endian: bytes 05 00 00 00 give a length of 5.
  const std::size_t length = static_cast<std::size_t>(buffer[0]) |
                             (static_cast<std::size_t>(buffer[1]) << 8) |
                             (static_cast<std::size_t>(buffer[2]) << 16) |
                             (static_cast<std::size_t>(buffer[3]) << 24);
  // The size is at least the header here, so the subtraction cannot wrap; a partial payload also
  // waits for more data.
  if (buffer.size() - kFrameHeaderSize < length) return NeedMoreData{};
  const std::string_view payload(reinterpret_cast<const char*>(buffer.data() + kFrameHeaderSize), length);
  if (const auto bad = find_invalid_utf8(payload); bad != std::string_view::npos) {
    return InvalidFrame{Error(fmt::format("invalid utf-8 sequence at byte {} of the payload", bad))};
  }
  // The payload view points into buffer and is valid only while buffer is; the second value is the
  // bytes consumed, header plus payload.
  return DecodedFrame{payload, kFrameHeaderSize + length};
}

Result<std::array<std::uint8_t, kFrameHeaderSize>> frame_header(std::uint64_t length) {
  // The length is checked against the limit before being cut to four bytes, so an oversized
  // payload fails instead of writing a wrapped length.
  if (length > kMaxFramePayload) {
    return fail("a payload of {} bytes does not fit a frame (at most {} bytes)", length, kMaxFramePayload);
  }
  return std::array<std::uint8_t, kFrameHeaderSize>{
      static_cast<std::uint8_t>(length & 0xff), static_cast<std::uint8_t>((length >> 8) & 0xff),
      static_cast<std::uint8_t>((length >> 16) & 0xff), static_cast<std::uint8_t>((length >> 24) & 0xff)};
}

Result<std::string> encode_ipc_frame(std::string_view payload) {
  const auto header = frame_header(payload.size());
  if (!header) return std::unexpected(header.error());
  std::string frame;
  frame.reserve(payload.size() + kFrameHeaderSize);
  frame.append(reinterpret_cast<const char*>(header->data()), header->size());
  frame.append(payload);
  return frame;
}

}  // namespace tarvelo::ipc
