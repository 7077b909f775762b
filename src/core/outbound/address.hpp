#pragma once
// The destination of a flow and the description of one flow.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/net/ip.hpp"

namespace tarvelo::core {

// A destination: a host name with a port, or a socket address.
class Address {
 public:
  struct Domain {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Domain&, const Domain&) = default;
  };

  // 0.0.0.0:0
  Address() : value_(std::in_place_index<1>) {}
  Address(Domain domain) : value_(std::move(domain)) {}
  Address(SocketAddress socket) : value_(socket) {}
  static Address domain(std::string host, std::uint16_t port) { return Address(Domain{std::move(host), port}); }
  static Address socket(SocketAddress socket) { return Address(socket); }

  bool is_domain() const { return std::holds_alternative<Domain>(value_); }
  bool is_socket() const { return std::holds_alternative<SocketAddress>(value_); }
  const Domain* as_domain() const { return std::get_if<Domain>(&value_); }
  const SocketAddress* as_socket() const { return std::get_if<SocketAddress>(&value_); }
  std::uint16_t port() const;

  // "host:443", "1.2.3.4:80", "[::1]:80"
  std::string to_string() const;

  friend bool operator==(const Address&, const Address&) = default;

 private:
  std::variant<Domain, SocketAddress> value_;
};

// The optional user record a session may carry (the TUN inbound never sets it).
struct SessionUser {
  std::string name;
  std::string group;
  std::uint32_t id = 0;
};

enum class SessionKind : std::uint8_t { Tcp = 0, Udp = 1 };

// One flow, as the TUN inbound describes it to the router and the outbound.
struct Session {
  std::string inbound_tag;
  std::optional<SessionUser> user;
  SocketAddress source;
  Address destination;
  std::chrono::system_clock::time_point created_at{};
  SessionKind kind = SessionKind::Tcp;
};

}  // namespace tarvelo::core
