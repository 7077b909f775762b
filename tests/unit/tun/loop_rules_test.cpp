// The packet loop's rules: destination filter, UDP drops, the flow queue's size, the sender map,
// and the duration text of the proxy's PERF lines.

#include <gtest/gtest.h>

#include "ippacket/ippacket.hpp"
#include "log_capture.hpp"
#include "tun/log_limits.hpp"
#include "tun/packet_loop.hpp"
#include "tun/tcp_proxy.hpp"

namespace tarvelo::tun {
namespace {

using namespace std::chrono_literals;

core::IpAddress ip(const char* t) { return *core::IpAddress::parse(t); }
core::IpNetwork net(const char* t) { return *core::IpNetwork::parse(t); }

TEST(DestinationFilter, ExclusionsFirstThenRoutes) {
  const std::vector<core::IpNetwork> smart{net("0.0.0.0/1"), net("128.0.0.0/1")};
  const std::vector<core::IpNetwork> exclude{net("203.0.113.0/24")};
  EXPECT_TRUE(destination_allowed(ip("8.8.8.8"), smart, exclude));
  EXPECT_TRUE(destination_allowed(ip("198.18.0.5"), smart, exclude));
  EXPECT_FALSE(destination_allowed(ip("203.0.113.9"), smart, exclude));  // excluded though routed
  EXPECT_FALSE(destination_allowed(ip("2001:db8::1"), smart, exclude));  // IPv4-only routes
  EXPECT_TRUE(destination_allowed(ip("2001:db8::1"), {}, exclude));      // no routes: all pass
  EXPECT_FALSE(destination_allowed(ip("203.0.113.9"), {}, exclude));
}

TEST(UdpDrops, BroadcastMulticastNoiseAndDns) {
  const auto broadcasts = adapter_broadcasts(ip("198.18.0.1"));
  struct Case {
    const char* destination;
    UdpVerdict verdict;
  } cases[] = {
      {"255.255.255.255:9", UdpVerdict::DropAddress},
      {"198.18.0.3:9", UdpVerdict::DropAddress},       // the adapter network's broadcast
      {"192.168.1.255:9", UdpVerdict::Pass},           // a host of a wider network, not a broadcast here
      {"10.1.2.255:9", UdpVerdict::Pass},
      {"224.0.0.251:5353", UdpVerdict::DropAddress},   // the address test comes before the ports
      {"239.255.255.250:1900", UdpVerdict::DropAddress},
      {"[ff02::fb]:5353", UdpVerdict::DropAddress},
      {"8.8.8.8:137", UdpVerdict::DropNoise},
      {"8.8.8.8:138", UdpVerdict::DropNoise},
      {"8.8.8.8:3702", UdpVerdict::DropNoise},
      {"8.8.8.8:5355", UdpVerdict::DropNoise},
      {"8.8.8.8:53", UdpVerdict::DropDns},
      {"198.18.0.9:53", UdpVerdict::DropDns},
      {"8.8.8.8:443", UdpVerdict::Pass},
      {"[2001:db8::1]:443", UdpVerdict::Pass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_udp_destination(*core::SocketAddress::parse(c.destination), broadcasts), c.verdict)
        << c.destination;
  }
}

TEST(FlowQueue, BoundedInBytes) {
  EXPECT_EQ(proxy_channel_capacity(4096, 65536), 16u);  // 1 MiB of 64 KiB reads
  EXPECT_EQ(proxy_channel_capacity(4096, 0), 16u);      // 0 means 65536
  EXPECT_EQ(proxy_channel_capacity(8, 65536), 8u);      // a smaller configured count stays
  EXPECT_EQ(proxy_channel_capacity(0, 65536), 1u);      // a channel holds at least one vector
  EXPECT_EQ(proxy_channel_capacity(4096, 4096), 256u);
  EXPECT_EQ(proxy_channel_capacity(4096, 1 << 22), 1u);
}

TEST(ProxySenderMapTest, OffersWithoutWaiting) {
  ProxySenderMap map;
  EXPECT_EQ(map.offer(1, {1}), ProxySenderMap::Delivery::NoEntry);
  auto [tx, rx] = rt::channel<std::vector<std::uint8_t>>(1);
  map.insert(1, tx);
  EXPECT_EQ(map.offer(1, {1}), ProxySenderMap::Delivery::Taken);
  EXPECT_EQ(map.offer(1, {2}), ProxySenderMap::Delivery::Full);
  // A new connection under the same id replaces the entry and releases the old sender.
  auto [tx2, rx2] = rt::channel<std::vector<std::uint8_t>>(4);
  map.insert(1, tx2);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.offer(1, {3}), ProxySenderMap::Delivery::Taken);
  rx2.reset();
  EXPECT_EQ(map.offer(1, {4}), ProxySenderMap::Delivery::Closed);
  map.remove(1);
  EXPECT_EQ(map.offer(1, {5}), ProxySenderMap::Delivery::NoEntry);
}

TEST(PerfLines, DurationsInTheLargestWholeUnit) {
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(503200us), "503.2ms");
  EXPECT_EQ(format_duration(15s), "15s");
  EXPECT_EQ(format_duration(1001ns), "1.001\u00b5s");
  EXPECT_EQ(format_duration(7ns), "7ns");
  EXPECT_EQ(format_duration(0ns), "0ns");
  EXPECT_EQ(format_duration(1s + 1ns), "1.000000001s");
  EXPECT_EQ(whole_ms(500900us), 500);  // 500.9 ms is not above 500
  EXPECT_EQ(whole_ms(501ms), 501);
}

// The stack's output is traced like what the adapter delivers: its checksums are checked, except
// a TCP checksum that the stack left for the system to fill in.
TEST(StackOutputTrace, ChecksumsAreCheckedUnlessTheSystemFillsThemIn) {
  testing::TcpSpec spec{testing::Ip::parse("203.0.113.5"), testing::Ip::parse("198.18.0.1"), 80, 40000, 1, 1,
                        testing::ACK | testing::PSH};
  spec.payload = {1, 2, 3, 4};
  auto packet = testing::build_tcp(spec);
  packet[36] ^= 0x5a;  // the TCP checksum
  limits::packet_checksum.restart();  // earlier tests of this process may have used its window
  {
    testing::LogCapture capture("trace");
    trace_stack_output("OUT(timer)", packet, false);
    EXPECT_TRUE(capture.contains("ERROR tarvelo_tun::inbound: TUN OUT(timer) TCP 203.0.113.5:80 -> 198.18.0.1:40000 "
                                 "[ACK|PSH] 44B CHECKSUM ERROR: ip_len=44/44 ip_cksum=OK tcp_cksum=BAD"));
    EXPECT_TRUE(capture.contains("ERROR tarvelo_tun::inbound: TUN OUT(timer) packet hex[..44]: 45 00 00 2c"));
  }
  {
    testing::LogCapture capture("trace");
    trace_stack_output("OUT(batch)", packet, true);
    EXPECT_TRUE(capture.contains("DEBUG tarvelo_tun::inbound: TUN OUT(batch) TCP 203.0.113.5:80 -> 198.18.0.1:40000 "
                                 "[ACK|PSH] 44B cksum=OK"));
    EXPECT_FALSE(capture.contains("ERROR"));
  }
}

}  // namespace
}  // namespace tarvelo::tun
