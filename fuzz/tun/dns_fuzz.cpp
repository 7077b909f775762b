// Arbitrary datagrams into the local DNS server's query handler: every answer it gives must echo
// the query's ID and question and be laid out as the answers are.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tun/dns.hpp"
#include "tun/dns_server.hpp"

namespace {
tarvelo::tun::DnsServer& server() {
  // A small pool, so that reuse of addresses is reached quickly.
  static tarvelo::tun::DnsServer s(
      std::make_shared<tarvelo::tun::FakeIpPool>(std::move(*tarvelo::tun::FakeIpPool::create("198.18.0.0/24"))));
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto query = tarvelo::tun::parse_dns_query(bytes);
  auto answer = server().handle_query(bytes);
  if (query.has_value() != answer.has_value()) __builtin_trap();
  if (!answer) return 0;
  const auto& a = *answer;
  // Never an answer to an answer or to a datagram without a header.
  if (size < 12 || (data[2] & 0x80) != 0) __builtin_trap();
  if (a.size() < 12 + query->question.size()) __builtin_trap();
  if (a[0] != data[0] || a[1] != data[1] || a[2] != 0x81 || a[3] != 0x80) __builtin_trap();
  if (std::memcmp(a.data() + 12, query->question.data(), query->question.size()) != 0) __builtin_trap();
  // Labels with their length bytes stay below 256, then the final zero, QTYPE and QCLASS.
  if (query->question.size() > 256 + 4) __builtin_trap();
  if (query->query_type.kind == tarvelo::tun::DnsQueryType::A) {
    if (a.size() != 12 + query->question.size() + (query->question.size() - 4) + 14) __builtin_trap();
    auto ip = server().fake_ip_pool()->lookup_domain(tarvelo::core::IpAddress::v4(
        {a[a.size() - 4], a[a.size() - 3], a[a.size() - 2], a[a.size() - 1]}));
    if (!ip || *ip != query->name) __builtin_trap();
  } else if (a.size() != 12 + query->question.size()) {
    __builtin_trap();
  }
  return 0;
}
