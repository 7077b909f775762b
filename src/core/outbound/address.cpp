/*
 * Gives an Address's port and text from whichever alternative it holds: a host with its port, or a
 * socket address.
 */
#include "core/outbound/address.hpp"

#include <fmt/format.h>

namespace tarvelo::core {

std::uint16_t Address::port() const {
  if (const auto* d = as_domain()) return d->port;
  return std::get<SocketAddress>(value_).port;
}

std::string Address::to_string() const {
  if (const auto* d = as_domain()) return fmt::format("{}:{}", d->host, d->port);
  return std::get<SocketAddress>(value_).to_string();
}

}  // namespace tarvelo::core
