// The WireGuard engine against wireguard-go in network namespaces: connect, ping, a 10 MB TCP
// transfer with its bytes checked, counters against the adapter's own, the peer's view of the
// handshake, teardown and an immediate reconnect; handshake retries while the peer is down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <future>
#include <numeric>
#include <string_view>

#include "core/wireguard.hpp"
#include "netns_fixture.hpp"
#include "wg_responder/wg_responder.hpp"
#include "platform/ip_helper.hpp"
#include "platform/system_tools.hpp"
#include "platform/tun_device.hpp"

namespace tarvelo {
namespace {
using namespace std::chrono_literals;
using testbed::sh;
using testbed::sh_out;

// Bytes per stream in each transfer test: 10 MiB, which send_stream writes in 160 chunks of 64
// KiB.
constexpr std::size_t kTransferSize = 10 * 1024 * 1024;

// Byte expected at stream offset i. Sender and receiver both compute it, so either side can check
// any offset without a shared buffer. The i * 31 term repeats every 256 bytes, and the i >> 11
// term adds one every 2048 bytes. So pattern(0) is 0, pattern(1) is 31 and pattern(2048) is 1, and
// data shifted by 2048 bytes does not match.
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 31 + (i >> 11)) & 0xff); }

// ICMP "destination unreachable" messages that namespace `ns` has received.
long unreachables_received(const std::string& ns) {
  // /proc/net/snmp has two Icmp: lines, a header and then the values. The awk script finds the
  // InDestUnreachs column on the first and prints that column of the second. Empty output, for
  // example from a missing namespace, parses as 0.
  const std::string count = sh_out("ip netns exec " + ns +
                                   " awk '/^Icmp:/ { if (!c) { for (i = 1; i <= NF; i++) if ($i == \"InDestUnreachs\") c = i }"
                                   " else print $c }' /proc/net/snmp");
  return std::strtol(count.c_str(), nullptr, 10);
}

// Fixture for the engine tests: fresh namespaces from TwoNamespaces plus a new server and client
// key pair for each test.
class WireGuardEngineSystem : public testbed::TwoNamespaces {
 protected:
  void SetUp() override {
    TwoNamespaces::SetUp();
    // A skip or fatal failure in the base SetUp leaves no namespaces, so key generation, which
    // runs wg, is not attempted.
    if (IsSkipped() || HasFatalFailure()) return;
    server_keys = testbed::wg_keys();
    client_keys = testbed::wg_keys();
  }

  core::WireGuardConfig config(std::uint16_t keepalive = 0) const {
    core::WireGuardConfig c;
    c.private_key = client_keys.priv;
    c.address = "10.66.0.2/32";
    // The middle entry is not an IP literal and embeds a newline and a nameserver line; the first
    // test checks that only the other two reach the resolver file.
    c.dns = {"10.66.0.1", "not-an-ip\nnameserver 203.0.113.9", "192.0.2.1"};
    c.peer.public_key = server_keys.pub;
    c.peer.endpoint = "198.51.100.1:51820";
    c.peer.allowed_ips = {"0.0.0.0/0"};
    c.peer.persistent_keepalive = keepalive;
    return c;
  }

  bool start_gateway(const std::string& extra = "") {
    return start_wireguard_go(gw, wg_if, server_keys, "10.66.0.1/24", client_keys.pub, "10.66.0.2/32", extra);
  }

  // Real TUN driver plus system tools whose DNS changes go to the fixture's own resolv file, not
  // the host's.
  core::WireGuardPlatform platform() const {
    return {platform::load_tun_driver, platform::make_system_tools(platform::make_ip_helper(), {resolv})};
  }

  // True when ping from the client namespace to the gateway's tunnel address exits with status 0;
  // wait_s is the reply timeout, and probes go out 0.2 s apart.
  bool ping(int count = 1, int wait_s = 2) {
    return sh("ip netns exec " + client + " ping -q -c " + std::to_string(count) + " -W " + std::to_string(wait_s) +
              " -i 0.2 10.66.0.1 >/dev/null") == 0;
  }

  testbed::WgKeys server_keys, client_keys;
};

// Receives one TCP stream in the gateway namespace and returns its size and whether every byte
// matched the pattern.
std::pair<std::size_t, bool> receive_stream(const std::string& ns, std::promise<void>& listening,
                                            const char* address = "10.66.0.1") {
  // setns changes only the calling thread, so callers run this on a thread of its own; the guard
  // returns that thread to its namespace on exit.
  testbed::NetnsGuard in_ns(ns);
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5201);
  inet_pton(AF_INET, address, &a.sin_addr);
  // 20 s receive timeout: on the listening socket it bounds accept, on the accepted one each recv,
  // so a stalled sender ends the wait instead of hanging the test.
  timeval tv{20, 0};
  setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The promise is set on the failure path too, so the caller waiting on it never blocks; the zero
  // size then fails the test.
  if (!in_ns.ok() || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) {
    listening.set_value();
    ::close(ls);
    return {0, false};
  }
  // Set after listen and before accept, so the sender may connect as soon as the caller's wait
  // returns.
  listening.set_value();
  const int s = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  if (s < 0) return {0, false};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t total = 0;
  bool same = true;
  // Reads until the sender's shutdown yields 0, or an error or timeout yields a negative value;
  // bytes already counted stay in total.
  for (;;) {
    const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    // Once one byte differs, same stays false for the rest of the stream.
    for (ssize_t i = 0; i < n; ++i) same = same && buf[static_cast<std::size_t>(i)] == pattern(total + static_cast<std::size_t>(i));
    total += static_cast<std::size_t>(n);
  }
  ::close(s);
  return {total, same};
}

// Connects from the calling thread's namespace and sends kTransferSize pattern bytes to port 5201.
// Returns false when connect fails, or when a send fails or times out after 20 s.
bool send_stream(const char* address = "10.66.0.1") {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5201);
  inet_pton(AF_INET, address, &a.sin_addr);
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return false;
  }
  std::vector<std::uint8_t> chunk(64 * 1024);
  std::size_t sent = 0;
  while (sent < kTransferSize) {
    const std::size_t n = std::min(chunk.size(), kTransferSize - sent);
    // Each byte's pattern offset is its absolute stream position sent + i, which is what
    // receive_stream checks against.
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i);
    std::size_t off = 0;
    // send may take fewer bytes than asked, so the inner loop resends the rest of the chunk.
    while (off < n) {
      // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
      // SIGPIPE in the test process.
      const ssize_t w = ::send(s, chunk.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) {
        ::close(s);
        return false;
      }
      off += static_cast<std::size_t>(w);
    }
    sent += n;
  }
  ::shutdown(s, SHUT_WR);
  // After the half-close, the recv below returns only when the receiver closes its end. A true
  // result therefore means the receiver has read the whole stream.
  char c;
  (void)::recv(s, &c, 1, 0);  // wait for the peer to close
  ::close(s);
  return true;
}

// Connects and disconnects twice with one engine object; the traffic and counter checks run only
// in the first round.
TEST_F(WireGuardEngineSystem, ConnectCarriesTrafficAndDisconnectRemovesEverything) {
  ASSERT_TRUE(start_gateway());
  testbed::NetnsGuard in_client(client);
  ASSERT_TRUE(in_client.ok());
  const std::string original_resolv = testbed::read_file(resolv);
  auto ip = platform::make_ip_helper();

  // Both rounds use the same engine object, so the second connect also checks that disconnect left
  // it reusable.
  core::WireGuardCore engine(platform());
  for (int round = 0; round < 2; ++round) {  // the second round is the immediate reconnect
    SCOPED_TRACE(round);
    auto r = engine.connect(config());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(engine.status().kind, core::TunnelState::Kind::Connected);

    // Address, routes and DNS as the engine set them.
    const auto routes = sh_out("ip -n " + client + " -4 route show");
    EXPECT_NE(routes.find("0.0.0.0/1 dev tarvelo"), std::string::npos) << routes;
    EXPECT_NE(routes.find("128.0.0.0/1 dev tarvelo"), std::string::npos) << routes;
    EXPECT_NE(routes.find("198.51.100.1 via 198.51.100.1"), std::string::npos) << routes;
    EXPECT_NE(sh_out("ip -n " + client + " -4 addr show dev tarvelo").find("10.66.0.2/32"), std::string::npos);
    EXPECT_NE(sh_out("ip -n " + client + " link show dev tarvelo").find(" mtu 1420 "), std::string::npos);
    // Only the IP literals among the DNS servers reach the resolver configuration.
    EXPECT_EQ(testbed::read_file(resolv), "# DNS servers of adapter tarvelo\nnameserver 10.66.0.1\nnameserver 192.0.2.1\n");

    ASSERT_TRUE(ping(3)) << testbed::read_file(wg_log);
    // latest-handshakes prints one line per peer: the key, a tab, then seconds since the epoch. A
    // 0 there means no handshake yet, which the second check rules out.
    EXPECT_NE(sh_out("ip netns exec " + gw + " wg show " + wg_if + " latest-handshakes").find(client_keys.pub + "\t"),
              std::string::npos);
    EXPECT_EQ(sh_out("ip netns exec " + gw + " wg show " + wg_if + " latest-handshakes").find("\t0\n"), std::string::npos);

    if (round == 0) {
      // Counters: the engine counts exactly the IP packets that crossed the adapter.
      auto luid = ip->alias_to_luid("tarvelo");
      ASSERT_TRUE(luid.has_value());
      // Adapter counters and engine stats are each read once before and once after the transfer,
      // so both pairs bracket the same traffic.
      const auto before_if = ip->interface_counters(*luid).value();
      const auto before = engine.stats();

      std::promise<void> listening;
      // The receiver runs on another thread in the gateway namespace, while this thread stays in
      // the client namespace and sends.
      auto server = std::async(std::launch::async, [&] { return receive_stream(gw, listening); });
      listening.get_future().wait();
      EXPECT_TRUE(send_stream());
      const auto [received, intact] = server.get();
      EXPECT_EQ(received, kTransferSize);
      EXPECT_TRUE(intact);

      // Short pause after the stream ends, before the second snapshot of both counters.
      std::this_thread::sleep_for(200ms);
      const auto after_if = ip->interface_counters(*luid).value();
      const auto after = engine.stats();
      // The engine's first is compared with the adapter's in_octets, and second with out_octets.
      EXPECT_EQ(after.first - before.first, after_if.in_octets - before_if.in_octets);
      EXPECT_EQ(after.second - before.second, after_if.out_octets - before_if.out_octets);
      // The outbound count includes IP and TCP headers on top of the payload, so it exceeds the 10
      // MiB sent.
      EXPECT_GT(after.second - before.second, kTransferSize);
    }

    ASSERT_TRUE(engine.disconnect().has_value());
    EXPECT_EQ(engine.status().kind, core::TunnelState::Kind::Disconnected);
    // Disconnect resets both counters to zero.
    EXPECT_EQ(engine.stats(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    // Disconnect returns only once the adapter is gone, with its routes and DNS setting.
    EXPECT_NE(sh("ip -n " + client + " link show tarvelo >/dev/null 2>&1"), 0);
    const auto after_routes = sh_out("ip -n " + client + " -4 route show");
    EXPECT_EQ(after_routes.find("0.0.0.0/1"), std::string::npos) << after_routes;
    EXPECT_EQ(after_routes.find("198.51.100.1 via"), std::string::npos) << after_routes;
    // The client's own default route via the gateway survives; only the routes the engine added
    // are gone.
    EXPECT_NE(after_routes.find("default via 198.51.100.1"), std::string::npos) << after_routes;
    // The resolver file again holds exactly what it held before connect.
    EXPECT_EQ(testbed::read_file(resolv), original_resolv);
  }
  // A disconnect with no tunnel up is an error, not a no-op.
  EXPECT_EQ(engine.disconnect().error(), core::VpnError::not_connected());
}

TEST_F(WireGuardEngineSystem, RetriesWhilePeerIsDownAndKeepsAlive) {
  testbed::NetnsGuard in_client(client);
  ASSERT_TRUE(in_client.ok());
  core::WireGuardCore engine(platform());
  // Keep-alive of 1 s; connect succeeds while no gateway process runs yet.
  ASSERT_TRUE(engine.connect(config(1)).has_value());
  // Nobody listens yet: the initiation is answered with port unreachable, which the receiving
  // side must survive (the retries below come after it).
  EXPECT_TRUE(testbed::wait_until([&] { return unreachables_received(client) > 0; }, 30s));
  // The ICMP errors do not take the engine out of the Connected state.
  EXPECT_EQ(engine.status().kind, core::TunnelState::Kind::Connected);

  // The gateway comes up but does not know our key yet: every retry shows in its log.
  const auto stranger = testbed::wg_keys();
  // wireguard-go is configured with an unrelated peer key, so it rejects and logs each initiation
  // from the client.
  ASSERT_TRUE(start_wireguard_go(gw, wg_if, server_keys, "10.66.0.1/24", stranger.pub, "10.66.0.9/32"));
  // Counts occurrences of the rejection line in the gateway log; restarting the search at pos + 1
  // counts each line once.
  auto invalid_initiations = [&] {
    const auto log = testbed::read_file(wg_log);
    int n = 0;
    for (auto pos = log.find("Received invalid initiation message"); pos != std::string::npos;
         pos = log.find("Received invalid initiation message", pos + 1))
      ++n;
    return n;
  };
  // Two rejections within 14 s show that the engine sent more than one initiation.
  EXPECT_TRUE(testbed::wait_until([&] { return invalid_initiations() >= 2; }, 14s)) << testbed::read_file(wg_log);

  // Once it knows us, the next retry completes the handshake.
  ASSERT_EQ(sh("ip netns exec " + gw + " wg set " + wg_if + " peer " + client_keys.pub + " allowed-ips 10.66.0.2/32"), 0);
  // With the client's key added, the next initiation succeeds; pings with a 1 s timeout repeat
  // until one gets a reply, for up to 12 s.
  EXPECT_TRUE(testbed::wait_until([&] { return ping(1, 1); }, 12s)) << testbed::read_file(wg_log);
  // Persistent keep-alive of 1 s: the gateway logs the handshake, then the keep-alives after it.
  auto logged = [&](std::string_view line) { return testbed::read_file(wg_log).find(line) != std::string::npos; };
  EXPECT_TRUE(testbed::wait_until(
      [&] { return logged("Received handshake initiation") && logged("Receiving keepalive packet"); }, 30s))
      << testbed::read_file(wg_log);
  EXPECT_EQ(engine.status().kind, core::TunnelState::Kind::Connected);
  ASSERT_TRUE(engine.disconnect().has_value());
}

// The engine at both ends (its own data path as the gateway): segmentation and receive offloads
// on both sockets, super-packets through both adapters. A stream each way arrives intact, and
// each end counts exactly what crossed its adapter.
TEST_F(WireGuardEngineSystem, EngineAgainstItsOwnResponderCarriesStreamsBothWays) {
  // Runs once without crypto worker threads and once with two, with the same count at both ends.
  for (std::size_t workers : {0u, 2u}) {
    SCOPED_TRACE(workers);
    // Takes the suffix after the fixture's wgt prefix, so the responder's interface name is unique
    // per test like wg_if.
    const std::string gw_if = "wgr" + wg_if.substr(3);
    std::unique_ptr<testing::EngineResponder> responder;
    {
      // The responder starts inside this block, so the gateway guard returns the thread before it
      // enters the client namespace below.
      testbed::NetnsGuard in_gw(gw);
      ASSERT_TRUE(in_gw.ok());
      testing::EngineResponder::Options o;
      o.private_key = core::decode_wg_key(server_keys.priv).value();
      o.peer_public_key = core::decode_wg_key(client_keys.pub).value();
      o.address = "10.66.0.1/24";
      o.ifname = gw_if;
      o.crypto_workers = workers;
      auto [r, error] = testing::EngineResponder::start(o);
      ASSERT_TRUE(r) << error;
      responder = std::move(r);
    }
    testbed::NetnsGuard in_client(client);
    ASSERT_TRUE(in_client.ok());
    // The engine's platform gets the same worker count as the responder.
    auto p = platform();
    p.crypto_workers = workers;
    core::WireGuardCore engine(p);
    ASSERT_TRUE(engine.connect(config()).has_value());
    ASSERT_TRUE(ping(3));

    auto ip = platform::make_ip_helper();
    // The client adapter is looked up from this thread, which is now in the client namespace.
    const auto client_luid = ip->alias_to_luid("tarvelo").value();
    // Reads the responder adapter's counters from inside the gateway namespace; the guard returns
    // this thread to the client namespace afterwards.
    auto gw_counters = [&] {
      testbed::NetnsGuard in_gw(gw);
      auto gw_ip = platform::make_ip_helper();
      return gw_ip->interface_counters(gw_ip->alias_to_luid(gw_if).value()).value();
    };
    const auto before_if = ip->interface_counters(client_luid).value();
    const auto before_gw_if = gw_counters();
    const auto before = engine.stats();
    const auto before_gw = responder->stats();
    // One stream each way. Receiver and sender run on separate threads so each can enter its own
    // namespace.
    for (const bool to_gateway : {true, false}) {
      SCOPED_TRACE(to_gateway ? "client to gateway" : "gateway to client");
      std::promise<void> listening;
      auto server = std::async(std::launch::async, [&] {
        return receive_stream(to_gateway ? gw : client, listening, to_gateway ? "10.66.0.1" : "10.66.0.2");
      });
      listening.get_future().wait();
      auto sent = std::async(std::launch::async, [&] {
        testbed::NetnsGuard in(to_gateway ? client : gw);
        return in.ok() && send_stream(to_gateway ? "10.66.0.1" : "10.66.0.2");
      });
      EXPECT_TRUE(sent.get());
      const auto [received, intact] = server.get();
      EXPECT_EQ(received, kTransferSize);
      EXPECT_TRUE(intact);
    }
    std::this_thread::sleep_for(200ms);
    const auto after_if = ip->interface_counters(client_luid).value();
    const auto after = engine.stats();
    EXPECT_EQ(after.first - before.first, after_if.in_octets - before_if.in_octets);
    EXPECT_EQ(after.second - before.second, after_if.out_octets - before_if.out_octets);
    // Both streams crossed the client adapter, one in each direction, so both of its counts exceed
    // 10 MiB.
    EXPECT_GT(after.first - before.first, kTransferSize);
    EXPECT_GT(after.second - before.second, kTransferSize);
    // What one end sent into the tunnel the other took out of it.
    const auto after_gw = responder->stats();
    const auto after_gw_if = gw_counters();
    EXPECT_EQ(after_gw.first - before_gw.first, after_gw_if.in_octets - before_gw_if.in_octets);
    EXPECT_EQ(after_gw.second - before_gw.second, after_gw_if.out_octets - before_gw_if.out_octets);
    // The responder's inbound count includes the whole client-to-gateway stream.
    EXPECT_GT(after_gw.first - before_gw.first, kTransferSize);
    EXPECT_EQ(responder->status().kind, core::TunnelState::Kind::Connected);
    ASSERT_TRUE(engine.disconnect().has_value());
    // Destroys the responder before the next round creates one with the same interface name.
    responder.reset();
  }
}

}  // namespace
}  // namespace tarvelo
