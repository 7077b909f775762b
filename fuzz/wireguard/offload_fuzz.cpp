// Arbitrary bytes with arbitrary offload data into the splitter, and arbitrary packets into the
// coalescer: no access outside the buffers, segments within their announced size, the segments
// accounting for every byte of the super-packet, runs as long as their parts.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/net/offload.hpp"

namespace {
using namespace tarvelo::core::net;
using tarvelo::platform::TunOffload;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  TunOffload offload;
  offload.gso = static_cast<TunOffload::Gso>(data[0] % 4);
  offload.needs_csum = data[1] & 1;
  offload.gso_size = u16(data + 2);
  offload.csum_start = u16(data + 4);
  offload.csum_offset = u16(data + 6);
  std::vector<std::uint8_t> packet(data + 10, data + size);

  SegmentSplitter splitter;
  if (splitter.start(packet, offload)) {
    std::size_t counted = 0;
    std::vector<std::uint8_t> out(splitter.max_segment());
    while (splitter.remaining() > 0) {
      const auto s = splitter.next(out);
      if (s.size > out.size()) __builtin_trap();
      counted += s.counted;
    }
    if (counted != packet.size()) __builtin_trap();
  }
  std::vector<std::uint8_t> copy = packet;
  (void)complete_checksum(copy, offload.csum_start, offload.csum_offset);

  // The packet cut into pieces at the lengths in data[8..9]: a run of candidates to coalesce.
  const std::size_t piece = std::max<std::size_t>(1, u16(data + 8) % 1600);
  std::vector<std::vector<std::uint8_t>> pieces;
  for (std::size_t off = 0; off < packet.size(); off += piece)
    pieces.emplace_back(packet.begin() + static_cast<long>(off),
                        packet.begin() + static_cast<long>(std::min(packet.size(), off + piece)));
  TcpCoalescer co;
  bool open = false;
  auto finish = [&] {
    const auto run = co.finish();
    std::size_t total = 0;
    for (auto p : run.parts) total += p.size();
    if (total != run.size) __builtin_trap();
  };
  for (auto& p : pieces) {
    if (open && co.append(p)) continue;
    if (open) finish();
    co.start(p);
    open = true;
  }
  if (open) finish();
  return 0;
}
