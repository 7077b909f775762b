// The session against the real system in network namespaces: the address-change watch on
// rtnetlink, the smart-mode adapter's counters against the bytes that crossed a real TUN device,
// and the WireGuard road from the Connect command to wireguard-go and back.

#include <thread>

#include "backend_fixture.hpp"
#include "netns_fixture.hpp"
#include "platform/address_change.hpp"
#include "platform/ip_helper.hpp"
#include "platform/system_tools.hpp"
#include "platform/tun_device.hpp"
#include "service/vpn/connect_command.hpp"
#include "service/vpn/smart_mode.hpp"
#include "vpn_test/vpn_test_support.hpp"

namespace tarvelo::service {
namespace {

using namespace std::chrono_literals;
using testbed::sh;
using testbed::sh_out;
using testing::Reply;

// Uses the two-namespace fixture unchanged; client_ns(), client, gw, resolv, wg_if and wg_log used
// below all come from it.
class VpnSystem : public testbed::TwoNamespaces {};

// The watch must end a wait only for an IPv4 address added or removed in its own namespace. An
// address in another namespace or an IPv6 address must not end it. A close() during a wait ends
// that wait without a value, and so does every wait after it.
TEST_F(VpnSystem, AddressChangesEndTheWaitOnlyForIPv4) {
  // The guard moves this thread into the client namespace before the watch is made, so the watch
  // listens there; ok() false means the switch failed.
  testbed::NetnsGuard in_client(client_ns());
  ASSERT_TRUE(in_client.ok());
  auto watch = platform::make_address_change_watch();  // subscribed in the client namespace
  std::atomic<int> ended{0};
  std::atomic<bool> last_ok{false};
  // Two waits in a row on one thread: ended counts how many have returned, and last_ok keeps
  // whether the latest one returned a value.
  std::thread waiter([&] {
    for (int i = 0; i < 2; ++i) {
      last_ok = watch->wait().has_value();
      ++ended;
    }
  });
  // The veth name is "vc" plus the namespace name without its first four characters; the IPv6 and
  // IPv4 changes below are made on it.
  const std::string veth = "vc" + client_ns().substr(4);
  ASSERT_EQ(sh("ip -n " + gw + " addr add 192.0.2.9/32 dev lo"), 0);  // another namespace: not seen
  // IPv6 is enabled on the interface first so the next command can add an IPv6 address; nodad
  // makes that address usable at once, without duplicate detection.
  ASSERT_EQ(sh("ip netns exec " + client_ns() + " sh -c 'echo 0 > /proc/sys/net/ipv6/conf/" + veth + "/disable_ipv6'"), 0);
  ASSERT_EQ(sh("ip -n " + client_ns() + " -6 addr add 2001:db8::9/128 dev " + veth + " nodad"), 0);
  // Gives any notification for the gateway-side or IPv6 change 300 ms to reach the waiter; the
  // count must still be zero afterwards.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended.load(), 0);

  // The first IPv4 change in the client namespace must end the first wait within 30 seconds, and
  // that wait must carry a value.
  ASSERT_EQ(sh("ip -n " + client_ns() + " addr add 192.0.2.10/32 dev " + veth), 0);
  EXPECT_TRUE(testbed::wait_until([&] { return ended.load() == 1; }, 30s));
  EXPECT_TRUE(last_ok.load());
  // A change between two waits is not lost.
  ASSERT_EQ(sh("ip -n " + client_ns() + " addr del 192.0.2.10/32 dev " + veth), 0);
  // The deletion can happen before the waiter enters its second wait(), yet that wait must still
  // end.
  EXPECT_TRUE(testbed::wait_until([&] { return ended.load() == 2; }, 30s));
  waiter.join();

  // A third wait is already blocked when close() runs 100 ms later, so this checks that close
  // wakes a pending wait. The wait after join checks that a closed watch returns at once, without
  // a value.
  std::thread closing([&] { last_ok = watch->wait().has_value(); });
  std::this_thread::sleep_for(100ms);
  watch->close();
  closing.join();
  EXPECT_FALSE(last_ok.load());
  EXPECT_FALSE(watch->wait().has_value());
}

// Bytes written into a real TUN device, and bytes the kernel sends out of it, must equal the
// deltas of the smart-mode session's rx and tx traffic counters.
TEST_F(VpnSystem, StatisticsCountTheBytesThatCrossedTheSmartAdapter) {
  testbed::NetnsGuard in_client(client_ns());
  ASSERT_TRUE(in_client.ok());
  // The adapter must exist before the ip commands below can give tarvelo-tun its address and bring
  // it up; each step fails the test if it returns an error.
  auto driver = platform::load_tun_driver();
  ASSERT_TRUE(driver.has_value());
  auto adapter = (*driver)->create_adapter("tarvelo-tun", "Tarvelo");
  ASSERT_TRUE(adapter.has_value()) << adapter.error().message();
  auto tun = (*adapter)->start_session(0x400000);
  ASSERT_TRUE(tun.has_value());
  ASSERT_EQ(sh("ip addr add 198.18.0.1/30 dev tarvelo-tun && ip link set tarvelo-tun up"), 0);

  // A smart-mode session (with a stand-in inbound) makes the counters come from the adapter.
  auto inbounds = std::make_shared<testing::StandInInbounds>();
  // The tunnel is a RecordingTunnel and inbounds come from the test factory; only the IP helper is
  // the platform's own.
  auto vpn = std::make_shared<VpnManager>(
      VpnManagerParts{std::make_unique<testing::RecordingTunnel>(), inbounds->factory(), platform::make_ip_helper()});
  testing::TestRuntime rt;
  SmartModeRequest request;
  request.server_address = "127.0.0.1";
  request.server_port = 9;
  request.uuid = "0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e";
  // The connect must succeed before the baseline is taken, so only the packets below show in the
  // difference.
  ASSERT_TRUE(rt.run(connect_corvanta_smart(vpn, std::move(request))).has_value());
  const auto before = vpn->traffic();

  // Into the system: three IPv4 packets of 100, 200 and 300 bytes.
  std::uint64_t written = 0;
  for (const std::size_t size : {100, 200, 300}) {
    std::vector<std::uint8_t> packet(size, 0);
    packet[0] = 0x45;
    // Total length is stored big-endian in bytes 2 and 3; for size 300 that is 0x01 and 0x2C.
    packet[2] = static_cast<std::uint8_t>(size >> 8), packet[3] = static_cast<std::uint8_t>(size);
    packet[8] = 64, packet[9] = 253;
    const std::uint8_t src[] = {198, 18, 0, 2}, dst[] = {198, 18, 0, 1};
    std::copy(std::begin(src), std::end(src), packet.begin() + 12);
    std::copy(std::begin(dst), std::end(dst), packet.begin() + 16);
    std::uint32_t sum = 0;
    // Header checksum: the ten big-endian 16-bit words are summed while bytes 10 and 11 are still
    // zero. Carries are folded back in, so 0x1A2B3 becomes 0xA2B3 + 0x1 = 0xA2B4, and the
    // complement is stored.
    for (int i = 0; i < 20; i += 2) sum += (packet[static_cast<std::size_t>(i)] << 8) | packet[static_cast<std::size_t>(i) + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    packet[10] = static_cast<std::uint8_t>(~sum >> 8), packet[11] = static_cast<std::uint8_t>(~sum);
    // Each send must succeed; written ends at 100 + 200 + 300 = 600 bytes.
    ASSERT_TRUE((*tun)->send(packet).has_value());
    written += size;
  }
  // Out of the system: what the kernel sends towards the adapter's peer.
  ASSERT_EQ(sh("ping -q -c 2 -i 0.2 -W 1 -s 500 198.18.0.2 >/dev/null"), 1);
  std::uint64_t read = 0;
  std::vector<std::uint8_t> buffer(2048);
  // Drains the device until try_receive yields an empty result; an error result fails the test.
  for (;;) {
    auto got = (*tun)->try_receive(buffer);
    ASSERT_TRUE(got.has_value());
    if (!*got) break;
    read += **got;
  }
  // rx is matched against what was written into the device, and tx against what was read back out
  // of it.
  const auto after = vpn->traffic();
  EXPECT_EQ(after.rx_bytes - before.rx_bytes, written);
  EXPECT_EQ(after.tx_bytes - before.tx_bytes, read);
  EXPECT_GE(read, 2u * 528u);

  // After the disconnect, no inbound may still be running, and the status must reach Disconnected.
  vpn->disconnect();
  ASSERT_TRUE(inbounds->wait_running(0));
  EXPECT_TRUE(testing::eventually([&] { return vpn->status() == VpnStatus::Disconnected; }));
}

// The WireGuard road: the local backend (in the client namespace) lists one WireGuard gateway and
// gives its configuration; wireguard-go in the gateway namespace is the peer.
class WireGuardRoad : public testbed::TwoNamespaces {
 protected:
  void SetUp() override {
    TwoNamespaces::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server = testbed::wg_keys();
    client_keys = testbed::wg_keys();
    ASSERT_TRUE(start_wireguard_go(gw, wg_if, server, "10.66.0.1/24", client_keys.pub, "10.66.0.2/32"));
  }
  // Builds kGood's gateway config around the given private key and the server's public key;
  // doubled braces are fmt's escape for literal braces.
  std::string config(const std::string& private_key) const {
    return fmt::format(R"({{"gateway_id":"{}","server_address":"198.51.100.1","server_port":51820,)"
                       R"("dns_servers":["10.66.0.1"],"wireguard":{{"private_key":"{}","public_key":"{}",)"
                       R"("allowed_ips":["0.0.0.0/0"],"interface_addresses":["10.66.0.2/32"],"keepalive":1}}}})",
                       kGood, private_key, server.pub);
  }
  // Two pings from the client namespace to the server's tunnel address; true only when ping exits
  // 0.
  bool ping() const {
    return sh("ip netns exec " + client + " ping -q -c 2 -i 0.2 -W 2 10.66.0.1 >/dev/null") == 0;
  }
  // With -o, each link is one line shaped "N: name: ...", so every ": tarvelo" is one link whose
  // name starts with tarvelo; the line "7: tarvelo-tun: <...>" counts 1.
  int tunnel_interfaces() const {
    const auto links = sh_out("ip -n " + client + " -o link show");
    int n = 0;
    for (auto pos = links.find(": tarvelo"); pos != std::string::npos; pos = links.find(": tarvelo", pos + 1)) ++n;
    return n;
  }

  // kGood's config carries the client's real private key, while kBroken's carries one that is not
  // a key.
  static constexpr const char* kGood = "7d7f0b5e-1c2a-4e53-9a51-0c3d1e2f3a41";
  static constexpr const char* kBroken = "0e4c2b61-58a7-4d0c-b7cf-3f0d2a1e9b52";
  testbed::WgKeys server, client_keys;
};

// Two connects in a row leave one working session, with one tunnel link, one split route and the
// tunnel's DNS. A config the engine refuses fails the connect and leaves no link. A disconnect
// returns routes and the resolver file exactly as they were.
TEST_F(WireGuardRoad, ConnectCarriesTrafficASecondConnectKeepsOneSessionAndDisconnectRestores) {
  testbed::NetnsGuard in_client(client);
  ASSERT_TRUE(in_client.ok());
  // Captured before the first connect, as the baseline for the end of the test.
  const std::string original_routes = sh_out("ip -n " + client + " -4 route show");
  const std::string original_resolv = testbed::read_file(resolv);

  testing::TestBackend backend;
  backend.on("GET", testing::kGatewaysPath,
             Reply::json(200, testing::gateways_json({testing::gateway_json(kGood, "Gateway", "wireguard", "198.51.100.1")})));
  backend.on("GET", fmt::format("/api/v1/client/gateways/{}/config", kGood), Reply::json(200, config(client_keys.priv)));
  backend.on("GET", fmt::format("/api/v1/client/gateways/{}/config", kBroken), Reply::json(200, config("not a key")));

  // The platform loads the real TUN driver, and its system tools write DNS into the fixture's
  // resolver file.
  auto platform = core::WireGuardPlatform{platform::load_tun_driver,
                                          platform::make_system_tools(platform::make_ip_helper(), {resolv})};
  // The manager gets a WireGuardCore, an empty inbound factory and a null IP helper.
  auto vpn = std::make_shared<VpnManager>(VpnManagerParts{std::make_unique<core::WireGuardCore>(platform), {}, nullptr});
  testing::TestRuntime rt;
  auto credentials = std::make_shared<testing::TestCredentials>();
  credentials->set_vpn_mode(VpnMode::Global);
  auto reconnect = std::make_shared<ReconnectState>();
  GatewayCacheOptions cache_options;
  // A short probe timeout keeps the automatic gateway choice quick in the test.
  cache_options.probes.timeout = 300ms;
  ConnectCommandContext command;
  command.session = SessionContext{vpn, testing::device_client_for(backend), std::make_shared<GatewayCache>(cache_options),
                                   std::make_shared<const MemoryTuning>(), std::nullopt};
  command.reconnect = reconnect;
  command.credentials = credentials;
  command.status_event = [&] { return ipc::IpcEvent(ipc::IpcEvent::StatusChanged{vpn->status(), "global", std::nullopt}); };

  for (int round = 0; round < 2; ++round) {  // the second Connect comes while the first session is up
    SCOPED_TRACE(round);
    // Both rounds must give the same connected reply; when the ping fails, wireguard-go's log is
    // printed.
    const auto reply = rt.run(handle_connect(command, "auto")).to_json();
    EXPECT_EQ(reply, R"({"type":"status_changed","status":"connected","mode":"global","selected_node_id":null})");
    EXPECT_TRUE(ping()) << testbed::read_file(wg_log);
    EXPECT_EQ(tunnel_interfaces(), 1);
    EXPECT_TRUE(reconnect->vpn_active);
    EXPECT_EQ(testbed::read_file(resolv), "# DNS servers of adapter tarvelo\nnameserver 10.66.0.1\n");
  }
  const auto routes = sh_out("ip -n " + client + " -4 route show");
  // find and rfind agree only when the route appears at most once, so the second connect added no
  // duplicate.
  EXPECT_EQ(routes.find("0.0.0.0/1 dev tarvelo"), routes.rfind("0.0.0.0/1 dev tarvelo")) << routes;

  // The engine's refusal is the connect's error.
  ConnectRequest broken{kBroken, VpnMode::Global, {}, std::nullopt};
  // A refused config must fail with an error naming WireGuard, and it leaves no tarvelo link, not
  // even the session that was up before.
  auto failed = rt.run(connect_routed(command.session, std::move(broken)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("WireGuard"), std::string::npos) << failed.error();
  EXPECT_EQ(tunnel_interfaces(), 0);

  // A fresh session is connected so the disconnect below has something to take down.
  ASSERT_EQ(rt.run(handle_connect(command, "auto")).to_json(),
            R"({"type":"status_changed","status":"connected","mode":"global","selected_node_id":null})");
  VpnSessionControl(vpn).disconnect();
  EXPECT_EQ(vpn->status(), VpnStatus::Disconnected);
  EXPECT_EQ(tunnel_interfaces(), 0);
  // Routes and resolver text must match the snapshots byte for byte.
  EXPECT_EQ(sh_out("ip -n " + client + " -4 route show"), original_routes);
  EXPECT_EQ(testbed::read_file(resolv), original_resolv);
}

}  // namespace
}  // namespace tarvelo::service
