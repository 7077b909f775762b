#pragma once
// Hand-built IPv4/IPv6 TCP and UDP packets for tests, and a parser for what a stack sends back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::testing {

using Bytes = std::vector<std::uint8_t>;

struct Ip {
  bool v6 = false;
  std::array<std::uint8_t, 16> b{};  // IPv4 in the first 4 bytes
  static Ip parse(std::string_view text);  // "10.0.0.2" or "2001:db8::1"
  std::string str() const;
  friend bool operator==(const Ip&, const Ip&) = default;
};

enum TcpFlag : std::uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

struct TcpSpec {
  Ip src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 65535;
  Bytes options;  // already padded to a multiple of 4
  Bytes payload;
};

Bytes build_tcp(const TcpSpec& s);
Bytes build_udp(const Ip& src, const Ip& dst, std::uint16_t sport, std::uint16_t dport, const Bytes& payload);
// The MSS option (and window scale when `wscale` >= 0), padded.
Bytes syn_options(std::uint16_t mss, int wscale = -1);

struct Parsed {
  int version = 0;
  Ip src, dst;
  std::uint8_t proto = 0;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  Bytes payload;
  bool ip_checksum_ok = true;  // IPv4 header
  bool l4_checksum_ok = false;
};

std::optional<Parsed> parse(const Bytes& packet);

std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t len, std::uint32_t initial = 0);

}  // namespace tarvelo::testing
