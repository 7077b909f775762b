// Packet classification, checksums, the packets the inbound builds and the TCP trace.

#include <gtest/gtest.h>

#include <random>

#include "ippacket/ippacket.hpp"
#include "log_capture.hpp"
#include "tun/packet.hpp"

namespace tarvelo::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::build_tcp;
using testing::build_udp;
using testing::Ip;

core::IpAddress ip(const char* text) { return *core::IpAddress::parse(text); }

// The plain RFC 1071 sum over 16-bit words, as a reference.
std::uint16_t reference_sum(const Bytes& b, std::uint32_t initial) {
  // 64 bits hold the whole sum before folding.
  std::uint64_t sum = initial;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += (b[i] << 8) | b[i + 1];
  // An odd trailing byte counts as a high byte with a zero low byte.
  if (b.size() % 2) sum += b.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

TEST(Checksum, WideSumAgreesWithWordSumForEveryLengthAndStart) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // 0x2fffe is wider than 16 bits, so the initial value itself must be folded.
    for (std::uint32_t initial : {0u, 1u, 0xffffu, 0x2fffeu}) {
      ASSERT_EQ(ones_sum(b, initial), reference_sum(b, initial)) << "length " << len << " initial " << initial;
    }
  }
  // All ones stay all ones (never folded to zero).
  Bytes ones(64, 0xff);
  // In ones'-complement arithmetic 0xffff and 0 are both zero; the sum must keep 0xffff.
  EXPECT_EQ(ones_sum(ones), 0xffff);
}

// `kind` is the expected `ParsedPacket` variant index; `payload` is the expected payload size for
// Tcp, Udp and echo cases.
struct ParseCase {
  const char* name;
  Bytes packet;
  int kind;  // 0 Other, 1 Tcp, 2 Udp, 3 Icmp
  std::size_t payload = 0;
};

Bytes ipv4_header(std::uint8_t ihl, std::uint16_t total, std::uint8_t protocol, std::uint16_t frag = 0) {
  // Never shorter than 20 bytes, even for IHL below 5; the header checksum stays zero.
  Bytes b(ihl * 4u < 20 ? 20 : ihl * 4u, 0);
  b[0] = static_cast<std::uint8_t>(0x40 | ihl);
  b[2] = static_cast<std::uint8_t>(total >> 8);
  b[3] = static_cast<std::uint8_t>(total);
  b[6] = static_cast<std::uint8_t>(frag >> 8);
  b[7] = static_cast<std::uint8_t>(frag);
  b[9] = protocol;
  b[12] = 10, b[15] = 2;
  b[16] = 198, b[17] = 18, b[19] = 5;
  return b;
}

Bytes with(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Source port 40000, destination port 80, data offset in the high nibble of byte 12.
Bytes tcp_header(std::uint8_t data_offset) {
  Bytes t(20, 0);
  t[0] = 0x9c, t[1] = 0x40;  // 40000
  t[2] = 0, t[3] = 80;
  t[12] = static_cast<std::uint8_t>(data_offset << 4);
  return t;
}

TEST(ParseIpPacket, KindsAndPayloadsFromTheHeadersAlone) {
  const Bytes icmp_req = {8, 0, 0, 0, 0x12, 0x34, 0, 7, 'p', 'i', 'n', 'g'};
  Bytes v6_tcp(40, 0);
  // Version 6, payload length 25, next header 6 (TCP).
  v6_tcp[0] = 0x60, v6_tcp[5] = 25, v6_tcp[6] = 6;
  v6_tcp = with(v6_tcp, with(tcp_header(5), {1, 2, 3, 4, 5}));
  Bytes v6_hop = v6_tcp;
  // Next header 0 (hop-by-hop) yields Other; extension headers are not walked.
  v6_hop[6] = 0;
  Bytes v6_icmp = v6_tcp;
  // Next header 58 (ICMPv6) yields Other; only IPv4 echo requests are parsed.
  v6_icmp[6] = 58;
  const ParseCase cases[] = {
      {"empty", {}, 0},
      {"tcp header only", ipv4_header(5, 20, 6), 0},
      {"tcp, no data", with(ipv4_header(5, 40, 6), tcp_header(5)), 1, 0},
      {"tcp, total length beyond the packet runs to its end", with(ipv4_header(5, 900, 6), with(tcp_header(5), {1, 2, 3})), 1, 3},
      {"tcp, total length below the header gives no payload", with(ipv4_header(5, 10, 6), tcp_header(5)), 0},
      {"ihl 3 counts as 20 bytes, length less 12", with(ipv4_header(3, 44, 6), with(tcp_header(5), {1, 2, 3, 4, 5})), 1, 5},
      {"data offset 4 counts as 20", with(ipv4_header(5, 43, 6), with(tcp_header(4), {1, 2, 3})), 1, 3},
      {"data offset past the end: empty payload", with(ipv4_header(5, 40, 6), tcp_header(15)), 1, 0},
      {"udp payload after 8 bytes whatever its length field", with(ipv4_header(5, 31, 17), {0, 53, 4, 210, 0, 99, 0, 0, 'a', 'b', 'c'}), 2, 3},
      {"udp shorter than its header", with(ipv4_header(5, 27, 17), {0, 53, 4, 210, 0, 9, 0}), 0},
      {"echo request", with(ipv4_header(5, 32, 1), icmp_req), 3, 4},
      {"echo request of 7 bytes", with(ipv4_header(5, 27, 1), {8, 0, 0, 0, 0, 1, 0}), 0},
      {"echo reply", with(ipv4_header(5, 28, 1), {0, 0, 0, 0, 0, 1, 0, 1}), 0},
      {"unreachable", with(ipv4_header(5, 28, 1), {3, 0, 0, 0, 0, 1, 0, 1}), 0},
      {"first fragment (MF)", with(ipv4_header(5, 40, 17, 0x2000), Bytes(20, 1)), 0},
      {"later fragment (offset)", with(ipv4_header(5, 40, 6, 0x00b9), Bytes(20, 1)), 0},
      {"DF alone is a whole packet", with(ipv4_header(5, 40, 6, 0x4000), tcp_header(5)), 1, 0},
      {"ipv6 tcp", v6_tcp, 1, 5},
      {"ipv6 hop-by-hop first", v6_hop, 0},
      {"ipv6 ping", v6_icmp, 0},
      {"39 bytes of version 6", Bytes(39, 0x60), 0},
      {"version 5", Bytes(60, 0x50), 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ip_packet(c.packet);
    // Cases show UDP ignores its length field, fragments with MF or an offset become Other while
    // DF alone passes, and ICMP needs type 8 and at least 8 bytes.
    EXPECT_EQ(static_cast<int>(parsed.value.index()), c.kind) << c.name;
    if (auto* t = std::get_if<ParsedPacket::Tcp>(&parsed.value)) {
      EXPECT_EQ(t->payload.size(), c.payload) << c.name;
      EXPECT_EQ(t->source.port, 40000) << c.name;
      EXPECT_EQ(t->destination.port, 80) << c.name;
    }
    if (auto* u = std::get_if<ParsedPacket::Udp>(&parsed.value)) {
      EXPECT_EQ(u->payload.size(), c.payload) << c.name;
      EXPECT_EQ(u->destination.port, 1234) << c.name;
    }
    if (auto* e = std::get_if<ParsedPacket::IcmpEchoRequest>(&parsed.value)) {
      EXPECT_EQ(e->identifier, 0x1234);
      EXPECT_EQ(e->sequence, 7);
      EXPECT_EQ(e->data.size(), c.payload);
      EXPECT_EQ(e->destination.to_string(), "198.18.0.5");
    }
  }
}

TEST(ParseIpPacket, RealPacketsKeepTheirAddresses) {
  auto p = parse_ip_packet(build_udp(Ip::parse("2001:db8::1"), Ip::parse("2001:db8::2"), 5353, 443, {7, 7}));
  auto* u = std::get_if<ParsedPacket::Udp>(&p.value);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->source.to_string(), "[2001:db8::1]:5353");
  EXPECT_EQ(u->destination.to_string(), "[2001:db8::2]:443");
}

TEST(UdpResponsePacket, MatchesTheKnownBytesAndChecksums) {
  auto p = build_udp_response_packet({ip("10.0.0.1"), 53}, {ip("10.0.0.2"), 1234}, Bytes{'a', 'b', 'c'});
  // IPv4 with ID 0, no flags, TTL 64, protocol 17, total length 31 = 20 + 8 + 3, and a filled-in
  // UDP checksum.
  const Bytes expected = {0x45, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, 0x66, 0xcc, 0x0a, 0x00, 0x00, 0x01,
                          0x0a, 0x00, 0x00, 0x02, 0x00, 0x35, 0x04, 0xd2, 0x00, 0x0b, 0x22, 0x6c, 0x61, 0x62, 0x63};
  EXPECT_EQ(p, expected);

  auto v6 = build_udp_response_packet({ip("2001:db8::1"), 53}, {ip("2001:db8::2"), 1234}, Bytes(5, 9));
  // 40 + 8 + 5.
  ASSERT_EQ(v6.size(), 53u);
  auto parsed = testing::parse(v6);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->l4_checksum_ok);
  EXPECT_EQ(build_udp_response_packet({ip("10.0.0.1"), 1}, {ip("10.0.0.2"), 2}, {}).size(), 28u);
  EXPECT_EQ(build_udp_response_packet({ip("::1"), 1}, {ip("::2"), 2}, {}).size(), 48u);
  // Mixed address families give an empty packet.
  EXPECT_TRUE(build_udp_response_packet({ip("10.0.0.1"), 1}, {ip("::2"), 2}, Bytes{1}).empty());
  EXPECT_TRUE(build_udp_response_packet({ip("::1"), 1}, {ip("10.0.0.2"), 2}, Bytes{1}).empty());
  // Too long for the 16-bit lengths: refused, not wrapped.
  EXPECT_TRUE(build_udp_response_packet({ip("10.0.0.1"), 1}, {ip("10.0.0.2"), 2}, Bytes(65535 - 27)).empty());
  EXPECT_EQ(build_udp_response_packet({ip("10.0.0.1"), 1}, {ip("10.0.0.2"), 2}, Bytes(65535 - 28)).size(), 65535u);
}

TEST(IcmpEchoReply, LayoutAndChecksums) {
  Bytes data(32);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  auto one = build_icmp_echo_reply(ip("198.18.0.9"), ip("198.18.0.1"), 0x0102, 1, data);
  auto two = build_icmp_echo_reply(ip("198.18.0.9"), ip("198.18.0.1"), 0x0102, 2, data);
  // 20 IP + 8 ICMP + 32 data.
  ASSERT_EQ(one.size(), 60u);
  EXPECT_EQ(one[2], 0x00);
  EXPECT_EQ(one[3], 0x3c);
  EXPECT_EQ(one[8], 64);
  EXPECT_EQ(one[9], 1);
  EXPECT_EQ(one[20], 0);  // echo reply
  // A correct checksum makes the sum over its covered bytes 0xffff.
  EXPECT_EQ(ones_sum({one.data(), 20}), 0xffff);
  EXPECT_EQ(ones_sum({one.data() + 20, 40}), 0xffff);
  // The first address argument is the reply's source.
  EXPECT_EQ(Bytes(one.begin() + 12, one.begin() + 20), (Bytes{198, 18, 0, 9, 198, 18, 0, 1}));
  // Two sequence numbers: only the sequence field and the ICMP checksum differ.
  std::vector<std::size_t> differ;
  for (std::size_t i = 0; i < one.size(); ++i) {
    if (one[i] != two[i]) differ.push_back(i);
  }
  // 22 to 23 are the ICMP checksum and 26 to 27 the sequence; the IP header is unchanged.
  for (auto i : differ) EXPECT_TRUE(i == 22 || i == 23 || i == 26 || i == 27) << i;
  EXPECT_EQ(build_icmp_echo_reply(ip("198.18.0.9"), ip("198.18.0.1"), 1, 1, {}).size(), 28u);
}

TEST(TcpTrace, LinesByFlagsLengthsAndChecksums) {
  testing::TcpSpec syn{Ip::parse("198.18.0.1"), Ip::parse("203.0.113.5"), 40000, 80, 1, 0, testing::SYN};
  auto syn_packet = build_tcp(syn);
  auto synack = syn;
  synack.flags = testing::SYN | testing::ACK;
  auto ackpsh = syn;
  ackpsh.flags = testing::ACK | testing::PSH;
  ackpsh.payload = {1, 2, 3};
  auto none = syn;
  none.flags = 0;
  auto padded = build_tcp(syn);
  // Six bytes past the IP total length: the line shows ip_len=40/46 and a bad TCP checksum.
  padded.resize(padded.size() + 6, 0);
  auto big_bad = ackpsh;
  big_bad.payload.assign(1360, 7);
  auto big_bad_packet = build_tcp(big_bad);
  // Corrupts a TCP header byte so the checksum fails.
  big_bad_packet[30] ^= 0xff;
  Bytes ihl6 = build_tcp(syn);
  ihl6.insert(ihl6.begin() + 20, {1, 1, 1, 1});  // a 4-byte option makes the header 24 bytes
  ihl6[0] = 0x46;
  // Only the low byte of total length is set, which holds 44.
  ihl6[3] = static_cast<std::uint8_t>(ihl6.size());
  ihl6[10] = ihl6[11] = 0;
  // The IP checksum is recomputed over the 24-byte header with its field zeroed.
  const auto c = internet_checksum({ihl6.data(), 24});
  ihl6[10] = static_cast<std::uint8_t>(c >> 8);
  ihl6[11] = static_cast<std::uint8_t>(c);

  struct Case {
    const char* name;
    Bytes packet;
    std::vector<std::string> expect;
  } cases[] = {
      {"syn", syn_packet, {"DEBUG tarvelo_tun::inbound: TUN IN TCP 198.18.0.1:40000 -> 203.0.113.5:80 [SYN] 40B cksum=OK"}},
      {"syn-ack dumps", build_tcp(synack), {"INFO tarvelo_tun::inbound: TUN IN TCP 198.18.0.1:40000 -> 203.0.113.5:80 [SYN|ACK] 40B cksum=OK hex: 45 00 00 28"}},
      {"ack psh", build_tcp(ackpsh), {"[ACK|PSH] 43B cksum=OK"}},
      {"no flags", build_tcp(none), {"[NONE] 40B cksum=OK"}},
      {"ihl 6", ihl6, {"TUN IN TCP 198.18.0.1:40000 -> 203.0.113.5:80 [SYN] 44B cksum=OK"}},
      {"padded", padded,
       {"ERROR tarvelo_tun::inbound: TUN IN TCP 198.18.0.1:40000 -> 203.0.113.5:80 [SYN] 46B CHECKSUM ERROR: ip_len=40/46 ip_cksum=OK tcp_cksum=BAD",
        "ERROR tarvelo_tun::inbound: TUN IN packet hex[..46]: 45 00"}},
      {"bad and long: 80 bytes dumped", big_bad_packet, {"tcp_cksum=BAD", "packet hex[..80]: "}},
      {"39 bytes", Bytes(syn_packet.begin(), syn_packet.begin() + 39), {}},
  };
  for (auto& c : cases) {
    testing::LogCapture capture("trace");
    log_tcp_packet("IN", c.packet);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), c.expect.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.expect[i]), std::string::npos) << c.name << ": " << lines[i];
    }
    // 80 dumped bytes as "xx " minus the last space are 239 characters; the -2 skips ": " before
    // "45".
    if (std::string(c.name) == "bad and long: 80 bytes dumped") {
      EXPECT_EQ(lines[1].size() - lines[1].find(": 45") - 2, 80u * 3 - 1);
    }
  }
  // IHL 15 with fewer than 80 bytes: no line.
  testing::LogCapture capture("trace");
  Bytes ihl15 = syn_packet;
  // IHL 15 means a 60-byte IP header before TCP, beyond these 40 bytes.
  ihl15[0] = 0x4f;
  log_tcp_packet("IN", ihl15);
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace tarvelo::tun
