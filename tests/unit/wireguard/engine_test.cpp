// The engine on recording fakes: configuration checks, key and address parsing, the exact command
// lines of the adapter and route set-up, the connect/disconnect state machine and the workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/tun.hpp"
#include "core/wireguard.hpp"
#include "common/eventually.hpp"
#include "log_capture.hpp"
#include "platform_fakes/platform_fakes.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/tunnel.hpp"

namespace tarvelo::core {
namespace {
using namespace std::chrono_literals;
using Kind = TunnelState::Kind;

// 32 bytes 0..31 in base64.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// A real public key (of the private key 0x01 repeated), so that handshakes can be formed.
std::string peer_public() {
  // Private key with every byte 1; the gateway in the packet-crossing test uses the same key, so
  // this is the public key it answers with.
  std::array<std::uint8_t, 32> k;
  k.fill(1);
  const auto pub = wireguard::x25519_public(k);
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  // Eleven groups of three bytes, for i = 0, 3, ..., 30, give 44 characters; the bound 33 stops
  // the loop after i = 30.
  for (std::size_t i = 0; i < 33; i += 3) {
    // Bytes past index 31 are read as 0; in the last group (i = 30) bytes 30 and 31 are real and
    // the third is zero.
    const std::uint32_t v = (pub[i] << 16) | ((i + 1 < 32 ? pub[i + 1] : 0) << 8) | (i + 2 < 32 ? pub[i + 2] : 0);
    s += a[(v >> 18) & 63];
    s += a[(v >> 12) & 63];
    // i + 1 < 32 holds for every i the loop takes, so the third character of a group is never
    // padding.
    s += i + 1 < 32 ? a[(v >> 6) & 63] : '=';
    // Only at i = 30 is i + 2 out of range, so the result ends in exactly one '='.
    s += i + 2 < 32 ? a[v & 63] : '=';
  }
  return s;
}

// validate checks the fields in a fixed order and names only the first one that is empty,
// returning nullopt once all four are set.
TEST(WireGuardConfigCheck, FirstMissingFieldIsNamed) {
  WireGuardConfig c;
  EXPECT_EQ(c.validate(), "private_key is required");
  // Only presence is checked: a lone space passes, and so does an endpoint like "x:1" below, since
  // neither is decoded or resolved here.
  c.private_key = " ";
  EXPECT_EQ(c.validate(), "address is required");
  c.address = "10.0.0.2";
  EXPECT_EQ(c.validate(), "peer.public_key is required");
  c.peer.public_key = kKey;
  EXPECT_EQ(c.validate(), "peer.endpoint is required");
  c.peer.endpoint = "x:1";
  EXPECT_EQ(c.validate(), std::nullopt);
}

TEST(WireGuardKeyDecode, AcceptsBothAlphabetsAndReportsBadInput) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes to 0..31
  };
  const std::string k = kKey;
  // The same key written in the URL-safe alphabet, with '-' and '_' in place of '+' and '/'.
  std::string url = k;
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  // Good cases cover padding left off (43 characters), surrounding whitespace, and both alphabets
  // in one string; bad ones a space or '=' inside the text, a non-ASCII byte, and wrong lengths,
  // where 40 characters give 40 × 6 / 8 = 30 bytes.
  const std::vector<Case> cases = {
      {k, ""},
      {k.substr(0, 43), ""},
      {"  " + k + "\n", ""},
      {url, ""},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd+/_", ""},  // mixed alphabets, 32 bytes
      {"AAECAwQFBgcICQoL DA0ODxAREhMUFRYXGBkaGxwdHh8=",
       "Invalid WireGuard configuration: Key base64 decode failed: Invalid base64 char: ' '"},
      {"AAECAwQFBgcICQoL=A0ODxAREhMUFRYXGBkaGxwdHh8=",
       "Invalid WireGuard configuration: Key base64 decode failed: Invalid base64 char: '='"},
      {"AAECAwQFBgcICQoL\xc3\xa9" "A0ODxAREhMUFRYXGBkaGxwdHh8=",
       "Invalid WireGuard configuration: Key base64 decode failed: Invalid base64 char: '\xc3\x83'"},
      {k.substr(0, 40), "Invalid WireGuard configuration: WireGuard key must be 32 bytes, got 30"},
      {"", "Invalid WireGuard configuration: WireGuard key must be 32 bytes, got 0"},
  };
  // Every error text carries the "Invalid WireGuard configuration: " prefix, so key failures come
  // out as configuration errors.
  for (const auto& c : cases) {
    auto r = decode_wg_key(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
      // The mixed-alphabet case contains '_' and isn't url, so its bytes are not compared; it only
      // has to decode to 32 bytes.
      if (c.text.find('_') == std::string::npos || c.text == url) {
        // Only the first 30 bytes are compared: those come from the first 40 characters, which
        // every accepted text shares with kKey.
        for (int i = 0; i < 30; ++i) EXPECT_EQ((*r)[i], i) << c.text;
      }
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(WireGuardAdapterAddress, ParsesPrefixAndRefusesBadOnes) {
  struct Case {
    const char* text;
    int prefix;  // -1: error
    const char* error;
  };
  // Without a slash the prefix is 32, a leading '+' is accepted, and anything after a second '/'
  // is ignored. 300 fails as too large for the prefix's integer type before the at-most-32 rule
  // that rejects 33, and IPv6 is refused outright.
  const std::vector<Case> cases = {
      {"10.0.0.2", 32, ""},
      {"10.0.0.2/24", 24, ""},
      {"10.0.0.2/+8", 8, ""},
      {"10.0.0.2/0", 0, ""},
      {"10.0.0.2/32/junk", 32, ""},
      {"10.0.0.2/", -1, "Invalid prefix in CIDR '10.0.0.2/': cannot parse integer from empty string"},
      {"10.0.0.2/x", -1, "Invalid prefix in CIDR '10.0.0.2/x': invalid digit found in string"},
      {"10.0.0.2/300", -1, "Invalid prefix in CIDR '10.0.0.2/300': number too large to fit in target type"},
      {"10.0.0.2/33", -1, "Invalid prefix in CIDR '10.0.0.2/33': prefix length must be at most 32"},
      {"fd00::2/64", -1, "Invalid IP in CIDR 'fd00::2/64': invalid IPv4 address syntax"},
      {"10.0.0.256", -1, "Invalid IP in CIDR '10.0.0.256': invalid IPv4 address syntax"},
  };
  for (const auto& c : cases) {
    auto r = parse_adapter_address(c.text);
    if (c.prefix >= 0) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->second, c.prefix) << c.text;
      EXPECT_EQ(r->first, (std::array<std::uint8_t, 4>{10, 0, 0, 2}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), std::string("Invalid WireGuard configuration: ") + c.error);
    }
  }
}

TEST(WireGuardSettings, MasksGatewayParsingAndDnsCommands) {
  // A prefix of n sets the top n bits of the mask: 31 leaves only the lowest bit clear, giving
  // 255.255.255.254.
  for (auto [len, mask] : std::vector<std::pair<int, const char*>>{
           {0, "0.0.0.0"}, {16, "255.255.0.0"}, {24, "255.255.255.0"}, {31, "255.255.255.254"}, {32, "255.255.255.255"}})
    EXPECT_EQ(prefix_to_mask(static_cast<std::uint8_t>(len)), mask);

  EXPECT_EQ(parse_default_gateway("Active Routes:\n  0.0.0.0  0.0.0.0  On-link  10.0.0.2  5\r\n"
                                  "  0.0.0.0   0.0.0.0   192.168.1.1  192.168.1.10  25\n"),
            "192.168.1.1");
  EXPECT_EQ(parse_default_gateway("  10.0.0.0  255.0.0.0  10.0.0.1\n  0.0.0.0\n"), std::nullopt);

  testing::LogCapture logs;
  fakes::FakeSystemTools tools;
  // The first server replaces the adapter's DNS with "set ... static"; further servers are
  // appended with "add" at index 2, 3 and so on.
  set_adapter_dns(tools, {"10.0.0.1"});
  EXPECT_EQ(tools.lines(), (std::vector<std::string>{"netsh interface ip set dns tarvelo static 10.0.0.1"}));
  tools.clear();
  set_adapter_dns(tools, {"1.1.1.1", "8.8.8.8", "9.9.9.9"});
  EXPECT_EQ(tools.lines(), (std::vector<std::string>{"netsh interface ip set dns tarvelo static 1.1.1.1",
                                                     "netsh interface ip add dns tarvelo 8.8.8.8 index=2",
                                                     "netsh interface ip add dns tarvelo 9.9.9.9 index=3"}));
  EXPECT_TRUE(logs.contains("WireGuard: DNS set to [\"1.1.1.1\", \"8.8.8.8\", \"9.9.9.9\"]"));
}

// Together the two /1 routes cover all of IPv4 and are more specific than any existing default
// route, so traffic goes to the adapter without deleting that route.
TEST(WireGuardSettings, RouteCommandsWithAndWithoutGateway) {
  const std::vector<std::string> split = {
      "netsh interface ipv4 add route prefix=0.0.0.0/1 interface=tarvelo metric=1 store=active",
      "netsh interface ipv4 add route prefix=128.0.0.0/1 interface=tarvelo metric=1 store=active"};
  struct Case {
    std::string route_print;
    std::optional<std::string> peer_route;
  };
  const std::vector<Case> cases = {
      {"  0.0.0.0  0.0.0.0  On-link  1.2.3.4 1\n  0.0.0.0  0.0.0.0  192.168.1.1  192.168.1.10  25\n",
       "route add 203.0.113.5 mask 255.255.255.255 192.168.1.1"},
      {"  10.0.0.0  255.0.0.0  10.0.0.1  10.0.0.2 1\n", std::nullopt},
      {"  0.0.0.0  0.0.0.0  1.2.3.4&&calc  x 1\n", std::nullopt},  // not an address: never used
  };
  // Each case gets fresh fakes and logs, so the command list and the warning belong to that case
  // alone.
  for (const auto& c : cases) {
    testing::LogCapture logs;
    fakes::FakeSystemTools tools;
    tools.script("route print", {0, c.route_print, ""});
    configure_wg_routes(tools, "10.0.0.2", "203.0.113.5");
    // The host route for the peer comes between the gateway lookup and the split routes, and only
    // when a gateway was found.
    std::vector<std::string> expected = {"route print 0.0.0.0"};
    if (c.peer_route) expected.push_back(*c.peer_route);
    expected.insert(expected.end(), split.begin(), split.end());
    EXPECT_EQ(tools.lines(), expected);
    // The gateway warning appears exactly when no peer route is added.
    EXPECT_EQ(logs.contains("could not determine default gateway"), !c.peer_route.has_value());
    EXPECT_TRUE(logs.contains("WireGuard: global routing via TUN 10.0.0.2 (peer direct: 203.0.113.5)"));
  }
}

// run_cmd never returns an error to the caller here; each outcome shows up only as a log line of a
// different level and shape.
TEST(WireGuardSettings, RunCmdLogsOutcomeForms) {
  testing::LogCapture logs;
  fakes::FakeSystemTools tools;
  // stdout and stderr are trimmed and joined with " | ": "  some output \r\n" and "\n boom  \n"
  // become "some output | boom".
  tools.script("netsh fail", {1, "  some output \r\n", "\n boom  \n"});
  // This exit code appears in hex in the log, while exit code 1 appears as decimal; with both
  // outputs empty the join leaves just " | ".
  tools.script("netsh crash", {0xC0000005u, "", ""});
  // A program that cannot be started gives a "cmd error" line with the start failure text and no
  // exit code.
  tools.script_start_failure("nope", "No such file or directory");
  run_cmd(tools, "a", "netsh", {"fail", "x"});
  run_cmd(tools, "b", "netsh", {"crash"});
  run_cmd(tools, "c", "nope", {});
  run_cmd(tools, "d", "netsh", {"ok", "y"});
  EXPECT_TRUE(logs.contains("WARN tarvelo_core::wireguard: cmd failed [a] (exit code: 1): some output | boom"));
  EXPECT_TRUE(logs.contains("cmd failed [b] (exit code: 0xc0000005):  | "));
  EXPECT_TRUE(logs.contains("WARN tarvelo_core::wireguard: cmd error [c]: No such file or directory"));
  EXPECT_TRUE(logs.contains("DEBUG tarvelo_core::wireguard: cmd ok [d]: netsh ok y"));
}

// An engine on fakes with a loopback UDP socket standing in for the gateway.
struct EngineBed {
  // Shared with the engine so the test can inspect the adapters the engine creates and feed their
  // packet queues.
  std::shared_ptr<fakes::FakeTunDriver> driver = std::make_shared<fakes::FakeTunDriver>();
  std::shared_ptr<fakes::FakeSystemTools> tools = std::make_shared<fakes::FakeSystemTools>();
  // Descriptor of the UDP socket playing the gateway; port holds the port it was bound to.
  int gateway = -1;
  std::uint16_t port = 0;
  std::unique_ptr<WireGuardCore> engine;

  explicit EngineBed(std::function<std::unique_ptr<wireguard::Tunnel>(const wireguard::TunnelConfig&)> make_tunnel = {},
                     std::optional<std::size_t> crypto_workers = std::nullopt) {
    // Binding to loopback with port 0 lets the system choose a free port, which getsockname then
    // reads back.
    gateway = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(gateway, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(gateway, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // A two-second receive timeout makes receive() return an empty buffer instead of hanging when
    // the engine sends nothing.
    timeval tv{2, 0};
    ::setsockopt(gateway, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The loader lambda returns this same fake driver on every call, so every connect's adapter is
    // visible through driver.
    auto d = driver;
    // An empty make_tunnel and no worker count are passed through as given; the tests that need a
    // special tunnel or crypto workers supply them.
    engine = std::make_unique<WireGuardCore>(WireGuardPlatform{
        [d]() -> Result<std::shared_ptr<platform::TunDriver>> { return d; }, tools, std::move(make_tunnel),
        crypto_workers});
    tools->script("route print", {0, "  0.0.0.0  0.0.0.0  192.0.2.1  192.0.2.10  25\n", ""});
  }
  ~EngineBed() {
    // The engine is destroyed while the gateway socket is still open; the socket is closed only
    // afterwards.
    engine.reset();
    ::close(gateway);
  }
  WireGuardConfig config() const {
    WireGuardConfig c;
    c.private_key = kKey;
    c.address = "10.66.0.2/24";
    c.dns = {"10.66.0.1", "bad;dns", "fd00::53"};
    c.peer.public_key = peer_public();
    c.peer.endpoint = fmt::format("127.0.0.1:{}", port);
    c.peer.allowed_ips = {"10.0.0.0/8", "0.0.0.0/0", "::/0", "0.0.0.0/0"};
    return c;
  }
  // An 84-byte IPv4 packet from the machine into the adapter.
  void packet_from_machine() {
    // Byte 0 marks IPv4 with a five-word header and byte 3 holds the total length, 84; the rest
    // stays zero.
    std::vector<std::uint8_t> packet(84, 0);
    packet[0] = 0x45;
    packet[3] = 84;
    auto s = driver->last();
    // The engine's reader takes packets from this queue concurrently, so the push happens under
    // the adapter's mutex.
    std::lock_guard lock(s->mutex);
    s->to_read.push_back(packet);
  }
  std::vector<std::uint8_t> receive() {
    std::vector<std::uint8_t> buf(2048);
    // One datagram per call; a timeout or error gives n ≤ 0 and so an empty result.
    const ssize_t n = ::recv(gateway, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
};

TEST(WireGuardEngine, ConnectAppliesSettingsStartsWorkersAndDisconnectCleansUp) {
  testing::LogCapture logs;
  EngineBed bed;
  auto r = bed.engine->connect(bed.config());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // connect returns only once the tunnel is Connected with no error text.
  EXPECT_EQ(bed.engine->status(), (TunnelState{Kind::Connected, {}}));
  ASSERT_EQ(bed.driver->created.size(), 1u);
  EXPECT_EQ(bed.driver->created[0].name, "tarvelo");
  EXPECT_EQ(bed.driver->created[0].tunnel_type, "WireGuard");
  // The config leaves mtu unset, so the adapter gets the default 1420.
  EXPECT_EQ(bed.driver->created[0].state->mtu, 1420u);
  const auto ep = fmt::format("127.0.0.1:{}", bed.port);
  EXPECT_EQ(bed.tools->lines(),
            (std::vector<std::string>{
                "netsh interface ip set address tarvelo static 10.66.0.2 255.255.255.0",
                "netsh interface ip set dns tarvelo static 10.66.0.1",
                "netsh interface ip add dns tarvelo fd00::53 index=2",
                "route print 0.0.0.0",
                "route add 127.0.0.1 mask 255.255.255.255 192.0.2.1",
                "netsh interface ipv4 add route prefix=0.0.0.0/1 interface=tarvelo metric=1 store=active",
                "netsh interface ipv4 add route prefix=128.0.0.0/1 interface=tarvelo metric=1 store=active",
            }));
  EXPECT_TRUE(logs.contains("WireGuardCore: connecting to " + ep));
  EXPECT_TRUE(logs.contains("WireGuardCore: connected to " + ep));

  // A second connect is refused and changes nothing.
  EXPECT_EQ(bed.engine->connect(bed.config()).error(), VpnError::already_connected());
  // The refused connect creates no second adapter.
  EXPECT_EQ(bed.driver->created.size(), 1u);

  // A packet from the machine starts the handshake; the initiation is sent and counted.
  bed.packet_from_machine();
  auto dg = bed.receive();
  // A handshake initiation is 148 bytes and starts with message type 1.
  ASSERT_EQ(dg.size(), 148u);
  EXPECT_EQ(dg[0], 1);
  (void)testing::eventually([&] { return bed.engine->stats().second != 0; });
  // stats() is (received, sent); the sent side counts the 84-byte inner packet, not the 148-byte
  // handshake datagram.
  EXPECT_EQ(bed.engine->stats(), (std::pair<std::uint64_t, std::uint64_t>{0, 84}));

  bed.tools->clear();
  ASSERT_TRUE(bed.engine->disconnect().has_value());
  // The split routes are deleted first and the peer route last; the address and DNS settings are
  // not undone by commands.
  EXPECT_EQ(bed.tools->lines(), (std::vector<std::string>{
                                    "netsh interface ipv4 delete route prefix=0.0.0.0/1 interface=tarvelo",
                                    "netsh interface ipv4 delete route prefix=128.0.0.0/1 interface=tarvelo",
                                    "route delete 127.0.0.1 mask 255.255.255.255",
                                }));
  // The workers have ended and the adapter is gone before disconnect returns.
  EXPECT_EQ(bed.driver->live_adapters(), 0);
  EXPECT_EQ(bed.tools->removed_adapters(), (std::vector<std::string>{"tarvelo"}));
  EXPECT_TRUE(logs.contains("TUN→UDP thread stopped"));
  EXPECT_TRUE(logs.contains("UDP→TUN thread stopped"));
  EXPECT_TRUE(logs.contains("timer thread stopped"));
  EXPECT_EQ(bed.engine->status(), (TunnelState{Kind::Disconnected, {}}));
  // Disconnect resets both byte counters to zero.
  EXPECT_EQ(bed.engine->stats(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  bed.tools->clear();
  EXPECT_EQ(bed.engine->disconnect().error(), VpnError::not_connected());
  // A disconnect while disconnected runs no commands at all.
  EXPECT_TRUE(bed.tools->lines().empty());

  // Reconnect at once works: the adapter name is free again.
  ASSERT_TRUE(bed.engine->connect(bed.config()).has_value());
  EXPECT_EQ(bed.driver->live_adapters(), 1);
  ASSERT_TRUE(bed.engine->disconnect().has_value());
}

TEST(WireGuardEngine, FailuresBeforeAndAfterConnectingState) {
  EngineBed bed;
  struct Case {
    std::function<void(WireGuardConfig&)> change;
    std::string error;
  };
  // Each change fails in a check that runs before the state changes: validation, decoding of the
  // peer and preshared keys ("abc" gives 3 × 6 / 8 = 2 bytes), and parsing of an endpoint without
  // a port.
  const std::vector<Case> early = {
      {[](WireGuardConfig& c) { c.private_key.clear(); c.address.clear(); },
       "Invalid WireGuard configuration: private_key is required"},
      {[](WireGuardConfig& c) { c.peer.public_key = "abc"; },
       "Invalid WireGuard configuration: WireGuard key must be 32 bytes, got 2"},
      {[](WireGuardConfig& c) { c.peer.preshared_key = "!"; },
       "Invalid WireGuard configuration: Key base64 decode failed: Invalid base64 char: '!'"},
      {[](WireGuardConfig& c) { c.peer.endpoint = "127.0.0.1"; },
       "Invalid WireGuard configuration: Endpoint resolve failed for '127.0.0.1': invalid socket address"},
  };
  for (const auto& c : early) {
    auto cfg = bed.config();
    c.change(cfg);
    auto r = bed.engine->connect(cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(bed.engine->status().kind, Kind::Disconnected);  // nothing changed
  }
  // None of the early failures ran a system command.
  EXPECT_TRUE(bed.tools->lines().empty());

  // Failures after the switch to Connecting leave no adapter and accept the next connect.
  auto bad_address = bed.config();
  // A prefix above 32 passes validation and fails only after the switch to Connecting, so the
  // state ends as Error instead of Disconnected.
  bad_address.address = "10.0.0.2/40";
  EXPECT_EQ(bed.engine->connect(bad_address).error().kind(), VpnError::Kind::InvalidConfig);
  EXPECT_EQ(bed.engine->status().kind, Kind::Error);

  // The netsh failure's stderr appears in the error text as it stands, trailing newline included.
  bed.tools->script("netsh interface ip set address", {1, "", "The interface is busy.\n"});
  auto r = bed.engine->connect(bed.config());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "TUN adapter error: netsh ip set address failed: The interface is busy.\n");
  // The state's error text is exactly the text connect returned.
  EXPECT_EQ(bed.engine->status(), TunnelState::error_state(r.error().to_string()));
  EXPECT_EQ(bed.driver->live_adapters(), 0);

  auto v6 = bed.config();
  v6.peer.endpoint = "[::1]:51820";
  // A second engine with fresh tools shares the driver, so the adapter count covers both engines.
  auto fresh = std::make_shared<fakes::FakeSystemTools>();
  auto d = bed.driver;
  WireGuardCore engine2(WireGuardPlatform{[d]() -> Result<std::shared_ptr<platform::TunDriver>> { return d; }, fresh});
  auto r2 = engine2.connect(v6);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), VpnError::Kind::System);
  // rfind with position 0 checks that the message starts with the given prefix.
  EXPECT_EQ(r2.error().to_string().rfind("System error: UDP connect failed: ", 0), 0u);
  EXPECT_EQ(bed.driver->live_adapters(), 0);

  // The fake driver refuses adapter creation with this text until it is reset.
  bed.driver->create_error = "driver says no";
  EXPECT_EQ(bed.engine->connect(bed.config()).error().to_string(), "TUN adapter error: Adapter create failed: driver says no");
  bed.driver->create_error.reset();
  // A failing driver loader makes every connect fail with the load error text.
  WireGuardCore engine3(WireGuardPlatform{[]() -> Result<std::shared_ptr<platform::TunDriver>> { return fail("gone"); }, fresh});
  EXPECT_EQ(engine3.connect(bed.config()).error().to_string(), "TUN adapter error: Failed to load wintun.dll: gone");

  // After all that, a good connect goes through.
  bed.tools->clear();
  // The earlier script made set address fail; replying with exit 0 now lets the connect through.
  bed.tools->script("netsh interface ip set address", {0, "", ""});
  auto cfg = bed.config();
  cfg.peer.allowed_ips = {"10.0.0.0/8"};  // not everything: no routes
  cfg.dns.clear();
  ASSERT_TRUE(bed.engine->connect(cfg).has_value());
  EXPECT_EQ(bed.tools->lines(),
            (std::vector<std::string>{"netsh interface ip set address tarvelo static 10.66.0.2 255.255.255.0"}));
  bed.tools->clear();
  ASSERT_TRUE(bed.engine->disconnect().has_value());
  EXPECT_EQ(bed.tools->lines().size(), 3u);  // the deletions run all the same
}

TEST(WireGuardEngine, WorkerFailuresAreReportedAndTimerErrorsLoggedOnce) {
  testing::LogCapture logs;
  EngineBed bed;
  auto cfg = bed.config();
  cfg.peer.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // a low-order key: no handshake possible
  // A keep-alive of one second makes the timer try to send, which needs a handshake the low-order
  // key rules out.
  cfg.peer.persistent_keepalive = 1;
  ASSERT_TRUE(bed.engine->connect(cfg).has_value());
  // The timer turns every 100 ms: once the error has shown, later turns (about six in 600 ms on an
  // idle machine) meet it again and add no line.
  EXPECT_TRUE(testing::eventually([&] { return logs.count_containing("timer: update_timers error: WrongKey") > 0; }));
  std::this_thread::sleep_for(600ms);
  // Exactly one line, although the timer meets the same error on every later turn.
  EXPECT_EQ(logs.count_containing("timer: update_timers error: WrongKey"), 1);

  // A broken adapter ends its reader and the tunnel shows the error instead of "connected".
  {
    auto s = bed.driver->last();
    std::lock_guard lock(s->mutex);
    // Set under the adapter's mutex because the reader thread checks it while receiving.
    s->receive_error = "device vanished";
  }
  EXPECT_TRUE(testing::eventually([&] { return bed.engine->status().kind != Kind::Connected; }));
  EXPECT_EQ(bed.engine->status(),
            TunnelState::error_state("TUN recv: TUN adapter error: Receive packet failed: device vanished"));
  EXPECT_TRUE(logs.contains("ERROR tarvelo_core::wireguard: TUN recv: TUN adapter error: Receive packet failed: device vanished"));
  // A connect from that state first retires the failed tunnel: one adapter, no leftover workers.
  bed.tools->clear();
  cfg.peer.public_key = peer_public();
  ASSERT_TRUE(bed.engine->connect(cfg).has_value());
  EXPECT_EQ(bed.driver->live_adapters(), 1);
  // The failed tunnel's cleanup runs before the new set-up: the two split-route deletions and
  // then, at index 2, the peer route deletion.
  EXPECT_EQ(bed.tools->lines()[2], "route delete 127.0.0.1 mask 255.255.255.255");
  EXPECT_EQ(bed.engine->status().kind, Kind::Connected);
  ASSERT_TRUE(bed.engine->disconnect().has_value());
  EXPECT_EQ(bed.engine->status().kind, Kind::Disconnected);
}

TEST(WireGuardEngine, AdapterGetsTheConfiguredMtu) {
  struct Case {
    std::uint32_t mtu;
    std::optional<std::string> refused;  // set_mtu fails with this text
    std::optional<std::uint32_t> applied;
    std::string error;
  };
  // An mtu of 0 stands for the default 1420; a refused set_mtu leaves the fake's recorded MTU
  // empty and fails the connect.
  const std::vector<Case> cases = {
      {1420, std::nullopt, 1420u, ""},
      {1380, std::nullopt, 1380u, ""},
      {0, std::nullopt, 1420u, ""},  // none given: the default
      {40, "Invalid argument", std::nullopt, "TUN adapter error: Set MTU 40 failed: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    EngineBed bed;
    // When set, the fake's set_mtu fails with this text.
    bed.driver->mtu_error = c.refused;
    auto cfg = bed.config();
    cfg.mtu = c.mtu;
    auto r = bed.engine->connect(cfg);
    // The MTU the fake recorded on its last adapter, empty when set_mtu failed.
    EXPECT_EQ(bed.driver->last()->mtu, c.applied);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_TRUE(bed.engine->disconnect().has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(bed.engine->status(), TunnelState::error_state(c.error));
      EXPECT_EQ(bed.driver->live_adapters(), 0);  // the adapter is closed again
    }
  }
}

// The system random generator failing while the workers run.
class FailingRandom final : public wireguard::Random {
 public:
  // Every request for random bytes throws, so the first step needing randomness fails in whichever
  // worker takes it.
  void fill(wireguard::MutBytes) override { throw std::runtime_error("no entropy"); }
};

// Tunnel factory for EngineBed: a real tunnel with the system clock but a random source that
// always fails.
std::unique_ptr<wireguard::Tunnel> tunnel_without_entropy(const wireguard::TunnelConfig& c) {
  return std::make_unique<wireguard::Tunnel>(c, std::make_shared<wireguard::SystemClock>(),
                                             std::make_shared<FailingRandom>());
}

TEST(WireGuardEngine, WorkerExceptionFailsTheTunnelAndStopsItsWorkers) {
  struct Case {
    std::string thread;
    bool send_packet;              // an outgoing packet starts the handshake in the TUN→UDP thread
    std::uint16_t keepalive;       // or the timer does, for the persistent keep-alive
  };
  // In the first case the machine's packet starts the handshake in the TUN→UDP thread; in the
  // second only the one-second keep-alive does, in the timer thread.
  for (const auto& c : std::vector<Case>{{"TUN→UDP", true, 0}, {"timer", false, 1}}) {
    SCOPED_TRACE(c.thread);
    testing::LogCapture logs;
    EngineBed bed(tunnel_without_entropy);
    auto cfg = bed.config();
    cfg.peer.persistent_keepalive = c.keepalive;
    // A worker may fail while connect is still starting the others: connect then reports it.
    const std::string text = c.thread + " thread failed: no entropy";
    auto r = bed.engine->connect(cfg);
    // If the failure comes before connect returns, connect reports it with the "System error: "
    // prefix and the adapter is already gone.
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "System error: " + text);
      EXPECT_EQ(bed.engine->status(), TunnelState::error_state("System error: " + text));
      EXPECT_EQ(bed.driver->live_adapters(), 0);
      continue;
    }
    if (c.send_packet) bed.packet_from_machine();
    (void)testing::eventually([&] { return bed.engine->status().kind != Kind::Connected; });
    // A failure after connect returned sets the state to the error text without the "System error:
    // " prefix.
    EXPECT_EQ(bed.engine->status(), TunnelState::error_state(text));
    EXPECT_TRUE(logs.contains("ERROR tarvelo_core::wireguard: " + text));
    // Every worker of the tunnel stops, so the adapter goes away without a disconnect.
    const auto all_stopped = [&] {
      return logs.contains("TUN→UDP thread stopped") && logs.contains("UDP→TUN thread stopped") &&
             logs.contains("timer thread stopped");
    };
    (void)testing::eventually([&] { return all_stopped(); });
    EXPECT_TRUE(all_stopped());
    (void)testing::eventually([&] { return bed.driver->live_adapters() == 0; });
    EXPECT_EQ(bed.driver->live_adapters(), 0);
    // Disconnect after such a failure still succeeds and leaves the engine Disconnected.
    ASSERT_TRUE(bed.engine->disconnect().has_value());
    EXPECT_EQ(bed.engine->status().kind, Kind::Disconnected);
  }
}

TEST(WireGuardEngine, ProtocolStateFailureAfterTheRoutesCleansUp) {
  int attempts = 0;
  EngineBed bed([&attempts](const wireguard::TunnelConfig& c) -> std::unique_ptr<wireguard::Tunnel> {
    // Only the first tunnel creation throws, so the second connect below gets a working tunnel.
    if (++attempts == 1) throw std::runtime_error("out of memory");
    return std::make_unique<wireguard::Tunnel>(c, std::make_shared<wireguard::SystemClock>(),
                                               std::make_shared<wireguard::SystemRandom>());
  });
  auto r = bed.engine->connect(bed.config());
  ASSERT_FALSE(r.has_value());
  const std::string text = "System error: protocol state creation failed: out of memory";
  EXPECT_EQ(r.error().to_string(), text);
  EXPECT_EQ(bed.engine->status(), TunnelState::error_state(text));
  // The routes that were just installed are taken out again, and the adapter is gone.
  const auto lines = bed.tools->lines();
  // Only the last three lines are compared: the set-up commands before them are the usual ones.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"netsh interface ipv4 delete route prefix=0.0.0.0/1 interface=tarvelo",
                                      "netsh interface ipv4 delete route prefix=128.0.0.0/1 interface=tarvelo",
                                      "route delete 127.0.0.1 mask 255.255.255.255"}));
  EXPECT_EQ(bed.driver->live_adapters(), 0);
  // The next connect is accepted.
  ASSERT_TRUE(bed.engine->connect(bed.config()).has_value());
  EXPECT_EQ(bed.engine->status().kind, Kind::Connected);
  ASSERT_TRUE(bed.engine->disconnect().has_value());
}

// An IPv4/UDP packet of `size` bytes that carries its number.
std::vector<std::uint8_t> numbered_packet(std::uint32_t n, std::size_t size) {
  // Every byte starts as the low byte of n; bytes 2–3 then hold the total length high byte first,
  // byte 9 the protocol 17 (UDP), and bytes 28–31 the number itself in host byte order, just past
  // the 20-byte IP and 8-byte UDP headers. size must be at least 32.
  std::vector<std::uint8_t> p(size, static_cast<std::uint8_t>(n));
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[9] = 17;
  std::memcpy(&p[28], &n, 4);
  return p;
}
std::uint32_t number_of(std::span<const std::uint8_t> p) {
  std::uint32_t n;
  // Reads the number with the same host byte order numbered_packet wrote it in.
  std::memcpy(&n, p.data() + 28, 4);
  return n;
}

// The test plays the gateway with the protocol library on the loopback socket: every packet
// crosses in both directions, in order and counted, with the packet threads sealing and opening
// themselves and with crypto workers.
TEST(WireGuardEngine, PacketsCrossInOrderBothWaysWithAndWithoutCryptoWorkers) {
  // Zero workers means the packet threads seal and open themselves; 2 and 4 put crypto workers in
  // between, and order must hold in every case.
  for (std::size_t workers : {0u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    EngineBed bed({}, workers);
    // The all-ones private key matches peer_public(), so the engine's handshake is addressed to
    // this gateway.
    std::array<std::uint8_t, 32> gateway_key;
    gateway_key.fill(1);
    const auto engine_private = decode_wg_key(kKey).value();
    wireguard::Tunnel gateway({gateway_key, wireguard::x25519_public(engine_private), std::nullopt, std::nullopt},
                              std::make_shared<wireguard::SystemClock>(), std::make_shared<wireguard::SystemRandom>());
    const int big = 4 << 20;
    ::setsockopt(bed.gateway, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    auto cfg = bed.config();
    cfg.peer.allowed_ips = {"10.0.0.0/8"};
    ASSERT_TRUE(bed.engine->connect(cfg).has_value());
    auto tun = bed.driver->last();
    auto to_engine = [&](std::vector<std::vector<std::uint8_t>> packets) {
      std::lock_guard lock(tun->mutex);
      for (auto& p : packets) tun->to_read.push_back(std::move(p));
    };

    // The first packet starts the handshake; the gateway answers and then gets the packet.
    to_engine({numbered_packet(0, 100)});
    std::vector<std::uint8_t> in(65535), out(65535);
    sockaddr_in engine_addr{};
    socklen_t len = sizeof engine_addr;
    // recvfrom records the engine's address so the replies can be sent back to its socket.
    auto receive = [&]() -> std::span<const std::uint8_t> {
      len = sizeof engine_addr;
      const ssize_t n = ::recvfrom(bed.gateway, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&engine_addr), &len);
      return {in.data(), n > 0 ? static_cast<std::size_t>(n) : 0};
    };
    // The initiation yields a handshake response to send back; after it the engine sends the
    // waiting packet 0.
    auto r = gateway.decapsulate({}, receive(), out);
    ASSERT_EQ(r.kind, wireguard::TunnResult::Kind::WriteToNetwork);
    ::sendto(bed.gateway, out.data(), r.size, 0, reinterpret_cast<sockaddr*>(&engine_addr), len);
    r = gateway.decapsulate({}, receive(), out);
    ASSERT_EQ(r.kind, wireguard::TunnResult::Kind::WriteToTunnelV4);
    EXPECT_EQ(number_of(std::span(out).first(r.size)), 0u);

    // Out: a burst of packets of mixed sizes.
    constexpr std::uint32_t kPackets = 600;
    std::vector<std::vector<std::uint8_t>> burst;
    // Starts at 100 for packet 0, sent before the burst.
    std::uint64_t out_bytes = 100;
    for (std::uint32_t i = 1; i <= kPackets; ++i) {
      // Sizes run from 60 to 1419 bytes, all below the 1420 MTU: packet 1 is 97 bytes and packet
      // 37 is 60 + 1369 % 1360 = 69.
      burst.push_back(numbered_packet(i, 60 + (i * 37) % 1360));
      out_bytes += burst.back().size();
    }
    to_engine(std::move(burst));
    for (std::uint32_t want = 1; want <= kPackets; ++want) {
      r = gateway.decapsulate({}, receive(), out);
      ASSERT_EQ(r.kind, wireguard::TunnResult::Kind::WriteToTunnelV4) << "packet " << want;
      // Each datagram must decrypt to the next number, so a reordering by the workers fails here.
      ASSERT_EQ(number_of(std::span(out).first(r.size)), want);
    }

    // In: the same the other way.
    std::uint64_t in_bytes = 0;
    for (std::uint32_t i = 1; i <= kPackets; ++i) {
      const auto p = numbered_packet(i, 60 + (i * 53) % 1360);
      in_bytes += p.size();
      // The session is already set up, so each packet encapsulates straight into one datagram.
      r = gateway.encapsulate(p, out);
      ASSERT_EQ(r.kind, wireguard::TunnResult::Kind::WriteToNetwork);
      ::sendto(bed.gateway, out.data(), r.size, 0, reinterpret_cast<sockaddr*>(&engine_addr), len);
    }
    const auto all_written = [&] {
      std::lock_guard lock(tun->mutex);
      return tun->written.size() >= kPackets;
    };
    (void)testing::eventually([&] { return all_written(); });
    {
      std::lock_guard lock(tun->mutex);
      ASSERT_EQ(tun->written.size(), kPackets);
      // The adapter must receive the packets in the order the gateway sent them.
      for (std::uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(number_of(tun->written[i]), i + 1);
    }
    (void)testing::eventually([&] { return bed.engine->stats() == std::pair{in_bytes, out_bytes}; });
    EXPECT_EQ(bed.engine->stats(), (std::pair{in_bytes, out_bytes}));
    ASSERT_TRUE(bed.engine->disconnect().has_value());
  }
}

}  // namespace
}  // namespace tarvelo::core
