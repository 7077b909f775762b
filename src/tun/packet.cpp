/*
 * Reads IP packets taken from the adapter into TCP, UDP or ICMP echo request records, and builds
 * the UDP and ICMP echo reply packets sent back to it, checksums included. parse_ip_packet checks
 * the IP header and hands the upper-layer bytes to transport. The builders fill zeroed buffers and
 * checksum them with the one's-complement sum from ones_sum and pseudo_header_sum. log_tcp_packet
 * checks and traces an IPv4 TCP packet.
 */
#include "tun/packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "tun/tcp_nat.hpp"
#include "tun/log_limits.hpp"

namespace tarvelo::tun {

namespace {

constexpr const char* kTarget = "tarvelo_tun::inbound";

// Big-endian 16-bit read and write, the byte order of every header field here.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Two folds suffice: the first leaves at most 0x1fffffffe, and the second brings that to at most
// 0xffffffff.
std::uint32_t fold32(std::uint64_t v) {
  v = (v & 0xffffffffu) + (v >> 32);
  v = (v & 0xffffffffu) + (v >> 32);
  return static_cast<std::uint32_t>(v);
}

// Likewise for 16 bits: 0x1ffff folds to 0x10000 and then to 0x0001.
std::uint16_t fold16(std::uint32_t v) {
  v = (v & 0xffffu) + (v >> 16);
  v = (v & 0xffffu) + (v >> 16);
  return static_cast<std::uint16_t>(v);
}

core::IpAddress v4_at(const std::uint8_t* p) { return core::IpAddress::v4({p[0], p[1], p[2], p[3]}); }
core::IpAddress v6_at(const std::uint8_t* p) {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), p, 16);
  return core::IpAddress::v6(b);
}

// The transport part of a TCP or UDP packet once the IP layer has given its addresses and the
// upper-layer bytes.
ParsedPacket transport(std::uint8_t protocol, const core::IpAddress& src, const core::IpAddress& dst,
                       std::span<const std::uint8_t> l4) {
  if (protocol == 6) {
    if (l4.size() < 20) return {};
    const std::size_t offset_words = l4[12] >> 4;
    // A data offset below 6 words, including an invalid one under 5, is taken as the 20-byte
    // minimum; a header longer than the data leaves an empty payload.
    const std::size_t t = offset_words >= 6 ? offset_words * 4 : 20;
    auto payload = l4.size() > t ? l4.subspan(t) : std::span<const std::uint8_t>();
    return {ParsedPacket::Tcp{{src, be16(&l4[0])}, {dst, be16(&l4[2])}, payload}};
  }
  if (protocol == 17) {
    if (l4.size() < 8) return {};
    // The payload is everything after the 8-byte header; the UDP length field isn't consulted.
    return {ParsedPacket::Udp{{src, be16(&l4[0])}, {dst, be16(&l4[2])}, l4.subspan(8)}};
  }
  return {};
}

}  // namespace

std::uint16_t ones_sum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  // Summing wider words in the host's order is the same one's-complement sum (RFC 1071, 2(B) and
  // 2(C)); the result is swapped back to network order at the end.
  std::uint64_t acc = 0;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  auto add = [&acc](std::uint64_t v) {
    acc += v;
    if (acc < v) ++acc;  // end-around carry
  };
  // Reads go through memcpy, so the data needn't be aligned; 32-byte blocks, then 8, 4 and 2
  // bytes, consume everything but a possible last byte.
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    add(w[0]);
    add(w[1]);
    add(w[2]);
    add(w[3]);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    add(v);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    add(v);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    add(v);
    p += 2;
    n -= 2;
  }
  // Folding the 64-bit sum down to 16 bits keeps the same one's-complement value.
  std::uint16_t sum = fold16(fold32(acc));
  if (n == 1) {
    // The last odd byte is the high byte of a network-order word.
    if constexpr (std::endian::native == std::endian::little) {
      // On little-endian machines the host-order sum holds the network high byte in its low half,
      // so a lone 0xAB is added as 0x00AB; the swap below turns it into the network word 0xAB00.
      sum = fold16(static_cast<std::uint32_t>(sum) + *p);
    } else {
      sum = fold16(static_cast<std::uint32_t>(sum) + (static_cast<std::uint32_t>(*p) << 8));
    }
  }
  if constexpr (std::endian::native == std::endian::little) sum = static_cast<std::uint16_t>((sum >> 8) | (sum << 8));
  // initial is folded before it is added, so an unfolded pseudo-header sum can be passed in; the
  // result is the sum itself, not its complement, so a packet with a correct stored checksum sums
  // to 0xffff.
  return fold16(static_cast<std::uint32_t>(sum) + fold16(initial));
}

std::uint32_t pseudo_header_sum(const core::IpAddress& src, const core::IpAddress& dst, std::uint8_t protocol,
                                std::uint32_t length) {
  std::uint32_t sum = 0;
  // Both addresses are added as big-endian 16-bit words, 2 words for IPv4 and 8 for IPv6; the
  // 32-bit total stays unfolded for ones_sum to fold.
  for (const auto* ip : {&src, &dst}) {
    const auto b = ip->bytes();
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += be16(&b[i]);
  }
  sum += protocol;
  // The length is split into its two 16-bit halves, as the IPv6 pseudo-header's 32-bit length
  // needs; for IPv4 the upper half is 0.
  sum += (length >> 16) + (length & 0xffffu);
  return sum;
}

ParsedPacket parse_ip_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return {};
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return {};
    const std::size_t ihl = packet[0] & 0x0f;
    // An IHL below 6 words, including an invalid one under 5, is treated as 20 bytes.
    const std::size_t h = ihl >= 6 ? ihl * 4 : 20;
    const std::uint8_t protocol = packet[9];
    // A fragment carries only part of a datagram; classifying it like a whole packet reads ports
    // out of the middle of the data (later fragments) or hands on a cut datagram (the first).
    const std::uint16_t frag = be16(&packet[6]);
    // 0x2000 is the More Fragments flag and 0x1fff the fragment offset.
    if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return {};
    const auto src = v4_at(&packet[12]);
    const auto dst = v4_at(&packet[16]);
    if (packet.size() <= h) return {};
    const std::size_t total = be16(&packet[2]);
    // The total length bounds the upper-layer bytes, so link padding past it is dropped, and a
    // total larger than the buffer is cut to what arrived. Example: IHL 5, total 48, 60 bytes
    // received gives declared 28 and end min(60, 48) = 48, so l4 is bytes 20 to 47.
    const std::size_t declared = total > ihl * 4 ? total - ihl * 4 : 0;
    const std::size_t end = std::min(packet.size(), h + declared);
    const auto l4 = end > h ? packet.subspan(h, end - h) : std::span<const std::uint8_t>();
    if (protocol == 1) {
      // Only type 8, an echo request, is kept; its identifier and sequence sit at offsets 4 and 6.
      if (l4.size() < 8 || l4[0] != 8) return {};
      return {ParsedPacket::IcmpEchoRequest{be16(&l4[4]), be16(&l4[6]), src, dst, l4.subspan(8)}};
    }
    return transport(protocol, src, dst, l4);
  }
  if (version == 6) {
    if (packet.size() < 40) return {};
    const std::uint8_t next = packet[6];
    const std::size_t p = be16(&packet[4]);
    // The payload length is cut to the bytes that actually arrived.
    const std::size_t u = std::min(packet.size(), 40 + p) - 40;
    // Only TCP or UDP directly after the fixed header is read; a packet with extension headers
    // gives an empty result.
    if (next != 6 && next != 17) return {};
    return transport(next, v6_at(&packet[8]), v6_at(&packet[24]), packet.subspan(40, u));
  }
  return {};
}

std::vector<std::uint8_t> build_udp_response_packet(const core::SocketAddress& source,
                                                    const core::SocketAddress& destination,
                                                    std::span<const std::uint8_t> payload) {
  const bool v4 = source.ip.is_v4();
  // An IPv4 address and an IPv6 one can't share a header, so an empty vector is the refusal.
  if (v4 != destination.ip.is_v4()) return {};
  const std::size_t n = payload.size();
  const std::size_t ip_header = v4 ? 20 : 40;
  // The IPv4 total length and every UDP length are 16-bit fields.
  if (n + 8 > 0xffff || (v4 && n + 28 > 0xffff)) return {};
  // Zero-initialised, so the fields not set below (IPv4 identification, flags and fragment offset,
  // IPv6 traffic class and flow label) go out as 0.
  std::vector<std::uint8_t> out(ip_header + 8 + n);
  std::uint8_t* ip = out.data();
  if (v4) {
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint16_t>(n + 28));
    ip[8] = 64;
    ip[9] = 17;
    const auto s = source.ip.v4_bytes();
    const auto d = destination.ip.v4_bytes();
    std::memcpy(ip + 12, s.data(), 4);
    std::memcpy(ip + 16, d.data(), 4);
    // The IPv4 header checksum is computed last, over the finished 20 bytes while its own field is
    // still zero.
    put16(ip + 10, internet_checksum({ip, 20}));
  } else {
    ip[0] = 0x60;
    put16(ip + 4, static_cast<std::uint16_t>(n + 8));
    ip[6] = 17;
    ip[7] = 64;
    std::memcpy(ip + 8, source.ip.v6_bytes().data(), 16);
    std::memcpy(ip + 24, destination.ip.v6_bytes().data(), 16);
  }
  std::uint8_t* udp = ip + ip_header;
  put16(udp, source.port);
  put16(udp + 2, destination.port);
  put16(udp + 4, static_cast<std::uint16_t>(n + 8));
  if (n > 0) std::memcpy(udp + 8, payload.data(), n);
  // Covers the UDP header, the payload and the pseudo-header of both addresses, protocol 17 and
  // the UDP length, while the checksum field is still zero.
  std::uint16_t c = internet_checksum({udp, n + 8}, pseudo_header_sum(source.ip, destination.ip, 17,
                                                                      static_cast<std::uint32_t>(n + 8)));
  if (c == 0) c = 0xffff;  // RFC 768: a computed zero is sent as all ones
  put16(udp + 6, c);
  return out;
}

std::vector<std::uint8_t> build_icmp_echo_reply(const core::IpAddress& source, const core::IpAddress& destination,
                                                std::uint16_t identifier, std::uint16_t sequence,
                                                std::span<const std::uint8_t> data) {
  // The data is cut to 65507 bytes so that the IPv4 total length fits in 16 bits; this reply is
  // built for IPv4 only.
  const std::size_t n = std::min<std::size_t>(data.size(), 0xffff - 28);
  std::vector<std::uint8_t> out(28 + n);
  // Type and code stay 0 from the zeroed buffer, which marks an echo reply.
  std::uint8_t* icmp = out.data() + 20;
  put16(icmp + 4, identifier);
  put16(icmp + 6, sequence);
  if (n > 0) std::memcpy(icmp + 8, data.data(), n);
  put16(icmp + 2, internet_checksum({icmp, 8 + n}));
  std::uint8_t* ip = out.data();
  ip[0] = 0x45;
  put16(ip + 2, static_cast<std::uint16_t>(28 + n));
  ip[8] = 64;
  ip[9] = 1;
  const auto s = source.v4_bytes();
  const auto d = destination.v4_bytes();
  std::memcpy(ip + 12, s.data(), 4);
  std::memcpy(ip + 16, d.data(), 4);
  put16(ip + 10, internet_checksum({ip, 20}));
  return out;
}

// Lower-case hex with a space between bytes: {0xab, 0x01} gives "ab 01".
std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

void log_tcp_packet(std::string_view label, std::span<const std::uint8_t> packet, bool tcp_checksum_known_good) {
  // Reads the packet as IPv4, with h the header length from IHL; a packet shorter than 40 bytes,
  // or shorter than the header plus 20 TCP bytes, is skipped.
  const std::size_t h = static_cast<std::size_t>(packet.empty() ? 0 : (packet[0] & 0x0f)) * 4;
  if (packet.size() < 40 || packet.size() < h + 20) return;
  const std::uint8_t* tcp = packet.data() + h;
  const std::uint16_t total = be16(&packet[2]);
  const std::size_t len = packet.size();
  // A header whose checksum is correct sums to 0xffff.
  const bool ip_ok = h >= 20 && ones_sum(packet.first(h)) == 0xffff;
  const auto src = v4_at(&packet[12]);
  const auto dst = v4_at(&packet[16]);
  // The TCP length comes from the buffer, not from the total length field; a mismatch between the
  // two is reported separately.
  const std::uint32_t tcp_len = static_cast<std::uint32_t>(len - h);
  const bool tcp_ok =
      tcp_checksum_known_good || ones_sum(packet.subspan(h), pseudo_header_sum(src, dst, 6, tcp_len)) == 0xffff;
  const std::string flags = tcp_flag_names(tcp[13]);
  auto head = [&] {
    return fmt::format("TUN {} TCP {}:{} -> {}:{} [{}] {}B", label, src.to_string(), be16(tcp), dst.to_string(),
                       be16(tcp + 2), flags, len);
  };
  // A packet counts as good only when both checksums pass and the total length field matches the
  // buffer; a SYN-ACK is then traced at Info with its full hex, under a rate limit.
  if (ip_ok && total == len && tcp_ok) {
    if (flags.find("SYN") != std::string::npos && flags.find("ACK") != std::string::npos) {
      TLOG_LIMITED(limits::packet_trace, Info, kTarget, fmt::format("{} cksum=OK hex: {}", head(), hex_text(packet)));
    } else {
      TLOG_DEBUG(kTarget, fmt::format("{} cksum=OK", head()));
    }
    return;
  }
  TLOG_LIMITED(limits::packet_checksum, Error, kTarget, fmt::format("{} CHECKSUM ERROR: ip_len={}/{} ip_cksum={} tcp_cksum={}", head(), total, len,
                                  ip_ok ? "OK" : "BAD", tcp_ok ? "OK" : "BAD"));
  // On an error, at most the first 80 bytes are dumped.
  const std::size_t m = std::min<std::size_t>(len, 80);
  TLOG_LIMITED(limits::packet_checksum, Error, kTarget, fmt::format("TUN {} packet hex[..{}]: {}", label, m, hex_text(packet.first(m))));
}

}  // namespace tarvelo::tun
