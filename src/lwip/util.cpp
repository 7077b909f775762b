/*
 * Converts lwIP addresses into socket addresses, formats and hashes them, and holds the one
 * process-wide mutex that guards lwIP, created on its first use as a function-local static.
 */
#include "lwip/util.hpp"

#include <cstring>

#include "common/log.hpp"
#include "lwip/ip_addr.h"

namespace tarvelo::lwip {

std::string SocketAddr::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_v6().to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const noexcept {
  std::size_t h = std::hash<std::uint16_t>{}(a.port);
  // IPv4 mixes the address's hash into the port's hash; IPv6 folds in all 16 bytes, multiplying by
  // 131 before each byte.
  if (a.ip.is_v4()) {
    h ^= std::hash<std::uint32_t>{}(a.ip.to_v4().to_uint()) * 0x9e3779b97f4a7c15ULL;
  } else {
    const auto bytes = a.ip.to_v6().to_bytes();
    for (auto b : bytes) h = h * 131 + b;
  }
  return h;
}

SocketAddr socket_addr_from_lwip(const ip_addr* addr, std::uint16_t port) {
  if (IP_IS_V4(addr)) {
    // lwIP keeps the address in network order; the first octet is the lowest byte in memory.
    boost::asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), &ip_2_ip4(addr)->addr, 4);
    return {boost::asio::ip::address_v4(b), port};
  }
  if (IP_IS_V6(addr)) {
    boost::asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), ip_2_ip6(addr)->addr, 16);
    return {boost::asio::ip::address_v6(b), port};
  }
  // An address of neither family becomes the IPv4 any address, keeping the port.
  TLOG_WARN("lwip::util", "Unsupported IP address type");
  return {boost::asio::ip::address_v4::any(), port};
}

std::mutex& lwip_mutex() {
  static std::mutex m;
  return m;
}

std::string LwipError::debug() const {
  // AtomicMutexErr carries no lwIP code, so its text is fixed.
  if (kind_ == Kind::AtomicMutexErr) return "AtomicMutexErr(AtomicMutexErr)";
  return fmt::format("LwIP({})", static_cast<int>(code_));
}

}  // namespace tarvelo::lwip
