// Packet rewrites of the TCP NAT in front of lwIP.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "ippacket/ippacket.hpp"
#include "tun/tcp_nat.hpp"

namespace tarvelo::tun {
namespace {

using testing::Bytes;
using testing::Ip;

Ipv4Bytes v4(const char* text) {
  auto ip = Ip::parse(text);
  return {ip.b[0], ip.b[1], ip.b[2], ip.b[3]};
}

TEST(TcpNat, RewritesAddressesPortsAndChecksums) {
  struct Case {
    const char* name;
    bool inbound;
    const char* src;
    const char* dst;
    std::uint16_t sport, dport;
    const char* new_src;
    const char* new_dst;
    std::uint16_t new_port;
    std::size_t payload;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {"SYN in", true, "10.0.0.2", "203.0.113.10", 40000, 443, "198.18.0.244", "198.18.0.1", 30000, 0, testing::SYN},
      {"data in", true, "192.168.1.5", "8.8.4.4", 51000, 80, "198.18.0.254", "198.18.0.1", 60001, 1400,
       testing::ACK | testing::PSH},
      {"odd length in", true, "10.9.9.9", "198.51.100.1", 1, 65535, "198.18.0.250", "198.18.0.1", 45000, 3,
       testing::ACK},
      {"SYN-ACK out", false, "198.18.0.1", "198.18.0.244", 30000, 40000, "203.0.113.10", "10.0.0.2", 443, 0,
       testing::SYN | testing::ACK},
      {"data out", false, "198.18.0.1", "198.18.0.245", 30001, 51000, "8.8.4.4", "192.168.1.5", 80, 999,
       testing::ACK | testing::FIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpSpec spec{Ip::parse(c.src), Ip::parse(c.dst), c.sport, c.dport, 12345, 678, c.flags, 5000, {},
                          Bytes(c.payload, 0x5a)};
    Bytes packet = testing::build_tcp(spec);
    const bool ok = c.inbound ? rewrite_inbound(packet, v4(c.new_src), v4(c.new_dst), c.new_port)
                              : rewrite_outbound(packet, v4(c.new_src), v4(c.new_dst), c.new_port);
    ASSERT_TRUE(ok);
    auto p = testing::parse(packet);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->src.str(), c.new_src);
    EXPECT_EQ(p->dst.str(), c.new_dst);
    EXPECT_EQ(p->sport, c.inbound ? c.sport : c.new_port);
    EXPECT_EQ(p->dport, c.inbound ? c.new_port : c.dport);
    EXPECT_EQ(p->seq, 12345u);
    EXPECT_EQ(p->ack, 678u);
    EXPECT_EQ(p->flags, c.flags);
    EXPECT_EQ(p->payload, Bytes(c.payload, 0x5a));
    EXPECT_TRUE(p->ip_checksum_ok);
    EXPECT_TRUE(p->l4_checksum_ok);
  }
}

// The in-place rewrites update the checksums from the changed words only: they must agree with a
// full recomputation, including at the edges of one's-complement arithmetic.
TEST(TcpNat, IncrementalRewritesAgreeWithFullRecomputation) {
  struct Case {
    const char* name;
    bool inbound;
    const char* src;
    const char* dst;
    const char* new_src;
    const char* new_dst;
    std::uint16_t port, new_port;
    std::size_t payload;
    std::uint8_t fill;
  };
  const Case cases[] = {
      {"SYN in", true, "10.0.0.2", "203.0.113.10", "198.18.0.244", "198.18.0.1", 443, 30000, 0, 0},
      {"large segment in", true, "192.168.1.5", "8.8.4.4", "198.18.0.254", "198.18.0.1", 80, 60001, 65495, 0xa5},
      {"odd length in", true, "10.9.9.9", "198.51.100.1", "198.18.0.250", "198.18.0.1", 65535, 45000, 3, 0x11},
      {"all-ones payload", true, "255.255.255.254", "255.255.255.255", "0.0.0.1", "0.0.0.0", 65535, 0, 1001, 0xff},
      {"all-zero addresses", false, "0.0.0.0", "0.0.0.0", "255.255.255.255", "255.255.255.255", 0, 65535, 7, 0},
      {"large segment out", false, "198.18.0.1", "198.18.0.245", "8.8.4.4", "192.168.1.5", 30001, 80, 65495, 0x3c},
      {"unchanged", false, "198.18.0.1", "198.18.0.245", "198.18.0.1", "198.18.0.245", 30001, 30001, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outbound packets carry the NAT port as source port, inbound ones as destination port.
    testing::TcpSpec spec{Ip::parse(c.src),     Ip::parse(c.dst), c.inbound ? std::uint16_t(40000) : c.port,
                          c.inbound ? c.port : std::uint16_t(40000), 0x01020304, 0xfffffffe,
                          testing::ACK,         65535,           {},   Bytes(c.payload, c.fill)};
    const Bytes original = testing::build_tcp(spec);
    Bytes full = original;
    Bytes incremental = original;
    ASSERT_TRUE(c.inbound ? rewrite_inbound(full, v4(c.new_src), v4(c.new_dst), c.new_port)
                          : rewrite_outbound(full, v4(c.new_src), v4(c.new_dst), c.new_port));
    ASSERT_TRUE(c.inbound ? nat_inbound_in_place(incremental, v4(c.new_src), v4(c.new_dst), c.new_port)
                          : nat_outbound_in_place(incremental, v4(c.new_src), v4(c.new_dst), c.new_port));
    auto p = testing::parse(incremental);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->ip_checksum_ok);
    EXPECT_TRUE(p->l4_checksum_ok);
    // Equal but for the one's-complement zero, which may come out as 0x0000 or 0xffff.
    for (std::size_t i = 0; i < full.size(); ++i) {
      if (full[i] != incremental[i]) {
        const bool checksum_byte = i == 10 || i == 11 || i == 36 || i == 37;
        EXPECT_TRUE(checksum_byte && (full[i] ^ incremental[i]) == 0xff) << "byte " << i;
      }
    }
  }
  // Too short for an IPv4 header with a TCP header: nothing is touched.
  Bytes short_packet(39, 0x45);
  EXPECT_FALSE(nat_inbound_in_place(short_packet, v4("1.1.1.1"), v4("2.2.2.2"), 3));
  EXPECT_EQ(short_packet, Bytes(39, 0x45));
}

TEST(TcpNat, ParseFailuresAndSegmentBounds) {
  ParseFailure why{};
  EXPECT_FALSE(parse_ipv4_tcp(Bytes(19, 0x45), &why));
  EXPECT_EQ(why, ParseFailure::ShortIpv4);

  Bytes udp = testing::build_udp(Ip::parse("10.0.0.1"), Ip::parse("10.0.0.2"), 1, 2, Bytes(30, 0));
  EXPECT_FALSE(parse_ipv4_tcp(udp, &why));
  EXPECT_EQ(why, ParseFailure::NotTcp);

  testing::TcpSpec spec{Ip::parse("10.0.0.1"), Ip::parse("10.0.0.2"), 1000, 2000, 1, 0, testing::SYN};
  Bytes tcp = testing::build_tcp(spec);
  tcp.resize(39);  // a 20-byte header and only 19 bytes of segment
  EXPECT_FALSE(parse_ipv4_tcp(tcp, &why));
  EXPECT_EQ(why, ParseFailure::ShortTcp);
  EXPECT_FALSE(rewrite_inbound(tcp, v4("1.1.1.1"), v4("2.2.2.2"), 3));

  // A total length smaller than the buffer shortens the segment seen by the parse check, while the
  // rewrite and its checksum cover the whole buffer.
  Bytes full = testing::build_tcp(spec);
  full[2] = 0;
  full[3] = 30;  // claims a 10-byte segment
  EXPECT_FALSE(parse_ipv4_tcp(full, &why));
  EXPECT_EQ(why, ParseFailure::ShortTcp);
  Bytes padded = testing::build_tcp(spec);
  padded.insert(padded.end(), 6, 0);  // link-layer padding after the datagram
  auto v = parse_ipv4_tcp(padded);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->segment_len, 20u);
  EXPECT_EQ(v->sport, 1000);
  EXPECT_EQ(v->dport, 2000);
}

TEST(TcpNat, FlagNames) {
  EXPECT_EQ(tcp_flag_names(0), "NONE");
  EXPECT_EQ(tcp_flag_names(testing::SYN), "SYN");
  EXPECT_EQ(tcp_flag_names(testing::SYN | testing::ACK), "SYN|ACK");
  EXPECT_EQ(tcp_flag_names(0x1f), "SYN|ACK|RST|FIN|PSH");
  EXPECT_EQ(tcp_flag_names(0x20), "NONE");  // URG is not named
}

// The MSS option is read and changed only where it is well formed, and the checksum stays right
// wherever the option lies.
TEST(TcpNat, MssOptionReadAndRaisedOnlyWhereWellFormed) {
  struct Case {
    const char* name;
    Bytes options;
    std::optional<std::uint16_t> mss;
  };
  const Case cases[] = {
      {"MSS first", {2, 4, 0x05, 0xb4}, 1460},
      {"after NOPs, at an odd offset", {1, 2, 4, 0x05, 0x8c, 1, 1, 1}, 1420},
      {"after SACK permitted and window scale", {4, 2, 3, 3, 7, 2, 4, 0x02, 0x18, 0, 0, 0}, 536},
      {"no MSS", {1, 1, 4, 2}, std::nullopt},
      {"end of options before it", {0, 2, 4, 0x05, 0xb4, 0, 0, 0}, std::nullopt},
      {"wrong length", {2, 6, 0x05, 0xb4, 0, 0, 0, 0}, std::nullopt},
      {"length past the header", {1, 1, 3, 9}, std::nullopt},
      {"zero length", {8, 0, 2, 4}, std::nullopt},
      {"kind cut at the end", {1, 1, 1, 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpSpec spec{Ip::parse("10.0.0.2"), Ip::parse("198.18.0.1"), 40000, 30000, 1, 0, testing::SYN, 64240,
                          c.options, {}};
    Bytes packet = testing::build_tcp(spec);
    EXPECT_EQ(tcp_mss_option(packet), c.mss);
    const Bytes before = packet;
    EXPECT_EQ(set_tcp_mss_option(packet, 65495), c.mss.has_value());
    if (!c.mss) {
      EXPECT_EQ(packet, before);
      continue;
    }
    EXPECT_EQ(tcp_mss_option(packet), 65495);
    auto p = testing::parse(packet);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->l4_checksum_ok);
  }
  // Too short to hold a TCP header with options: nothing is read.
  EXPECT_EQ(tcp_mss_option(Bytes(30, 0x45)), std::nullopt);
}

// The pseudo-header sum of an IPv4 TCP segment of `tcp_length` bytes, folded, as the system
// expects it in the checksum field of a segment handed over with a partial checksum.
std::uint16_t pseudo_sum(const Bytes& packet, std::size_t tcp_length) {
  std::uint32_t sum = 6 + static_cast<std::uint32_t>(tcp_length);
  for (std::size_t i = 12; i < 20; i += 2) sum += (std::uint32_t(packet[i]) << 8) | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

TEST(TcpNat, SegmentsPreparedForTheSystemToCutAndChecksum) {
  const Bytes payload(10000, 0x61);
  testing::TcpSpec spec{Ip::parse("203.0.113.10"), Ip::parse("198.18.0.1"), 443, 40000, 7, 9,
                        testing::ACK | testing::PSH, 4095, {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}, payload};
  const Bytes whole = testing::build_tcp(spec);
  const std::size_t tcp_length = whole.size() - 20;

  Bytes packet = whole;
  auto o = prepare_tcp_super_packet(packet, 1448);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->gso, platform::TunOffload::Gso::TcpV4);
  EXPECT_EQ(o->gso_size, 1448);
  EXPECT_EQ(o->hdr_len, 20 + 32);
  EXPECT_TRUE(o->needs_csum);
  EXPECT_EQ(o->csum_start, 20);
  EXPECT_EQ(o->csum_offset, 16);
  EXPECT_EQ((packet[36] << 8) | packet[37], pseudo_sum(whole, tcp_length));
  // Completed as the system completes it, the checksum is the segment's own.
  Bytes completed = packet;
  std::uint32_t sum = 0;
  for (std::size_t i = 20; i + 1 < completed.size(); i += 2) sum += (std::uint32_t(completed[i]) << 8) | completed[i + 1];
  if (completed.size() % 2) sum += std::uint32_t(completed.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const std::uint16_t final_check = static_cast<std::uint16_t>(~sum);
  completed[36] = static_cast<std::uint8_t>(final_check >> 8);
  completed[37] = static_cast<std::uint8_t>(final_check);
  auto parsed = testing::parse(completed);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->l4_checksum_ok);
  EXPECT_EQ(Bytes(completed.begin() + 38, completed.end()), Bytes(whole.begin() + 38, whole.end()));

  // The same segment, not to be cut: only the checksum is left to the system.
  packet = whole;
  auto partial = prepare_tcp_partial_checksum(packet);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->gso, platform::TunOffload::Gso::None);
  EXPECT_TRUE(partial->needs_csum);
  EXPECT_EQ((packet[36] << 8) | packet[37], pseudo_sum(whole, tcp_length));

  // Segments that are not cut: no more payload than the size, SYN or RST, a fragment, IP options.
  struct Refused {
    const char* name;
    std::function<void(Bytes&)> change;
    std::uint16_t size;
    bool partial_ok;
  };
  const Refused refused[] = {
      {"payload not above the size", [](Bytes&) {}, 10000, true},
      {"SYN", [](Bytes& b) { b[33] |= testing::SYN; }, 1448, true},
      {"RST", [](Bytes& b) { b[33] |= testing::RST; }, 1448, true},
      {"more fragments", [](Bytes& b) { b[6] |= 0x20; }, 1448, false},
      {"length not the packet's", [](Bytes& b) { b[3] ^= 1; }, 1448, false},
      {"IP options", [](Bytes& b) { b[0] = 0x46; }, 1448, false},
      {"size 0", [](Bytes&) {}, 0, true},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    Bytes b = whole;
    r.change(b);
    const Bytes before = b;
    EXPECT_FALSE(prepare_tcp_super_packet(b, r.size));
    EXPECT_EQ(b, before);
    EXPECT_EQ(prepare_tcp_partial_checksum(b).has_value(), r.partial_ok);
  }
}

}  // namespace
}  // namespace tarvelo::tun
