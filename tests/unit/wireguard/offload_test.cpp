// The adapter offloads' packet side: super-packets split into valid segments (checked against an
// independent checksum), consecutive segments coalesced back, the cases that must not coalesce, and
// completion of a partial checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "core/net/offload.hpp"

namespace tarvelo::core::net {
namespace {

using Gso = TunOffload::Gso;
// These are bits of the TCP flags byte (header offset 13), which the split and coalesce tests set
// and check.
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// RFC 1071, byte by byte in network order: the reference the fast sums are checked against.
std::uint16_t reference_sum(const std::vector<std::uint8_t>& bytes) {
  // This sums big-endian 16-bit words and pads an odd last byte with zero. For example,
  // {0xff,0xff,0x00,0x01} sums to 0x10000, which folds to 0x0001.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // This is the folded sum, not its complement, so data that holds a correct checksum sums to
  // 0xffff.
  return static_cast<std::uint16_t>(sum);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }
// Only the low 16 bits of v are written, which lets callers store a 32-bit value as two put16
// calls on its halves.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// A transport segment's checksum is right when the sum over pseudo-header and segment is all ones.
bool transport_checksum_ok(const std::vector<std::uint8_t>& p) {
  const bool v6 = (p[0] >> 4) == 6;
  // For IPv4 the header length comes from the IHL nibble in 32-bit words, so 0x45 gives 20 bytes.
  const std::size_t ip = v6 ? 40 : static_cast<std::size_t>(p[0] & 15) * 4;
  std::vector<std::uint8_t> pseudo;
  const std::size_t len = p.size() - ip;
  if (!v6) {
    // The IPv4 pseudo-header is the source and destination addresses (bytes 12 to 19), a zero
    // byte, the protocol and a 16-bit transport length.
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, p[9], static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  } else {
    // The IPv6 pseudo-header is both addresses (bytes 8 to 39), a 32-bit length whose high half is
    // zero here, three zero bytes and the next-header value.
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0, 0, 0, p[6]});
  }
  // The segment is summed together with its stored checksum field, which is why a correct result
  // is 0xffff rather than zero.
  pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(ip), p.end());
  return reference_sum(pseudo) == 0xffff;
}
bool ipv4_header_ok(const std::vector<std::uint8_t>& p) {
  // The header is summed including its checksum field, so a valid header gives 0xffff.
  return reference_sum({p.begin(), p.begin() + (p[0] & 15) * 4}) == 0xffff;
}

// The defaults describe an IPv4 TCP segment with ACK set, 100 payload bytes and a 32-byte TCP
// header. tcp_options must be a multiple of 4 for the data offset to describe the header.
struct PacketSpec {
  bool v6 = false;
  bool udp = false;
  std::size_t payload = 100;
  std::uint32_t seq = 1000;
  std::uint8_t flags = kAck;
  std::uint16_t sport = 40000;
  std::uint32_t ack = 77;
  std::uint8_t ttl = 64;
  std::size_t tcp_options = 12;  // timestamps
  std::uint8_t payload_seed = 0;
};

// An IP packet with a TCP (or UDP) segment; checksums left as zero (the split and coalesce code
// computes its own) unless `checksummed`.
std::vector<std::uint8_t> make_packet(const PacketSpec& s) {
  const std::size_t ip = s.v6 ? 40 : 20;
  // The TCP header is the 20 fixed bytes plus the options. The split tests assume the default 12
  // option bytes, giving 32.
  const std::size_t th = s.udp ? 8 : 20 + s.tcp_options;
  // The buffer is zero-filled, so any field not set below stays zero, including the TCP and UDP
  // checksums.
  std::vector<std::uint8_t> p(ip + th + s.payload, 0);
  if (!s.v6) {
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint32_t>(p.size()));
    // Identification 0x1234 is the base that split segment i is expected to carry as 0x1234 + i.
    put16(&p[4], 0x1234);
    p[6] = 0x40;  // DF
    p[8] = s.ttl;
    p[9] = s.udp ? 17 : 6;
    const std::uint8_t addrs[8] = {10, 1, 0, 2, 10, 1, 0, 1};
    std::memcpy(&p[12], addrs, 8);
  } else {
    p[0] = 0x60;
    // The IPv6 payload length excludes the 40-byte fixed header, unlike the IPv4 total length.
    put16(&p[4], static_cast<std::uint32_t>(p.size() - 40));
    p[6] = s.udp ? 17 : 6;
    p[7] = s.ttl;
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<std::uint8_t>(0xfd + i), p[24 + i] = static_cast<std::uint8_t>(0x20 + i);
  }
  std::uint8_t* t = &p[ip];
  put16(t, s.sport);
  put16(t + 2, 443);
  if (s.udp) {
    put16(t + 4, static_cast<std::uint32_t>(th + s.payload));
  } else {
    // Sequence and acknowledgement numbers are written as two 16-bit halves, relying on put16
    // dropping the high bits.
    put16(t + 4, s.seq >> 16);
    put16(t + 6, s.seq);
    put16(t + 8, s.ack >> 16);
    put16(t + 10, s.ack);
    // The data offset counts 32-bit words in the high nibble, so a 32-byte header stores 8 << 4 =
    // 0x80.
    t[12] = static_cast<std::uint8_t>((th / 4) << 4);
    t[13] = s.flags;
    put16(t + 14, 502);
    // The first option byte is 1, and the rest are filler bytes that differ per position, so the
    // tests can see whether options are copied.
    for (std::size_t i = 0; i < s.tcp_options; ++i) t[20 + i] = static_cast<std::uint8_t>(i == 0 ? 1 : 0x30 + i);
  }
  // The payload pattern wraps modulo 256. A different payload_seed gives packets with otherwise
  // equal headers different contents.
  for (std::size_t i = 0; i < s.payload; ++i) p[ip + th + i] = static_cast<std::uint8_t>(i * 7 + s.payload_seed);
  if (!s.v6) {
    // The IPv4 header checksum is the complement of the sum over the 20 header bytes, taken while
    // the checksum field is still zero.
    const auto sum = static_cast<std::uint16_t>(~reference_sum({p.begin(), p.begin() + 20}));
    put16(&p[10], sum);
  }
  return p;
}

TEST(OffloadChecksum, FastSumsAgreeWithTheReference) {
  std::vector<std::uint8_t> data(3001);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 17);
  // The lengths cover empty, odd and even totals, sizes either side of 8 and 32, and a full MTU.
  for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 31u, 32u, 33u, 1500u, 3001u}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> part(data.begin(), data.begin() + static_cast<long>(n));
    std::uint16_t folded = checksum_fold(checksum_add(part, 0));
    // The folded value is read from its bytes in memory in big-endian order. This checks that
    // checksum_fold returns the sum laid out in network order.
    EXPECT_EQ(get16(reinterpret_cast<const std::uint8_t*>(&folded)), n == 0 ? 0 : reference_sum(part));
    std::vector<std::uint8_t> copy(n);
    // checksum_copy must both copy the bytes into the destination and return the same sum as
    // checksum_add.
    folded = checksum_fold(checksum_copy(copy.data(), part, 0));
    EXPECT_EQ(copy, part);
    EXPECT_EQ(get16(reinterpret_cast<const std::uint8_t*>(&folded)), n == 0 ? 0 : reference_sum(part));
  }
}

TEST(OffloadChecksum, CompletesAPartialTransportChecksum) {
  for (bool udp : {false, true}) {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(testing::Message() << "udp " << udp << " v6 " << v6);
      auto p = make_packet({.v6 = v6, .udp = udp, .payload = 333});
      const std::size_t ip = v6 ? 40 : 20;
      // The checksum field sits at offset 6 in a UDP header and at offset 16 in a TCP header.
      const std::uint16_t at = udp ? 6 : 16;
      // What the system leaves: the pseudo-header sum in the checksum field.
      const std::uint16_t partial =
          checksum_fold(pseudo_header_sum(p, v6, udp ? 17 : 6, static_cast<std::uint32_t>(p.size() - ip)));
      // The folded sum is copied byte for byte, so the field holds it in network order, as the
      // fast-sum test shows.
      std::memcpy(&p[ip + at], &partial, 2);
      ASSERT_TRUE(complete_checksum(p, static_cast<std::uint16_t>(ip), at));
      EXPECT_TRUE(transport_checksum_ok(p));
      // With the start one byte before the end, start plus offset lies past the packet, and
      // completion must refuse it.
      EXPECT_FALSE(complete_checksum(p, static_cast<std::uint16_t>(p.size() - 1), at));
    }
  }
}

struct SplitCase {
  std::string name;
  PacketSpec spec;
  std::uint16_t gso_size;
  // This is the expected segment count, the payload divided by gso_size and rounded up.
  std::size_t segments;
};

TEST(OffloadSplit, SegmentsAreValidPacketsThatAddUpToTheSuperPacket) {
  const std::vector<SplitCase> cases = {
      {"tcp4 exact multiple", {.payload = 1368 * 4, .flags = kAck | kPsh | kFin | kCwr}, 1368, 4},
      {"tcp4 short last", {.payload = 1368 * 3 + 100, .flags = kAck | kPsh}, 1368, 4},
      {"tcp4 one segment", {.payload = 500}, 1368, 1},
      {"tcp6", {.v6 = true, .payload = 65000, .flags = kAck | kPsh}, 1348, 49},
      {"udp4", {.udp = true, .payload = 1200 * 5 + 1}, 1200, 6},
      {"udp6", {.v6 = true, .udp = true, .payload = 2400}, 1200, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto super = make_packet(c.spec);
    const std::size_t ip = c.spec.v6 ? 40 : 20;
    const std::size_t th = c.spec.udp ? 8 : 32;
    TunOffload offload;
    offload.gso = c.spec.udp ? Gso::Udp : c.spec.v6 ? Gso::TcpV6 : Gso::TcpV4;
    offload.needs_csum = true;
    // hdr_len covers both the IP and transport headers, which are repeated in front of every
    // segment.
    offload.hdr_len = static_cast<std::uint16_t>(ip + th);
    offload.gso_size = c.gso_size;
    offload.csum_start = static_cast<std::uint16_t>(ip);
    offload.csum_offset = c.spec.udp ? 6 : 16;
    SegmentSplitter splitter;
    ASSERT_TRUE(splitter.start(super, offload));
    ASSERT_EQ(splitter.segments(), c.segments);
    std::vector<std::uint8_t> payload;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < c.segments; ++i) {
      SCOPED_TRACE(i);
      std::vector<std::uint8_t> out(splitter.max_segment());
      const auto seg = splitter.next(out);
      out.resize(seg.size);
      counted += seg.counted;
      const bool last = i + 1 == c.segments;
      // Every segment carries gso_size payload bytes except the last, which carries the remainder.
      // In "tcp4 short last" that is 1368*3+100 - 3*1368 = 100.
      EXPECT_EQ(seg.size, ip + th + (last ? c.spec.payload - i * c.gso_size : c.gso_size));
      EXPECT_TRUE(transport_checksum_ok(out));
      if (!c.spec.v6) {
        EXPECT_TRUE(ipv4_header_ok(out));
        EXPECT_EQ(get16(&out[2]), out.size());
        // Each IPv4 segment gets its own identification, counting up from the super-packet's.
        EXPECT_EQ(get16(&out[4]), 0x1234 + i);
      } else {
        EXPECT_EQ(get16(&out[4]), out.size() - 40);
      }
      if (c.spec.udp) {
        EXPECT_EQ(get16(&out[ip + 4]), out.size() - ip);
      } else {
        // The sequence number advances by one segment's payload per segment.
        EXPECT_EQ(get32(&out[ip + 4]), c.spec.seq + i * c.gso_size);
        std::uint8_t want = c.spec.flags;
        // FIN and PSH may appear only on the last segment, and CWR only on the first.
        if (!last) want &= static_cast<std::uint8_t>(~(kFin | kPsh));
        if (i > 0) want &= static_cast<std::uint8_t>(~kCwr);
        EXPECT_EQ(out[ip + 13], want);
        EXPECT_EQ(0, std::memcmp(&out[ip + 20], &super[ip + 20], 12));  // options kept
      }
      payload.insert(payload.end(), out.begin() + static_cast<long>(ip + th), out.end());
    }
    EXPECT_EQ(splitter.remaining(), 0u);
    // Joined in order, the segment payloads must rebuild the super-packet's payload exactly.
    EXPECT_EQ(payload, std::vector<std::uint8_t>(super.begin() + static_cast<long>(ip + th), super.end()));
    EXPECT_EQ(counted, super.size());  // the segments count exactly the super-packet's bytes
  }
}

TEST(OffloadSplit, RefusesMalformedSuperPackets) {
  const auto tcp4 = make_packet({.payload = 3000});
  const auto tcp6 = make_packet({.v6 = true, .payload = 3000});
  // The fields are given by position: TCP over IPv4, checksum needed, hdr_len 52 (20 + 32),
  // segment size 1000, and the checksum at 20 + 16.
  const TunOffload good{Gso::TcpV4, true, false, 52, 1000, 20, 16};
  struct Case {
    std::string name;
    std::vector<std::uint8_t> packet;
    TunOffload offload;
  };
  // Each case copies the valid offload and changes one thing, so a refusal can only come from that
  // change.
  auto with = [&](auto change) {
    TunOffload o = good;
    change(o);
    return o;
  };
  auto truncated = tcp4;
  // Thirty bytes is shorter than the 20-byte IP header plus the 32-byte TCP header.
  truncated.resize(30);
  auto bad_version = tcp4;
  // Version nibble 5 is neither IPv4 nor IPv6.
  bad_version[0] = 0x55;
  auto long_tcp_header = tcp4;
  // Byte 32 is the TCP data-offset byte, 20 + 12.
  long_tcp_header[32] = 0xf0;  // 60-byte TCP header beyond a 40-byte packet
  long_tcp_header.resize(60);
  const std::vector<Case> cases = {
      {"no segmentation", tcp4, with([](TunOffload& o) { o.gso = Gso::None; })},
      {"segment size 0", tcp4, with([](TunOffload& o) { o.gso_size = 0; })},
      {"v6 type on v4", tcp4, with([](TunOffload& o) { o.gso = Gso::TcpV6; })},
      {"v4 type on v6", tcp6, with([](TunOffload& o) { o.csum_start = 40; })},
      {"checksum start off the IP header", tcp4, with([](TunOffload& o) { o.csum_start = 24; })},
      {"UDP type on TCP", tcp4, with([](TunOffload& o) { o.gso = Gso::Udp; o.csum_offset = 6; })},
      {"truncated", truncated, good},
      {"version 5", bad_version, good},
      {"TCP header beyond the packet", long_tcp_header, good},
  };
  for (const auto& c : cases) {
    SegmentSplitter splitter;
    EXPECT_FALSE(splitter.start(c.packet, c.offload)) << c.name;
  }
}

// Splits a super-packet and coalesces its segments again: one run that is the super-packet.
TEST(OffloadCoalesce, SplitSegmentsCoalesceBackIntoTheSuperPacket) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    const auto super = make_packet({.v6 = v6, .payload = 1368 * 10 + 7, .flags = kAck | kPsh});
    const std::size_t ip = v6 ? 40 : 20;
    SegmentSplitter splitter;
    ASSERT_TRUE(splitter.start(super, {v6 ? Gso::TcpV6 : Gso::TcpV4, true, false, 0, 1368, static_cast<std::uint16_t>(ip), 16}));
    std::vector<std::vector<std::uint8_t>> segments;
    // The loop is driven by remaining() rather than a precomputed count, so the splitter alone
    // decides how many segments there are.
    while (splitter.remaining() > 0) {
      std::vector<std::uint8_t> out(splitter.max_segment());
      out.resize(splitter.next(out).size);
      segments.push_back(std::move(out));
    }
    TcpCoalescer co;
    co.start(segments[0]);
    // The first segment opens the run, and every later one must be accepted in order.
    for (std::size_t i = 1; i < segments.size(); ++i) ASSERT_TRUE(co.append(segments[i])) << i;
    const auto run = co.finish();
    // A payload of 1368*10 + 7 splits into 10 full segments and a 7-byte tail, so 11 segments.
    EXPECT_EQ(run.segments, 11u);
    EXPECT_EQ(run.size, super.size());
    EXPECT_EQ(run.offload.gso, v6 ? Gso::TcpV6 : Gso::TcpV4);
    EXPECT_TRUE(run.offload.needs_csum);
    EXPECT_EQ(run.offload.gso_size, 1368);
    EXPECT_EQ(run.offload.hdr_len, ip + 32);
    EXPECT_EQ(run.offload.csum_start, ip);
    EXPECT_EQ(run.offload.csum_offset, 16);
    std::vector<std::uint8_t> joined;
    // The run's parts, laid end to end, must form one packet the size of the super-packet.
    for (auto part : run.parts) joined.insert(joined.end(), part.begin(), part.end());
    ASSERT_EQ(joined.size(), super.size());
    // Same bytes as the super-packet but for the checksums (IPv4 header: recomputed; TCP: partial).
    if (!v6) {
      EXPECT_TRUE(ipv4_header_ok(joined));
      // After the recomputed header checksum is checked, the original is restored so the
      // whole-packet comparison can ignore it.
      joined[10] = super[10], joined[11] = super[11];
    }
    const auto partial = checksum_fold(pseudo_header_sum(joined, v6, 6, static_cast<std::uint32_t>(joined.size() - ip)));
    // The TCP checksum field must hold only the folded pseudo-header sum, the partial form that
    // complete_checksum finishes.
    EXPECT_EQ(0, std::memcmp(&joined[ip + 16], &partial, 2));
    joined[ip + 16] = super[ip + 16], joined[ip + 17] = super[ip + 17];
    EXPECT_EQ(joined, super);
  }
}

TEST(OffloadCoalesce, OnlyConsecutiveSegmentsOfOneFlowCoalesce) {
  // Each case: packets after a first full-size segment (seq 1000, 1000 bytes, ACK), and the runs
  // (segments per run) that result.
  const PacketSpec first{.payload = 1000, .seq = 1000};
  // This moves a spec to seq 2000 and turns the default 100-byte payload into 1000 so it directly
  // follows the first segment. Any other payload, such as 10, is kept.
  auto next = [](PacketSpec s) {
    s.seq = 2000;
    s.payload = s.payload == 100 ? 1000 : s.payload;
    return s;
  };
  struct Case {
    std::string name;
    std::vector<PacketSpec> more;
    std::vector<std::size_t> runs;
  };
  const std::vector<Case> cases = {
      {"in sequence", {next({}), {.payload = 1000, .seq = 3000}}, {3}},
      {"shorter last, then nothing more", {next({.payload = 10}), {.payload = 1000, .seq = 2010}}, {2, 1}},
      {"PSH ends the run", {next({.flags = kAck | kPsh}), {.payload = 1000, .seq = 3000}}, {2, 1}},
      {"larger after smaller", {{.payload = 1001, .seq = 2000}}, {1, 1}},
      {"gap in sequence", {{.payload = 1000, .seq = 2001}}, {1, 1}},
      {"other port", {next({.sport = 40001})}, {1, 1}},
      {"other acknowledgement", {next({.ack = 78})}, {1, 1}},
      {"other TTL", {next({.ttl = 63})}, {1, 1}},
      {"other options", {next({.tcp_options = 0})}, {1, 1}},
      {"SYN", {next({.flags = 0x12})}, {1, 1}},
      {"no payload (pure ACK)", {{.payload = 0, .seq = 2000}}, {1, 1}},
      {"UDP", {next({.udp = true})}, {1, 1}},
      {"IPv6 after IPv4", {next({.v6 = true})}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> packets = {make_packet(first)};
    for (const auto& s : c.more) packets.push_back(make_packet(s));
    TcpCoalescer co;
    std::vector<std::size_t> runs;
    // open says whether the coalescer holds a run. A rejected packet closes that run and starts
    // the next one.
    bool open = false;
    for (auto& p : packets) {
      if (open && co.append(p)) continue;
      if (open) runs.push_back(co.finish().segments);
      co.start(p);
      open = true;
    }
    // The last run is never closed by a rejection, so it is finished here.
    runs.push_back(co.finish().segments);
    EXPECT_EQ(runs, c.runs);
  }
  // A fragment and an IPv4 header with options never start a run that others join.
  auto fragment = make_packet(first);
  // Setting 0x20 in the flags byte marks more fragments and clears DF.
  fragment[6] = 0x20;  // more fragments
  auto with_options = make_packet(first);
  // An IHL of 6 words declares 4 bytes of IPv4 options.
  with_options[0] = 0x46;
  for (auto* p : {&fragment, &with_options}) {
    TcpCoalescer co;
    co.start(*p);
    auto follower = make_packet({.payload = 1000, .seq = 2000});
    EXPECT_FALSE(co.append(follower));
    // The lone packet must come back as a plain packet with no segmentation type.
    EXPECT_EQ(co.finish().offload.gso, Gso::None);
  }
}

}  // namespace
}  // namespace tarvelo::core::net
