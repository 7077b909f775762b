/*
 * Fills the whole span from the kernel's getrandom, retrying when a signal interrupts it.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tarvelo::platform {

bool system_random(std::span<std::byte> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call wrote nothing, so the loop simply asks again.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tarvelo::platform
