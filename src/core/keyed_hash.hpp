#pragma once
// A randomly keyed string hash (SipHash-1-3 with a per-process random key) for maps whose keys may
// come from outside, so that nobody can choose keys that collide.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelo::core {

std::uint64_t keyed_hash(std::string_view data);

struct KeyedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(keyed_hash(s)); }
  std::size_t operator()(const std::string& s) const { return static_cast<std::size_t>(keyed_hash(s)); }
};

struct StringEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace tarvelo::core
