/*
 * Creates Linux TUN interfaces through /dev/net/tun and moves packets through them. The driver
 * opens the device, attaches the name with TUNSETIFF, optionally enables the virtio-net header and
 * kernel offloads, and sets the interface up. The descriptor is held in a shared TunFd, so the
 * adapter handle and every session it starts keep it open until the last one goes. start_session
 * makes the descriptor non-blocking and returns a plain session, or, when the adapter was created
 * with the virtio-net header, a session that adds and parses that 10-byte header around each
 * packet. An empty optional from a receive means no packet is waiting right now.
 */
#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/uio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace tarvelo::platform {

namespace {

std::string errno_text(int e) { return std::system_category().message(e); }

// The virtio-net header that IFF_VNET_HDR puts in front of every packet (linux/virtio_net.h,
// which C++ cannot include), in the host's byte order, and the constants of its fields.
struct VirtioNetHdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
// The kernel header is exactly 10 bytes, so readv and writev rely on this struct having no
// padding.
static_assert(sizeof(VirtioNetHdr) == 10);
constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_F_DATA_VALID = 2;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_UDP_L4 = 5;
// Flag added to the segmentation type for ECN. It is masked off before the type is matched.
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;
// TUNSETOFFLOAD bits for UDP segmentation (kernel 6.2), newer than this system's headers.
constexpr unsigned kTunFUso4 = 0x20;
constexpr unsigned kTunFUso6 = 0x40;

// One open TUN descriptor; the interface exists while it is open.
struct TunFd {
  // -1 means there is nothing to close.
  int fd = -1;
  explicit TunFd(int f) : fd(f) {}
  ~TunFd() {
    if (fd >= 0) ::close(fd);
  }
};

// SIOC* requests need a socket rather than the TUN descriptor, so a short-lived datagram socket is
// opened for each call. The name is copied to at most IFNAMSIZ-1 bytes into a zero-initialized
// request, which keeps it terminated.
Result<void> interface_ioctl(const std::string& name, unsigned long request, ifreq& req) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail("{}", errno_text(errno));
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int rc = ::ioctl(s, request, &req);
  // errno is saved before close, which could overwrite it.
  const int e = errno;
  ::close(s);
  if (rc < 0) return fail("{}", errno_text(e));
  return {};
}

class LinuxTunSession final : public TunSession {
 public:
  explicit LinuxTunSession(std::shared_ptr<TunFd> fd) : fd_(std::move(fd)) {}

  // A TUN read returns one packet. EINTR is retried, and EAGAIN on the non-blocking descriptor
  // returns an empty optional rather than an error.
  Result<std::optional<std::size_t>> try_receive(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_->fd, buffer.data(), buffer.size());
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      return fail("{}", errno_text(errno));
    }
  }

  Result<void> send(std::span<const std::uint8_t> packet) override {
    for (;;) {
      const ssize_t n = ::write(fd_->fd, packet.data(), packet.size());
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      return fail("{}", errno_text(errno));
    }
  }

  int read_wait_handle() const override { return fd_->fd; }

 private:
  std::shared_ptr<TunFd> fd_;
};

// A session of an adapter opened with IFF_VNET_HDR: every read and write carries a virtio-net
// header in front of the packet.
class LinuxOffloadTunSession final : public TunSession {
 public:
  explicit LinuxOffloadTunSession(std::shared_ptr<TunFd> fd) : fd_(std::move(fd)) {}

  // Plain reads cannot hold super-packets, so any segmentation type fails. A checksum the kernel
  // left partial is completed here.
  Result<std::optional<std::size_t>> try_receive(std::span<std::uint8_t> buffer) override {
    TunOffload offload;
    auto r = try_receive_offload(buffer, offload);
    if (!r || !*r) return r;
    if (offload.gso != TunOffload::Gso::None) return fail("offloaded packet of {} bytes on a plain read", **r);
    if (offload.needs_csum) {
      // The field must lie inside the packet. With csum_start 20 and csum_offset 16, the checksum
      // occupies bytes 36 and 37, so at least 38 bytes are needed.
      const std::size_t at = std::size_t{offload.csum_start} + offload.csum_offset;
      if (at + 2 > **r) return fail("checksum offset beyond the packet");
      complete_checksum(buffer.subspan(offload.csum_start, **r - offload.csum_start), offload.csum_offset);
    }
    return r;
  }

  Result<void> send(std::span<const std::uint8_t> packet) override {
    // Sent as one part with a value-initialized TunOffload.
    const std::span<const std::uint8_t> parts[] = {packet};
    return send_offload(parts, TunOffload{});
  }

  int read_wait_handle() const override { return fd_->fd; }

  bool offloads() const override { return true; }

  Result<std::optional<std::size_t>> try_receive_offload(std::span<std::uint8_t> buffer, TunOffload& offload) override {
    VirtioNetHdr hdr{};
    // The header goes into hdr and the packet directly into the caller's buffer, so no copy is
    // needed.
    iovec iov[2] = {{&hdr, sizeof hdr}, {buffer.data(), buffer.size()}};
    for (;;) {
      const ssize_t n = ::readv(fd_->fd, iov, 2);
      if (n >= 0) {
        // Fewer than 10 bytes cannot even hold the header.
        if (static_cast<std::size_t>(n) < sizeof hdr) return fail("short read of {} bytes", n);
        offload = {};
        switch (hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
          case VIRTIO_NET_HDR_GSO_NONE: break;
          case VIRTIO_NET_HDR_GSO_TCPV4: offload.gso = TunOffload::Gso::TcpV4; break;
          case VIRTIO_NET_HDR_GSO_TCPV6: offload.gso = TunOffload::Gso::TcpV6; break;
          case VIRTIO_NET_HDR_GSO_UDP_L4: offload.gso = TunOffload::Gso::Udp; break;
          default: return fail("unsupported segmentation type {}", static_cast<int>(hdr.gso_type));
        }
        offload.needs_csum = (hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0;
        offload.hdr_len = hdr.hdr_len;
        offload.gso_size = hdr.gso_size;
        offload.csum_start = hdr.csum_start;
        offload.csum_offset = hdr.csum_offset;
        // The length returned is that of the packet alone, without the header.
        return std::optional<std::size_t>(static_cast<std::size_t>(n) - sizeof hdr);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      return fail("{}", errno_text(errno));
    }
  }

  Result<void> send_offload(std::span<const std::span<const std::uint8_t>> parts, const TunOffload& offload) override {
    VirtioNetHdr hdr{};
    switch (offload.gso) {
      case TunOffload::Gso::None: hdr.gso_type = VIRTIO_NET_HDR_GSO_NONE; break;
      case TunOffload::Gso::TcpV4: hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4; break;
      case TunOffload::Gso::TcpV6: hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV6; break;
      case TunOffload::Gso::Udp: hdr.gso_type = VIRTIO_NET_HDR_GSO_UDP_L4; break;
    }
    hdr.flags = static_cast<std::uint8_t>((offload.needs_csum ? VIRTIO_NET_HDR_F_NEEDS_CSUM : 0) |
                                          (offload.data_valid ? VIRTIO_NET_HDR_F_DATA_VALID : 0));
    hdr.hdr_len = offload.hdr_len;
    hdr.gso_size = offload.gso_size;
    hdr.csum_start = offload.csum_start;
    hdr.csum_offset = offload.csum_offset;
    // Up to seven parts plus the header fit in the stack array, and more parts switch to a heap
    // vector.
    iovec small[8];
    std::vector<iovec> large;
    iovec* iov = small;
    if (parts.size() + 1 > std::size(small)) {
      large.resize(parts.size() + 1);
      iov = large.data();
    }
    iov[0] = {&hdr, sizeof hdr};
    for (std::size_t i = 0; i < parts.size(); ++i)
      iov[i + 1] = {const_cast<std::uint8_t*>(parts[i].data()), parts[i].size()};
    for (;;) {
      if (::writev(fd_->fd, iov, static_cast<int>(parts.size() + 1)) >= 0) return {};
      if (errno == EINTR) continue;
      return fail("{}", errno_text(errno));
    }
  }

 private:
  // Adds the sum of `data` to the partial checksum at `offset` within it and stores the result.
  static void complete_checksum(std::span<std::uint8_t> data, std::size_t offset) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (data.size() % 2) sum += static_cast<std::uint32_t>(data.back()) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const auto folded = static_cast<std::uint16_t>(~sum);
    data[offset] = static_cast<std::uint8_t>(folded >> 8);
    data[offset + 1] = static_cast<std::uint8_t>(folded);
  }

  std::shared_ptr<TunFd> fd_;
};

class LinuxTunAdapter final : public TunAdapterHandle {
 public:
  LinuxTunAdapter(std::string name, std::shared_ptr<TunFd> fd, std::uint32_t index, bool vnet_hdr = false)
      : name_(std::move(name)), fd_(std::move(fd)), index_(index), vnet_hdr_(vnet_hdr) {}

  const std::string& name() const override { return name_; }
  // The interface index serves as the identifier.
  std::uint64_t luid() const override { return index_; }

  Result<void> set_mtu(std::uint32_t mtu) override {
    ifreq req{};
    req.ifr_mtu = static_cast<int>(mtu);
    return interface_ioctl(name_, SIOCSIFMTU, req);
  }

  Result<void> set_queue_length(std::uint32_t packets) override {
    ifreq req{};
    req.ifr_qlen = static_cast<int>(packets);
    return interface_ioctl(name_, SIOCSIFTXQLEN, req);
  }

  // O_NONBLOCK is set on the shared descriptor, so every session reading it gets non-blocking
  // reads.
  Result<std::unique_ptr<TunSession>> start_session(std::uint32_t /*ring_capacity*/) override {
    const int flags = ::fcntl(fd_->fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd_->fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail("{}", errno_text(errno));
    if (vnet_hdr_) return std::unique_ptr<TunSession>(std::make_unique<LinuxOffloadTunSession>(fd_));
    return std::unique_ptr<TunSession>(std::make_unique<LinuxTunSession>(fd_));
  }

 private:
  std::string name_;
  std::shared_ptr<TunFd> fd_;
  std::uint32_t index_;
  bool vnet_hdr_;
};

class LinuxTunDriver final : public TunDriver {
 public:
  Result<std::unique_ptr<TunAdapterHandle>> create_adapter(const std::string& name,
                                                           const std::string& /*tunnel_type*/) override {
    return create(name, false);
  }

  // With IFF_VNET_HDR the kernel hands the reader TCP (and, where it can, UDP) super-packets of up
  // to 64 KiB with the header that describes them, and takes such packets back.
  Result<std::unique_ptr<TunAdapterHandle>> create_offload_adapter(const std::string& name,
                                                                   const std::string& /*tunnel_type*/) override {
    return create(name, true);
  }

 private:
  static Result<std::unique_ptr<TunAdapterHandle>> create(const std::string& name, bool offload) {
    // The name must be non-empty and leave room for the terminator within IFNAMSIZ.
    if (name.empty() || name.size() >= IFNAMSIZ) return fail("invalid adapter name '{}'", name);
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("{}", errno_text(errno));
    // Wrapped right away, so every failure path below closes the descriptor.
    auto holder = std::make_shared<TunFd>(fd);
    ifreq req{};
    req.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &req) < 0) {
      const int e = errno;
      // The kernel answers EBUSY when the name belongs to an interface this call cannot attach to.
      if (e == EBUSY) return fail("an adapter named '{}' already exists", name);
      return fail("{}", errno_text(e));
    }
    if (offload) {
      const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      // UDP segmentation came later than TCP; without either the reader simply gets plain packets.
      if (::ioctl(fd, TUNSETOFFLOAD, tcp | kTunFUso4 | kTunFUso6) < 0) (void)::ioctl(fd, TUNSETOFFLOAD, tcp);
    }
    ifreq up{};
    // Read-modify-write of the flags, so flags already set are kept when up and running are added.
    if (auto r = interface_ioctl(name, SIOCGIFFLAGS, up); !r) return std::unexpected(r.error());
    up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP | IFF_RUNNING);
    if (auto r = interface_ioctl(name, SIOCSIFFLAGS, up); !r) return std::unexpected(r.error());
    // if_nametoindex returns 0 if the name cannot be resolved.
    const unsigned index = ::if_nametoindex(name.c_str());
    return std::unique_ptr<TunAdapterHandle>(std::make_unique<LinuxTunAdapter>(name, std::move(holder), index, offload));
  }
};

}  // namespace

// The fallback for sessions without the virtio-net header. It refuses super-packets, sends a
// single part as it is, and copies several parts into one buffer so the packet goes out in one
// write.
Result<void> TunSession::send_offload(std::span<const std::span<const std::uint8_t>> parts, const TunOffload& offload) {
  if (offload.gso != TunOffload::Gso::None) return fail("the adapter takes no offloaded packets");
  if (parts.size() == 1) return send(parts[0]);
  std::vector<std::uint8_t> packet;
  for (auto p : parts) packet.insert(packet.end(), p.begin(), p.end());
  return send(packet);
}

// Opening and closing the device once only checks that TUN is usable. Each adapter opens its own
// descriptor.
Result<std::shared_ptr<TunDriver>> load_tun_driver() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("/dev/net/tun: {}", errno_text(errno));
  ::close(fd);
  return std::shared_ptr<TunDriver>(std::make_shared<LinuxTunDriver>());
}

}  // namespace tarvelo::platform
