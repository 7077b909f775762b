/*
 * Parses, prints and matches IPv4 and IPv6 addresses, socket addresses and CIDR networks. Address
 * text conversion relies on inet_pton and inet_ntop, while port and prefix numbers go through
 * std::from_chars. Every parser returns nullopt on any malformed input.
 */
#include "core/net/ip.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tarvelo::core {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) {
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, so the text is copied into a 64-byte buffer. Longer
  // texts cannot be addresses and are rejected before the copy.
  if (text.empty() || text.size() > 63) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, 16> raw{};
  // IPv4 is tried first, so only dotted-quad text becomes a v4 address.
  if (::inet_pton(AF_INET, buf, raw.data()) == 1) return v4({raw[0], raw[1], raw[2], raw[3]});
  if (::inet_pton(AF_INET6, buf, raw.data()) == 1) return v6(raw);
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

namespace {
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits; from_chars for an unsigned type accepts no sign. Values above
  // 65535 are rejected, and the five-character cap keeps the value from overflowing.
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}
}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // A bracketed host must be followed directly by ":port", and the host inside the brackets must
    // be IPv6: "[::1]:443" gives ::1 and 443.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto ip = IpAddress::parse(host);
    auto p = parse_port(port);
    if (!ip || !ip->is_v6() || !p) return std::nullopt;
    return SocketAddress{*ip, *p};
  }
  // The last colon splits host from port. An unbracketed IPv6 text such as "::1:80" parses as v6
  // and is then refused by the is_v4 check.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = IpAddress::parse(text.substr(0, colon));
  auto p = parse_port(text.substr(colon + 1));
  if (!ip || !ip->is_v4() || !p) return std::nullopt;
  return SocketAddress{*ip, *p};
}

IpNetwork::IpNetwork(IpAddress address, std::uint8_t prefix_len) : address_(address), prefix_len_(prefix_len) {
  const std::uint8_t max = address.is_v4() ? 32 : 128;
  // The constructor clamps a prefix that is too long, whereas parse rejects one.
  if (prefix_len_ > max) prefix_len_ = max;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddress::parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const auto len_text = text.substr(slash + 1);
  unsigned len = 0;
  auto [ptr, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  if (len_text.empty() || ec != std::errc() || ptr != len_text.data() + len_text.size()) return std::nullopt;
  // Address bits past the prefix are kept as given. contains ignores them, and to_string prints
  // them.
  if (len > (ip->is_v4() ? 32u : 128u)) return std::nullopt;
  return IpNetwork(*ip, static_cast<std::uint8_t>(len));
}

bool IpNetwork::contains(const IpAddress& ip) const {
  if (ip.family() != address_.family()) return false;
  const auto a = address_.bytes();
  const auto b = ip.bytes();
  const unsigned full = prefix_len_ / 8;
  const unsigned rest = prefix_len_ % 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  if (rest == 0) return true;
  // Compares only the top bits of the partial byte. For prefix 20, full is 2 and rest is 4, so
  // 0xff00 >> 4 cut to 8 bits gives the mask 0xf0.
  const auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
  return (a[full] & mask) == (b[full] & mask);
}

std::string IpNetwork::to_string() const { return fmt::format("{}/{}", address_.to_string(), prefix_len_); }

}  // namespace tarvelo::core
