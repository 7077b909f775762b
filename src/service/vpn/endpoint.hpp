#pragma once
// Host and port texts, one-address networks and the system resolver, as the session code uses them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/net/ip.hpp"

namespace tarvelo::service {

// "host:port"; an IPv6 address goes in brackets ("[2001:db8::1]:443"), a host already in brackets
// stays as it is.
std::string endpoint_text(std::string_view host, std::uint16_t port);

// A host text without the brackets of an IPv6 literal ("[::1]" gives "::1").
std::string_view unbracketed(std::string_view host);

// The IP address a host text names literally (IPv4, or IPv6 with or without brackets), or none.
std::optional<core::IpAddress> ip_literal(std::string_view host);

// The network of exactly one address: "{}/32" for IPv4, "{}/128" for IPv6.
core::IpNetwork host_network(const core::IpAddress& address);

// Resolves a host and port through the system resolver on the runtime's pool for blocking work.
// Every address found, in the resolver's order (an IP literal yields itself without a query), or
// the resolver's error text. An empty list is a success with nothing found.
boost::asio::awaitable<std::expected<std::vector<core::SocketAddress>, std::string>> resolve_host(std::string host,
                                                                                                std::uint16_t port);

}  // namespace tarvelo::service
