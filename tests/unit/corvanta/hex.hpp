/*
 * Hex helpers for the tests. unhex turns each pair of digits into one byte, reading letters in
 * either case and dropping a trailing odd digit. unhex_array zero-pads or truncates that result to
 * N bytes. hex prints lower-case digits, the form the vectors are written in.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::test {

inline std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view h) {
  std::array<std::uint8_t, N> a{};
  auto v = unhex(h);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

inline std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(k[x >> 4]);
    s.push_back(k[x & 15]);
  }
  return s;
}

}  // namespace tarvelo::test
