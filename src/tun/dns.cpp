/*
 * Parses the first question of a DNS query and builds the two kinds of answer the local server
 * sends. read_dns_name walks labels and backward compression pointers under a jump limit and a
 * length cap. It produces both the dotted text and a wire form without pointers. parse_dns_query
 * appends QTYPE and QCLASS to that wire form to make the question an answer echoes. Both builders
 * start from put_header and copy that question back.
 */
#include "tun/dns.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tarvelo::tun {

namespace {

constexpr std::size_t kHeaderLen = 12;
constexpr int kMaxJumps = 5;
constexpr std::uint16_t kAnswerFlags = 0x8180;

// Writes big-endian (network order): 0x1234 becomes 0x12 then 0x34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes six 16-bit fields: the query's ID, the fixed answer flags, one question, `ancount`
// answers, and no authority or additional records. The question count is one whatever the query
// carried.
void put_header(std::vector<std::uint8_t>& out, std::uint16_t id, std::uint16_t ancount) {
  put16(out, id);
  put16(out, kAnswerFlags);
  put16(out, 1);
  put16(out, ancount);
  put16(out, 0);
  put16(out, 0);
}

}  // namespace

DnsQueryType DnsQueryType::from_qtype(std::uint16_t qtype) {
  if (qtype == 1) return {A, 1};
  if (qtype == 28) return {AAAA, 28};
  return {Other, qtype};
}

std::string DnsQueryType::to_string() const {
  switch (kind) {
    case A: return "A";
    case AAAA: return "AAAA";
    case Other: return fmt::format("Other({})", value);
  }
  return {};
}

std::expected<DnsName, std::string> read_dns_name(std::span<const std::uint8_t> message, std::size_t offset) {
  DnsName name;
  std::size_t p = offset;
  int jumps = 0;
  std::optional<std::size_t> resume;
  std::size_t total = 0;  // sum of (label length + 1)
  bool first = true;
  for (;;) {
    if (p >= message.size()) return std::unexpected("Domain name parsing exceeded buffer");
    const std::uint8_t b = message[p];
    // A byte with both top bits set starts a two-byte pointer whose low 14 bits are an offset:
    // 0xc0 0x0c points at offset 12.
    if (b >= 0xc0) {
      if (p + 1 >= message.size()) return std::unexpected("Compression pointer incomplete");
      const std::size_t target = (static_cast<std::size_t>(b & 0x3f) << 8) | message[p + 1];
      if (target >= message.size()) return std::unexpected("Compression pointer out of bounds");
      // Only targets strictly before the pointer are followed, so every jump moves backward;
      // together with kMaxJumps this bounds the walk.
      if (target >= p) return std::unexpected("Compression pointer forward reference");
      if (++jumps > kMaxJumps) return std::unexpected("Too many compression jumps (possible loop)");
      // Only the first pointer fixes where the name ends at its start offset; later jumps do not
      // move it.
      if (!resume) resume = p + 2;
      name.compressed = true;
      p = target;
      continue;
    }
    if (b == 0) {
      name.wire.push_back(0);
      // Without a pointer the name ends after its zero byte: 3www7example3com0 at offset 12 gives
      // length 17. With a pointer it ends after the first one: 3www at 12..15 and a pointer at 16
      // give resume 18 and length 6.
      name.length = (resume ? *resume : p + 1) - offset;
      return name;
    }
    if (b > 63) return std::unexpected("Label too long (max 63 bytes)");
    if (p + 1 + b > message.size()) return std::unexpected("Domain label exceeded buffer");
    const auto label = message.subspan(p + 1, b);
    if (!first) name.text.push_back('.');
    first = false;
    name.text += utf8_lossy(std::string_view(reinterpret_cast<const char*>(label.data()), label.size()));
    name.wire.push_back(b);
    name.wire.insert(name.wire.end(), label.begin(), label.end());
    p += 1 + b;
    total += std::size_t{b} + 1;
    // Each label counts with its length byte, and the walk fails once that sum reaches 256.
    if (total >= 256) return std::unexpected("Domain name too long (max 255 bytes)");
  }
}

std::expected<DnsQuery, std::string> parse_dns_query(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderLen) return std::unexpected("DNS query too short");
  // The top bit of byte 2 marks a response. Bytes 4 and 5 hold the question count, which must be
  // nonzero even though only the first question is read.
  if ((message[2] & 0x80) != 0) return std::unexpected("Not a DNS query (QR bit set)");
  if (((message[4] << 8) | message[5]) == 0) return std::unexpected("No questions in DNS query");
  auto name = read_dns_name(message, kHeaderLen);
  if (!name) return std::unexpected(name.error());
  const std::size_t end = kHeaderLen + name->length;
  // The name must be followed by its 4-byte QTYPE and QCLASS. Those raw bytes complete `question`.
  if (message.size() < end + 4) return std::unexpected("DNS query question section incomplete");
  DnsQuery q;
  q.id = static_cast<std::uint16_t>((message[0] << 8) | message[1]);
  q.query_type = DnsQueryType::from_qtype(static_cast<std::uint16_t>((message[end] << 8) | message[end + 1]));
  q.name = std::move(name->text);
  q.question = std::move(name->wire);
  q.question.insert(q.question.end(), message.begin() + static_cast<std::ptrdiff_t>(end),
                    message.begin() + static_cast<std::ptrdiff_t>(end + 4));
  return q;
}

std::vector<std::uint8_t> build_a_response(const DnsQuery& query, const core::IpAddress& address, std::uint32_t ttl) {
  // The name's wire form is the question without its QTYPE and QCLASS.
  const std::size_t name_len = query.question.size() >= 4 ? query.question.size() - 4 : 0;
  std::vector<std::uint8_t> out;
  // The answer is the header, the echoed question, the answer's name, 10 bytes of type, class, TTL
  // and data length, and 4 address bytes, which gives name_len + 14 after the question.
  out.reserve(kHeaderLen + query.question.size() + name_len + 14);
  put_header(out, query.id, 1);
  out.insert(out.end(), query.question.begin(), query.question.end());
  // The answer repeats the name in full rather than pointing back at the question.
  out.insert(out.end(), query.question.begin(), query.question.begin() + static_cast<std::ptrdiff_t>(name_len));
  put16(out, 1);  // TYPE A
  put16(out, 1);  // CLASS IN
  // The TTL is written as two big-endian halves: 60 gives 0x0000 then 0x003c.
  put16(out, static_cast<std::uint16_t>(ttl >> 16));
  put16(out, static_cast<std::uint16_t>(ttl));
  put16(out, 4);
  const auto b = address.v4_bytes();
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<std::uint8_t> build_empty_response(const DnsQuery& query) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderLen + query.question.size());
  // The answer count is zero, so only the header and the echoed question go out.
  put_header(out, query.id, 0);
  out.insert(out.end(), query.question.begin(), query.question.end());
  return out;
}

}  // namespace tarvelo::tun
