#pragma once
// IP Helper: the IPv4 route table, interface alias/LUID/index conversions, interface addresses,
// the neighbour cache and interface counters. Linux: rtnetlink through libmnl, acting on the
// calling thread's network namespace; the LUID is the interface index.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/win32_error.hpp"

namespace tarvelo::platform {

using Ipv4 = std::array<std::uint8_t, 4>;

struct Ipv4Route {
  Ipv4 destination{};
  std::uint8_t prefix_len = 0;
  std::optional<Ipv4> gateway;            // none: on-link
  std::optional<std::uint32_t> if_index;  // none: chosen by the system from the gateway
  std::uint32_t metric = 0;
  friend bool operator==(const Ipv4Route&, const Ipv4Route&) = default;
};

struct Ipv4Address {
  std::uint32_t if_index = 0;
  Ipv4 address{};
  std::uint8_t prefix_len = 0;
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct InterfaceCounters {
  std::uint64_t in_octets = 0;
  std::uint64_t out_octets = 0;
  std::uint64_t in_packets = 0;
  std::uint64_t out_packets = 0;
};

class IpHelper {
 public:
  virtual ~IpHelper() = default;
  virtual Result<std::vector<Ipv4Route>> get_ipv4_routes() = 0;
  virtual Result<void> create_route(const Ipv4Route& route) = 0;  // fails when it exists
  // Deletes the route; an unset gateway or interface matches any. Fails when nothing matched.
  virtual Result<void> delete_route(const Ipv4Route& route) = 0;
  // CreateIpForwardEntry2 / DeleteIpForwardEntry2: a route made by management (static), with
  // Windows' identity of a route (destination, prefix, interface, next hop: two routes that differ
  // in one of them live side by side) and its error codes: ERROR_FILE_EXISTS (80) when a route with
  // that identity exists, ERROR_NOT_FOUND (1168) when a deletion matched nothing. An unset gateway
  // or interface in a deletion matches any.
  virtual std::expected<void, Win32Error> create_forward_entry(const Ipv4Route& route) = 0;
  virtual std::expected<void, Win32Error> delete_forward_entry(const Ipv4Route& route) = 0;
  virtual Result<std::uint64_t> alias_to_luid(const std::string& alias) = 0;
  virtual Result<std::uint32_t> luid_to_index(std::uint64_t luid) = 0;
  virtual Result<std::uint64_t> index_to_luid(std::uint32_t index) = 0;
  virtual Result<std::vector<Ipv4Address>> get_ipv4_addresses() = 0;
  // Replaces the interface's IPv4 addresses with this one.
  virtual Result<void> set_ipv4_address(const Ipv4Address& address) = 0;
  // Adds the address beside the interface's others.
  virtual Result<void> add_ipv4_address(const Ipv4Address& address) = 0;
  // The interface's IPv4 metric (SetIpInterfaceEntry). Linux has no metric of an interface: it
  // becomes the metric of the routes the interface's own addresses make (their prefix routes).
  virtual Result<void> set_interface_metric(std::uint32_t if_index, std::uint32_t metric) = 0;
  // Deletes the neighbour entries of an interface.
  virtual Result<void> flush_neighbours(std::uint32_t if_index) = 0;
  virtual Result<InterfaceCounters> interface_counters(std::uint64_t luid) = 0;
};

std::shared_ptr<IpHelper> make_ip_helper();

// "a.b.c.d" ↔ Ipv4; parsing accepts exactly four decimal numbers of at most 3 digits, each ≤ 255.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(const Ipv4& address);
// Whether the text is an IP literal: an IPv4 address as parse_ipv4 reads it, or an IPv6 address.
bool is_ip_literal(std::string_view text);

}  // namespace tarvelo::platform
