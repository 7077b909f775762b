#pragma once
// FakeIpPool: the two-way mapping between domains and the private "fake" IPv4 addresses that the
// local DNS server hands out, so that a connection to a fake address can be turned back into the
// name it was asked for.
//
// Addresses are handed out from `base` + 4 upwards, one per new domain; once the range is used up
// the allocation starts again at the bottom and an address handed out again first loses its older
// domain. Offsets 0 to 3 (network, adapter, next hop) and 244 to 255 (the TCP stack's NAT source
// addresses and the last address of the first /24) are never handed out, in any pass.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/net/ip.hpp"

namespace tarvelo::tun {

struct FakeIpError {
  std::string cidr;  // the rejected text
  std::string to_string() const;
};

class FakeIpPool {
 public:
  // Parses "a.b.c.d/p". Rejects malformed texts and prefixes whose pool would hold no address
  // outside the reserved offsets (31 and 32).
  static std::expected<FakeIpPool, FakeIpError> create(std::string_view cidr);

  FakeIpPool(FakeIpPool&& other) noexcept;
  FakeIpPool& operator=(FakeIpPool&&) = delete;
  FakeIpPool(const FakeIpPool&) = delete;

  // The domain's address, allocated when it has none. Never fails.
  core::IpAddress allocate(const std::string& domain);
  // The domain mapped to `address`, if any.
  std::optional<std::string> lookup_domain(const core::IpAddress& address) const;

  // The address part of the CIDR text, as given.
  const core::IpAddress& base() const { return base_; }
  std::uint32_t base_u32() const { return base_u32_; }
  // 2^(32 - prefix) - 2: the fake range the flow tasks test is base + 1 to base + size.
  std::uint32_t size() const { return size_; }
  // How many addresses the pool hands out before it reuses one.
  std::uint32_t capacity() const { return capacity_; }
  // Whether `address` lies in the fake range (base + 1 to base + size).
  bool is_fake(const core::IpAddress& address) const;
  std::size_t mapping_count() const;

 private:
  FakeIpPool(core::IpAddress base, std::uint32_t size);
  // The address of the n-th allocation (n counting from 4).
  core::IpAddress address_of(std::uint32_t n) const;

  core::IpAddress base_;
  std::uint32_t base_u32_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  std::atomic<std::uint32_t> counter_{4};
  // Lock order: ip_lock_ before domain_lock_.
  mutable std::shared_mutex ip_lock_;
  std::unordered_map<std::uint32_t, std::string> ip_to_domain_;
  mutable std::shared_mutex domain_lock_;
  std::unordered_map<std::string, std::uint32_t> domain_to_ip_;
};

// An IPv4 address as a big-endian 32-bit number.
std::uint32_t ipv4_u32(const core::IpAddress& address);
core::IpAddress ipv4_from_u32(std::uint32_t value);

}  // namespace tarvelo::tun
