#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tarvelo::platform {

namespace {

std::string errno_text(int e) { return std::system_category().message(e); }

// One open TUN descriptor; the interface exists while it is open.
struct TunFd {
  int fd = -1;
  explicit TunFd(int f) : fd(f) {}
  ~TunFd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> interface_ioctl(const std::string& name, unsigned long request, ifreq& req) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail("{}", errno_text(errno));
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int rc = ::ioctl(s, request, &req);
  const int e = errno;
  ::close(s);
  if (rc < 0) return fail("{}", errno_text(e));
  return {};
}

class LinuxTunSession final : public TunSession {
 public:
  explicit LinuxTunSession(std::shared_ptr<TunFd> fd) : fd_(std::move(fd)) {}

  Result<std::optional<std::size_t>> try_receive(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_->fd, buffer.data(), buffer.size());
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      return fail("{}", errno_text(errno));
    }
  }

  Result<void> send_parts(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
    iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                      {const_cast<std::uint8_t*>(second.data()), second.size()}};
    for (;;) {
      const ssize_t n = ::writev(fd_->fd, parts, 2);
      if (n >= 0) return {};
      if (errno == EINTR) continue;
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

class LinuxTunAdapter final : public TunAdapterHandle {
 public:
  LinuxTunAdapter(std::string name, std::shared_ptr<TunFd> fd, std::uint32_t index)
      : name_(std::move(name)), fd_(std::move(fd)), index_(index) {}

  const std::string& name() const override { return name_; }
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

  Result<std::unique_ptr<TunSession>> start_session(std::uint32_t /*ring_capacity*/) override {
    const int flags = ::fcntl(fd_->fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd_->fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail("{}", errno_text(errno));
    return std::unique_ptr<TunSession>(std::make_unique<LinuxTunSession>(fd_));
  }

 private:
  std::string name_;
  std::shared_ptr<TunFd> fd_;
  std::uint32_t index_;
};

class LinuxTunDriver final : public TunDriver {
 public:
  Result<std::unique_ptr<TunAdapterHandle>> create_adapter(const std::string& name,
                                                           const std::string& /*tunnel_type*/) override {
    if (name.empty() || name.size() >= IFNAMSIZ) return fail("invalid adapter name '{}'", name);
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("{}", errno_text(errno));
    auto holder = std::make_shared<TunFd>(fd);
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &req) < 0) {
      const int e = errno;
      if (e == EBUSY) return fail("an adapter named '{}' already exists", name);
      return fail("{}", errno_text(e));
    }
    ifreq up{};
    if (auto r = interface_ioctl(name, SIOCGIFFLAGS, up); !r) return std::unexpected(r.error());
    up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP | IFF_RUNNING);
    if (auto r = interface_ioctl(name, SIOCSIFFLAGS, up); !r) return std::unexpected(r.error());
    const unsigned index = ::if_nametoindex(name.c_str());
    return std::unique_ptr<TunAdapterHandle>(std::make_unique<LinuxTunAdapter>(name, std::move(holder), index));
  }

  Result<std::unique_ptr<TunAdapterHandle>> create_adapter(const std::string& name, const std::string& tunnel_type,
                                                           const TunAdapterOptions& options) override {
    if (!options.offload) return create_adapter(name, tunnel_type);
    if (name.empty() || name.size() >= IFNAMSIZ) return fail("invalid adapter name '{}'", name);
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("{}", errno_text(errno));
    auto holder = std::make_shared<TunFd>(fd);
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &req) < 0) {
      const int e = errno;
      if (e == EBUSY) return fail("an adapter named '{}' already exists", name);
      return fail("{}", errno_text(e));
    }
    // The 10-byte struct virtio_net_hdr; TCP may come as segments of up to 64 KiB with the
    // checksum left to complete. (UDP is segmented by the system.)
    int header = 10;
    const unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &header) < 0 || ::ioctl(fd, TUNSETOFFLOAD, features) < 0) {
      return fail("segmentation offload: {}", errno_text(errno));
    }
    ifreq up{};
    if (auto r = interface_ioctl(name, SIOCGIFFLAGS, up); !r) return std::unexpected(r.error());
    up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP | IFF_RUNNING);
    if (auto r = interface_ioctl(name, SIOCSIFFLAGS, up); !r) return std::unexpected(r.error());
    const unsigned index = ::if_nametoindex(name.c_str());
    return std::unique_ptr<TunAdapterHandle>(std::make_unique<LinuxTunAdapter>(name, std::move(holder), index));
  }
};

}  // namespace

Result<std::shared_ptr<TunDriver>> load_tun_driver() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("/dev/net/tun: {}", errno_text(errno));
  ::close(fd);
  return std::shared_ptr<TunDriver>(std::make_shared<LinuxTunDriver>());
}

}  // namespace tarvelo::platform
