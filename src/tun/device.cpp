#include "tun/device.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/log.hpp"
#include "tun/packet.hpp"

namespace tarvelo::tun {

namespace {
constexpr const char* kTarget = "tarvelo_tun::inbound";
}  // namespace

std::expected<std::unique_ptr<TunDevice>, TunError> TunDevice::create(const TunInboundConfig& config) {
  auto driver = platform::load_tun_driver();
  if (!driver) return std::unexpected(TunError::device(fmt::format("Failed to load WinTun: {}", driver.error().message())));
  platform::TunAdapterOptions options;
  options.offload = config.adapter_offload;
  auto adapter = (*driver)->create_adapter(config.interface_name, kTunnelType, options);
  if (!adapter) {
    return std::unexpected(TunError::device(fmt::format("Failed to create adapter: {}", adapter.error().message())));
  }
  const std::uint16_t adapter_mtu = config.adapter_mtu == 0 ? kDefaultAdapterMtu : config.adapter_mtu;
  if (auto r = (*adapter)->set_mtu(adapter_mtu); !r) {
    return std::unexpected(TunError::device(fmt::format("Failed to set MTU: {}", r.error().message())));
  }
  const std::uint32_t queue = config.adapter_queue_length == 0 ? kDefaultAdapterQueueLength : config.adapter_queue_length;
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
  device->offload_ = config.adapter_offload;
  device->adapter_ = std::move(*adapter);
  device->session_ = std::move(*session);
  return device;
}

TunDevice::~TunDevice() {
  session_.reset();
  adapter_.reset();
}

Result<std::optional<TunDevice::Received>> TunDevice::try_receive(std::span<std::uint8_t> buffer) {
  auto got = session_->try_receive(buffer);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<Received>();
  const std::size_t n = **got;
  if (!offload_) return std::optional(Received{buffer.first(std::min(n, buffer.size())), false});
  if (n < kOffloadHeader) return std::optional(Received{});
  auto packet = buffer.subspan(kOffloadHeader, std::min(n, buffer.size()) - kOffloadHeader);
  // struct virtio_net_hdr: flags, gso_type, hdr_len, gso_size, csum_start, csum_offset (host order).
  const std::uint8_t flags = buffer[0];
  std::uint16_t csum_start = 0, csum_offset = 0;
  std::memcpy(&csum_start, &buffer[6], 2);
  std::memcpy(&csum_offset, &buffer[8], 2);
  if ((flags & 1) != 0 && csum_start + std::size_t{csum_offset} + 2 <= packet.size()) {
    // The field holds the pseudo-header sum; the sum over the rest completes it.
    std::uint8_t* field = packet.data() + csum_start + csum_offset;
    const std::uint16_t sum = ones_sum(packet.subspan(csum_start));
    const std::uint16_t c = static_cast<std::uint16_t>(~sum);
    field[0] = static_cast<std::uint8_t>(c >> 8);
    field[1] = static_cast<std::uint8_t>(c);
    return std::optional(Received{packet, true});
  }
  return std::optional(Received{packet, false});
}

Result<void> TunDevice::write_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return fail("packet of {} bytes is longer than {}", packet.size(), kMaxPacket);
  if (offload_) {
    static constexpr std::uint8_t kNoOffload[kOffloadHeader] = {};
    return session_->send_parts(kNoOffload, packet);
  }
  return session_->send(packet);
}

Result<void> TunDevice::write_offloaded(std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
  if (!offload_) return fail("the adapter has no segmentation offload");
  if (packet.size() > kMaxPacket) return fail("packet of {} bytes is longer than {}", packet.size(), kMaxPacket);
  return session_->send_parts(header, packet);
}

}  // namespace tarvelo::tun
