// The fake-IP pool: stable two-way mappings, the reserved addresses, reuse after the wrap.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tun/fake_ip.hpp"

namespace tarvelo::tun {
namespace {

// Unwraps `create` unchecked, so callers pass only valid ranges.
FakeIpPool pool(const char* cidr) { return std::move(*FakeIpPool::create(cidr)); }

TEST(FakeIpPool, SameDomainSameAddressAndExactTexts) {
  auto p = pool("198.18.0.0/15");
  // /15 holds 131072 addresses; `size` leaves out the base and the last.
  EXPECT_EQ(p.size(), 131070u);
  const auto a = p.allocate("example.com");
  // Allocation starts at offset 4, after the reserved 0 to 3.
  EXPECT_EQ(a.to_string(), "198.18.0.4");
  EXPECT_EQ(p.allocate("example.com"), a);
  // Domains are matched case-sensitively, so this is a second mapping.
  const auto b = p.allocate("Example.com");
  EXPECT_EQ(b.to_string(), "198.18.0.5");
  const auto root = p.allocate("");
  EXPECT_EQ(root.to_string(), "198.18.0.6");
  EXPECT_EQ(p.lookup_domain(a), "example.com");
  EXPECT_EQ(p.lookup_domain(b), "Example.com");
  EXPECT_EQ(p.lookup_domain(root), "");
  // Unallocated and IPv6 addresses give no domain.
  EXPECT_EQ(p.lookup_domain(*core::IpAddress::parse("198.18.0.7")), std::nullopt);
  EXPECT_EQ(p.lookup_domain(*core::IpAddress::parse("::1")), std::nullopt);
}

TEST(FakeIpPool, RejectsMalformedRanges) {
  // No prefix, a prefix over 32, a second slash, a bad address, an empty or negative prefix, IPv6,
  // and /31 and /32 are all refused; the error keeps the text.
  for (const char* text : {"198.18.0.0", "198.18.0.0/33", "198.18.0.0/15/1", "x/15", "198.18.0.0/", "::/15",
                           "198.18.0.0/-1", "198.18.0.0/31", "198.18.0.0/32"}) {
    auto r = FakeIpPool::create(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().cidr, text);
  }
  // A leading '+' on the prefix is accepted.
  EXPECT_TRUE(FakeIpPool::create("198.18.0.0/+15").has_value());
}

TEST(FakeIpPool, NeverHandsOutTheAdapterNextHopOrNatSourceAddresses) {
  // The first /24 of 198.18.0.0/23 holds the reserved offsets; the pool has 510 - 4 - 12 = 494.
  auto p = pool("198.18.0.0/23");
  EXPECT_EQ(p.capacity(), 494u);
  std::set<std::string> seen;
  // Three passes force wrap-around; uniqueness is checked only during the first pass.
  for (std::uint32_t i = 0; i < 3 * p.capacity(); ++i) {
    const auto a = p.allocate("d" + std::to_string(i));
    const auto b = a.v4_bytes();
    // Reserved means the first /24 with a last byte of 0 to 3 or 244 to 255.
    const bool reserved = b[2] == 0 && (b[3] <= 3 || b[3] >= 244);
    ASSERT_FALSE(reserved) << "allocation " << i << " gave " << a.to_string();
    ASSERT_NE(a.to_string(), "198.18.1.255") << "allocation " << i;
    if (i < p.capacity()) {
      ASSERT_TRUE(seen.insert(a.to_string()).second) << a.to_string() << " twice in one pass";
    }
  }
  // Reuse drops the old mapping, so the count stays at capacity.
  EXPECT_EQ(p.mapping_count(), p.capacity());
}

TEST(FakeIpPool, WrapReusesTheFirstAddressAndForgetsItsOlderDomain) {
  auto p = pool("198.18.0.0/23");
  EXPECT_EQ(p.allocate("first").to_string(), "198.18.0.4");
  for (std::uint32_t i = 1; i < 240; ++i) p.allocate("fill" + std::to_string(i));
  // The 241st skips the reserved 244 to 255 and lands on 198.18.1.0.
  EXPECT_EQ(p.allocate("after-the-hole").to_string(), "198.18.1.0");
  // Brings the total to 494, the capacity, so the next allocation wraps.
  for (std::uint32_t i = 241; i < p.capacity(); ++i) p.allocate("fill" + std::to_string(i));
  EXPECT_EQ(p.allocate("wrapped").to_string(), "198.18.0.4");
  EXPECT_EQ(p.lookup_domain(*core::IpAddress::parse("198.18.0.4")), "wrapped");
  // The older domain gets a new address when asked for again.
  EXPECT_EQ(p.allocate("first").to_string(), "198.18.0.5");
}

TEST(FakeIpPool, FakeRangeIsBasePlusOneToBasePlusSize) {
  auto p = pool("198.18.0.0/15");
  // The fake range is the base + 1 up to base + size; the base, the last address and IPv4-mapped
  // IPv6 are outside it.
  EXPECT_FALSE(p.is_fake(*core::IpAddress::parse("198.18.0.0")));
  EXPECT_TRUE(p.is_fake(*core::IpAddress::parse("198.18.0.1")));
  EXPECT_TRUE(p.is_fake(*core::IpAddress::parse("198.19.255.254")));
  EXPECT_FALSE(p.is_fake(*core::IpAddress::parse("198.19.255.255")));
  EXPECT_FALSE(p.is_fake(*core::IpAddress::parse("::ffff:198.18.0.5")));
}

TEST(FakeIpPool, ConcurrentAllocationsAndLookupsStayInverse) {
  // 400 domain names across 240 addresses force reuse while threads race.
  auto p = pool("198.18.0.0/24");  // 240 addresses: reuse happens under contention
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string d = "h" + std::to_string((i * 7 + t) % 400);
        const auto a = p.allocate(d);
        (void)p.lookup_domain(a);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every address maps back to a domain that maps to it.
  for (std::uint32_t o = 4; o < 244; ++o) {
    const auto a = ipv4_from_u32(p.base_u32() + o);
    if (auto d = p.lookup_domain(a)) {
      // Allocating a mapped domain returns its existing address, which checks both directions
      // agree.
      EXPECT_EQ(p.allocate(*d), a) << *d;
    }
  }
}

}  // namespace
}  // namespace tarvelo::tun
