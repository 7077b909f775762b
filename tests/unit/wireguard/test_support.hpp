/*
 * Helpers that turn hex text into bytes and keys and back, plus deterministic implementations of
 * the tunnel's Clock and Random interfaces. FakeClock holds a monotonic time and a wall time that
 * only move when advance() is called, and both move together. FakeRandom first hands out scripted
 * byte chunks, one per fill call, and then switches to a seeded generator, so handshake messages
 * and timer jitter repeat exactly from run to run.
 */
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wireguard/tunnel.hpp"

namespace tarvelo::wireguard::testing {

// Reads two hex digits at a time; an odd trailing digit is dropped by the i + 1 < size bound, and
// a pair that starts with a non-hex character makes std::stoi throw.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// Lowercase, high nibble first: the byte 0xab becomes "ab".
inline std::string to_hex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) { s += d[c >> 4]; s += d[c & 15]; }
  return s;
}
// Copies at most the key's size, so shorter input leaves the remaining bytes zero and longer input
// is cut off.
inline Key key_hex(std::string_view hex) {
  Key k{};
  auto v = from_hex(hex);
  std::memcpy(k.data(), v.data(), std::min(v.size(), k.size()));
  return k;
}

class FakeClock final : public Clock {
 public:
  std::chrono::nanoseconds mono{std::chrono::seconds(1000)};
  std::chrono::system_clock::time_point wall_time{std::chrono::seconds(1'700'000'000)};
  std::chrono::nanoseconds monotonic() override { return mono; }
  std::chrono::system_clock::time_point wall() override { return wall_time; }
  // Wall time moves by the same amount as monotonic time, so timestamps written into handshakes
  // keep pace with the timers.
  void advance(std::chrono::nanoseconds d) { mono += d; wall_time += std::chrono::duration_cast<std::chrono::system_clock::duration>(d); }
};

// Deterministic bytes: a counter run through a simple mixer (or fixed scripted chunks first).
class FakeRandom final : public Random {
 public:
  explicit FakeRandom(std::uint64_t seed = 1) : state_(seed) {}
  // A 4-byte entry filling a 32-byte buffer leaves 28 zero bytes, because the output is zeroed
  // before the copy.
  std::vector<std::vector<std::uint8_t>> script;  // consumed first, one entry per fill()
  void fill(MutBytes out) override {
    if (!script.empty()) {
      auto next = std::move(script.front());
      script.erase(script.begin());
      std::memset(out.data(), 0, out.size());
      std::memcpy(out.data(), next.data(), std::min(next.size(), out.size()));
      return;
    }
    // Each byte advances the 64-bit state with a wrapping multiply-add and takes its top 8 bits,
    // so the same seed always gives the same bytes.
    for (auto& b : out) {
      state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<std::uint8_t>(state_ >> 56);
    }
  }
 private:
  std::uint64_t state_;
};

}  // namespace tarvelo::wireguard::testing
