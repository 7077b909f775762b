#pragma once
// The threads that carry a connected WireGuard tunnel, and the objects they share.
//
// The three threads of the tunnel (TUN to UDP, UDP to TUN, timer) keep their roles. The packets
// move in batches: the TUN-to-UDP thread reads (super-)packets, cuts them into segments in a send
// batch and claims their send counters under the protocol's lock; the UDP-to-TUN thread receives
// a batch of datagrams and finds their sessions under the lock. Sealing and opening happen outside
// the lock: in those two threads themselves, or, with crypto workers, on a small pool while a send
// thread and a TUN write thread put the finished batches on the wire and into the adapter in the
// order they were read, so each direction keeps its packet order.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tun.hpp"
#include "core/wireguard.hpp"
#include "wireguard/tunnel.hpp"

namespace tarvelo::core {

// A UDP socket connected to the gateway, with a 200 ms receive timeout.
struct UdpSocket {
  int fd = -1;
  explicit UdpSocket(int f) : fd(f) {}
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
};

struct ProtocolState {
  std::mutex mutex;
  std::unique_ptr<wireguard::Tunnel> tunnel_ptr;
  wireguard::Tunnel& tunnel;
  explicit ProtocolState(std::unique_ptr<wireguard::Tunnel> t) : tunnel_ptr(std::move(t)), tunnel(*tunnel_ptr) {}
};

// The first failure of a worker of one connection (an exception), kept for connect.
struct WorkerFailure {
  std::mutex mutex;
  std::optional<std::string> text;
};

// How the packet workers use the system's offloads.
struct DataPathOptions {
  bool udp_segmentation = true;  // send runs of equal-size datagrams as one message (UDP_SEGMENT)
  bool udp_coalescing = false;   // receive several datagrams per buffer (UDP_GRO, set on the socket)
  std::size_t crypto_workers = 0;  // 0: each direction seals or opens in its own thread
};

// The crypto workers a tunnel gets on this machine.
std::size_t default_crypto_workers();

struct DataPath;

struct WorkerContext {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ProtocolState> protocol;
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<TunAdapter> adapter;             // packet workers only
  std::shared_ptr<WireGuardCore::Shared> engine;  // counters (packet workers) and the failure state
  std::shared_ptr<WorkerFailure> failure;
  DataPathOptions options{};
  std::shared_ptr<DataPath> path;  // made by start_workers
};

void tun_to_udp_loop(WorkerContext ctx);
void udp_to_tun_loop(WorkerContext ctx);
void timer_loop(WorkerContext ctx);

// Starts the workers of one tunnel in their order (TUN to UDP, UDP to TUN, timer, then the send,
// TUN write and crypto threads when there are crypto workers). Throws std::system_error when a
// thread cannot be created; the ones already started are returned through `started` so the
// caller can stop and join them.
void start_workers(const WorkerContext& ctx, std::vector<std::thread>& started);

// Socket options of the tunnel's UDP socket, once it is bound and connected: the receive timeout,
// buffer sizes and the offloads the kernel grants (returned for the workers).
VpnResult<DataPathOptions> configure_tunnel_socket(const UdpSocket& socket);

// Whether a receive error is a passing condition of the network (an ICMP error reported on the
// connected socket, an interrupted call) rather than a broken socket.
bool is_transient_receive_error(int error);

}  // namespace tarvelo::core
