#pragma once
// DNS messages of the local DNS server: the query parser and the two answers it sends. Bytes in,
// values or bytes out; no I/O. Queries come from any local process: every read is bounded (the
// message's end, 63-byte labels, 255-byte names, at most 5 compression jumps, backward only).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/net/ip.hpp"

namespace tarvelo::tun {

struct DnsQueryType {
  enum Kind : std::uint8_t { A, AAAA, Other };
  Kind kind = A;
  std::uint16_t value = 1;  // the QTYPE
  static DnsQueryType from_qtype(std::uint16_t qtype);
  // "A", "AAAA", "Other(65)"
  std::string to_string() const;
  friend bool operator==(const DnsQueryType&, const DnsQueryType&) = default;
};

struct DnsQuery {
  std::uint16_t id = 0;
  std::string name;  // the first question's name, labels joined with "." (invalid UTF-8 as U+FFFD)
  DnsQueryType query_type;
  // The first question as the query wrote it (QNAME, QTYPE, QCLASS), with any compression pointer
  // in its name expanded: what an answer echoes.
  std::vector<std::uint8_t> question;
};

struct DnsName {
  std::string text;
  std::size_t length = 0;              // bytes the name occupies at its start offset
  std::vector<std::uint8_t> wire;      // the labels and the final zero, without pointers
  bool compressed = false;
};

// The name at `offset`; the error texts are the parser's.
std::expected<DnsName, std::string> read_dns_name(std::span<const std::uint8_t> message, std::size_t offset);
std::expected<DnsQuery, std::string> parse_dns_query(std::span<const std::uint8_t> message);

// The answer with one A record (TTL in seconds) for the query's question.
std::vector<std::uint8_t> build_a_response(const DnsQuery& query, const core::IpAddress& address, std::uint32_t ttl);
// The successful answer without records.
std::vector<std::uint8_t> build_empty_response(const DnsQuery& query);

}  // namespace tarvelo::tun
