#pragma once
// TunInboundConfig: the configuration the smart-mode start builds for the TUN inbound, and the
// narrow interface through which the inbound configures and cleans up the system's networking.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/memory_tuning.hpp"
#include "core/net/ip.hpp"
#include "tun/error.hpp"
#include "tun/routing_state.hpp"

namespace tarvelo::tun {

struct TunInboundConfig {
  std::string tag;                            // name of the inbound, in log lines and flow descriptions
  std::string interface_name;                 // name of the adapter (the interface alias)
  std::vector<core::IpAddress> addresses;     // the first entry is the TUN address
  std::vector<core::IpNetwork> routes;        // destinations routed into the adapter
  std::vector<core::IpNetwork> route_exclude; // destinations kept outside the tunnel
  std::chrono::nanoseconds udp_timeout{std::chrono::seconds(60)};  // age of an idle direct UDP session
  MemoryTuning memory;
  std::uint16_t mtu = 1500;  // the path MTU of the gateway's network (the backend's value)
  bool auto_route = false;   // the inbound configures and cleans up the system's networking itself
  // The MTU set on the adapter and given to the TCP stack; 0: kDefaultAdapterMtu. TCP ends inside
  // the inbound, so this is not the path MTU (see README).
  std::uint16_t adapter_mtu = 0;
  // Packets the system queues towards the adapter; 0: kDefaultAdapterQueueLength.
  std::uint32_t adapter_queue_length = 0;
  // The system hands TCP over in segments of up to 64 KiB (segmentation offload).
  bool adapter_offload = true;
};

// The system network configuration of the adapter (routes, DNS policy, interface settings) that
// the inbound's start and stop call when `auto_route` is set. The service supplies the real one;
// tests supply their own.
class NetworkSetup {
 public:
  virtual ~NetworkSetup() = default;
  // Runs once the adapter exists. An error means the start must not go on; the implementation
  // has then undone what it had set up.
  virtual std::expected<void, TunError> configure_routing(RoutingState& state, const TunInboundConfig& config) = 0;
  // Undoes the configuration; never fails as a whole (each step's failure is logged).
  virtual void cleanup_routing(RoutingState& state, const TunInboundConfig& config) = 0;
  // The adapter is closed, however that came about (a stop, the last owner gone, the process
  // ending): the settings the system ties to the adapter (its DNS servers) go with it. Called on
  // whichever thread closed it, possibly while the rest of the configuration still stands.
  virtual void adapter_closed(const TunInboundConfig& config) = 0;
};

}  // namespace tarvelo::tun
