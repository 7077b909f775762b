/*
 * Answers volume serial number queries: only the system drive root is accepted, and the serial
 * comes from the root filesystem's statfs id. One process-wide instance, guarded by a mutex, is
 * built on first use and can be swapped out.
 */
#include "platform/volume.hpp"

#include <sys/statfs.h>

#include <mutex>

namespace tarvelo::platform {

namespace {

class LinuxVolumes final : public Volumes {
 public:
  std::expected<std::uint32_t, Win32Error> volume_serial_number(std::string_view root) override {
    // Only the system drive exists here; "C:\" and "C:/" name it, in either letter case.
    if (root.size() != 3 || (root[0] != 'C' && root[0] != 'c') || root[1] != ':' ||
        (root[2] != '\\' && root[2] != '/')) {
      return std::unexpected(Win32Error{kErrorPathNotFound});
    }
    struct statfs st {};
    if (::statfs("/", &st) != 0) return std::unexpected(Win32Error{kErrorNotReady});
    // Of the two fsid words, only the first is kept as the 32-bit serial. It describes "/",
    // whichever spelling of the drive root was accepted.
    return static_cast<std::uint32_t>(st.f_fsid.__val[0]);
  }
};

std::mutex g_mutex;
std::shared_ptr<Volumes> g_volumes;

}  // namespace

std::shared_ptr<Volumes> volumes() {
  std::lock_guard lock(g_mutex);
  if (!g_volumes) g_volumes = std::make_shared<LinuxVolumes>();
  return g_volumes;
}

std::shared_ptr<Volumes> install_volumes(std::shared_ptr<Volumes> v) {
  std::lock_guard lock(g_mutex);
  // Installing nullptr makes the next volumes() call build a fresh LinuxVolumes.
  auto previous = std::move(g_volumes);
  g_volumes = std::move(v);
  return previous;
}

}  // namespace tarvelo::platform
