/*
 * Rewrites and inspects IPv4 TCP packets for the NAT without keeping any state. The pieces are
 * parsing a segment, swapping addresses and one port, reading or setting the MSS option, and
 * preparing segments for checksum or segmentation offload. Full rewrites recompute checksums with
 * sum16 and fold. In-place rewrites and the MSS update feed only the changed 16-bit words through
 * ChecksumUpdate. Every function checks lengths before it touches bytes and reports an unusable
 * packet as false, nullopt or 0, leaving the packet unchanged.
 */
#include "tun/tcp_nat.hpp"

#include <algorithm>
#include <cstring>

namespace tarvelo::tun {

namespace {

// Reads a big-endian 16-bit word; rd32 and wr16 likewise use network byte order.
std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t rd32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void wr16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// One's-complement sum of big-endian 16-bit words, folded to 32 bits. Eight bytes at a time: the
// sum of 16-bit words is the same whatever the width they are added in, once folded.
std::uint32_t sum16(std::span<const std::uint8_t> d, std::uint32_t sum) {
  std::uint64_t acc = sum;
  std::size_t i = 0;
  for (; i + 8 <= d.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, d.data() + i, 8);
    w = __builtin_bswap64(w);
    // Each 32-bit half holds two 16-bit words, so adding the halves gives the same folded total as
    // adding the words one by one.
    acc += (w >> 32) + (w & 0xffffffffu);
    // Keep headroom: fold the carries back in now and then.
    if (acc >> 62) acc = (acc & 0xffffffffu) + (acc >> 32);
  }
  for (; i + 1 < d.size(); i += 2) acc += (std::uint32_t(d[i]) << 8) | d[i + 1];
  // An odd last byte counts as the high byte of a word padded with zero: {0x01,0x02,0x03} sums to
  // 0x0102 + 0x0300 = 0x0402.
  if (i < d.size()) acc += std::uint32_t(d[i]) << 8;
  while (acc >> 32) acc = (acc & 0xffffffffu) + (acc >> 32);
  return static_cast<std::uint32_t>(acc);
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Folds the carries back in, then complements: a sum of 0x1fffe folds to 0xffff and yields
  // 0x0000.
  return static_cast<std::uint16_t>(~sum);
}

// Rewrites both addresses, one port (at `port_at` in the segment) and both checksums.
bool rewrite(std::vector<std::uint8_t>& packet, const Ipv4Bytes& src, const Ipv4Bytes& dst, std::size_t port_at,
             std::uint16_t port) {
  if (packet.size() < 20) return false;
  const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (ihl < 20 || packet.size() < ihl + 20) return false;
  std::memcpy(&packet[12], src.data(), 4);
  std::memcpy(&packet[16], dst.data(), 4);
  // The checksum field lies inside the summed header, so it is zeroed first or its old value would
  // enter the new sum.
  wr16(&packet[10], 0);
  wr16(&packet[10], ipv4_header_checksum(std::span(packet).first(ihl)));
  std::uint8_t* seg = packet.data() + ihl;
  wr16(seg + port_at, port);
  // The TCP checksum sits at segment offset 16. `port_at` is 0 for the source port and 2 for the
  // destination port.
  wr16(seg + 16, 0);
  // The segment length runs to the buffer's end, not to the IPv4 total length.
  wr16(seg + 16, tcp_checksum_ipv4(src, dst, std::span<const std::uint8_t>(seg, packet.size() - ihl)));
  return true;
}

// One's-complement sum folded to 16 bits.
std::uint16_t fold16(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m') over every changed 16-bit word.
struct ChecksumUpdate {
  std::uint32_t sum;
  // Example: HC 0x1234 with one word going from 0x0001 to 0x0002 gives sum 0xedcb + 0xfffe +
  // 0x0002 = 0x1edcb. That folds to 0xedcc, and the result is 0x1233.
  explicit ChecksumUpdate(std::uint16_t check) : sum(static_cast<std::uint16_t>(~check)) {}
  void change(std::uint16_t from, std::uint16_t to) { sum += static_cast<std::uint16_t>(~from) + std::uint32_t(to); }
  std::uint16_t result() const { return static_cast<std::uint16_t>(~fold16(sum)); }
};

// Rewrites both addresses and one port in place, updating both checksums incrementally.
bool rewrite_incremental(std::span<std::uint8_t> packet, const Ipv4Bytes& src, const Ipv4Bytes& dst,
                         std::size_t port_at, std::uint16_t port) {
  if (packet.size() < 20) return false;
  const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (ihl < 20 || packet.size() < ihl + 20) return false;
  std::uint8_t* ip = packet.data();
  std::uint8_t* seg = ip + ihl;
  ChecksumUpdate ip_check(rd16(ip + 10));
  ChecksumUpdate tcp_check(rd16(seg + 16));
  std::uint8_t addresses[8];
  std::memcpy(addresses, src.data(), 4);
  std::memcpy(addresses + 4, dst.data(), 4);
  // An unchanged word adds ~m + m = 0xffff, which is negative zero and leaves the checksum as it
  // was.
  for (std::size_t i = 0; i < 8; i += 2) {
    const std::uint16_t from = rd16(ip + 12 + i);
    const std::uint16_t to = rd16(addresses + i);
    ip_check.change(from, to);
    tcp_check.change(from, to);  // the addresses are part of the TCP pseudo-header
  }
  // All old values are read before any byte is written, because the updates need the words being
  // replaced.
  tcp_check.change(rd16(seg + port_at), port);
  std::memcpy(ip + 12, addresses, 8);
  wr16(seg + port_at, port);
  wr16(ip + 10, ip_check.result());
  wr16(seg + 16, tcp_check.result());
  return true;
}

}  // namespace

bool nat_inbound_in_place(std::span<std::uint8_t> packet, const Ipv4Bytes& src, const Ipv4Bytes& dst,
                          std::uint16_t dport) {
  // Inbound replaces the destination port at offset 2; outbound replaces the source port at offset
  // 0.
  return rewrite_incremental(packet, src, dst, 2, dport);
}

bool nat_outbound_in_place(std::span<std::uint8_t> packet, const Ipv4Bytes& src, const Ipv4Bytes& dst,
                           std::uint16_t sport) {
  return rewrite_incremental(packet, src, dst, 0, sport);
}

std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header) { return fold(sum16(header, 0)); }

std::uint16_t tcp_checksum_ipv4(const Ipv4Bytes& src, const Ipv4Bytes& dst, std::span<const std::uint8_t> segment) {
  std::uint32_t sum = 0;
  sum = sum16(src, sum);
  sum = sum16(dst, sum);
  sum += 6;
  // The pseudo-header's TCP length is added as two 16-bit halves, so a length above 65535 still
  // enters the sum whole.
  sum += static_cast<std::uint32_t>(segment.size() & 0xffff) + static_cast<std::uint32_t>(segment.size() >> 16);
  return fold(sum16(segment, sum));
}

std::optional<Ipv4TcpView> parse_ipv4_tcp(std::span<const std::uint8_t> p, ParseFailure* why) {
  auto fail = [&](ParseFailure f) -> std::optional<Ipv4TcpView> {
    if (why != nullptr) *why = f;
    return std::nullopt;
  };
  if (p.size() < 20) return fail(ParseFailure::ShortIpv4);
  if (p[9] != 6) return fail(ParseFailure::NotTcp);
  const std::size_t ihl_bytes = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  // An IHL below 5 is read as a 20-byte header, but the payload is still measured from 4 x IHL.
  const std::size_t h = std::max<std::size_t>(ihl_bytes, 20);
  const std::size_t total = rd16(&p[2]);
  const std::size_t payload = total > ihl_bytes ? total - ihl_bytes : 0;
  // Example: a 60-byte buffer with IHL 5 and total length 80 gives payload 60, cut to 60 - 20 = 40
  // bytes. A header reaching the buffer's end gives 0 and fails as ShortTcp.
  const std::size_t seg = h >= p.size() ? 0 : std::min(payload, p.size() - h);
  if (seg < 20) return fail(ParseFailure::ShortTcp);
  Ipv4TcpView v;
  v.header_len = h;
  v.segment_len = seg;
  std::memcpy(v.src.data(), &p[12], 4);
  std::memcpy(v.dst.data(), &p[16], 4);
  const std::uint8_t* t = p.data() + h;
  v.sport = rd16(t);
  v.dport = rd16(t + 2);
  v.seq = rd32(t + 4);
  v.ack = rd32(t + 8);
  v.flags = t[13];
  return v;
}

bool rewrite_inbound(std::vector<std::uint8_t>& packet, const Ipv4Bytes& src, const Ipv4Bytes& dst,
                     std::uint16_t dport) {
  return rewrite(packet, src, dst, 2, dport);
}

bool rewrite_outbound(std::vector<std::uint8_t>& packet, const Ipv4Bytes& src, const Ipv4Bytes& dst,
                      std::uint16_t sport) {
  return rewrite(packet, src, dst, 0, sport);
}

namespace {

// The offset in `packet` of the MSS option's value, or 0 when there is no well-formed one.
std::size_t mss_option_at(std::span<const std::uint8_t> p) {
  // Returning 0 for "none" cannot clash with a real result, which is always at least IHL + 22.
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return 0;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20 || p.size() < ihl + 20) return 0;
  const std::size_t doff = static_cast<std::size_t>(p[ihl + 12] >> 4) * 4;
  // A data offset of 20 bytes means the header carries no options.
  if (doff <= 20 || p.size() < ihl + doff) return 0;
  std::size_t i = ihl + 20;
  const std::size_t end = ihl + doff;
  while (i < end) {
    const std::uint8_t kind = p[i];
    if (kind == 0) return 0;  // end of the options
    if (kind == 1) {          // no-operation
      ++i;
      continue;
    }
    // Every kind other than 0 and 1 needs a length byte inside the options area. A length below 2
    // or running past the header ends the search.
    if (i + 1 >= end) return 0;
    const std::size_t len = p[i + 1];
    if (len < 2 || i + len > end) return 0;
    // The first MSS option decides: a length other than 4 counts as malformed, not as a reason to
    // keep looking.
    if (kind == 2) return len == 4 ? i + 2 : 0;
    i += len;
  }
  return 0;
}

}  // namespace

std::optional<std::uint16_t> tcp_mss_option(std::span<const std::uint8_t> packet) {
  const std::size_t at = mss_option_at(packet);
  if (at == 0) return std::nullopt;
  return rd16(packet.data() + at);
}

bool set_tcp_mss_option(std::span<std::uint8_t> packet, std::uint16_t mss) {
  const std::size_t at = mss_option_at(packet);
  if (at == 0) return false;
  const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  std::uint8_t* seg = packet.data() + ihl;
  ChecksumUpdate check(rd16(seg + 16));
  // The option starts at an even or odd offset of the segment: the word it changes is summed as
  // it lies.
  const std::size_t rel = at - ihl;
  // With one NOP in front, the value sits at segment offset 23. Its bytes then fall into words
  // 22-23 and 24-25, so both words are read before and after the write.
  if (rel % 2 == 0) {
    check.change(rd16(packet.data() + at), mss);
    wr16(packet.data() + at, mss);
  } else {
    const std::uint16_t w0 = rd16(packet.data() + at - 1), w1 = rd16(packet.data() + at + 1);
    wr16(packet.data() + at, mss);
    check.change(w0, rd16(packet.data() + at - 1));
    check.change(w1, rd16(packet.data() + at + 1));
  }
  wr16(seg + 16, check.result());
  return true;
}

namespace {

// The TCP header length of a whole IPv4 TCP segment without IP options that is no fragment; 0
// when the packet is no such segment.
std::size_t whole_segment_header(std::span<const std::uint8_t> p) {
  // 0x45 means version 4 with a 20-byte header, so the TCP header starts at byte 20.
  if (p.size() < 40 || p[0] != 0x45 || p[9] != 6) return 0;
  // Not a fragment (reserved and MF bits clear, offset 0); the total length is the packet's.
  if ((p[6] & 0xbf) != 0 || p[7] != 0 || rd16(p.data() + 2) != p.size()) return 0;
  const std::size_t doff = static_cast<std::size_t>(p[20 + 12] >> 4) * 4;
  if (doff < 20 || p.size() < 20 + doff) return 0;
  return doff;
}

platform::TunOffload with_partial_checksum(std::span<std::uint8_t> p, std::size_t doff) {
  // The pseudo-header sum is stored uncomplemented: addresses at bytes 12-19, protocol 6 and the
  // TCP length. The system adds the segment's own sum from csum_start and writes the result at
  // csum_start + csum_offset.
  std::uint32_t sum = sum16(std::span<const std::uint8_t>(p.data() + 12, 8), 0);
  sum += 6;
  sum += static_cast<std::uint32_t>(p.size() - 20);
  wr16(p.data() + 20 + 16, fold16(sum));
  platform::TunOffload o;
  o.needs_csum = true;
  // hdr_len covers the IP and TCP headers, the part the system repeats on each cut segment.
  o.hdr_len = static_cast<std::uint16_t>(20 + doff);
  o.csum_start = 20;
  o.csum_offset = 16;
  return o;
}

}  // namespace

std::optional<platform::TunOffload> prepare_tcp_super_packet(std::span<std::uint8_t> p, std::uint16_t segment_size) {
  const std::size_t doff = whole_segment_header(p);
  if (segment_size == 0 || doff == 0) return std::nullopt;
  // 0x26 is SYN (0x02), RST (0x04) and URG (0x20).
  if ((p[20 + 13] & 0x26) != 0) return std::nullopt;  // SYN, RST, URG
  // Only payload beyond one segment is worth cutting: 3000 bytes with segment_size 1460 qualifies,
  // while 1460 bytes does not.
  if (p.size() - 20 - doff <= segment_size) return std::nullopt;
  platform::TunOffload o = with_partial_checksum(p, doff);
  o.gso = platform::TunOffload::Gso::TcpV4;
  o.gso_size = segment_size;
  return o;
}

std::optional<platform::TunOffload> prepare_tcp_partial_checksum(std::span<std::uint8_t> p) {
  const std::size_t doff = whole_segment_header(p);
  if (doff == 0) return std::nullopt;
  return with_partial_checksum(p, doff);
}

std::string tcp_flag_names(std::uint8_t flags) {
  static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
      {0x02, "SYN"}, {0x10, "ACK"}, {0x04, "RST"}, {0x01, "FIN"}, {0x08, "PSH"}};
  std::string out;
  for (auto [bit, name] : kNames) {
    if (flags & bit) {
      if (!out.empty()) out += '|';
      out += name;
    }
  }
  // Example: 0x12 gives "SYN|ACK". Flags with only unnamed bits set, such as URG alone, give
  // "NONE".
  return out.empty() ? "NONE" : out;
}

}  // namespace tarvelo::tun
