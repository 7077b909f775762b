// DNS queries and answers of the local DNS server, byte by byte.

#include <gtest/gtest.h>

#include "tun/dns.hpp"
#include "tun/dns_server.hpp"

namespace tarvelo::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a 12-byte DNS header: the ID big-endian, `flags0` as the first flags byte, the second
// flags byte fixed at 0x20, the given QDCOUNT, ANCOUNT and NSCOUNT zero and ARCOUNT 1, so byte 10
// is always zero.
Bytes header(std::uint16_t id, std::uint8_t flags0, std::uint16_t qdcount) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), flags0, 0x20, static_cast<std::uint8_t>(qdcount >> 8),
          static_cast<std::uint8_t>(qdcount), 0, 0, 0, 0, 0, 1};
}

// Encodes labels as length-prefixed runs closed by a zero byte; {"example", "com"} gives 7
// "example" 3 "com" 0, 13 bytes.
Bytes wire(const std::vector<std::string>& labels) {
  Bytes out;
  for (const auto& l : labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// A one-question query with the RD bit in `flags0`: header, then the name, then QTYPE and QCLASS
// big-endian; class 1 is IN.
Bytes query(const Bytes& name, std::uint16_t qtype, std::uint16_t qclass = 1, std::uint16_t id = 0xbeef) {
  Bytes q = header(id, 0x01, 1);
  q.insert(q.end(), name.begin(), name.end());
  q.push_back(static_cast<std::uint8_t>(qtype >> 8));
  q.push_back(static_cast<std::uint8_t>(qtype));
  q.push_back(static_cast<std::uint8_t>(qclass >> 8));
  q.push_back(static_cast<std::uint8_t>(qclass));
  return q;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Big-endian 16-bit read at `i`; the caller keeps `i + 1` inside `b`.
std::uint16_t at16(const Bytes& b, std::size_t i) { return static_cast<std::uint16_t>((b[i] << 8) | b[i + 1]); }

TEST(DnsServer, AnswersAQueriesWithAStableFakeAddress) {
  DnsServer server;
  const Bytes name = wire({"example", "com"});
  const Bytes q = query(name, 1);
  auto answer = server.handle_query(q);
  ASSERT_TRUE(answer) << answer.error();
  const std::size_t n = name.size();
  // 12 header + (n + 4) question + n record name + 2 type + 2 class + 4 TTL + 2 RDLENGTH + 4
  // address = 30 + 2n, so 56 for the 13-byte name.
  ASSERT_EQ(answer->size(), 30 + 2 * n);
  EXPECT_EQ(at16(*answer, 0), 0xbeef);
  // QR, RD echoed from the query, RA, response code 0.
  EXPECT_EQ(at16(*answer, 2), 0x8180);
  EXPECT_EQ(at16(*answer, 4), 1);
  EXPECT_EQ(at16(*answer, 6), 1);
  // NSCOUNT and ARCOUNT come back zero even though the query carried ARCOUNT 1.
  EXPECT_EQ(at16(*answer, 8), 0);
  EXPECT_EQ(at16(*answer, 10), 0);
  // The question exactly as asked, then the record.
  EXPECT_EQ(Bytes(answer->begin() + 12, answer->begin() + 16 + n), Bytes(q.begin() + 12, q.end()));
  // The record repeats the name uncompressed rather than pointing back to the question.
  EXPECT_EQ(Bytes(answer->begin() + 16 + n, answer->begin() + 16 + 2 * n), name);
  EXPECT_EQ(at16(*answer, 16 + 2 * n), 1);
  EXPECT_EQ(at16(*answer, 18 + 2 * n), 1);
  // The 32-bit TTL read as two halves: high 0, low 60.
  EXPECT_EQ(at16(*answer, 20 + 2 * n), 0);
  EXPECT_EQ(at16(*answer, 22 + 2 * n), 60);
  EXPECT_EQ(at16(*answer, 24 + 2 * n), 4);
  EXPECT_EQ(Bytes(answer->end() - 4, answer->end()), (Bytes{198, 18, 0, 4}));
  // A new ID returns the same address, so the domain's mapping is reused, not allocated again.
  auto again = server.handle_query(query(name, 1, 1, 7));
  ASSERT_TRUE(again);
  EXPECT_EQ(Bytes(again->end() - 4, again->end()), (Bytes{198, 18, 0, 4}));
  EXPECT_EQ(server.fake_ip_pool()->lookup_domain(*core::IpAddress::parse("198.18.0.4")), "example.com");
}

TEST(DnsServer, OtherTypesGetAnEmptySuccessEchoingTheirQuestion) {
  DnsServer server;
  const Bytes name = wire({"Example", "COM"});
  // 28, 65 and 255 sent with class 3 each get header plus echoed question only, 16 + n bytes, with
  // ANCOUNT 0.
  for (std::uint16_t qtype : {28, 65, 255}) {
    const Bytes q = query(name, qtype, 3);
    auto answer = server.handle_query(q);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 16 + name.size());
    EXPECT_EQ(at16(*answer, 2), 0x8180);
    EXPECT_EQ(at16(*answer, 6), 0);
    // Letter case and the asked class come back as sent.
    EXPECT_EQ(Bytes(answer->begin() + 12, answer->end()), Bytes(q.begin() + 12, q.end())) << qtype;
  }
  // Non-A queries never allocate a fake address.
  EXPECT_EQ(server.fake_ip_pool()->mapping_count(), 0u);
}

TEST(DnsServer, RootQueryEchoesItsOneZeroByte) {
  DnsServer server;
  const Bytes q = query({0}, 1);
  auto answer = server.handle_query(q);
  ASSERT_TRUE(answer);
  // 30 + 2 × 1 for the one-byte root name.
  ASSERT_EQ(answer->size(), 32u);
  EXPECT_EQ((*answer)[12], 0);
  // QTYPE starts at byte 13, right after the root's zero byte.
  EXPECT_EQ(at16(*answer, 13), 1);
  // Byte 17 = 12 + 1 + 4, the first byte after the question.
  EXPECT_EQ((*answer)[17], 0);  // the record's name
  // The root still gets an address, mapped to the empty text.
  EXPECT_EQ(server.fake_ip_pool()->lookup_domain(*core::IpAddress::parse("198.18.0.4")), "");
}

TEST(DnsServer, MalformedQueriesGetNoAnswer) {
  DnsServer server;
  const Bytes ok = query(wire({"a", "b"}), 1);
  Bytes qr = ok;
  // Setting QR turns the datagram into a response.
  qr[2] |= 0x80;
  Bytes no_questions = ok;
  // Zeroes QDCOUNT's low byte; its high byte is already zero.
  no_questions[5] = 0;
  Bytes long_name = header(1, 1, 1);
  // Four 63-byte labels are 4 × 64 = 256 wire bytes before the terminator, over the 255 limit.
  for (int i = 0; i < 4; ++i) long_name = cat(long_name, cat({63}, Bytes(63, 'x')));
  long_name = cat(long_name, {0, 0, 1, 0, 1});
  // A pointer at offset 12 to offset 12: a target not strictly before the pointer is rejected.
  Bytes self_pointer = cat(header(1, 1, 1), {0xc0, 12, 0, 1, 0, 1});
  // A pointer at 12 to 14, where a valid name "a" sits, is still refused as a forward reference.
  Bytes forward = cat(header(1, 1, 1), {0xc0, 14, 1, 'a', 0, 0, 1, 0, 1});
  const struct {
    const char* name;
    Bytes datagram;
    const char* error;
  } cases[] = {
      {"11 bytes", Bytes(ok.begin(), ok.begin() + 11), "DNS query too short"},
      {"QR set", qr, "Not a DNS query (QR bit set)"},
      {"no questions", no_questions, "No questions in DNS query"},
      {"stops before QTYPE", Bytes(ok.begin(), ok.end() - 4), "DNS query question section incomplete"},
      {"stops inside QCLASS", Bytes(ok.begin(), ok.end() - 1), "DNS query question section incomplete"},
      {"label runs off the end", Bytes(ok.begin(), ok.begin() + 13), "Domain label exceeded buffer"},
      {"no end of name", cat(header(1, 1, 1), {1, 'a'}), "Domain name parsing exceeded buffer"},
      {"label length 0x40", cat(header(1, 1, 1), {0x40, 'a', 0, 0, 1, 0, 1}), "Label too long (max 63 bytes)"},
      {"label length 0xbf", cat(header(1, 1, 1), {0xbf, 'a', 0, 0, 1, 0, 1}), "Label too long (max 63 bytes)"},
      {"256-byte name", long_name, "Domain name too long (max 255 bytes)"},
      {"pointer to itself", self_pointer, "Compression pointer forward reference"},
      {"forward pointer", forward, "Compression pointer forward reference"},
      {"pointer past the end", cat(header(1, 1, 1), {0xc0, 0xff}), "Compression pointer out of bounds"},
      {"half a pointer", cat(header(1, 1, 1), {0xc0}), "Compression pointer incomplete"},
  };
  // Also covers 0x40 and 0xbf: top bits 01 and 10 are not pointers and fail as overlong labels;
  // 0xc0 0xff points to offset 255, past the datagram.
  for (const auto& c : cases) {
    auto answer = server.handle_query(c.datagram);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  // Failed parses leave the pool without mappings.
  EXPECT_EQ(server.fake_ip_pool()->mapping_count(), 0u);
}

TEST(DnsName, PointersAreFollowedBackwardsAtMostFiveTimes) {
  // "a" at 12, then names made of pointers to the name before: the n-th needs n jumps.
  Bytes msg = cat(header(1, 1, 1), {1, 'a', 0});
  // Offsets of each name; every new two-byte pointer targets the previous name's start.
  std::vector<std::size_t> starts{12};
  for (int i = 0; i < 6; ++i) {
    starts.push_back(msg.size());
    msg = cat(msg, {0xc0, static_cast<std::uint8_t>(starts[starts.size() - 2])});
  }
  for (std::size_t jumps = 1; jumps <= 6; ++jumps) {
    auto name = read_dns_name(msg, starts[jumps]);
    if (jumps <= 5) {
      ASSERT_TRUE(name) << jumps << ": " << name.error();
      EXPECT_EQ(name->text, "a");
      // `length` counts the bytes at the name's own position (the two pointer bytes), while `wire`
      // holds the expanded name.
      EXPECT_EQ(name->length, 2u);
      EXPECT_EQ(name->wire, (Bytes{1, 'a', 0}));
    } else {
      // The sixth jump exceeds the limit of five.
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error(), "Too many compression jumps (possible loop)");
    }
  }
  // A pointer into the header is followed like any other (byte 10 is the zero of ARCOUNT's high
  // byte: the root).
  auto q = parse_dns_query(cat(header(1, 1, 1), {0xc0, 10, 0, 1, 0, 1}));
  ASSERT_TRUE(q) << q.error();
  // The pointer lands on byte 10, a zero, so the name is the root.
  EXPECT_EQ(q->name, "");
}

TEST(DnsName, InvalidUtf8BecomesReplacementAndDotsInLabelsSplit) {
  DnsServer server;
  // One three-byte label whose middle byte 0xff is not valid UTF-8.
  const Bytes bad = cat({3, 'a', 0xff, 'b'}, {0});
  auto answer = server.handle_query(query(bad, 1));
  ASSERT_TRUE(answer);
  // The mapped text replaces the bad byte with U+FFFD (EF BF BD).
  EXPECT_EQ(server.fake_ip_pool()->lookup_domain(*core::IpAddress::parse("198.18.0.4")), "a\xEF\xBF\xBD" "b");
  // The answer echoes the bytes asked for.
  EXPECT_EQ(Bytes(answer->begin() + 12, answer->begin() + 12 + bad.size()), bad);

  // A label holding a '.' byte joins into the same text as two labels would.
  auto dotted = parse_dns_query(query(cat({3, 'a', '.', 'b', 1, 'c'}, {0}), 1));
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->name, "a.b.c");
}

TEST(DnsQueryType, OtherTypesShowTheirNumber) {
  // Unnamed types print their number; known ones print their name.
  EXPECT_EQ(DnsQueryType::from_qtype(65).to_string(), "Other(65)");
  EXPECT_EQ(DnsQueryType::from_qtype(28).to_string(), "AAAA");
}

}  // namespace
}  // namespace tarvelo::tun
