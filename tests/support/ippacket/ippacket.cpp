/*
 * Builds raw IPv4 and IPv6 packets carrying TCP or UDP with correct checksums, and parses packets
 * back into fields. build_tcp and build_udp lay out the transport header and payload, then wrap_ip
 * fills the transport checksum over an address pseudo-header and prepends the IP header; parse
 * reverses this and rechecks both checksums with internet_checksum.
 */
#include "ippacket/ippacket.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace tarvelo::testing {

Ip Ip::parse(std::string_view text) {
  Ip ip;
  std::string t(text);
  if (t.find(':') != std::string::npos) {
    ip.v6 = true;
    // A colon picks IPv6; unparseable text throws std::invalid_argument carrying the text.
    if (inet_pton(AF_INET6, t.c_str(), ip.b.data()) != 1) throw std::invalid_argument(t);
  } else if (inet_pton(AF_INET, t.c_str(), ip.b.data()) != 1) {
    throw std::invalid_argument(t);
  }
  return ip;
}

std::string Ip::str() const {
  char buf[64];
  inet_ntop(v6 ? AF_INET6 : AF_INET, b.data(), buf, sizeof buf);
  return buf;
}

// One's-complement sum of big-endian 16-bit words, an odd last byte padded with zero, carries
// folded, then inverted: {0x00,0x01,0xF2,0x03} sums to 0xF204 and yields 0x0DFB. Over data holding
// its own correct checksum the result is 0, which parse tests for.
std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t len, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len & 1) sum += data[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

namespace {

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = v >> 8;
  b[at + 1] = v & 0xff;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (24 - 8 * i)) & 0xff;
}
std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

// Left unfolded for internet_checksum to fold; the address width is taken from src alone.
std::uint32_t pseudo_sum(const Ip& src, const Ip& dst, std::uint8_t proto, std::size_t len) {
  std::uint32_t sum = 0;
  const std::size_t n = src.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; i += 2) {
    sum += (src.b[i] << 8) | src.b[i + 1];
    sum += (dst.b[i] << 8) | dst.b[i + 1];
  }
  sum += proto;
  sum += static_cast<std::uint32_t>(len);
  return sum;
}

Bytes wrap_ip(const Ip& src, const Ip& dst, std::uint8_t proto, Bytes l4, std::size_t csum_at) {
  // The checksum field must be zero while the sum is taken.
  put16(l4, csum_at, 0);
  std::uint16_t c = internet_checksum(l4.data(), l4.size(), pseudo_sum(src, dst, proto, l4.size()));
  // In UDP a zero checksum means none was computed, so a computed zero is sent as its equal
  // 0xFFFF.
  if (proto == 17 && c == 0) c = 0xffff;
  put16(l4, csum_at, c);
  Bytes p;
  if (!src.v6) {
    p.assign(20, 0);
    // Version 4 with a 5-word header; ID, flags and fragment offset stay zero. The header checksum
    // is computed last, while its field is still zero.
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(20 + l4.size()));
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], src.b.data(), 4);
    std::memcpy(&p[16], dst.b.data(), 4);
    put16(p, 10, internet_checksum(p.data(), 20));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    // IPv6's payload length excludes the 40-byte header; no extension headers are written, so next
    // header is the transport protocol.
    put16(p, 4, static_cast<std::uint16_t>(l4.size()));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(&p[8], src.b.data(), 16);
    std::memcpy(&p[24], dst.b.data(), 16);
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

}  // namespace

Bytes syn_options(std::uint16_t mss, int wscale) {
  // MSS is kind 2, length 4; window scale is a NOP then kind 3, length 3, giving 8 bytes. MSS 1460
  // gives 02 04 05 B4.
  Bytes o(wscale >= 0 ? 8 : 4, 0);
  o[0] = 2;
  o[1] = 4;
  o[2] = static_cast<std::uint8_t>(mss >> 8);
  o[3] = static_cast<std::uint8_t>(mss & 0xff);
  if (wscale >= 0) {
    o[4] = 1;  // no-op padding
    o[5] = 3;
    o[6] = 3;
    o[7] = static_cast<std::uint8_t>(wscale);
  }
  return o;
}

Bytes build_tcp(const TcpSpec& s) {
  Bytes t(20 + s.options.size(), 0);
  put16(t, 0, s.sport);
  put16(t, 2, s.dport);
  put32(t, 4, s.seq);
  put32(t, 8, s.ack);
  // Data offset in 32-bit words, high nibble: 8 option bytes give 28/4 = 7, so 0x70; options must
  // already be padded to a multiple of 4.
  t[12] = static_cast<std::uint8_t>(((20 + s.options.size()) / 4) << 4);
  t[13] = s.flags;
  put16(t, 14, s.window);
  if (!s.options.empty()) std::memcpy(t.data() + 20, s.options.data(), s.options.size());
  t.insert(t.end(), s.payload.begin(), s.payload.end());
  return wrap_ip(s.src, s.dst, 6, std::move(t), 16);
}

Bytes build_udp(const Ip& src, const Ip& dst, std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
  Bytes u(8, 0);
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, static_cast<std::uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  return wrap_ip(src, dst, 17, std::move(u), 6);
}

std::optional<Parsed> parse(const Bytes& p) {
  if (p.empty()) return std::nullopt;
  Parsed r;
  r.version = p[0] >> 4;
  std::size_t off = 0, len = 0;
  if (r.version == 4) {
    if (p.size() < 20) return std::nullopt;
    // Bytes after the total length are ignored.
    off = (p[0] & 0xf) * 4;
    len = get16(p, 2);
    if (len > p.size() || off > len) return std::nullopt;
    r.proto = p[9];
    std::memcpy(r.src.b.data(), &p[12], 4);
    std::memcpy(r.dst.b.data(), &p[16], 4);
    // IPv6 has no header checksum, so ip_checksum_ok stays true there.
    r.ip_checksum_ok = internet_checksum(p.data(), off) == 0;
  } else if (r.version == 6) {
    if (p.size() < 40) return std::nullopt;
    r.src.v6 = r.dst.v6 = true;
    off = 40;
    // Extension headers are not followed: proto is the fixed header's next-header value.
    len = 40 + get16(p, 4);
    if (len > p.size()) return std::nullopt;
    r.proto = p[6];
    std::memcpy(r.src.b.data(), &p[8], 16);
    std::memcpy(r.dst.b.data(), &p[24], 16);
  } else {
    return std::nullopt;
  }
  const std::size_t l4len = len - off;
  Bytes l4(p.begin() + off, p.begin() + len);
  if (r.proto == 6 && l4len >= 20) {
    r.sport = get16(l4, 0);
    r.dport = get16(l4, 2);
    r.seq = get32(l4, 4);
    r.ack = get32(l4, 8);
    r.flags = l4[13] & 0x3f;
    r.window = get16(l4, 14);
    const std::size_t h = (l4[12] >> 4) * 4;
    if (h <= l4len) r.payload.assign(l4.begin() + h, l4.end());
  } else if (r.proto == 17 && l4len >= 8) {
    r.sport = get16(l4, 0);
    r.dport = get16(l4, 2);
    r.payload.assign(l4.begin() + 8, l4.end());
  }
  // Checked over the whole segment even when it is too short for its header, whose fields then
  // stay zero.
  if (r.proto == 6 || r.proto == 17) {
    r.l4_checksum_ok = internet_checksum(l4.data(), l4.size(), pseudo_sum(r.src, r.dst, r.proto, l4len)) == 0;
  }
  return r;
}

}  // namespace tarvelo::testing
