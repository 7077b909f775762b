/*
 * Implements the fake-IP pool: create checks the CIDR text and sizes the range, the private
 * constructor works out how many offsets remain once the reserved ones are removed, and allocate
 * maps each new domain to the next counter value through address_of. Two maps hold the mapping in
 * both directions, each under its own shared mutex. Readers take one shared lock, while allocate
 * takes both exclusively, ip_lock_ first, so a domain and its address enter and leave both maps in
 * one step. Addresses are handled as 32-bit integers through ipv4_u32 and ipv4_from_u32.
 */
#include "tun/fake_ip.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"

namespace tarvelo::tun {

namespace {

// Offsets from `base` that are never handed out: the network address, the adapter, the next hop
// (0 to 3) and the TCP stack's NAT source addresses with the last address of the first /24.
constexpr std::uint32_t kFirstOffset = 4;
// address_of skips these 12 offsets by shifting every offset from 244 up by kHoleEnd - kHoleStart.
constexpr std::uint32_t kHoleStart = 244;
constexpr std::uint32_t kHoleEnd = 256;  // exclusive

// Each query for a new name may recycle an address: a console line (log.hpp) through a limit.
log::LineLimit g_recycled_lines{"about recycled fake IPs"};

}  // namespace

std::uint32_t ipv4_u32(const core::IpAddress& address) {
  const auto b = address.v4_bytes();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Inverse of ipv4_u32: each cast keeps the low eight bits of the shifted value.
core::IpAddress ipv4_from_u32(std::uint32_t v) {
  return core::IpAddress::v4(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
}

std::string FakeIpError::to_string() const { return fmt::format("invalid CIDR: {}", cidr); }

std::expected<FakeIpPool, FakeIpError> FakeIpPool::create(std::string_view cidr) {
  const auto slash = cidr.find('/');
  // Exactly one slash is accepted.
  if (slash == std::string_view::npos || cidr.find('/', slash + 1) != std::string_view::npos) {
    return std::unexpected(FakeIpError{std::string(cidr)});
  }
  const auto ip_text = cidr.substr(0, slash);
  auto ip = core::IpAddress::parse(ip_text);
  // Dotted IPv4 only.
  if (!ip || !ip->is_v4() || ip_text.find(':') != std::string_view::npos) {
    return std::unexpected(FakeIpError{std::string(cidr)});
  }
  auto prefix_text = cidr.substr(slash + 1);
  // std::from_chars takes no sign, so one leading '+' is stripped by hand and "/+24" is accepted
  // like "/24".
  if (!prefix_text.empty() && prefix_text.front() == '+') prefix_text.remove_prefix(1);
  std::uint32_t prefix = 0;
  auto [ptr, ec] = std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
  // The whole prefix must be digits: "/24x", an empty prefix and values above 32 all fail.
  if (prefix_text.empty() || ec != std::errc() || ptr != prefix_text.data() + prefix_text.size() || prefix > 32) {
    return std::unexpected(FakeIpError{std::string(cidr)});
  }
  // The 64-bit shift keeps prefix 0 defined, and its size 2^32 - 2 still fits; prefixes 31 and 32
  // get size 0.
  const std::uint32_t size = prefix >= 31 ? 0 : static_cast<std::uint32_t>((std::uint64_t{1} << (32 - prefix)) - 2);
  FakeIpPool pool(*ip, size);
  // Prefix 30 (size 2) also ends here with capacity 0, as does any size of 4 or less.
  if (pool.capacity_ == 0) return std::unexpected(FakeIpError{std::string(cidr)});
  return pool;
}

FakeIpPool::FakeIpPool(core::IpAddress base, std::uint32_t size) : base_(base), base_u32_(ipv4_u32(base)), size_(size) {
  // Offsets kFirstOffset .. size - 1, without the hole.
  if (size_ > kFirstOffset) {
    const std::uint32_t all = size_ - kFirstOffset;
    // For /24, size 254: all = 250, the hole runs 244 to 254 (cut at size), capacity = 240. At
    // size 244 or less the bounds meet and nothing is subtracted.
    const std::uint32_t hole_lo = std::min(std::max(kHoleStart, kFirstOffset), size_);
    const std::uint32_t hole_hi = std::min(kHoleEnd, size_);
    capacity_ = all - (hole_hi > hole_lo ? hole_hi - hole_lo : 0);
  }
}

// Atomics and mutexes cannot be moved: the counter's value is copied and the new pool gets fresh,
// unlocked mutexes, so `other` must not be in use meanwhile.
FakeIpPool::FakeIpPool(FakeIpPool&& other) noexcept
    : base_(other.base_),
      base_u32_(other.base_u32_),
      size_(other.size_),
      capacity_(other.capacity_),
      counter_(other.counter_.load()),
      ip_to_domain_(std::move(other.ip_to_domain_)),
      domain_to_ip_(std::move(other.domain_to_ip_)) {}

core::IpAddress FakeIpPool::address_of(std::uint32_t n) const {
  // Needs capacity_ > 0, which create guarantees. For /24 (capacity 240): n = 4 gives offset 4, n
  // = 243 offset 243, and n = 244 wraps to offset 4; for /16, k = 240 gives offset 244, moved past
  // the hole to 256.
  std::uint32_t k = (n - kFirstOffset) % capacity_;
  std::uint32_t offset = kFirstOffset + k;
  if (offset >= kHoleStart) offset += kHoleEnd - kHoleStart;
  return ipv4_from_u32(base_u32_ + offset);
}

bool FakeIpPool::is_fake(const core::IpAddress& address) const {
  if (!address.is_v4()) return false;
  const std::uint64_t v = ipv4_u32(address);
  // 64-bit sums keep a range near the top of the address space from wrapping. The range also
  // covers reserved offsets, which allocate never hands out.
  return v >= std::uint64_t{base_u32_} + 1 && v <= std::uint64_t{base_u32_} + size_;
}

core::IpAddress FakeIpPool::allocate(const std::string& domain) {
  {
    // Fast path for a known domain: only the domain map's shared lock.
    std::shared_lock lock(domain_lock_);
    if (auto it = domain_to_ip_.find(domain); it != domain_to_ip_.end()) return ipv4_from_u32(it->second);
  }
  std::unique_lock ip_lock(ip_lock_);
  std::unique_lock domain_lock(domain_lock_);
  // Checked again: another thread may have allocated this domain between the shared lock's release
  // and these locks.
  if (auto it = domain_to_ip_.find(domain); it != domain_to_ip_.end()) return ipv4_from_u32(it->second);
  // Both exclusive locks are held, so no other allocation runs between this fetch_add and the
  // store below.
  std::uint32_t n = counter_.fetch_add(1);
  if (n < kFirstOffset) {
    // The counter wrapped at 2^32: go on from the first offset.
    n = kFirstOffset;
    counter_.store(kFirstOffset + 1);
  }
  const auto address = address_of(n);
  const std::uint32_t key = ipv4_u32(address);
  // Reuse after a full pass: the older domain is dropped from both maps, so each address keeps one
  // domain and each domain one address.
  if (auto old = ip_to_domain_.find(key); old != ip_to_domain_.end()) {
    TCONSOLE_LIMITED(g_recycled_lines, Info,
                     fmt::format("[fakeip] Recycled IP {} (old: {}, new: {})", address.to_string(), log::cut(old->second),
                                 log::cut(domain)));
    // Erased by value before the iterator whose string it reads is erased.
    domain_to_ip_.erase(old->second);
    ip_to_domain_.erase(old);
  }
  // The domain is new (checked above) and the key is free, so both emplaces insert.
  ip_to_domain_.emplace(key, domain);
  domain_to_ip_.emplace(domain, key);
  return address;
}

std::optional<std::string> FakeIpPool::lookup_domain(const core::IpAddress& address) const {
  if (!address.is_v4()) return std::nullopt;
  // Reads only ip_to_domain_, so ip_lock_ alone suffices; the returned string is copied under it.
  std::shared_lock lock(ip_lock_);
  if (auto it = ip_to_domain_.find(ipv4_u32(address)); it != ip_to_domain_.end()) return it->second;
  return std::nullopt;
}

std::size_t FakeIpPool::mapping_count() const {
  // Counts ip_to_domain_; allocate keeps both maps the same size.
  std::shared_lock lock(ip_lock_);
  return ip_to_domain_.size();
}

}  // namespace tarvelo::tun
