/*
 * Builds the answers of two small demo peers and runs one of them: a JSON body for a gateway's
 * probe endpoint, and a hand-parsed DNS responder over UDP. bind_udp gives the socket a receive
 * timeout, serve_dns answers each datagram with dns_answer, and the timeout is what lets that loop
 * see its stop flag; serve_dns owns the descriptor and closes it.
 */
#include "demo_backend/demo_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tarvelo::demo {

// ordered_json keeps keys in insertion order; every entry gets the same timestamp and the status
// "ok".
std::string probe_body(const std::vector<std::pair<std::string, double>>& tests, std::int64_t unix_time) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [target, latency] : tests) {
    list.push_back({{"target", target}, {"latency", latency}, {"status", "ok"}, {"timestamp", unix_time}});
  }
  return nlohmann::ordered_json{{"status", "ok"}, {"ping_tests", list}}.dump();
}

std::optional<std::vector<std::uint8_t>> dns_answer(std::string_view query,
                                                    const std::map<std::string, std::uint32_t>& names) {
  const auto* q = reinterpret_cast<const std::uint8_t*>(query.data());
  const std::size_t n = query.size();
  if (n < 12 || n > 512) return std::nullopt;
  const bool is_response = q[2] & 0x80;
  const int opcode = (q[2] >> 3) & 0x0F;
  const unsigned questions = (unsigned{q[4]} << 8) | q[5];
  // Only a standard query (QR clear, opcode 0) with exactly one question is answered; anything
  // else gets no reply at all.
  if (is_response || opcode != 0 || questions != 1) return std::nullopt;
  // The question's name: labels only (a query carries no compression pointers there).
  std::string name;
  std::size_t at = 12;
  for (;;) {
    if (at >= n) return std::nullopt;
    const std::uint8_t len = q[at++];
    if (len == 0) break;
    // A compression pointer's length byte has its top bits set, so it is over 63 and ends the
    // parse like an overlong label or name.
    if (len > 63 || at + len > n || name.size() + len + 1 > 253) return std::nullopt;
    if (!name.empty()) name += '.';
    // Lowercased to match the map's keys, which must be lowercase and have no final dot.
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[at + i]));
    at += len;
  }
  if (at + 4 > n) return std::nullopt;
  const unsigned qtype = (unsigned{q[at]} << 8) | q[at + 1];
  const unsigned qclass = (unsigned{q[at + 2]} << 8) | q[at + 3];
  const std::size_t question_end = at + 4;

  const auto found = names.find(name);
  // Only type A (1) or ANY (255) in class IN (1) gets an A record; a known name asked for another
  // type gets NOERROR with no answers.
  const bool answer_a = found != names.end() && (qtype == 1 || qtype == 255) && qclass == 1;
  std::vector<std::uint8_t> out(q, q + question_end);
  out[2] = static_cast<std::uint8_t>(0x84 | (q[2] & 0x01));  // response, authoritative, RD copied
  // 0x80 sets RA; the low nibble is the response code, 3 for NXDOMAIN, 0 for NOERROR.
  out[3] = static_cast<std::uint8_t>(found == names.end() ? 0x83 : 0x80);  // RA; NXDOMAIN or NOERROR
  out[6] = 0, out[7] = answer_a ? 1 : 0;  // answers
  out[8] = out[9] = out[10] = out[11] = 0;  // no authority, no additional records
  if (answer_a) {
    const std::uint32_t ip = found->second;
    // 0xC0 0x0C points back to the question's name at offset 12; then type A, class IN, TTL 60 s,
    // length 4 and the address high byte first, so 0x0A000002 goes out as 10 0 0 2.
    const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4,
                                   static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                                   static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
    out.insert(out.end(), std::begin(record), std::end(record));
  }
  return out;
}

BoundSocket bind_udp(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, std::string("socket: ") + std::strerror(errno)};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    ::close(fd);
    return {-1, "not an IPv4 address: " + address};
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::string e = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return {-1, std::move(e)};
  }
  // The 200 ms timeout makes recvfrom return regularly so serve_dns can check its stop flag.
  timeval tick{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  return {fd, {}};
}

void serve_dns(int fd, const std::map<std::string, std::uint32_t>& names, const std::atomic<bool>& stop) {
  char buf[1500];
  while (!stop) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got <= 0) continue;
    if (auto answer = dns_answer(std::string_view(buf, static_cast<std::size_t>(got)), names)) {
      ::sendto(fd, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
  ::close(fd);
}

}  // namespace tarvelo::demo
