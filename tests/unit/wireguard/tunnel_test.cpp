// The protocol state machine: known-answer handshake messages, our initiator against our
// responder, the replay window, the timers under an injected clock and the cookie path.
#include <gtest/gtest.h>

#include <numeric>

#include "test_support.hpp"
#include "wireguard/tunnel.hpp"

namespace tarvelo::wireguard {
namespace {
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeRandom;
using testing::from_hex;
using testing::to_hex;
using Kind = TunnResult::Kind;

// Builds a key whose bytes count up from first: seq_key(1) holds 1 through 32 and seq_key(33)
// holds 33 through 64, so keys built with starting points 32 apart never share a byte value.
Key seq_key(int first) {
  Key k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
// Gives the four bytes of v least significant first, for example 0x11223344 becomes 44 33 22 11;
// it is used to script the sender index a tunnel draws from Random.
std::vector<std::uint8_t> le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
std::vector<std::uint8_t> bytes_of(const Key& k) { return {k.begin(), k.end()}; }

// A minimal IPv4 packet of `total` bytes (header + zero payload).
std::vector<std::uint8_t> ipv4_packet(std::size_t total, std::uint8_t fill = 0xab) {
  // Byte 0 is 0x45, which marks IPv4 with a 20-byte header, and bytes 2 and 3 hold the total
  // length big-endian: a total of 84 gives 0x00 0x54.
  std::vector<std::uint8_t> p(total, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  return p;
}
std::vector<std::uint8_t> ipv6_packet(std::size_t payload) {
  // The 40-byte IPv6 header carries version 6 in the top nibble of byte 0 and the payload length
  // big-endian in bytes 4 and 5: a payload of 1000 gives 0x03 0xe8.
  std::vector<std::uint8_t> p(40 + payload, 0x11);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  return p;
}

// The key-answer values below come from make_vectors.py.
constexpr std::string_view kInitiation =
    "010000004433221164b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466158a0e4ca242d151ca97ab90159a98b67e"
    "616625e68b4065d357376b6598e644ad7d678c0295d22de4cb43d5135581ed36346bfa7cf42a12266235863f4efbc62519f49f8f62661b44a6"
    "a84392de152faa48fb09b8e579485abacbea00000000000000000000000000000000";
constexpr std::string_view kResponse =
    "020000008877665544332211244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad4954c795b04c8e81a93e3fcd5143"
    "27dd4a2a50b875af2bc1e905ec97b3e086826200000000000000000000000000000000";
constexpr std::string_view kKeepalive = "04000000887766550000000000000000384826d0e6f5f6ec2598fdded05c0e9d";

// Both tunnels share one clock, and their scripted randoms fix each side's index and ephemeral
// key, so every message of the exchange must match its constant byte for byte.
TEST(WireGuardHandshake, KnownAnswerMessagesFromFixedKeysAndEphemerals) {
  auto clock = std::make_shared<FakeClock>();
  // The nanoseconds matter as well as the seconds, since the initiation's timestamp is taken from
  // the wall clock.
  clock->wall_time = std::chrono::system_clock::time_point(1'700'000'000s + 123'456'789ns);
  const Key si = seq_key(1), sr = seq_key(33), ei = seq_key(65), er = seq_key(97);
  Key psk;
  psk.fill(0xee);
  auto ri = std::make_shared<FakeRandom>();
  // The first fill supplies the sender index and the second supplies the ephemeral private key.
  ri->script = {le32(0x11223344), bytes_of(ei), {0, 0}};
  auto rr = std::make_shared<FakeRandom>();
  rr->script = {le32(0x55667788), bytes_of(er)};
  // Each side gets its own private key, the peer's public key derived with x25519_public, and the
  // shared preshared key of 0xee bytes.
  Tunnel initiator({si, x25519_public(sr), psk, std::nullopt}, clock, ri);
  Tunnel responder({sr, x25519_public(si), psk, std::nullopt}, clock, rr);

  std::vector<std::uint8_t> buf(2048), buf2(2048);
  auto r = initiator.format_handshake_initiation(buf, false);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(to_hex(Bytes(buf.data(), r.size)), kInitiation);

  r = responder.decapsulate({}, Bytes(buf.data(), r.size), buf2);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(to_hex(Bytes(buf2.data(), r.size)), kResponse);

  // Completing the handshake makes the initiator send a keepalive transport message, after which
  // it has a session.
  r = initiator.decapsulate({}, Bytes(buf2.data(), r.size), buf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(to_hex(Bytes(buf.data(), r.size)), kKeepalive);
  EXPECT_TRUE(initiator.has_session());
}

// Sets up a pair of tunnels on one FakeClock with fixed-seed randoms; the 65567-byte buffers fit
// the largest output, a 65535-byte packet plus 32 bytes.
struct Pair {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Tunnel> a, b;  // a initiates, b responds
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65567), out2 = std::vector<std::uint8_t>(65567);

  // The keepalive interval is given only to a, so persistent-keepalive tests watch a's timers.
  explicit Pair(std::optional<std::uint16_t> keepalive = std::nullopt, bool psk = true) {
    const Key ka = seq_key(3), kb = seq_key(150);
    std::optional<Key> shared;
    if (psk) shared = seq_key(200);
    a = std::make_unique<Tunnel>(TunnelConfig{ka, x25519_public(kb), shared, keepalive}, clock,
                                 std::make_shared<FakeRandom>(7));
    b = std::make_unique<Tunnel>(TunnelConfig{kb, x25519_public(ka), shared, std::nullopt}, clock,
                                 std::make_shared<FakeRandom>(8));
  }
  // Copies the r.size bytes out of buf because the next call reuses the same buffer.
  std::vector<std::uint8_t> take(const TunnResult& r, const std::vector<std::uint8_t>& buf) {
    EXPECT_EQ(r.kind, Kind::WriteToNetwork);
    return {buf.begin(), buf.begin() + static_cast<long>(r.size)};
  }
  // Full handshake with `first` queued at a; returns what b delivered of it.
  void handshake() {
    auto init = take(a->format_handshake_initiation(out, false), out);
    auto resp = take(b->decapsulate({}, init, out2), out2);
    auto confirm = take(a->decapsulate({}, resp, out), out);
    // b only takes up its session when it decrypts the first transport message; a keepalive
    // carries no packet, so the result is Done.
    EXPECT_EQ(b->decapsulate({}, confirm, out2).kind, Kind::Done);  // keep-alive confirms b's session
    ASSERT_TRUE(a->has_session());
    ASSERT_TRUE(b->has_session());
  }
};

TEST(WireGuardTunnel, DataFlowsBothWaysWithPaddingAndVersionDetection) {
  Pair p;
  p.handshake();
  struct Case {
    std::vector<std::uint8_t> packet;
    Kind kind;
  };
  const std::vector<Case> cases = {{ipv4_packet(20), Kind::WriteToTunnelV4},
                                   {ipv4_packet(84), Kind::WriteToTunnelV4},
                                   {ipv4_packet(1420), Kind::WriteToTunnelV4},
                                   {ipv6_packet(0), Kind::WriteToTunnelV6},
                                   {ipv6_packet(1000), Kind::WriteToTunnelV6}};
  // Both directions run so that each side's sending keys are exercised.
  for (bool a_to_b : {true, false}) {
    Tunnel& from = a_to_b ? *p.a : *p.b;
    Tunnel& to = a_to_b ? *p.b : *p.a;
    for (const auto& c : cases) {
      auto r = from.encapsulate(c.packet, p.out);
      ASSERT_EQ(r.kind, Kind::WriteToNetwork);
      // The size is checked against encapsulated_size for every length, and the whole datagram is
      // a multiple of 16 even for the 20-byte packet.
      EXPECT_EQ(r.size, Tunnel::encapsulated_size(c.packet.size()));
      EXPECT_EQ(r.size % 16, 0u);
      auto d = to.decapsulate({}, Bytes(p.out.data(), r.size), p.out2);
      // The receiver tells IPv4 from IPv6 by the packet's version byte and returns exactly the
      // original length, with padding dropped.
      ASSERT_EQ(d.kind, c.kind);
      ASSERT_EQ(d.size, c.packet.size());
      EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), p.out2.begin()));
    }
  }
}

TEST(WireGuardTunnel, PacketsQueuedBeforeTheHandshakeAreSentOnceItCompletes) {
  Pair p;
  // With no session, the first encapsulate returns a handshake initiation and keeps the packet
  // queued.
  auto init = p.take(p.a->encapsulate(ipv4_packet(60, 1), p.out), p.out);
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(61, 2), p.out).kind, Kind::Done);  // handshake already in flight
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(62, 3), p.out).kind, Kind::Done);
  // All three packets wait, the first one included.
  EXPECT_EQ(p.a->queued_packets(), 3u);
  auto resp = p.take(p.b->decapsulate({}, init, p.out2), p.out2);

  std::vector<std::size_t> delivered;
  // The response completes a's handshake and this call already yields the first queued packet;
  // take_queued then yields the rest until it stops returning network writes.
  auto r = p.a->decapsulate({}, resp, p.out);
  while (r.kind == Kind::WriteToNetwork) {
    auto d = p.b->decapsulate({}, Bytes(p.out.data(), r.size), p.out2);
    ASSERT_EQ(d.kind, Kind::WriteToTunnelV4);
    delivered.push_back(d.size);
    r = p.a->take_queued(p.out);
  }
  // Packets are delivered in the order they were queued.
  EXPECT_EQ(delivered, (std::vector<std::size_t>{60, 61, 62}));
  EXPECT_EQ(p.a->queued_packets(), 0u);
}

TEST(WireGuardTunnel, MaximalPacketFitsTheOutputBufferWithCappedPadding) {
  Pair p;
  p.handshake();
  auto big = ipv4_packet(65535);
  auto r = p.a->encapsulate(big, p.out);  // 65,567-byte buffer: 65,535 + 32
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  // The datagram fills the buffer exactly, because padding is capped to keep the output within
  // 65535 + 32 bytes.
  EXPECT_EQ(r.size, 65567u);
  std::vector<std::uint8_t> plain(65535);
  auto d = p.b->decapsulate({}, Bytes(p.out.data(), r.size), plain);
  ASSERT_EQ(d.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(d.size, 65535u);
  // A buffer too small for the packet itself is refused, not overrun.
  std::vector<std::uint8_t> small(100);
  // 100 bytes cannot hold an 80-byte packet plus overhead, so the call returns an error.
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(80), small).error, WireGuardError::DestinationBufferTooSmall);
}

TEST(WireGuardTunnel, RejectsReplaysTamperingAndMalformedDatagrams) {
  Pair p;
  p.handshake();
  auto r = p.a->encapsulate(ipv4_packet(40), p.out);
  // Copied because p.out is reused by the next encapsulate.
  std::vector<std::uint8_t> dg(p.out.begin(), p.out.begin() + static_cast<long>(r.size));
  EXPECT_EQ(p.b->decapsulate({}, dg, p.out2).kind, Kind::WriteToTunnelV4);
  // The same counter a second time is refused by the replay window.
  EXPECT_EQ(p.b->decapsulate({}, dg, p.out2).error, WireGuardError::DuplicateCounter);

  auto fresh = p.take(p.a->encapsulate(ipv4_packet(40), p.out), p.out);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    WireGuardError error;
  };
  auto flipped = fresh;
  // Byte 20 lies past the 16-byte transport header, inside the encrypted body.
  flipped[20] ^= 0x80;
  auto wrong_index = fresh;
  // Bytes 4 to 7 hold the receiver index, so flipping a bit names an index b never gave out.
  wrong_index[4] ^= 1;
  std::vector<std::uint8_t> bad_type = fresh;
  bad_type[0] = 9;
  // The first 200 hex characters make only 100 bytes, too short for an initiation.
  auto short_init = from_hex(std::string(kInitiation.substr(0, 200)));
  // The known-answer initiation was made for the seq_key(33) responder, not for b, so its mac1
  // check fails.
  const std::vector<Case> cases = {
      {"tampered body", flipped, WireGuardError::InvalidAeadTag},
      {"unknown receiver", wrong_index, WireGuardError::WrongIndex},
      {"unknown type", bad_type, WireGuardError::WrongPacketType},
      {"three bytes", {4, 0, 0}, WireGuardError::IncorrectPacketLength},
      {"short transport", {4, 0, 0, 0, 1, 2, 3, 4}, WireGuardError::IncorrectPacketLength},
      {"truncated initiation", short_init, WireGuardError::IncorrectPacketLength},
      {"initiation from another key", from_hex(kInitiation), WireGuardError::InvalidMac},
  };
  for (const auto& c : cases) {
    auto d = p.b->decapsulate({}, c.datagram, p.out2);
    EXPECT_EQ(d.kind, Kind::Err) << c.what;
    EXPECT_EQ(d.error, c.error) << c.what << ": " << error_name(d.error);
  }
  // None of the rejected datagrams moved the replay window or broke the session, so the untouched
  // datagram still decrypts.
  EXPECT_EQ(p.b->decapsulate({}, fresh, p.out2).kind, Kind::WriteToTunnelV4);  // untouched one still passes
}

TEST(WireGuardTunnel, ReplayedInitiationIsRefusedByItsTimestamp) {
  Pair p;
  auto init = p.take(p.a->format_handshake_initiation(p.out, false), p.out);
  EXPECT_EQ(p.b->decapsulate({}, init, p.out2).kind, Kind::WriteToNetwork);
  // The replayed initiation carries the same timestamp as the one just accepted, so it is not
  // newer and is refused.
  EXPECT_EQ(p.b->decapsulate({}, init, p.out2).error, WireGuardError::WrongTai64nTimestamp);
}

TEST(WireGuardReplayWindow, AcceptsOutOfOrderWithinTheWindowOnly) {
  ReplayWindow w;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // Counters up to 1983 below the highest accepted one are each accepted once: after 2000, 17
  // passes and 16 fails, and after 5000, 3017 passes and 3016 fails; kRejectAfterMessages and
  // anything above it are always refused.
  const std::vector<Step> steps = {
      {0, true},    {0, false},   {5, true},     {3, true},      {3, false},  {4, true},
      {2000, true}, {17, true},   {16, false},   {17, false},     {5000, true}, {3017, true},
      {3016, false}, {5000, false}, {kRejectAfterMessages, false}, {kRejectAfterMessages - 1, true},
      {1ull << 62, false},
  };
  for (const auto& s : steps) EXPECT_EQ(w.update(s.counter), s.accepted) << s.counter;
}

TEST(WireGuardTimers, HandshakeRetriesThenGivesUpOnce) {
  Pair p;
  // The first packet triggers the initial initiation; only the retries after it are counted.
  ASSERT_EQ(p.a->encapsulate(ipv4_packet(40), p.out).kind, Kind::WriteToNetwork);
  int retries = 0;
  bool expired = false;
  // 1200 ticks of 100 ms give an upper bound of 120 s.
  for (int tick = 0; tick < 1200 && !expired; ++tick) {  // 100 ms ticks, up to 120 s
    p.clock->advance(100ms);
    auto r = p.a->update_timers(p.out);
    if (r.kind == Kind::WriteToNetwork) {
      EXPECT_EQ(r.size, kHandshakeInitiationSize);
      ++retries;
    }
    if (r.kind == Kind::Err) {
      EXPECT_EQ(r.error, WireGuardError::ConnectionExpired);
      expired = true;
    }
  }
  EXPECT_TRUE(expired);
  // One every 5 s plus up to a third of a second of jitter, for 90 s.
  EXPECT_GE(retries, 15);
  EXPECT_LE(retries, 18);
  // Giving up also drops the packet that was waiting for the handshake.
  EXPECT_EQ(p.a->queued_packets(), 0u);
  // The give-up is reported once; afterwards the timers are quiet.
  for (int i = 0; i < 50; ++i) {
    p.clock->advance(100ms);
    EXPECT_EQ(p.a->update_timers(p.out).kind, Kind::Done);
  }
}

TEST(WireGuardTimers, KeepaliveAfterReceivedDataAndPersistentKeepalive) {
  {
    Pair p;
    p.handshake();
    auto dg = p.take(p.a->encapsulate(ipv4_packet(40), p.out), p.out);
    ASSERT_EQ(p.b->decapsulate({}, dg, p.out2).kind, Kind::WriteToTunnelV4);
    // b received data at this point; with no reply sent, it stays quiet at 9.9 s and sends an
    // empty keepalive of kMinTransportSize at 10.1 s.
    p.clock->advance(9900ms);
    EXPECT_EQ(p.b->update_timers(p.out2).kind, Kind::Done);
    p.clock->advance(200ms);
    auto r = p.b->update_timers(p.out2);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    EXPECT_EQ(r.size, kMinTransportSize);
    EXPECT_EQ(p.a->decapsulate({}, Bytes(p.out2.data(), r.size), p.out).kind, Kind::Done);
    p.clock->advance(10s);
    EXPECT_EQ(p.b->update_timers(p.out2).kind, Kind::Done);  // only once per received data
  }
  {
    // With a 25 s interval, 60 s of ticks bring exactly two keepalives.
    Pair p(std::uint16_t{25});
    p.handshake();
    int keepalives = 0;
    for (int tick = 0; tick < 600; ++tick) {  // 60 s
      p.clock->advance(100ms);
      auto r = p.a->update_timers(p.out);
      if (r.kind == Kind::WriteToNetwork) {
        EXPECT_EQ(r.size, kMinTransportSize);
        ++keepalives;
      }
    }
    EXPECT_EQ(keepalives, 2);
  }
  {
    // Persistent keep-alive with no session yet starts the handshake.
    Pair p(std::uint16_t{1});
    // The interval is 1 s and no session exists yet, so the first tick starts a handshake.
    auto r = p.a->update_timers(p.out);
    EXPECT_EQ(r.kind, Kind::WriteToNetwork);
    EXPECT_EQ(r.size, kHandshakeInitiationSize);
  }
}

TEST(WireGuardTimers, RekeyAfterTimeAndAfterUnansweredData) {
  {
    Pair p;
    p.handshake();
    // Past the rekey time, data still goes out on the current keys, and the next timer tick starts
    // a new initiation.
    p.clock->advance(kRekeyAfterTime + 1s);
    ASSERT_EQ(p.a->encapsulate(ipv4_packet(40), p.out).kind, Kind::WriteToNetwork);  // still sent on the old keys
    auto r = p.a->update_timers(p.out);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    EXPECT_EQ(r.size, kHandshakeInitiationSize);
  }
  {
    Pair p;
    p.handshake();
    ASSERT_EQ(p.a->encapsulate(ipv4_packet(40), p.out).kind, Kind::WriteToNetwork);  // never answered
    // The data was never answered: there is no new handshake at 14.9 s, but there is one at 15.1
    // s.
    p.clock->advance(14900ms);
    EXPECT_EQ(p.a->update_timers(p.out).kind, Kind::Done);
    p.clock->advance(200ms);
    auto r = p.a->update_timers(p.out);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    EXPECT_EQ(r.size, kHandshakeInitiationSize);
  }
  {
    // After the reject time the old session no longer carries data: the packet waits for a handshake.
    Pair p;
    p.handshake();
    p.clock->advance(kRejectAfterTime + 1s);
    auto r = p.a->encapsulate(ipv4_packet(40), p.out);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    EXPECT_EQ(r.size, kHandshakeInitiationSize);
    // The packet is kept, and once the new handshake completes it goes out.
    EXPECT_EQ(p.a->queued_packets(), 1u);
  }
}

TEST(WireGuardCookie, UnderLoadResponderDemandsMac2AndTheInitiatorRetriesWithIt) {
  Pair p;
  // When under load, b answers an initiation with a cookie reply bound to the source passed to
  // decapsulate, instead of a handshake response.
  p.b->set_under_load(true);
  const std::vector<std::uint8_t> source = {192, 0, 2, 1, 0xca, 0x6c};
  auto init = p.take(p.a->encapsulate(ipv4_packet(40), p.out), p.out);
  auto reply = p.take(p.b->decapsulate(source, init, p.out2), p.out2);
  ASSERT_EQ(reply.size(), kCookieReplySize);
  EXPECT_EQ(reply[0], kCookieReply);
  // a stores the cookie and sends nothing right away.
  EXPECT_EQ(p.a->decapsulate(source, reply, p.out).kind, Kind::Done);

  // A cookie reply for an index we never used is refused.
  auto stray = reply;
  stray[4] ^= 1;
  EXPECT_EQ(p.a->decapsulate({}, stray, p.out).error, WireGuardError::WrongIndex);

  // An initiation carrying that cookie's mac2 but coming from another address gets another reply.
  auto other = p.take(p.a->format_handshake_initiation(p.out, true), p.out);
  EXPECT_EQ(p.b->decapsulate({{198, 51, 100, 7, 0, 1}}, other, p.out2).size, kCookieReplySize);

  // The retry after the rekey timeout carries mac2 and goes through.
  TunnResult r;
  // Ticks for up to 6 s until the retry after the rekey timeout comes out.
  for (int i = 0; i < 60 && r.kind != Kind::WriteToNetwork; ++i) {
    p.clock->advance(100ms);
    r = p.a->update_timers(p.out);
  }
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  auto retry = p.take(r, p.out);
  auto resp = p.take(p.b->decapsulate(source, retry, p.out2), p.out2);
  EXPECT_EQ(resp.size(), kHandshakeResponseSize);
  // Answering the response sends the queued packet.
  auto first = p.take(p.a->decapsulate(source, resp, p.out), p.out);
  EXPECT_EQ(p.b->decapsulate({}, first, p.out2).kind, Kind::WriteToTunnelV4);
}

TEST(WireGuardTunnel, LowOrderPeerKeyNeverHandshakes) {
  auto clock = std::make_shared<FakeClock>();
  Tunnel t({seq_key(1), Key{}, std::nullopt, std::nullopt}, clock, std::make_shared<FakeRandom>());
  std::vector<std::uint8_t> out(256);
  EXPECT_EQ(t.encapsulate(ipv4_packet(40), out).error, WireGuardError::WrongKey);
}

TEST(WireGuardTunnel, Tai64nLabel) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1) + std::chrono::nanoseconds(5));
  // The label is eight bytes of seconds followed by four bytes of nanoseconds, both big-endian, so
  // the 5 ns sits in the last four bytes.
  EXPECT_EQ(to_hex(tai64n(t)), "400000000000000b00000005");
}

}  // namespace
}  // namespace tarvelo::wireguard
