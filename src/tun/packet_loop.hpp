#pragma once
// The packet loop: the data plane of smart mode, on a thread of its own. It is the only reader
// and writer of the adapter: it reads every packet the system routes into it, feeds TCP to the
// user-space stack, hands UDP to one task per datagram and answers pings of fake addresses; it
// writes what the stack produced and the UDP replies back. It waits on the adapter's descriptor
// and on its waker together, so an idle loop uses no CPU.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/memory_tuning.hpp"
#include "core/net/ip.hpp"
#include "core/router/router.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "tun/device.hpp"
#include "tun/error.hpp"
#include "tun/fake_ip.hpp"
#include "tun/loop_waker.hpp"
#include "tun/nat.hpp"
#include "tun/response_queue.hpp"

namespace tarvelo::tun {

// Bytes of one flow that may wait for its proxy: the channel holds at most this many bytes (the
// capacity in vectors is this divided by the stack's read size), and while it is full the stack
// stops reading the flow, so lwIP's window towards the client stays closed.
inline constexpr std::size_t kFlowQueueBytes = 1 << 20;

// The capacity, in vectors of up to `read_size` bytes, of a flow's data channel.
std::size_t proxy_channel_capacity(std::uint64_t configured, std::uint64_t read_size);

// Counters of a loop run, readable from other threads (diagnostics, tests, benchmarks).
struct LoopStats {
  std::atomic<std::uint64_t> packets_in{0};
  std::atomic<std::uint64_t> packets_out{0};      // writes to the adapter
  std::atomic<std::uint64_t> segments_joined{0};  // TCP segments written as part of a joined packet
  std::atomic<std::uint64_t> large_segments{0};   // lwIP segments written whole as super-packets
  std::atomic<std::uint64_t> waits{0};            // times the loop went to sleep
  std::atomic<std::uint64_t> dropped_too_long{0};
  std::atomic<std::uint64_t> write_errors{0};
  std::atomic<std::uint64_t> connections{0};      // new-connection events
  std::atomic<int> open_proxies{0};               // proxy tasks not yet finished
  std::atomic<std::size_t> tasks_held{0};         // task handles the loop keeps, after its last prune
  std::atomic<bool> running{false};
};

// What the inbound's start hands to the loop thread.
struct PacketLoopContext {
  rt::Runtime* runtime = nullptr;
  UdpResponseSender udp_responses;  // the loop is its only receiver and closes it when it ends
  std::unique_ptr<TunDevice> device;
  std::string tag;
  std::vector<core::IpNetwork> routes;
  std::vector<core::IpNetwork> route_exclude;
  std::shared_ptr<core::Router> router;
  std::shared_ptr<FakeIpPool> fake_ip_pool;
  std::shared_ptr<NatManager> nat;
  std::shared_ptr<std::atomic<bool>> shutdown;  // set (and the waker notified) by the inbound's stop
  std::shared_ptr<LoopWaker> waker;
  MemoryTuning memory;
  core::IpAddress tun_address;
  // Called once, from the loop thread, when the data plane ends by itself (a failed adapter read,
  // no TCP stack): the inbound records it.
  std::function<void(const TunError&)> on_failure;
  std::shared_ptr<LoopStats> stats;
  // With an offloading adapter: lwIP builds segments larger than the clients' MSS (tests and
  // benchmarks turn it off to compare).
  bool large_segments = true;
  // How long a proxy still delivers the server's answer after the client finished (tests).
  std::chrono::nanoseconds drain_time = std::chrono::seconds(30);
};

// The body of the loop thread; returns after the stop signal or a fatal error, once everything it
// started has ended.
void run_packet_loop(PacketLoopContext ctx);

// Whether the destination filter lets `address` through: inside no excluded network and, when
// `routes` is not empty, inside one of them.
bool destination_allowed(const core::IpAddress& address, const std::vector<core::IpNetwork>& routes,
                         const std::vector<core::IpNetwork>& route_exclude);

// The UDP the loop drops before any task: broadcasts, multicast, name-service noise and DNS.
enum class UdpVerdict { Pass, DropAddress, DropNoise, DropDns };
// `broadcasts` are the real broadcast addresses seen from the adapter: the limited broadcast and
// that of the adapter's own network. (Any other address ending in .255 may be a host.)
UdpVerdict classify_udp_destination(const core::SocketAddress& destination,
                                    const std::vector<core::IpAddress>& broadcasts);
// The broadcast addresses for an adapter address (its network is a /30, the smart-mode mask).
std::vector<core::IpAddress> adapter_broadcasts(const core::IpAddress& tun_address);

// The trace line of one segment of the stack's output. Its checksums are checked like those of
// every traced segment, except the TCP checksum when the stack left it to the system (large
// segments): the system fills it in after the trace.
void trace_stack_output(std::string_view label, std::span<const std::uint8_t> packet,
                        bool tcp_checksum_left_to_system);

// The loop's record of each connection's data channel (only the loop thread uses it).
class ProxySenderMap {
 public:
  enum class Delivery { Taken, NoEntry, Closed, Full };
  // A new connection's sender; an entry already there is replaced (its sender released).
  void insert(std::uint32_t id, rt::Sender<std::vector<std::uint8_t>> sender);
  void remove(std::uint32_t id);
  // Offers bytes without waiting.
  Delivery offer(std::uint32_t id, std::vector<std::uint8_t> bytes);
  std::size_t size() const { return senders_.size(); }
  void clear() { senders_.clear(); }

 private:
  std::unordered_map<std::uint32_t, rt::Sender<std::vector<std::uint8_t>>> senders_;
};

}  // namespace tarvelo::tun
