/*
 * Computes SipHash-1-3 over a string with a 128-bit key drawn once per process from getrandom.
 * Hashes are therefore stable within one run but differ between runs.
 */
#include "core/keyed_hash.hpp"

#include <sys/random.h>

#include <array>
#include <cstring>

namespace tarvelo::core {

namespace {

std::array<std::uint64_t, 2> make_key() {
  std::array<std::uint64_t, 2> key{};
  std::size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(key.data());
  // getrandom may return fewer bytes than asked for, so the loop keeps filling from where it
  // stopped. It gives up on an error or a zero return.
  while (got < sizeof key) {
    const ssize_t n = ::getrandom(p + got, sizeof key - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return key;
}

const std::array<std::uint64_t, 2>& process_key() {
  // A function-local static is initialised once, even under concurrent first calls, so every hash
  // in the process uses the same key.
  static const std::array<std::uint64_t, 2> key = make_key();
  return key;
}

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

std::uint64_t keyed_hash(std::string_view data) {
  const auto& k = process_key();
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ k[1];
  const std::size_t len = data.size();
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  // One compression round per full 8-byte block. Each block is read in host byte order.
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, in + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last word carries the length's low byte in its top byte and the leftover bytes below it.
  // For 11 bytes, bytes 8 to 10 go at bit shifts 0, 8 and 16 under 11 << 56.
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t j = 0; i + j < len; ++j) b |= static_cast<std::uint64_t>(in[i + j]) << (8 * j);
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace tarvelo::core
