/*
 * Creates a named network namespace with the ip tool, deletes it on destruction, and opens TUN
 * devices inside it from a helper thread.
 */
#include "netns/netns.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace tarvelo::testing {

// Output is discarded; std::system returns 0 only when the command exited with 0.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

Netns::Netns(const std::string& prefix) : name_(prefix + "-" + std::to_string(getpid())) {
  // Removes any namespace already under this name so the add below does not fail on it; this
  // result is ignored.
  sh("ip netns del " + name_);
  ok_ = sh("ip netns add " + name_) && sh("ip -n " + name_ + " link set lo up");
}

Netns::~Netns() { sh("ip netns del " + name_); }

bool Netns::enter() const {
  const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

int Netns::open_tun(const std::string& ifname) const {
  int result = -1;
  // A TUN device belongs to the namespace of the thread that creates it.
  std::thread([&] {
    if (!enter()) return;
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // ifr is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated.
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      close(fd);
      return;
    }
    result = fd;
  }).join();
  return result;
}

}  // namespace tarvelo::testing
