/*
 * Tests the IPC frame codec: a 4-byte little-endian length followed by that many payload bytes.
 * frame_header refuses any length that needs more than 32 bits. decode_ipc_frame returns a variant
 * whose index is 0 when more bytes are needed, 1 for a complete frame, and 2 for an invalid
 * payload. The last test chains decodes over one stream by skipping consumed bytes.
 */
#include "ipc/frame.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tarvelo::ipc {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// value() throws if encoding fails, so a refused payload ends the test with an exception.
std::string frame(std::string_view payload) { return encode_ipc_frame(payload).value(); }

TEST(FrameCodec, EncodesLittleEndianLengthThenPayload) {
  EXPECT_EQ(frame(""), std::string("\0\0\0\0", 4));
  EXPECT_EQ(frame("{}"), std::string("\x02\0\0\0{}", 6));
  // 0x010203 is 66051 bytes, and its header reads 03 02 01 00, lowest byte first.
  const std::string big(0x010203, 'a');
  const auto encoded = frame(big);
  ASSERT_EQ(encoded.size(), big.size() + 4);
  EXPECT_EQ(encoded.substr(0, 4), std::string("\x03\x02\x01\x00", 4));
}

// A length the 32-bit header cannot hold is refused, never cut down to its low 32 bits.
TEST(FrameCodec, HeaderRefusesLengthsBeyondFourGibibytes) {
  struct Case {
    std::uint64_t length;
    std::optional<std::array<std::uint8_t, 4>> header;
  };
  const Case cases[] = {
      {0, std::array<std::uint8_t, 4>{0, 0, 0, 0}},
      {0xffffffffu, std::array<std::uint8_t, 4>{0xff, 0xff, 0xff, 0xff}},
      {0x100000000ull, std::nullopt},
      {0x100000005ull, std::nullopt},  // would have been written as 5
      {UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const auto header = frame_header(c.length);
    ASSERT_EQ(header.has_value(), c.header.has_value());
    if (header) EXPECT_EQ(*header, *c.header);
    else EXPECT_NE(header.error().message().find("does not fit a frame"), std::string::npos);
  }
}

TEST(FrameCodec, DecodeOutcomes) {
  struct Case {
    std::string input;
    int outcome;  // 0 need more, 1 frame, 2 invalid
    std::string payload;
    std::size_t consumed;
  };
  // A frame is reported only when every announced payload byte is present, and bytes past it are
  // left for the next call. A complete payload that is not valid UTF-8 yields 2.
  const std::vector<Case> cases = {
      {"", 0, "", 0},
      {std::string("\x02\0\0", 3), 0, "", 0},
      {std::string("\x02\0\0\0{", 5), 0, "", 0},
      {std::string("\0\0\0\0", 4), 1, "", 4},
      {std::string("\x02\0\0\0{}", 6), 1, "{}", 6},
      {std::string("\x02\0\0\0{}\x05\0", 8), 1, "{}", 6},  // the next frame's start stays
      {std::string("\x03\0\0\0\xc3\xa9!", 7), 1, "\xc3\xa9!", 7},
      {std::string("\x02\0\0\0\xc3(", 6), 2, "", 0},
      {std::string("\x02\0\0\0\xc0\x80", 6), 2, "", 0},  // overlong NUL
      {std::string("\x03\0\0\0\xed\xa0\x80", 7), 2, "", 0},  // surrogate
      {std::string("\xff\xff\xff\xff", 4), 0, "", 0},  // 4 GiB announced, nothing there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    const auto data = bytes(c.input);
    const auto result = decode_ipc_frame(data);
    ASSERT_EQ(static_cast<int>(result.index()), c.outcome);
    if (c.outcome == 1) {
      EXPECT_EQ(std::get<DecodedFrame>(result).payload, c.payload);
      EXPECT_EQ(std::get<DecodedFrame>(result).consumed, c.consumed);
    }
  }
}

TEST(FrameCodec, RoundTripsFramesBackToBack) {
  std::string stream = frame("one") + frame("") + frame("three");
  std::vector<std::string> got;
  auto data = bytes(stream);
  // rest shrinks by consumed after each frame, and the loop stops at the first result that is not
  // a frame. An empty rest shows the consumed counts add up to the whole stream, including the
  // empty frame's 4 bytes.
  std::span<const std::uint8_t> rest(data);
  while (true) {
    const auto r = decode_ipc_frame(rest);
    if (!std::holds_alternative<DecodedFrame>(r)) break;
    const auto& f = std::get<DecodedFrame>(r);
    got.emplace_back(f.payload);
    rest = rest.subspan(f.consumed);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "three"}));
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace tarvelo::ipc
