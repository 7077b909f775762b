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
#include <vector>

#include "common/error.hpp"

namespace tarvelo::platform {

class TunSession {
 public:
  virtual ~TunSession() = default;
  // Takes the next packet the system sent into the adapter, without waiting: its size in `buffer`,
  // or none when no packet waits. A packet larger than the buffer is an error.
  virtual Result<std::optional<std::size_t>> try_receive(std::span<std::uint8_t> buffer) = 0;
  // Hands one IP packet to the system.
  virtual Result<void> send(std::span<const std::uint8_t> packet) = 0;
  // Hands one packet made of two parts (a header the session asked for, then the IP packet).
  virtual Result<void> send_parts(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    std::vector<std::uint8_t> whole(first.begin(), first.end());
    whole.insert(whole.end(), second.begin(), second.end());
    return send(whole);
  }
  // Waitable handle that signals a waiting packet (a descriptor on Linux).
  virtual int read_wait_handle() const = 0;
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

// How an adapter hands packets over.
struct TunAdapterOptions {
  // Packets in both directions carry a 10-byte virtio-net header, and the system may hand over
  // TCP segments of up to 64 KiB (segmentation offload) with their checksums left to complete.
  bool offload = false;
};

class TunDriver {
 public:
  virtual ~TunDriver() = default;
  // Creates an adapter with the name and tunnel type; a fresh identity for every creation.
  virtual Result<std::unique_ptr<TunAdapterHandle>> create_adapter(const std::string& name,
                                                                   const std::string& tunnel_type) = 0;
  // The same with options; drivers without them refuse any option that is set.
  virtual Result<std::unique_ptr<TunAdapterHandle>> create_adapter(const std::string& name,
                                                                   const std::string& tunnel_type,
                                                                   const TunAdapterOptions& options) {
    if (options.offload) return fail("segmentation offload not supported");
    return create_adapter(name, tunnel_type);
  }
};

// Loads the driver (Linux: checks that /dev/net/tun can be opened).
Result<std::shared_ptr<TunDriver>> load_tun_driver();

}  // namespace tarvelo::platform
