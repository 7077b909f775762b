#pragma once
// TunError: the error of the TUN inbound's device, routing and stack operations.

#include <cstdint>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "core/io_error.hpp"

namespace tarvelo::tun {

class TunError {
 public:
  enum class Kind : std::uint8_t { Device, Routing, Stack, PermissionDenied, Config, Io };

  static TunError device(std::string what) { return TunError(Kind::Device, std::move(what), {}); }
  static TunError routing(std::string what) { return TunError(Kind::Routing, std::move(what), {}); }
  static TunError stack(std::string what) { return TunError(Kind::Stack, std::move(what), {}); }
  static TunError permission_denied(std::string what) { return TunError(Kind::PermissionDenied, std::move(what), {}); }
  static TunError config(std::string what) { return TunError(Kind::Config, std::move(what), {}); }
  static TunError io(core::IoError error) { return TunError(Kind::Io, {}, std::move(error)); }

  Kind kind() const { return kind_; }
  // The payload text (empty for Io).
  const std::string& detail() const { return detail_; }
  const core::IoError& io_error() const { return io_; }
  // "Device error: {}", "Routing error: {}", "Stack error: {}", "Permission denied: {}",
  // "Configuration error: {}", "IO error: {}".
  std::string to_string() const;
  operator tarvelo::Error() const { return tarvelo::Error(to_string()); }  // NOLINT: implicit by design

 private:
  TunError(Kind kind, std::string detail, core::IoError io)
      : kind_(kind), detail_(std::move(detail)), io_(std::move(io)) {}
  Kind kind_;
  std::string detail_;
  core::IoError io_;
};

}  // namespace tarvelo::tun
