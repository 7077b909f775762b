// A process that configures the adapter's networking and then waits to be killed: it enters the
// namespace named by its first argument, opens the TUN device named by its second, configures it
// with the process's own platform (state root and resolver file from the environment), prints
// "configured" and sleeps.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tun/routing/windows_network_setup.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int ns = ::open((std::string("/run/netns/") + argv[1]).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return 3;
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, argv[2], IFNAMSIZ - 1);
  if (tun < 0 || ::ioctl(tun, TUNSETIFF, &ifr) != 0) return 4;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return 5;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return 5;

  using namespace tarvelo;
  tun::TunInboundConfig config;
  config.interface_name = argv[2];
  config.addresses = {*core::IpAddress::parse("198.18.0.1")};
  config.routes = {*core::IpNetwork::parse("0.0.0.0/1"), *core::IpNetwork::parse("128.0.0.0/1")};
  config.route_exclude = {*core::IpNetwork::parse("203.0.113.7/32")};
  config.auto_route = true;
  tun::RoutingState state;
  auto setup = tun::routing::make_windows_network_setup();
  auto configured = setup->configure_routing(state, config);
  std::printf("%s\n", configured ? "configured" : configured.error().to_string().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
