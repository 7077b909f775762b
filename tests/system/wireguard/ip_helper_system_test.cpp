// The rtnetlink IP Helper in a namespace of its own: route table, conversions, neighbour flush.
#include "netns_fixture.hpp"
#include "platform/ip_helper.hpp"

namespace tarvelo {
namespace {
using testbed::sh;
using testbed::sh_out;

// No state of its own: the test uses the client namespace and veth from TwoNamespaces.
class IpHelperSystem : public testbed::TwoNamespaces {};

TEST_F(IpHelperSystem, RoutesConversionsAndNeighbourFlush) {
  testbed::NetnsGuard in_client(client_ns());
  ASSERT_TRUE(in_client.ok());
  auto ip = platform::make_ip_helper();
  // The client namespace is named twgc plus an id and its veth vc plus the same id, so dropping
  // the first four characters leaves the id.
  const std::string veth = "vc" + client_ns().substr(4);

  auto luid = ip->alias_to_luid(veth);
  ASSERT_TRUE(luid.has_value());
  // Here the interface LUID and the interface index are the same number.
  EXPECT_EQ(ip->luid_to_index(*luid).value(), *luid);
  EXPECT_FALSE(ip->alias_to_luid("nosuchif0").has_value());

  auto routes = ip->get_ipv4_routes().value();
  const platform::Ipv4Route default_route{{0, 0, 0, 0}, 0, platform::Ipv4{198, 51, 100, 1},
                                          static_cast<std::uint32_t>(*luid), 0};
  EXPECT_NE(std::find(routes.begin(), routes.end(), default_route), routes.end());

  const platform::Ipv4Route host{{203, 0, 113, 7}, 32, platform::Ipv4{198, 51, 100, 1}, std::nullopt, 5};
  ASSERT_TRUE(ip->create_route(host).has_value());
  EXPECT_FALSE(ip->create_route(host).has_value());  // exists already
  EXPECT_NE(sh_out("ip -4 route show 203.0.113.7").find("via 198.51.100.1"), std::string::npos);
  ASSERT_TRUE(ip->delete_route({{203, 0, 113, 7}, 32, std::nullopt, std::nullopt, 0}).has_value());
  EXPECT_FALSE(ip->delete_route({{203, 0, 113, 7}, 32, std::nullopt, std::nullopt, 0}).has_value());

  // The ping puts the gateway into the neighbour cache. After the flush, no entry with a
  // link-layer address is left.
  ASSERT_EQ(sh("ping -q -c 1 -W 1 198.51.100.1 >/dev/null"), 0);
  EXPECT_NE(sh_out("ip neigh show dev " + veth).find("198.51.100.1"), std::string::npos);
  ASSERT_TRUE(ip->flush_neighbours(static_cast<std::uint32_t>(*luid)).has_value());
  EXPECT_EQ(sh_out("ip neigh show dev " + veth).find("198.51.100.1 lladdr"), std::string::npos);

  auto counters = ip->interface_counters(*luid);
  ASSERT_TRUE(counters.has_value());
  // The ping above guarantees packets went out on the veth.
  EXPECT_GT(counters->out_packets, 0u);
}

}  // namespace
}  // namespace tarvelo
