/*
 * Formats and strips host texts, builds one-address networks and resolves host names. resolve_host
 * moves the blocking resolver call onto the runtime's pool for blocking work. It hands back either
 * the addresses or the resolver's error text.
 */
#include "service/vpn/endpoint.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "rt/runtime.hpp"

namespace tarvelo::service {

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string endpoint_text(std::string_view host, std::uint16_t port) {
  // Any colon marks an unbracketed IPv6 literal, so "::1" with 443 gives "[::1]:443" while
  // "example.com" stays bare.
  if (host.find(':') != std::string_view::npos && host.front() != '[') return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<core::IpAddress> ip_literal(std::string_view host) { return core::IpAddress::parse(unbracketed(host)); }

core::IpNetwork host_network(const core::IpAddress& address) {
  return core::IpNetwork(address, address.is_v4() ? 32 : 128);
}

namespace {

using Resolved = std::expected<std::vector<core::SocketAddress>, std::string>;

Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  if (host.empty()) return std::unexpected(std::string("empty host name"));
  // A literal skips the resolver and yields exactly one address.
  if (auto literal = core::IpAddress::parse(host)) return std::vector<core::SocketAddress>{{*literal, port}};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for a single socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno, not in the gai_strerror text.
    if (rc == EAI_SYSTEM) return std::unexpected(std::string(std::strerror(errno)));
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<core::SocketAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &sa->sin_addr, 4);
      // The port arrives in network byte order, and ntohs converts it to host order.
      out.push_back({core::IpAddress::v4(b), ntohs(sa->sin_port)});
    } else if (a->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.push_back({core::IpAddress::v6(b), ntohs(sa->sin6_port)});
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

boost::asio::awaitable<Resolved> resolve_host(std::string host, std::uint16_t port) {
  // The lambda owns a copy of the name, because unbracketed returns a view into host and the
  // lookup runs on the blocking pool.
  auto lookup = [name = std::string(unbracketed(host)), port] { return resolve_blocking(name, port); };
  std::optional<Resolved> result;
  result = co_await rt::spawn_blocking(std::move(lookup));
  co_return std::move(*result);
}

}  // namespace tarvelo::service
