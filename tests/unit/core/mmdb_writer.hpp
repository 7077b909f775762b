/*
 * Builds the file in memory in the order the format lays it out: a binary search tree of 24-bit
 * records, sixteen zero bytes, the concatenated data records, the metadata marker and a metadata
 * map. The small helpers encode control bytes, strings, unsigned integers, maps and string arrays,
 * and country composes them into a nested country record. write walks each entry's prefix bits
 * from the most significant down, creating tree nodes as needed, and patches the record pointers
 * once the final node count is known.
 */
#pragma once
// Writes a tiny IPv4 country database in the MaxMind DB format, enough for the router's lookups:
// each entry maps an IPv4 prefix to a data record given as already-encoded MaxMind DB data.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tarvelo::test::mmdb {

using Bytes = std::vector<std::uint8_t>;

// Types up to 7 keep the type in the top three bits and the size in the low five, so size must
// stay below 29 as no longer size form is written; larger types put zero type bits before the size
// and type minus 7 in a second byte, e.g. array type 11 writes the size byte then 4.
inline void control(Bytes& out, int type, std::size_t size) {
  if (type <= 7) {
    out.push_back(static_cast<std::uint8_t>(type << 5 | size));
  } else {  // extended type
    out.push_back(static_cast<std::uint8_t>(size));
    out.push_back(static_cast<std::uint8_t>(type - 7));
  }
}
inline Bytes str(const std::string& s) {
  Bytes b;
  control(b, 2, s.size());
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// Writes width bytes big-endian after the control byte; width 0 writes no payload bytes at all, as
// the minor version below does for the value 0.
inline Bytes uint(int type, std::uint64_t v, int width) {
  Bytes b;
  control(b, type, static_cast<std::size_t>(width));
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
inline Bytes map(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes b;
  control(b, 7, entries.size());
  for (const auto& [k, v] : entries) {
    auto key = str(k);
    b.insert(b.end(), key.begin(), key.end());
    b.insert(b.end(), v.begin(), v.end());
  }
  return b;
}
inline Bytes array_of_strings(const std::vector<std::string>& items) {
  Bytes b;
  control(b, 11, items.size());
  for (const auto& s : items) {
    auto e = str(s);
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}
// {"country": {"iso_code": code}}
inline Bytes country(const std::string& code) { return map({{"country", map({{"iso_code", str(code)}})}}); }

struct Entry {
  std::uint32_t network;  // host order
  int prefix;             // 1..32
  Bytes data;
};

inline bool write(const std::string& path, const std::vector<Entry>& entries) {
  // The search tree: nodes of two 24-bit records; -1 marks "no data" until node_count is known.
  std::vector<std::array<std::int64_t, 2>> nodes(1, {-1, -1});
  Bytes data;
  std::vector<std::pair<std::size_t, std::size_t>> data_refs;  // (node*2+side, data offset)
  for (const auto& e : entries) {
    std::size_t node = 0;
    for (int depth = 0; depth < e.prefix; ++depth) {
      const int bit = (e.network >> (31 - depth)) & 1;
      // The last prefix bit ends in a record slot rather than a node: the slot is marked -2 and
      // its data offset saved, because the pointer value depends on the node count, known only
      // after all entries are placed.
      if (depth == e.prefix - 1) {
        data_refs.emplace_back(node * 2 + static_cast<std::size_t>(bit), data.size());
        nodes[node][bit] = -2;
        break;
      }
      if (nodes[node][bit] < 0) {
        nodes[node][bit] = static_cast<std::int64_t>(nodes.size());
        nodes.push_back({-1, -1});
      }
      node = static_cast<std::size_t>(nodes[node][bit]);
    }
    data.insert(data.end(), e.data.begin(), e.data.end());
  }
  const std::size_t node_count = nodes.size();
  for (auto& n : nodes)
    for (auto& r : n)
      if (r == -1) r = static_cast<std::int64_t>(node_count);
  for (const auto& [slot, offset] : data_refs)
    nodes[slot / 2][slot % 2] = static_cast<std::int64_t>(node_count + 16 + offset);

  Bytes file;
  for (const auto& n : nodes)
    for (auto r : n)
      for (int i = 2; i >= 0; --i) file.push_back(static_cast<std::uint8_t>(r >> (8 * i)));
  file.insert(file.end(), 16, 0);
  file.insert(file.end(), data.begin(), data.end());
  const std::string marker = "\xAB\xCD\xEFMaxMind.com";
  file.insert(file.end(), marker.begin(), marker.end());
  const Bytes meta = map({
      {"binary_format_major_version", uint(5, 2, 1)},
      {"binary_format_minor_version", uint(5, 0, 0)},
      {"build_epoch", uint(9, 1700000000, 4)},
      {"database_type", str("Test-Country")},
      {"description", map({})},
      {"ip_version", uint(5, 4, 1)},
      {"languages", array_of_strings({"en"})},
      {"node_count", uint(6, node_count, 4)},
      {"record_size", uint(5, 24, 1)},
  });
  file.insert(file.end(), meta.begin(), meta.end());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // The result reflects the stream state after the write, so a path that cannot be opened for
  // writing gives false.
  return static_cast<bool>(out);
}

}  // namespace tarvelo::test::mmdb
