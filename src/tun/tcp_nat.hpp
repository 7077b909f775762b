#pragma once
// Packet rewrites of the TCP NAT in front of lwIP: bytes in, bytes out; no state.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tun_device.hpp"

namespace tarvelo::tun {

using Ipv4Bytes = std::array<std::uint8_t, 4>;

// Where the TCP segment of an IPv4 packet lies, as the NAT reads it: the header length is
// 4 x IHL but at least 20; the segment runs for the IPv4 payload length (total length less
// 4 x IHL, 0 when negative), cut at the packet's end.
struct Ipv4TcpView {
  std::size_t header_len = 0;
  std::size_t segment_len = 0;
  Ipv4Bytes src{};
  Ipv4Bytes dst{};
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
};

enum class ParseFailure { ShortIpv4, NotTcp, ShortTcp };

// Reads an IPv4 packet carrying TCP (the version nibble is not checked).
std::optional<Ipv4TcpView> parse_ipv4_tcp(std::span<const std::uint8_t> packet, ParseFailure* why = nullptr);

// Towards lwIP: source address, destination address and destination port replaced, both
// checksums recomputed over the whole buffer. False (packet unchanged) when the segment from
// 4 x IHL to the end is shorter than 20 bytes.
bool rewrite_inbound(std::vector<std::uint8_t>& packet, const Ipv4Bytes& src, const Ipv4Bytes& dst,
                     std::uint16_t dport);
// Back to the TUN side: source address, destination address and source port replaced, both
// checksums recomputed over the whole buffer.
bool rewrite_outbound(std::vector<std::uint8_t>& packet, const Ipv4Bytes& src, const Ipv4Bytes& dst,
                      std::uint16_t sport);

// The same rewrites in place with incremental checksum updates (RFC 1624): only the changed words
// enter the checksums, so the cost does not grow with the payload. A checksum that was wrong before
// stays wrong by the same amount.
bool nat_inbound_in_place(std::span<std::uint8_t> packet, const Ipv4Bytes& src, const Ipv4Bytes& dst,
                          std::uint16_t dport);
bool nat_outbound_in_place(std::span<std::uint8_t> packet, const Ipv4Bytes& src, const Ipv4Bytes& dst,
                           std::uint16_t sport);

// The MSS option of an IPv4 TCP segment (a SYN's): its value, or none when the segment has no
// well-formed one. Reads nothing outside the packet or the TCP header's options.
std::optional<std::uint16_t> tcp_mss_option(std::span<const std::uint8_t> packet);
// Sets the value of the segment's MSS option in place, updating the TCP checksum incrementally;
// false (nothing changed) when it has none.
bool set_tcp_mss_option(std::span<std::uint8_t> packet, std::uint16_t mss);

// A TCP segment of an IPv4 packet with more payload than `segment_size`, made ready to be handed
// to the system as a super-packet that it cuts into segments of that size: its TCP checksum field
// then holds the pseudo-header sum (the system completes the checksum of each segment). The
// returned offload data go with the write; none (nothing changed) when the packet is no such
// segment (not IPv4 TCP, options in the IP header, a fragment, no more payload than
// `segment_size`, or SYN, RST or URG set).
std::optional<platform::TunOffload> prepare_tcp_super_packet(std::span<std::uint8_t> packet,
                                                             std::uint16_t segment_size);

// A whole IPv4 TCP segment made ready to be handed to the system with a partial checksum: the
// checksum field then holds the pseudo-header sum, and the returned offload data ask the system
// to complete it. None (nothing changed) when the packet is no whole IPv4 TCP segment.
std::optional<platform::TunOffload> prepare_tcp_partial_checksum(std::span<std::uint8_t> packet);

// "SYN|ACK", ..., or "NONE": the names of SYN, ACK, RST, FIN and PSH that are set, in that order.
std::string tcp_flag_names(std::uint8_t flags);

// RFC 791 header checksum / RFC 793 checksum with the IPv4 pseudo-header.
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header);
std::uint16_t tcp_checksum_ipv4(const Ipv4Bytes& src, const Ipv4Bytes& dst, std::span<const std::uint8_t> segment);

}  // namespace tarvelo::tun
