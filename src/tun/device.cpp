/*
 * Builds the smart-mode adapter step by step and wraps its packet session for the packet loop.
 * create loads the driver, makes the adapter (with offloads if the configuration asks for them),
 * applies the MTU and queue length, and starts the session. A TunDevice is put together only after
 * every step that must succeed has done so, so a caller never holds a half-made device. Reads and
 * writes then go through the session, choosing the offload calls by what the session itself
 * reported.
 */
#include "tun/device.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace tarvelo::tun {

namespace {
constexpr const char* kTarget = "tarvelo_tun::inbound";
}  // namespace

std::expected<std::unique_ptr<TunDevice>, TunError> TunDevice::create(const TunInboundConfig& config) {
  auto driver = platform::load_tun_driver();
  if (!driver) return std::unexpected(TunError::device(fmt::format("Failed to load WinTun: {}", driver.error().message())));
  auto adapter = config.adapter_offload ? (*driver)->create_offload_adapter(config.interface_name, kTunnelType)
                                        : (*driver)->create_adapter(config.interface_name, kTunnelType);
  if (!adapter) {
    return std::unexpected(TunError::device(fmt::format("Failed to create adapter: {}", adapter.error().message())));
  }
  // A zero in the configuration means the default: 0 gives 1500 and 9000 stays 9000. This value,
  // not the path MTU, is what adapter_mtu() later reports.
  const std::uint16_t adapter_mtu = config.adapter_mtu == 0 ? kDefaultAdapterMtu : config.adapter_mtu;
  if (auto r = (*adapter)->set_mtu(adapter_mtu); !r) {
    return std::unexpected(TunError::device(fmt::format("Failed to set MTU: {}", r.error().message())));
  }
  const std::uint32_t queue = config.adapter_queue_length == 0 ? kDefaultAdapterQueueLength : config.adapter_queue_length;
  // Unlike the MTU, a queue length the system refuses does not stop the start; it is only logged.
  if (auto r = (*adapter)->set_queue_length(queue); !r) {
    TLOG_WARN(kTarget, fmt::format("Cannot set the queue length of {} to {}: {}", config.interface_name, queue,
                                   r.error().message()));
  }
  auto session = (*adapter)->start_session(kRingCapacity);
  if (!session) {
    return std::unexpected(TunError::device(fmt::format("Failed to start session: {}", session.error().message())));
  }
  std::unique_ptr<TunDevice> device(new TunDevice());
  device->name_ = config.interface_name;
  device->mtu_ = config.mtu;
  device->adapter_mtu_ = adapter_mtu;
  // Offload use follows what the started session reports, not what the configuration asked for.
  device->offload_ = (*session)->offloads();
  device->adapter_ = std::move(*adapter);
  device->session_ = std::move(*session);
  return device;
}

TunDevice::~TunDevice() {
  // The session goes before the adapter it belongs to. The close hook runs last, once both are
  // released.
  session_.reset();
  adapter_.reset();
  if (closed_) closed_();
}

Result<std::optional<TunDevice::Received>> TunDevice::try_receive(std::span<std::uint8_t> buffer) {
  Received got;
  auto n = offload_ ? session_->try_receive_offload(buffer, got.offload) : session_->try_receive(buffer);
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::optional<Received>();
  // The reported length is clipped to the buffer, so the span never reaches past it.
  got.packet = buffer.first(std::min(**n, buffer.size()));
  return got;
}

Result<void> TunDevice::write_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return fail("packet of {} bytes is longer than {}", packet.size(), kMaxPacket);
  return session_->send(packet);
}

Result<void> TunDevice::write_offloaded(std::span<const std::span<const std::uint8_t>> parts,
                                        const platform::TunOffload& offload) {
  // Offloaded writes are refused when the session reported no offloads, even if the configuration
  // requested them.
  if (!offload_) return fail("the adapter has no offloads");
  return session_->send_offload(parts, offload);
}

}  // namespace tarvelo::tun
