#pragma once
// Volume information: the serial number GetVolumeInformationW gives for a root such as "C:\".
//
// On this platform the system volume "C:\" is the root filesystem, and its serial number is the
// first 32-bit word of the filesystem id that statfs reports for "/". Tests install another source
// through `install_volumes`.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "platform/win32_error.hpp"

namespace tarvelo::platform {

class Volumes {
 public:
  virtual ~Volumes() = default;
  // GetVolumeInformationW(root, ..., &serial, ...), asking for the serial number only.
  virtual std::expected<std::uint32_t, Win32Error> volume_serial_number(std::string_view root) = 0;
};

std::shared_ptr<Volumes> volumes();
std::shared_ptr<Volumes> install_volumes(std::shared_ptr<Volumes> volumes);

}  // namespace tarvelo::platform
