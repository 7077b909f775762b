/*
 * Renders a TunError as text: the kind picks a fixed prefix and the detail follows, except for Io,
 * which prints the wrapped IoError instead.
 */
#include "tun/error.hpp"

#include <fmt/format.h>

namespace tarvelo::tun {

std::string TunError::to_string() const {
  switch (kind_) {
    case Kind::Device: return fmt::format("Device error: {}", detail_);
    case Kind::Routing: return fmt::format("Routing error: {}", detail_);
    case Kind::Stack: return fmt::format("Stack error: {}", detail_);
    case Kind::PermissionDenied: return fmt::format("Permission denied: {}", detail_);
    case Kind::Config: return fmt::format("Configuration error: {}", detail_);
    case Kind::Io: return fmt::format("IO error: {}", io_.to_string());
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

}  // namespace tarvelo::tun
