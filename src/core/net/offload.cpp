/*
 * Computes Internet checksums over 64-bit words and uses them to split and merge offloaded
 * packets. sum_words feeds checksum_add and checksum_copy, checksum_fold reduces their wide sums
 * to 16 bits in memory order, and store_sum writes that value back unchanged.
 * SegmentSplitter::start checks a super-packet and fixes its geometry, then each call of next
 * writes one segment with rebuilt lengths and checksums. TcpCoalescer::start opens a run, append
 * tests each packet against the first through candidate, and finish rewrites the first packet's
 * headers into one offloaded packet.
 */
#include "core/net/offload.hpp"

#include <algorithm>
#include <cstring>

namespace tarvelo::core::net {

namespace {

__extension__ typedef unsigned __int128 Wide;  // sums of 64-bit words with their carries

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
// The folded value keeps the native byte order the words were summed in; the one's complement sum
// does not depend on byte order, so the field comes out right in network order.
void store_sum(std::uint8_t* p, std::uint16_t folded) { std::memcpy(p, &folded, 2); }

// Adds the carries gathered in the upper 64 bits back into the lower 64, and a wrap of that
// addition is one more carry. A wrapped r is smaller than hi, so adding that 1 cannot wrap again.
std::uint64_t end_around(Wide acc) {
  const auto lo = static_cast<std::uint64_t>(acc);
  const auto hi = static_cast<std::uint64_t>(acc >> 64);
  const std::uint64_t r = lo + hi;
  return r + (r < lo ? 1 : 0);
}

void ipv4_header_checksum(std::uint8_t* ip, std::size_t len) {
  // The field is cleared first so the stale checksum is not part of the sum.
  ip[10] = ip[11] = 0;
  store_sum(ip + 10, static_cast<std::uint16_t>(~checksum_fold(checksum_add({ip, len}, 0))));
}

}  // namespace

namespace {
// The one's complement sum of `src` in 64-bit words (the carries gathered in the upper half), and
// with `Copy` the bytes copied to `dst` on the way.
template <bool Copy>
std::uint64_t sum_words(std::uint8_t* dst, std::span<const std::uint8_t> src, std::uint64_t sum) {
  // Carries out of 64 bits pile up in the upper half of the 128-bit accumulator, and end_around
  // folds them in once at the end instead of after every word.
  Wide acc = sum;
  const std::uint8_t* p = src.data();
  std::size_t n = src.size();
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    if constexpr (Copy) {
      std::memcpy(dst, w, 32);
      dst += 32;
    }
    acc += w[0];
    acc += w[1];
    acc += w[2];
    acc += w[3];
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (Copy) {
      std::memcpy(dst, &w, 8);
      dst += 8;
    }
    acc += w;
    p += 8;
    n -= 8;
  }
  // A tail of 1 to 7 bytes is read into a zeroed word, which matches the zero padding an odd
  // length gets in the checksum.
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    if constexpr (Copy) std::memcpy(dst, p, n);
    acc += w;
  }
  return end_around(acc);
}
}  // namespace

std::uint64_t checksum_add(std::span<const std::uint8_t> data, std::uint64_t sum) {
  return sum_words<false>(nullptr, data, sum);
}

std::uint64_t checksum_copy(std::uint8_t* dst, std::span<const std::uint8_t> src, std::uint64_t sum) {
  return sum_words<true>(dst, src, sum);
}

// Two 32-bit folds and three 16-bit folds absorb every carry the earlier steps can produce.
// Example: 0x0001000200030004 folds to 0x00040006 and then to 0x000A.
std::uint16_t checksum_fold(std::uint64_t sum) {
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// pseudo starts zeroed, so only addresses, protocol and length are written. For IPv4 the 12 bytes
// are both addresses (header bytes 12 to 19), a zero, the protocol and a 16-bit length. For IPv6
// the 40 bytes are both addresses (bytes 8 to 39), a 32-bit length, three zeros and the protocol.
std::uint64_t pseudo_header_sum(std::span<const std::uint8_t> packet, bool v6, std::uint8_t protocol,
                                std::uint32_t length) {
  std::uint8_t pseudo[40] = {};
  if (!v6) {
    std::memcpy(pseudo, packet.data() + 12, 8);
    pseudo[9] = protocol;
    put16(pseudo + 10, length);
    return checksum_add({pseudo, 12}, 0);
  }
  std::memcpy(pseudo, packet.data() + 8, 32);
  put32(pseudo + 32, length);
  pseudo[39] = protocol;
  return checksum_add({pseudo, 40}, 0);
}

bool complete_checksum(std::span<std::uint8_t> packet, std::uint16_t csum_start, std::uint16_t csum_offset) {
  const std::size_t at = std::size_t{csum_start} + csum_offset;
  // An odd start would shift the 16-bit words the sum relies on, and the two-byte field must lie
  // wholly inside the packet.
  if (csum_start % 2 != 0 || at + 2 > packet.size()) return false;
  // The field holds the pseudo-header sum: summing from csum_start takes it in.
  std::uint16_t sum = static_cast<std::uint16_t>(~checksum_fold(checksum_add(packet.subspan(csum_start), 0)));
  // A UDP checksum that computes to zero is sent as all ones (zero means "none").
  if (sum == 0 && csum_offset == 6) sum = 0xffff;
  store_sum(packet.data() + at, sum);
  return true;
}

// ---- splitting ------------------------------------------------------------------------------

bool SegmentSplitter::start(std::span<const std::uint8_t> packet, const TunOffload& offload) {
  // The packet and counts are reset before any check, so after a refused start remaining() reports
  // zero.
  packet_ = packet;
  count_ = next_ = 0;
  // Larger packets could not be described by the 16-bit length fields that next rewrites.
  if (offload.gso == TunOffload::Gso::None || offload.gso_size == 0 || packet.size() < 20 || packet.size() > 65535)
    return false;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    if (offload.gso == TunOffload::Gso::TcpV6) return false;
    v6_ = false;
    // IHL counts 32-bit words, so 5 gives 20 bytes. csum_start must point exactly at the transport
    // header.
    ip_header_ = static_cast<std::size_t>(packet[0] & 15u) * 4;
    if (ip_header_ < 20 || offload.csum_start != ip_header_) return false;
    id_ = get16(packet.data() + 4);
  } else if (version == 6) {
    if (offload.gso == TunOffload::Gso::TcpV4) return false;
    v6_ = true;
    ip_header_ = 40;  // extension headers are not segmented here
    if (offload.csum_start != ip_header_) return false;
  } else {
    return false;
  }
  tcp_ = offload.gso != TunOffload::Gso::Udp;
  // For IPv6 the next-header byte must be the transport protocol itself, so packets with extension
  // headers are refused.
  const std::uint8_t protocol = v6_ ? packet[6] : packet[9];
  if (protocol != (tcp_ ? kTcp : kUdp) || packet.size() < ip_header_ + (tcp_ ? 20 : 8)) return false;
  if (tcp_) {
    // The transport header's own length, not the header length the system reports.
    const std::size_t tcp_header = static_cast<std::size_t>(packet[ip_header_ + 12] >> 4) * 4;
    if (tcp_header < 20 || offload.csum_offset != 16) return false;
    header_ = ip_header_ + tcp_header;
    if (packet.size() < header_) return false;
    seq_ = get32(packet.data() + ip_header_ + 4);
  } else {
    if (offload.csum_offset != 6) return false;
    header_ = ip_header_ + 8;
  }
  payload_ = packet.size() - header_;
  // Example: 3000 payload bytes with gso_size 1400 give segment 1400 and count 3 (1400, 1400,
  // 200). An empty payload still yields one segment: segment becomes 1 and next writes the headers
  // alone.
  segment_ = std::min<std::size_t>(offload.gso_size, std::max<std::size_t>(payload_, 1));
  count_ = payload_ == 0 ? 1 : (payload_ + segment_ - 1) / segment_;
  return true;
}

SegmentSplitter::Segment SegmentSplitter::next(std::span<std::uint8_t> out) {
  const std::size_t i = next_++;
  const std::size_t offset = i * segment_;
  // The inner min keeps offset from passing payload_, so the subtraction cannot wrap.
  const std::size_t len = std::min(segment_, payload_ - std::min(offset, payload_));
  const std::size_t total = header_ + len;
  const bool last = next_ == count_;
  std::uint8_t* o = out.data();
  std::memcpy(o, packet_.data(), header_);
  if (!v6_) {
    put16(o + 2, static_cast<std::uint32_t>(total));
    // The identification counts up from the original one and wraps at 16 bits. The header checksum
    // is recomputed after both fields change.
    put16(o + 4, static_cast<std::uint16_t>(id_ + i));
    ipv4_header_checksum(o, ip_header_);
  } else {
    put16(o + 4, static_cast<std::uint32_t>(total - 40));
  }
  std::uint8_t* t = o + ip_header_;
  std::size_t check_at;
  if (tcp_) {
    // Sequence numbers advance by the payload offset, modulo 2^32.
    put32(t + 4, seq_ + static_cast<std::uint32_t>(offset));
    if (!last) t[13] = static_cast<std::uint8_t>(t[13] & ~(kFin | kPsh));
    if (i > 0) t[13] = static_cast<std::uint8_t>(t[13] & ~kCwr);
    check_at = 16;
  } else {
    put16(t + 4, static_cast<std::uint32_t>(total - ip_header_));
    check_at = 6;
  }
  // The field is zeroed before the transport header is summed, so the super-packet's partial value
  // is left out. The pseudo-header takes its addresses from the original packet but uses this
  // segment's length.
  t[check_at] = t[check_at + 1] = 0;
  std::uint64_t sum = pseudo_header_sum(packet_, v6_, tcp_ ? kTcp : kUdp, static_cast<std::uint32_t>(total - ip_header_));
  sum = checksum_add({t, header_ - ip_header_}, sum);
  sum = checksum_copy(o + header_, packet_.subspan(header_ + offset, len), sum);
  std::uint16_t check = static_cast<std::uint16_t>(~checksum_fold(sum));
  // For UDP a computed zero is sent as 0xffff, since zero means no checksum.
  if (!tcp_ && check == 0) check = 0xffff;
  store_sum(t + check_at, check);
  // Only the first segment's share includes the headers, so the shares add up to the super-packet.
  // Example: 3040 bytes with 40 header bytes count as 1440, 1400 and 200.
  return {total, i == 0 ? total : len};
}

// ---- coalescing -----------------------------------------------------------------------------

bool TcpCoalescer::candidate(std::span<const std::uint8_t> p, Flow& f) const {
  // 40 bytes is the smallest IPv4 header plus a TCP header. IPv6 needs 60 for the same reason.
  if (p.size() < 40 || p.size() > 65535) return false;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    // No options, not a fragment (reserved and MF bits clear, offset 0), the whole packet.
    if (p[0] != 0x45 || (p[6] & 0xbf) != 0 || p[7] != 0 || get16(p.data() + 2) != p.size() || p[9] != kTcp) return false;
    f.v6 = false;
    f.ip_header = 20;
  } else if (version == 6) {
    // The payload length must match the buffer and the next header must be TCP directly, so IPv6
    // packets with extension headers form runs of one.
    if (p.size() < 60 || get16(p.data() + 4) != p.size() - 40 || p[6] != kTcp) return false;
    f.v6 = true;
    f.ip_header = 40;
  } else {
    return false;
  }
  const std::uint8_t* t = p.data() + f.ip_header;
  f.tcp_header = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (f.tcp_header < 20 || p.size() <= f.ip_header + f.tcp_header) return false;  // a payload is needed
  const std::uint8_t flags = t[13];
  // The flags byte must equal ACK or ACK with PSH exactly, so any other flag keeps the packet out.
  if (flags != kAck && flags != (kAck | kPsh)) return false;
  f.psh = flags & kPsh;
  f.gso_size = f.last_payload = p.size() - f.ip_header - f.tcp_header;
  f.total = p.size();
  // next_seq is the sequence number the following packet must carry, modulo 2^32.
  f.next_seq = get32(t + 4) + static_cast<std::uint32_t>(f.gso_size);
  f.candidate = true;
  return true;
}

void TcpCoalescer::start(std::span<std::uint8_t> packet) {
  parts_.clear();
  parts_.push_back(packet);
  first_ = packet;
  flow_ = {};
  // A non-candidate leaves flow_.candidate false, so every append refuses and finish returns the
  // packet alone.
  if (!candidate(packet, flow_)) flow_.candidate = false;
}

bool TcpCoalescer::append(std::span<std::uint8_t> packet) {
  const Flow& f = flow_;
  // A run closes after a PSH, at kMaxSegments parts, or after a payload shorter than the first,
  // since only the last segment may be shorter.
  if (!f.candidate || f.psh || parts_.size() >= kMaxSegments || f.last_payload != f.gso_size) return false;
  Flow g;
  if (!candidate(packet, g) || g.v6 != f.v6 || g.tcp_header != f.tcp_header) return false;
  const std::uint8_t* a = first_.data();
  const std::uint8_t* b = packet.data();
  if (!f.v6) {
    // TOS, the DF bit, TTL, protocol and both addresses.
    if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8] || std::memcmp(a + 12, b + 12, 8) != 0) return false;
  } else {
    // Version, traffic class and flow label; hop limit; both addresses.
    if (std::memcmp(a, b, 4) != 0 || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32) != 0) return false;
  }
  const std::uint8_t* ta = a + f.ip_header;
  const std::uint8_t* tb = b + f.ip_header;
  // Ports, acknowledgement and options equal; the sequence number follows on.
  if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 4) != 0 ||
      std::memcmp(ta + 20, tb + 20, f.tcp_header - 20) != 0 || get32(tb + 4) != f.next_seq)
    return false;
  // A larger payload cannot follow, because gso_size fixes every segment but the last. A smaller
  // one is taken and then closes the run. Example: a 1040-byte first packet with 1000 payload
  // bytes, then payloads of 1000 and 600, gives a total of 2640. The next packet is refused
  // because last_payload is 600, not 1000.
  if (g.gso_size > f.gso_size || f.total + g.gso_size > 65535) return false;
  // Later packets contribute only their payload, and the first packet's headers stand for all of
  // them.
  parts_.push_back(packet.subspan(f.ip_header + f.tcp_header));
  flow_.total += g.gso_size;
  flow_.last_payload = g.gso_size;
  flow_.next_seq += static_cast<std::uint32_t>(g.gso_size);
  flow_.psh = g.psh;
  return true;
}

TcpCoalescer::Run TcpCoalescer::finish() {
  // A run of one leaves the packet untouched, with default offload values.
  if (parts_.size() == 1) return {parts_, TunOffload{}, parts_[0].size(), 1};
  const Flow& f = flow_;
  std::uint8_t* p = first_.data();
  if (!f.v6) {
    // The first packet's lengths now cover the whole run, so its IPv4 header checksum is
    // recomputed.
    put16(p + 2, static_cast<std::uint32_t>(f.total));
    ipv4_header_checksum(p, 20);
  } else {
    put16(p + 4, static_cast<std::uint32_t>(f.total - 40));
  }
  std::uint8_t* t = p + f.ip_header;
  // The PSH of the last packet appended is carried by the merged header.
  if (f.psh) t[13] |= kPsh;
  // A partial checksum (the pseudo-header sum): the system completes it where it must.
  store_sum(t + 16, checksum_fold(pseudo_header_sum(first_, f.v6, kTcp, static_cast<std::uint32_t>(f.total - f.ip_header))));
  TunOffload offload;
  offload.gso = f.v6 ? TunOffload::Gso::TcpV6 : TunOffload::Gso::TcpV4;
  offload.needs_csum = true;
  offload.hdr_len = static_cast<std::uint16_t>(f.ip_header + f.tcp_header);
  // gso_size is the first payload's size, so the system can cut the packet back into segments of
  // that size.
  offload.gso_size = static_cast<std::uint16_t>(f.gso_size);
  offload.csum_start = static_cast<std::uint16_t>(f.ip_header);
  offload.csum_offset = 16;
  return {parts_, offload, f.total, parts_.size()};
}

}  // namespace tarvelo::core::net
