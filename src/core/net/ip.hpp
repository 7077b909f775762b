#pragma once
// IP addresses, socket addresses and networks as plain values, without any socket library, so that
// records such as `Address` and `Session` can be used by protocol code that does no I/O.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvelo::core {

class IpAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  // 0.0.0.0
  IpAddress() = default;
  static IpAddress v4(std::array<std::uint8_t, 4> bytes);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return v4({a, b, c, d}); }
  static IpAddress v6(std::array<std::uint8_t, 16> bytes);
  // Dotted IPv4 or IPv6 text (no brackets, no zone).
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // 4 or 16 bytes in network order.
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), is_v4() ? 4u : 16u}; }
  std::array<std::uint8_t, 4> v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  const std::array<std::uint8_t, 16>& v6_bytes() const { return bytes_; }

  // Dotted IPv4 text or the usual compressed IPv6 text.
  std::string to_string() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first 4
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80"
  std::string to_string() const;
  static std::optional<SocketAddress> parse(std::string_view text);

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// An address with a prefix length ("10.0.0.0/8", "2001:db8::/32").
class IpNetwork {
 public:
  IpNetwork(IpAddress address, std::uint8_t prefix_len);
  // nullopt for a malformed text or a prefix longer than the family allows.
  static std::optional<IpNetwork> parse(std::string_view text);

  const IpAddress& address() const { return address_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  // Same family and the first prefix_len bits agree.
  bool contains(const IpAddress& ip) const;
  std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;

 private:
  IpAddress address_;
  std::uint8_t prefix_len_;
};

}  // namespace tarvelo::core
