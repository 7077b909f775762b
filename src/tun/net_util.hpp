/*
 * Converts between the core's IP and socket addresses and Asio's, and hashes socket addresses so
 * that pairs of them can key an unordered_map.
 */
#pragma once
// Conversions between the routing core's plain socket addresses and Asio's endpoints and
// addresses, and a hash for socket addresses as table keys.

#include <cstddef>
#include <cstring>
#include <functional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/net/ip.hpp"

namespace tarvelo::tun {

inline boost::asio::ip::address to_asio(const core::IpAddress& ip) {
  if (ip.is_v4()) return boost::asio::ip::address_v4(ip.v4_bytes());
  return boost::asio::ip::address_v6(ip.v6_bytes());
}

inline core::IpAddress from_asio(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return core::IpAddress::v4(ip.to_v4().to_bytes());
  const auto v6 = ip.to_v6();
  // An IPv4-mapped IPv6 address becomes plain IPv4, so it compares and hashes equal to the same
  // IPv4 address.
  if (v6.is_v4_mapped()) return core::IpAddress::v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes());
  return core::IpAddress::v6(v6.to_bytes());
}

inline boost::asio::ip::udp::endpoint to_udp_endpoint(const core::SocketAddress& s) { return {to_asio(s.ip), s.port}; }

inline core::SocketAddress from_endpoint(const boost::asio::ip::udp::endpoint& e) {
  return {from_asio(e.address()), e.port()};
}

struct SocketAddressHash {
  std::size_t operator()(const core::SocketAddress& a) const noexcept {
    // Seeding with the family keeps an IPv4 address apart from an IPv6 one whose bytes sum alike.
    std::size_t h = a.ip.is_v4() ? 4 : 6;
    for (auto b : a.ip.bytes()) h = h * 131 + b;
    return h * 65599 + a.port;
  }
};

struct SocketPairHash {
  template <class Pair>
  std::size_t operator()(const Pair& p) const noexcept {
    SocketAddressHash h;
    // Order matters: (a, b) and (b, a) generally hash differently.
    return h(p.first) * 31 + h(p.second);
  }
};

}  // namespace tarvelo::tun
