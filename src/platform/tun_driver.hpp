#pragma once
// The virtual-adapter driver. On this platform TUN devices stand in for it: the driver is usable
// when the TUN control device exists.

#include <filesystem>

namespace tarvelo::platform {

// The path whose presence means the adapter driver can be used ("/dev/net/tun" here).
std::filesystem::path tun_driver_path();

}  // namespace tarvelo::platform
