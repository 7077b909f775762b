#pragma once
// Packet routines of the TUN inbound: the classification of a packet read from the adapter, the
// Internet checksum, the UDP reply packets of the NAT and relay paths, the ICMP echo reply to a
// ping of a fake address, and the trace line of a TCP segment.
//
// Pure functions of their bytes: no I/O, no clock, no state. Packets come from any local process,
// so every read is bounded by the packet's length.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/net/ip.hpp"

namespace tarvelo::tun {

// --- Internet checksum (RFC 1071) -------------------------------------------------------------

// The one's-complement sum of `data` read as big-endian 16-bit words (a last odd byte is the high
// byte of a word), added to `initial` and folded to 16 bits. Not complemented.
std::uint16_t ones_sum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);
// The checksum to write: the complement of the folded sum.
inline std::uint16_t internet_checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0) {
  return static_cast<std::uint16_t>(~ones_sum(data, initial));
}
// The pseudo-header sum of a TCP or UDP segment (RFC 793/768 for IPv4, RFC 8200 for IPv6), not
// folded: add it as `initial`.
std::uint32_t pseudo_header_sum(const core::IpAddress& src, const core::IpAddress& dst, std::uint8_t protocol,
                                std::uint32_t length);

// --- Classification -----------------------------------------------------------------------------

// What one packet read from the adapter is. Payloads view the packet's bytes: they are valid while
// the packet is.
struct ParsedPacket {
  struct Tcp {
    core::SocketAddress source;
    core::SocketAddress destination;
    std::span<const std::uint8_t> payload;  // the segment's data
  };
  struct Udp {
    core::SocketAddress source;
    core::SocketAddress destination;
    std::span<const std::uint8_t> payload;  // the datagram's data (the UDP length field is not read)
  };
  struct IcmpEchoRequest {
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    core::IpAddress source;       // IPv4
    core::IpAddress destination;  // IPv4
    std::span<const std::uint8_t> data;  // after the 8-byte ICMP header
  };
  struct Other {};
  std::variant<Other, Tcp, Udp, IcmpEchoRequest> value;
};

// Classifies one packet; never fails (what it cannot use is Other). IPv4 fragments (MF set or a
// fragment offset other than 0) are Other: their transport header is missing or cut.
ParsedPacket parse_ip_packet(std::span<const std::uint8_t> packet);

// --- Packets the inbound builds ---------------------------------------------------------------

// A UDP packet from `source` to `destination` carrying `payload`, TTL/hop limit 64, both checksums
// set. Empty when the families differ or the payload does not fit the 16-bit length fields.
std::vector<std::uint8_t> build_udp_response_packet(const core::SocketAddress& source,
                                                    const core::SocketAddress& destination,
                                                    std::span<const std::uint8_t> payload);

// The IPv4 echo reply from `source` (the pinged fake address) to `destination`: 28 + data bytes.
std::vector<std::uint8_t> build_icmp_echo_reply(const core::IpAddress& source, const core::IpAddress& destination,
                                                std::uint16_t identifier, std::uint16_t sequence,
                                                std::span<const std::uint8_t> data);

// --- Trace --------------------------------------------------------------------------------------

// One trace line for a TCP segment crossing the adapter ("IN", "OUT(timer)", "OUT(batch)"): DEBUG
// for a sound segment, INFO with a hex dump for a sound SYN-ACK, two ERROR lines for a segment
// whose lengths or checksums are wrong. Target "tarvelo_tun::inbound". `tcp_checksum_known_good`:
// the TCP checksum was just computed by the caller (it is not checked again).
void log_tcp_packet(std::string_view label, std::span<const std::uint8_t> packet, bool tcp_checksum_known_good = false);

// "45 00 00 3c ...": two lowercase hex digits per byte, separated by one space.
std::string hex_text(std::span<const std::uint8_t> bytes);

}  // namespace tarvelo::tun
