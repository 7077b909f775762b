#pragma once
// The packet side of the adapter's offloads: splitting the TCP and UDP super-packets that the
// system hands the reader into the segments they stand for (headers rewritten, checksums
// computed), and coalescing consecutive TCP segments of one flow into one super-packet for the
// writer. Pure functions over bytes: no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/tun_device.hpp"

namespace tarvelo::core::net {

using platform::TunOffload;

// One's complement sum of `data` added to `sum` (any byte order: fold with `checksum_fold`).
// `data` must start at an even offset of the checksummed range.
std::uint64_t checksum_add(std::span<const std::uint8_t> data, std::uint64_t sum);
// Copies `src` to `dst` and returns the sum as `checksum_add` would.
std::uint64_t checksum_copy(std::uint8_t* dst, std::span<const std::uint8_t> src, std::uint64_t sum);
// The folded 16-bit sum in memory order: store it with memcpy, complemented for a final checksum.
std::uint16_t checksum_fold(std::uint64_t sum);

// The sum of the IPv4 or IPv6 pseudo-header of a transport segment of `length` bytes.
std::uint64_t pseudo_header_sum(std::span<const std::uint8_t> packet, bool v6, std::uint8_t protocol,
                                std::uint32_t length);

// Completes a transport checksum that the system left partial (TunOffload::needs_csum on a packet
// that is not segmented). False when the offsets lie outside the packet.
bool complete_checksum(std::span<std::uint8_t> packet, std::uint16_t csum_start, std::uint16_t csum_offset);

// Cuts one super-packet into its segments, one at a time, as the system's own segmentation would:
// IPv4 identification counted up, lengths and checksums per segment, TCP sequence numbers
// advanced, FIN and PSH kept for the last segment and CWR for the first.
class SegmentSplitter {
 public:
  // Checks the packet against its offload data. False when it is malformed (it is then dropped).
  bool start(std::span<const std::uint8_t> packet, const TunOffload& offload);
  std::size_t segments() const { return count_; }
  std::size_t remaining() const { return count_ - next_; }
  // The size of the largest segment.
  std::size_t max_segment() const { return header_ + segment_; }

  struct Segment {
    std::size_t size;     // bytes written
    std::size_t counted;  // its share of the super-packet (the headers count once, in the first)
  };
  // Writes the next segment into `out` (at least max_segment() bytes).
  Segment next(std::span<std::uint8_t> out);

 private:
  std::span<const std::uint8_t> packet_;
  bool v6_ = false, tcp_ = false;
  std::size_t ip_header_ = 0, header_ = 0, segment_ = 0, payload_ = 0, count_ = 0, next_ = 0;
  std::uint32_t seq_ = 0;
  std::uint16_t id_ = 0;
};

// Gathers consecutive TCP segments of one flow (same addresses, ports, acknowledgement, options,
// IP header fields; sequence numbers that follow on; equal sizes with at most a shorter last one;
// no flags but ACK and a PSH that ends the run) into one super-packet, the way the system's
// receive offload does. The packets stay where they are: the run is a list of parts (the first
// packet whole, then the payloads of the others) for a gathering write. The first packet's
// headers are rewritten when the run is finished, so packets must be writable and stay in place
// until then.
class TcpCoalescer {
 public:
  static constexpr std::size_t kMaxSegments = 64;

  bool empty() const { return parts_.empty(); }
  // Starts a run with a packet (any packet: one that is no candidate makes a run of its own).
  void start(std::span<std::uint8_t> packet);
  // Appends a packet to the run when it continues it; false when it does not (nothing changes).
  bool append(std::span<std::uint8_t> packet);

  struct Run {
    std::span<const std::span<const std::uint8_t>> parts;
    TunOffload offload;  // gso None for a run of one packet
    std::size_t size;    // bytes of the resulting packet
    std::size_t segments;
  };
  // Completes the run (headers of a multi-segment run rewritten) and returns it; the run's parts
  // stay valid until the next call of start.
  Run finish();

 private:
  struct Flow {
    bool candidate = false, v6 = false, psh = false;
    std::size_t ip_header = 0, tcp_header = 0, gso_size = 0, last_payload = 0, total = 0;
    std::uint32_t next_seq = 0;
  };
  bool candidate(std::span<const std::uint8_t> p, Flow& f) const;

  std::vector<std::span<const std::uint8_t>> parts_;
  std::span<std::uint8_t> first_;
  Flow flow_;
};

}  // namespace tarvelo::core::net
