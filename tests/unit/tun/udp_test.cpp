// The relay's datagram format and the labelling of relay replies.

#include <gtest/gtest.h>

#include "tun/udp.hpp"

namespace tarvelo::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

core::SocketAddress sa(const char* text) { return *core::SocketAddress::parse(text); }

TEST(UdpRelayDatagram, EncodesEachAddressType) {
  const Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(encode_udp_relay_packet(core::Address(sa("1.2.3.4:53")), abc),
            (Bytes{0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x35, 0x00, 0x03, 0x61, 0x62, 0x63}));
  // A domain is type 3 with a one-byte name length, so "ex.io" gives 5 and port 443 becomes 0x01
  // 0xbb; an empty payload still carries its zero length.
  EXPECT_EQ(encode_udp_relay_packet(core::Address::domain("ex.io", 443), {}),
            (Bytes{0x03, 5, 'e', 'x', '.', 'i', 'o', 0x01, 0xbb, 0, 0}));
  auto v6 = encode_udp_relay_packet(core::Address(sa("[2001:db8::1]:53")), abc);
  // IPv6 header: 1 type byte, 16 address bytes, 2 port bytes and 2 length bytes make 21, then the
  // 3 payload bytes.
  ASSERT_EQ(v6.size(), 21u + 3);
  EXPECT_EQ(v6[0], 4);
  EXPECT_EQ(v6[1], 0x20);
  EXPECT_EQ(v6[16], 1);
  // A 256-character name cannot fit the one-byte length and yields an empty result, while 255
  // fits: 1 + 1 + 255 + 2 + 2 = 6 + 255 header bytes.
  EXPECT_TRUE(encode_udp_relay_packet(core::Address::domain(std::string(256, 'a'), 1), abc).empty());
  EXPECT_EQ(encode_udp_relay_packet(core::Address::domain(std::string(255, 'a'), 1), abc).size(), 6u + 255 + 3);
}

// Only IPv4 and IPv6 replies are accepted. A header cut short, a domain type or an empty read is
// Unparsable, and a declared length past the end of the read is LengthBeyondRead. Bytes after the
// declared payload are ignored.
TEST(UdpRelayDatagram, RepliesOfTypeOneAndFourOnly) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<RelayReplyError> error;
    std::string from;
    std::size_t payload;
  } cases[] = {
      {"ipv4", {1, 9, 9, 9, 9, 0, 53, 0, 2, 'h', 'i'}, std::nullopt, "9.9.9.9:53", 2},
      {"ipv4, empty payload", {1, 9, 9, 9, 9, 0, 53, 0, 0}, std::nullopt, "9.9.9.9:53", 0},
      {"two datagrams: only the first", {1, 9, 9, 9, 9, 0, 53, 0, 1, 'x', 1, 8, 8, 8, 8, 0, 1, 0, 0}, std::nullopt,
       "9.9.9.9:53", 1},
      {"ipv4, 8 bytes", {1, 9, 9, 9, 9, 0, 53, 0}, RelayReplyError::Unparsable, "", 0},
      {"domain", {3, 1, 'a', 0, 53, 0, 0}, RelayReplyError::Unparsable, "", 0},
      {"length beyond the read", {1, 9, 9, 9, 9, 0, 53, 0, 5, 'x'}, RelayReplyError::LengthBeyondRead, "", 0},
      {"ipv6, 20 bytes", Bytes(20, 4), RelayReplyError::Unparsable, "", 0},
      {"empty", {}, RelayReplyError::Unparsable, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_udp_relay_reply(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->from.to_string(), c.from) << c.name;
      EXPECT_EQ(r->payload.size(), c.payload) << c.name;
    }
  }
  // A full 21-byte IPv6 header with port 53 and a zero payload length, the smallest IPv6 reply
  // that parses.
  Bytes v6(21, 0);
  v6[0] = 4, v6[1] = 0x20, v6[2] = 0x01, v6[3] = 0x0d, v6[4] = 0xb8, v6[16] = 1, v6[18] = 53;
  auto r = parse_udp_relay_reply(v6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from.to_string(), "[2001:db8::1]:53");
}

// With one recorded destination any reply port gets it. Otherwise the reply port must match, a tie
// goes to the most recently used, and recording an address again moves it to most recent.
TEST(RelayDestinations, RepliesAreLabelledWithADestinationTheSourceUsed) {
  struct Step {
    std::vector<const char*> used;  // in order of use
    std::uint16_t reply_port;
    const char* label;              // nullptr: dropped
  } steps[] = {
      {{"198.18.0.9:53"}, 5353, "198.18.0.9:53"},                              // the only one, whatever the port
      {{"198.18.0.9:53", "198.18.0.10:443"}, 443, "198.18.0.10:443"},          // by port
      {{"198.18.0.9:53", "198.18.0.10:443"}, 53, "198.18.0.9:53"},
      {{"198.18.0.9:53", "198.18.0.10:443"}, 8080, nullptr},                   // matches none
      {{"198.18.0.9:53", "198.18.0.11:53", "198.18.0.10:443"}, 53, "198.18.0.11:53"},  // most recent on a tie
      {{"198.18.0.11:53", "198.18.0.9:53", "198.18.0.11:53"}, 53, "198.18.0.11:53"},   // reuse makes it recent
  };
  for (const auto& s : steps) {
    RelayDestinations d;
    for (auto* u : s.used) d.record(sa(u));
    auto label = d.label_for(s.reply_port);
    if (s.label == nullptr) {
      EXPECT_FALSE(label) << s.used.size() << " port " << s.reply_port;
    } else {
      ASSERT_TRUE(label) << s.label;
      EXPECT_EQ(label->to_string(), s.label);
    }
  }
  // A hundred distinct destinations are recorded, but the set stops growing at kMax.
  RelayDestinations many;
  for (int i = 0; i < 100; ++i) many.record({core::IpAddress::v4(198, 18, 1, static_cast<std::uint8_t>(i)), 1000});
  EXPECT_EQ(many.size(), RelayDestinations::kMax);
}

TEST(UdpRelayTable, EachSessionRemovesOnlyItsOwnEntry) {
  UdpRelayTable table;
  auto [tx_old, rx_old] = rt::channel<std::vector<std::uint8_t>>(1);
  auto [tx_new, rx_new] = rt::channel<std::vector<std::uint8_t>>(1);
  const auto source = sa("198.18.0.1:5000");
  // Writing the same source twice replaces the entry, as a new session for that source would.
  table.entries[source] = RelayEntry{1, tx_old, nullptr};
  table.entries[source] = RelayEntry{2, tx_new, nullptr};  // the session was replaced
  // remove_own erases only when the stored id matches, so the stale id 1 leaves session 2 in
  // place.
  table.remove_own(source, 1);                            // the old session's clean-up
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.entries.at(source).id, 2u);
  table.remove_own(source, 2);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace tarvelo::tun
