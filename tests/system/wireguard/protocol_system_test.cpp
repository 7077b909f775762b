// The protocol library against wireguard-go: our responder serving a wireguard-go client, and the
// engine completing its handshake while a flood of initiations makes wireguard-go demand cookies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "core/wireguard.hpp"
#include "netns_fixture.hpp"
#include "platform/ip_helper.hpp"
#include "platform/system_tools.hpp"
#include "platform/tun_device.hpp"
#include "wireguard/tunnel.hpp"

namespace tarvelo {
namespace {
using namespace std::chrono_literals;
using testbed::sh;
using testbed::sh_out;

// Standard base64 of a 32-byte key, the text form wg accepts. 11 groups of three input bytes give
// 44 characters. The last group holds only bytes 30 and 31, so its fourth character is '='.
std::string base64(const wireguard::Key& k) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (std::size_t i = 0; i < 33; i += 3) {
    // Indices of 32 or more read as zero instead of reading past the key.
    const std::uint32_t v = (k[i] << 16) | ((i + 1 < 32 ? k[i + 1] : 0) << 8) | (i + 2 < 32 ? k[i + 2] : 0);
    s += a[(v >> 18) & 63];
    s += a[(v >> 12) & 63];
    s += i + 1 < 32 ? a[(v >> 6) & 63] : '=';
    s += i + 2 < 32 ? a[v & 63] : '=';
  }
  return s;
}

// Key filled from the system random source.
wireguard::Key random_key() {
  wireguard::Key k{};
  wireguard::SystemRandom().fill(k);
  return k;
}

class WireGuardProtocolSystem : public testbed::TwoNamespaces {};

TEST_F(WireGuardProtocolSystem, WireGuardGoClientConnectsToOurResponder) {
  const auto responder_key = random_key();
  const auto client = testbed::wg_keys();
  const auto peer_key = core::decode_wg_key(client.pub).value();
  const std::string tun_name = "wgr" + wg_if.substr(3);

  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::atomic<int> handshakes{0};
  // The responder runs on its own thread because it enters the gateway namespace. A setup failure
  // returns before ready is set, and the wait below then fails the test.
  std::thread responder([&] {
    testbed::NetnsGuard in_gw(gw);
    auto driver = platform::load_tun_driver();
    if (!in_gw.ok() || !driver) return;
    auto adapter = (*driver)->create_adapter(tun_name, "WireGuard");
    if (!adapter) return;
    auto session = (*adapter)->start_session(0x400000);
    if (!session) return;
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(51820);
    // Port 51820 on every address of the gateway namespace, where wireguard-go's endpoint points.
    if (::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    wireguard::Tunnel tunnel({responder_key, peer_key, std::nullopt, std::nullopt},
                             std::make_shared<wireguard::SystemClock>(), std::make_shared<wireguard::SystemRandom>());
    ready = true;
    std::vector<std::uint8_t> in(65535), out(65567);
    sockaddr_in peer{};
    bool have_peer = false;
    auto last_timer = std::chrono::steady_clock::now();
    while (!stop) {
      // Waits up to 50 ms for UDP datagrams or adapter packets, so the loop checks stop and the
      // timers regularly.
      pollfd fds[2] = {{udp, POLLIN, 0}, {(*session)->read_wait_handle(), POLLIN, 0}};
      ::poll(fds, 2, 50);
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          // Source identity passed to decapsulate: the 4 address bytes followed by the 2 port
          // bytes, both in network order as stored in sockaddr_in.
          std::uint8_t source[6];
          std::memcpy(source, &from.sin_addr, 4);
          std::memcpy(source + 4, &from.sin_port, 2);
          auto r = tunnel.decapsulate(source, std::span<const std::uint8_t>(in.data(), static_cast<std::size_t>(n)), out);
          // Replies to the network go back to the sender, and decrypted IPv4 or IPv6 packets go to
          // the adapter. A reply of handshake-response size counts as one completed handshake.
          if (r.kind == wireguard::TunnResult::Kind::WriteToNetwork) {
            if (r.size == wireguard::kHandshakeResponseSize) ++handshakes;
            ::sendto(udp, out.data(), r.size, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
          } else if (r.kind == wireguard::TunnResult::Kind::WriteToTunnelV4 ||
                     r.kind == wireguard::TunnResult::Kind::WriteToTunnelV6) {
            (void)(*session)->send(std::span<const std::uint8_t>(out.data(), r.size));
          }
          // The latest sender becomes the destination for adapter traffic and timer output;
          // nothing goes out before the first datagram arrives.
          peer = from;
          have_peer = true;
        }
      }
      if (fds[1].revents & POLLIN) {
        // Drains every packet the adapter has queued before polling again.
        for (;;) {
          auto got = (*session)->try_receive(in);
          if (!got || !*got) break;
          auto r = tunnel.encapsulate(std::span<const std::uint8_t>(in.data(), **got), out);
          if (r.kind == wireguard::TunnResult::Kind::WriteToNetwork && have_peer)
            ::sendto(udp, out.data(), r.size, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        }
      }
      // update_timers runs about every 100 ms.
      if (std::chrono::steady_clock::now() - last_timer >= 100ms) {
        last_timer = std::chrono::steady_clock::now();
        auto r = tunnel.update_timers(out);
        if (r.kind == wireguard::TunnResult::Kind::WriteToNetwork && have_peer)
          ::sendto(udp, out.data(), r.size, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      }
    }
    ::close(udp);
  });
  // Sets stop and joins the thread on every exit from the test, including a failed ASSERT, so the
  // thread never outlives the locals it captured.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, responder};

  ASSERT_TRUE(testbed::wait_until([&] { return ready.load(); }, 5s));
  // The address is added only after ready, once the adapter exists.
  ASSERT_EQ(sh("ip -n " + gw + " addr add 10.77.0.1/24 dev " + tun_name), 0);
  ASSERT_TRUE(start_wireguard_go(client_ns(), wg_if, client, "10.77.0.2/24", base64(wireguard::x25519_public(responder_key)),
                                 "10.77.0.0/24", "endpoint 198.51.100.1:51820"));
  EXPECT_EQ(sh("ip netns exec " + client_ns() + " ping -q -c 3 -i 0.2 -W 3 10.77.0.1 >/dev/null"), 0)
      << testbed::read_file(wg_log);
  EXPECT_GE(handshakes.load(), 1);
  EXPECT_NE(testbed::read_file(wg_log).find("Received handshake response"), std::string::npos);
}

TEST_F(WireGuardProtocolSystem, EngineCompletesHandshakeDuringAnInitiationFlood) {
  const auto server = testbed::wg_keys();
  const auto client = testbed::wg_keys();
  ASSERT_TRUE(start_wireguard_go(gw, wg_if, server, "10.66.0.1/24", client.pub, "10.66.0.2/32"));
  testbed::NetnsGuard in_client(client_ns());
  ASSERT_TRUE(in_client.ok());

  // Initiations with a valid mac1 from a key the gateway does not know, sent as fast as possible.
  const auto server_pub = core::decode_wg_key(server.pub).value();
  // A tunnel with a random own key and the real server public key, used only to build one
  // initiation message that is then sent over and over.
  wireguard::Tunnel stranger({random_key(), server_pub, std::nullopt, std::nullopt},
                             std::make_shared<wireguard::SystemClock>(), std::make_shared<wireguard::SystemRandom>());
  std::vector<std::uint8_t> flood_msg(wireguard::kHandshakeInitiationSize);
  ASSERT_EQ(stranger.format_handshake_initiation(flood_msg, true).size, wireguard::kHandshakeInitiationSize);
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  // One flooder thread sends to the gateway's port until stop is set or 45 s pass.
  for (int i = 0; i < 1; ++i) {
    flooders.emplace_back([&] {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(51820);
      inet_pton(AF_INET, "198.51.100.1", &to.sin_addr);
      const auto end = std::chrono::steady_clock::now() + 45s;
      while (!stop && std::chrono::steady_clock::now() < end)
        ::sendto(s, flood_msg.data(), flood_msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(s);
    });
  }
  // Stops and joins the flooders on every exit path.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& ts;
    ~Joiner() {
      stop = true;
      for (auto& t : ts) t.join();
    }
  } joiner{stop, flooders};
  // Lets the flood get going before the engine connects.
  std::this_thread::sleep_for(500ms);

  core::WireGuardCore engine({platform::load_tun_driver, platform::make_system_tools(platform::make_ip_helper(), {resolv})});
  core::WireGuardConfig c;
  c.private_key = client.priv;
  c.address = "10.66.0.2/32";
  c.peer.public_key = server.pub;
  c.peer.endpoint = "198.51.100.1:51820";
  c.peer.allowed_ips = {"0.0.0.0/0"};
  c.peer.persistent_keepalive = 1;
  ASSERT_TRUE(engine.connect(c).has_value());
  // Allows up to 75 s for a ping through the tunnel to succeed while the flood runs.
  const bool up = testbed::wait_until(
      [&] { return sh("ip netns exec " + client_ns() + " ping -q -c 1 -W 1 10.66.0.1 >/dev/null") == 0; }, 75s);
  stop = true;
  const auto log = testbed::read_file(wg_log);
  // On failure, only the last 4000 characters of the log are shown.
  EXPECT_TRUE(up) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  // Without cookie in the log, the flood never triggered wireguard-go's load handling, and the
  // handshake was never tested under it.
  EXPECT_NE(log.find("cookie"), std::string::npos) << "the flood never put wireguard-go under load";
  EXPECT_TRUE(engine.disconnect().has_value());
}

}  // namespace
}  // namespace tarvelo
