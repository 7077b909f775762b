// Bytes from the network fed to the frame decoder in pieces: it must never read out of bounds,
// must consume whole frames only, and must give back what the sealing side put in.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvanta/frame.hpp"

using namespace tarvelo::corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The session key of the known-answer vectors, so that the corpus frames open.
  static constexpr std::uint8_t kKey[32] = {0x1a, 0xcb, 0x49, 0xde, 0xc2, 0xc3, 0x94, 0x78, 0x10, 0x8d, 0x93,
                                            0xde, 0xc1, 0x8a, 0xca, 0x54, 0x55, 0x14, 0x67, 0xdc, 0x32, 0x4f,
                                            0xd8, 0x8a, 0x49, 0xa5, 0x03, 0x8f, 0x82, 0x04, 0xb8, 0x41};
  Key32 key{std::span<const std::uint8_t, 32>(kKey)};
  SessionCipher cipher(key);
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> plaintext;
  // The first byte chooses the piece size in which the input arrives.
  const std::size_t piece = size ? 1 + data[0] % 64 : 1;
  for (std::size_t at = size ? 1 : 0; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    buffer.insert(buffer.end(), data + at, data + at + n);
    while (true) {
      auto r = decode_frame(buffer, cipher, plaintext);
      if (r.status != FrameDecode::Status::Frame) {
        if (r.status == FrameDecode::Status::Error) return 0;  // the stream ends on the first error
        break;
      }
      if (r.consumed < kFrameOverhead || r.consumed > buffer.size()) __builtin_trap();
      if (plaintext.size() != r.consumed - kFrameOverhead) __builtin_trap();
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.consumed));
    }
  }
  // Round trip of the input as plaintext under a fresh pair of ciphers.
  SessionCipher seal(key), open(key);
  std::vector<std::uint8_t> wire;
  const std::size_t take = std::min(size, kMaxFramePlaintext);
  if (!seal.seal_frame({data, take}, wire)) __builtin_trap();
  auto r = decode_frame(wire, open, plaintext);
  if (r.status != FrameDecode::Status::Frame || r.consumed != wire.size() || plaintext.size() != take ||
      (take && std::memcmp(plaintext.data(), data, take) != 0))
    __builtin_trap();
  return 0;
}
