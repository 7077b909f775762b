#pragma once
// Frames of the service pipe: a 32-bit little-endian payload length, then that many bytes of
// UTF-8 JSON. The same layout in both directions; frames follow each other with nothing between.
//
// Pure codec: bytes in, values out.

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

// The frame for one payload: its length as u32 little-endian, then the payload.
std::string encode_ipc_frame(std::string_view payload);

// Position of the first byte that does not start a valid UTF-8 sequence, or npos when the text is
// valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t find_invalid_utf8(std::string_view text);

}  // namespace tarvelo::ipc
