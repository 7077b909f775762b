#pragma once
// TunDevice: the smart-mode adapter on the platform's virtual adapter driver, created under the
// configured name with one packet session. The packet loop reads and writes it through one
// non-blocking descriptor and waits on that descriptor's readiness.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "platform/tun_device.hpp"
#include "tun/config.hpp"
#include "tun/error.hpp"

namespace tarvelo::tun {

// The adapter's MTU unless the configuration names one. TCP flows end in the inbound's own stack,
// so this is not the path MTU: larger packets mean fewer packets (and system calls) per byte. The
// TCP stack is given the same value, so the segment size it announces matches.
inline constexpr std::uint16_t kDefaultAdapterMtu = 1500;
// The system's queue towards the adapter (the default of 500 overflows under many flows).
inline constexpr std::uint32_t kDefaultAdapterQueueLength = 4096;
inline constexpr std::uint32_t kRingCapacity = 0x4000000;
inline constexpr const char* kTunnelType = "tarvelo";
// Large enough for every packet an adapter can carry, so no packet is ever cut.
inline constexpr std::size_t kMaxPacket = 65535;
// One byte more than any packet: a read that fills it was longer than a packet can be.
inline constexpr std::size_t kReadBuffer = kMaxPacket + 1;

class TunDevice {
 public:
  // Loads the driver, creates the adapter with its MTU and queue length, starts its session.
  // Errors are `Device` errors: "Failed to load WinTun: {}", "Failed to create adapter: {}",
  // "Failed to set MTU: {}", "Failed to start session: {}". Nothing is left behind on failure.
  static std::expected<std::unique_ptr<TunDevice>, TunError> create(const TunInboundConfig& config);
  // Ends the session and removes the adapter, then calls the close hook.
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // Called once the adapter is gone, from the destructor.
  void on_closed(std::function<void()> hook) { closed_ = std::move(hook); }

  const std::string& name() const { return name_; }
  // The configuration's (path) MTU and the adapter's own.
  std::uint16_t mtu() const { return mtu_; }
  std::uint16_t adapter_mtu() const { return adapter_mtu_; }
  bool offload() const { return offload_; }
  // Readable when a packet waits.
  int wait_handle() const { return session_->read_wait_handle(); }

  struct Received {
    std::span<std::uint8_t> packet;  // inside the caller's buffer
    // What the system says about it (an adapter with offloads): a super-packet to cut, a transport
    // checksum left to complete.
    platform::TunOffload offload;
  };
  // One waiting packet into `buffer` (at least kReadBuffer bytes long), or none when no packet
  // waits.
  Result<std::optional<Received>> try_receive(std::span<std::uint8_t> buffer);
  Result<void> write_packet(std::span<const std::uint8_t> packet);
  // One packet given in consecutive parts, with its offload data (an adapter with offloads only).
  Result<void> write_offloaded(std::span<const std::span<const std::uint8_t>> parts,
                               const platform::TunOffload& offload);

 private:
  TunDevice() = default;
  std::string name_;
  std::uint16_t mtu_ = 0;
  std::uint16_t adapter_mtu_ = 0;
  bool offload_ = false;
  std::unique_ptr<platform::TunAdapterHandle> adapter_;
  std::unique_ptr<platform::TunSession> session_;
  std::function<void()> closed_;
};

}  // namespace tarvelo::tun
