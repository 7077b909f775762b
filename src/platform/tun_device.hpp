#pragma once
// The virtual network adapter driver (the Wintun stand-in): a driver that creates named adapters,
// each with one packet session whose receive side can be polled or waited on.
//
// Linux: /dev/net/tun with IFF_TUN | IFF_NO_PI; the adapter name is the interface name; the
// adapter disappears from the system when its last handle (adapter or session) is closed; the
// read-wait handle is the descriptor, readable when a packet waits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"

namespace tarvelo::platform {

// What the system says about, or asks of, one packet of an adapter with offloads (Linux: the
// virtio-net header of IFF_VNET_HDR). `gso` other than None: a super-packet of up to 64 KiB whose
// payload after `hdr_len` header bytes stands for segments of `gso_size` bytes (the last may be
// shorter). `needs_csum`: the transport checksum at `csum_start` + `csum_offset` holds only the
// pseudo-header sum and the rest is still to be added.
struct TunOffload {
  enum class Gso : std::uint8_t { None, TcpV4, TcpV6, Udp };
  Gso gso = Gso::None;
  bool needs_csum = false;
  bool data_valid = false;  // on a write: the transport checksum need not be checked
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};

class TunSession {
 public:
  virtual ~TunSession() = default;
  // Takes the next packet the system sent into the adapter, without waiting: its size in `buffer`,
  // or none when no packet waits. A packet larger than the buffer is an error.
  virtual Result<std::optional<std::size_t>> try_receive(std::span<std::uint8_t> buffer) = 0;
  // Hands one IP packet to the system.
  virtual Result<void> send(std::span<const std::uint8_t> packet) = 0;
  // Waitable handle that signals a waiting packet (a descriptor on Linux).
  virtual int read_wait_handle() const = 0;

  // Whether the session hands out and takes offloaded packets (see TunOffload). Without offloads
  // the two calls below behave as try_receive and send, with an empty TunOffload.
  virtual bool offloads() const { return false; }
  virtual Result<std::optional<std::size_t>> try_receive_offload(std::span<std::uint8_t> buffer, TunOffload& offload) {
    offload = {};
    return try_receive(buffer);
  }
  // Hands one packet, given as consecutive parts, with its offload data to the system.
  virtual Result<void> send_offload(std::span<const std::span<const std::uint8_t>> parts, const TunOffload& offload);
};

class TunAdapterHandle {
 public:
  virtual ~TunAdapterHandle() = default;
  virtual const std::string& name() const = 0;
  // The adapter's LUID (on Linux the interface index).
  virtual std::uint64_t luid() const = 0;
  // Sets the adapter's MTU.
  virtual Result<void> set_mtu(std::uint32_t mtu) = 0;
  // Sets how many packets the system queues towards the adapter before it drops (Linux: the
  // interface's transmit queue length). Adapters without such a queue refuse.
  virtual Result<void> set_queue_length(std::uint32_t /*packets*/) { return fail("not supported"); }
  // Starts the packet session with the given ring capacity in bytes.
  virtual Result<std::unique_ptr<TunSession>> start_session(std::uint32_t ring_capacity) = 0;
};

class TunDriver {
 public:
  virtual ~TunDriver() = default;
  // Creates an adapter with the name and tunnel type; a fresh identity for every creation.
  virtual Result<std::unique_ptr<TunAdapterHandle>> create_adapter(const std::string& name,
                                                                   const std::string& tunnel_type) = 0;
  // The same, asking for an adapter whose sessions take and hand out segmentation offloads
  // (TunSession::offloads tells whether they do). Without support: a plain adapter.
  virtual Result<std::unique_ptr<TunAdapterHandle>> create_offload_adapter(const std::string& name,
                                                                           const std::string& tunnel_type) {
    return create_adapter(name, tunnel_type);
  }
};

// Loads the driver (Linux: checks that /dev/net/tun can be opened).
Result<std::shared_ptr<TunDriver>> load_tun_driver();

}  // namespace tarvelo::platform
