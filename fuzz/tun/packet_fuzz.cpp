// Arbitrary packets into the packet loop's classification and the routines it runs on them: the
// classifier never reads outside the packet, and what it hands on lies inside it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/log.hpp"
#include "tun/packet.hpp"
#include "tun/packet_loop.hpp"
#include "tun/tcp_nat.hpp"
#include "tun/udp.hpp"

namespace {
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}
}  // namespace

namespace {
class Discard final : public tarvelo::log::Destination {
 public:
  void write(tarvelo::log::Level, std::string_view, std::string_view, std::initializer_list<tarvelo::log::Field>) override {}
};
}  // namespace

// The trace lines are formatted as in the service (so their code runs) and dropped.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Discard discard;
  tarvelo::log::install(tarvelo::log::Filter::parse("trace"), &discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvelo::tun;
  const std::span<const std::uint8_t> packet(data, size);
  static const auto broadcasts = adapter_broadcasts(tarvelo::core::IpAddress::v4(198, 18, 0, 1));
  auto parsed = parse_ip_packet(packet);
  if (auto* tcp = std::get_if<ParsedPacket::Tcp>(&parsed.value)) {
    if (!inside(tcp->payload, packet)) __builtin_trap();
    log_tcp_packet("IN", packet);
  } else if (auto* udp = std::get_if<ParsedPacket::Udp>(&parsed.value)) {
    if (!inside(udp->payload, packet)) __builtin_trap();
    (void)classify_udp_destination(udp->destination, broadcasts);
    auto reply = build_udp_response_packet(udp->destination, udp->source, udp->payload);
    if (!reply.empty()) {
      auto back = parse_ip_packet(reply);
      auto* r = std::get_if<ParsedPacket::Udp>(&back.value);
      if (r == nullptr || r->payload.size() != udp->payload.size()) __builtin_trap();
    }
  } else if (auto* ping = std::get_if<ParsedPacket::IcmpEchoRequest>(&parsed.value)) {
    if (!inside(ping->data, packet)) __builtin_trap();
    auto reply = build_icmp_echo_reply(ping->destination, ping->source, ping->identifier, ping->sequence, ping->data);
    if (ones_sum({reply.data(), 20}) != 0xffff) __builtin_trap();
  }
  // The same bytes as a SYN whose MSS option is raised, and as a segment handed to the system.
  const auto mss = tcp_mss_option(packet);
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  if (set_tcp_mss_option(copy, 65495) != mss.has_value()) __builtin_trap();
  if (mss && tcp_mss_option(copy) != 65495) __builtin_trap();
  copy.assign(packet.begin(), packet.end());
  if (auto o = prepare_tcp_super_packet(copy, 1460); o && (o->hdr_len > copy.size() || o->gso_size != 1460)) {
    __builtin_trap();
  }
  copy.assign(packet.begin(), packet.end());
  if (auto o = prepare_tcp_partial_checksum(copy); o && o->hdr_len > copy.size()) __builtin_trap();
  // The same bytes as a relay reply.
  auto relayed = parse_udp_relay_reply(packet);
  if (relayed && !inside(relayed->payload, packet)) __builtin_trap();
  return 0;
}
