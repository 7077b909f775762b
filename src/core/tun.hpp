#pragma once
// The WireGuard engine's adapter and its system network settings: address, DNS servers and the
// routes that send all IPv4 traffic into the adapter while the gateway stays reachable directly.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/wireguard.hpp"

namespace tarvelo::core {

inline constexpr const char* kAdapterName = "tarvelo";
inline constexpr const char* kTunnelType = "WireGuard";
inline constexpr std::uint32_t kRingCapacity = 0x4000000;
inline constexpr std::size_t kLargestPacket = 65535;
// The adapter MTU when the configuration gives none (0): a full-size inner packet plus the
// WireGuard framing and the outer IPv4/UDP headers fits a 1500-byte path.
inline constexpr std::uint32_t kDefaultMtu = 1420;

class TunAdapter {
 public:
  // Creates the adapter, sets its IPv4 address and MTU (0: the default) and starts its packet session.
  static VpnResult<std::shared_ptr<TunAdapter>> create(const std::string& name, std::array<std::uint8_t, 4> address,
                                                       std::uint8_t prefix_len, std::uint32_t mtu,
                                                       const WireGuardPlatform& platform);
  ~TunAdapter();  // logs "TunAdapter::drop", ends the session and removes the adapter
  TunAdapter(const TunAdapter&) = delete;
  TunAdapter& operator=(const TunAdapter&) = delete;

  VpnResult<void> write_packet(std::span<const std::uint8_t> packet);
  // One waiting packet (an owned copy), or none without waiting.
  VpnResult<std::optional<std::vector<std::uint8_t>>> try_read_packet();
  // The same into the caller's buffer (at least kLargestPacket bytes): the packet's size, or none.
  VpnResult<std::optional<std::size_t>> try_read_packet_into(std::span<std::uint8_t> buffer);
  // Waits up to `timeout_ms` for a packet to become readable (the session's read-wait handle).
  void wait_readable(int timeout_ms);

  // Whether the session hands out TCP/UDP super-packets and takes coalesced ones (the system's
  // segmentation offloads); without them the two calls below carry plain packets.
  bool offloads() const { return session_->offloads(); }
  // One waiting packet with its offload data into `buffer` (at least kLargestPacket bytes).
  VpnResult<std::optional<std::size_t>> try_read_offload(std::span<std::uint8_t> buffer, platform::TunOffload& offload);
  // One packet given as consecutive parts, with its offload data.
  VpnResult<void> write_offload(std::span<const std::span<const std::uint8_t>> parts, const platform::TunOffload& offload);

  const std::string& name() const { return name_; }
  std::array<std::uint8_t, 4> address() const { return address_; }
  std::uint8_t prefix_len() const { return prefix_len_; }

 private:
  TunAdapter() = default;
  std::string name_;
  std::shared_ptr<platform::TunAdapterHandle> adapter_;
  std::shared_ptr<platform::TunSession> session_;
  std::shared_ptr<platform::SystemTools> tools_;
  std::array<std::uint8_t, 4> address_{};
  std::uint8_t prefix_len_ = 0;
  std::vector<std::uint8_t> scratch_;
};

// "a.b.c.d" mask of a prefix length (0 to 32).
std::string prefix_to_mask(std::uint8_t prefix_len);

// Runs a program and logs its outcome under `label`; never fails towards the caller.
void run_cmd(platform::SystemTools& tools, const std::string& label, const std::string& program,
             const std::vector<std::string>& args);

// Gives the adapter "tarvelo" its DNS servers (the list must not be empty).
void set_adapter_dns(platform::SystemTools& tools, const std::vector<std::string>& servers);

// The default gateway from "route print 0.0.0.0" output.
std::optional<std::string> parse_default_gateway(std::string_view route_print_output);

// Peer host route through the default gateway, then the two split routes into the adapter.
void configure_wg_routes(platform::SystemTools& tools, const std::string& tun_address, const std::string& peer_address);

// Removes the split routes and (with a peer address) the peer host route.
void remove_wg_routes(platform::SystemTools& tools, const std::string& peer_address);

}  // namespace tarvelo::core
