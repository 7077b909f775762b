/*
 * Names the Linux TUN clone device node as the tunnel driver path.
 */
#include "platform/tun_driver.hpp"

namespace tarvelo::platform {

std::filesystem::path tun_driver_path() { return "/dev/net/tun"; }

}  // namespace tarvelo::platform
