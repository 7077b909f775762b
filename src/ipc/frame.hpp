#pragma once
// Frames of the service pipe: a 32-bit little-endian payload length, then that many bytes of
// UTF-8 JSON. The same layout in both directions; frames follow each other with nothing between.
//
// Pure codec: bytes in, values out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace tarvelo::ipc {

inline constexpr std::size_t kFrameHeaderSize = 4;

// The buffer does not yet hold a whole frame.
struct NeedMoreData {
  friend bool operator==(NeedMoreData, NeedMoreData) = default;
};

// A whole frame at the start of the buffer: its payload (a view into the buffer) and the number of
// bytes it occupies (header included). Bytes after it belong to the next frame.
struct DecodedFrame {
  std::string_view payload;
  std::size_t consumed = 0;
};

// The payload is not valid UTF-8; the error describes where.
struct InvalidFrame {
  Error error;
};

using FrameDecodeResult = std::variant<NeedMoreData, DecodedFrame, InvalidFrame>;

// Looks at the front of `buffer`; consumes nothing.
FrameDecodeResult decode_ipc_frame(std::span<const std::uint8_t> buffer);

// The largest payload a frame can carry: its length must fit the 32-bit header.
inline constexpr std::uint64_t kMaxFramePayload = 0xffff'ffffu;

// The 4-byte header of a frame whose payload has `length` bytes; an error for a payload that the
// header cannot describe (more than kMaxFramePayload bytes): it is refused, never cut short.
Result<std::array<std::uint8_t, kFrameHeaderSize>> frame_header(std::uint64_t length);

// The frame for one payload: its length as u32 little-endian, then the payload. Refuses a payload
// longer than kMaxFramePayload.
Result<std::string> encode_ipc_frame(std::string_view payload);

// Position of the first byte that does not start a valid UTF-8 sequence, or npos when the text is
// valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t find_invalid_utf8(std::string_view text);

}  // namespace tarvelo::ipc
