/*
 * Checks visible behaviour of the core library: the display texts of its error types, including
 * nested transport and I/O errors, the text form and parsing of addresses, CIDR parsing and
 * containment, and how the outbound manager registers and looks up outbounds by tag. Manager calls
 * are coroutines, so that test runs inside a coroutine spawned on a local io_context.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "core/error.hpp"
#include "core/net/ip.hpp"
#include "core/outbound/address.hpp"
#include "core/outbound/manager.hpp"
#include "core/router/rule.hpp"

namespace tarvelo::core {
namespace {

TEST(CoreErrors, DisplayTexts) {
  EXPECT_EQ(CoreError::no_matching_rule().to_string(), "no matching rule");
  EXPECT_EQ(CoreError::outbound_not_found("x").to_string(), "outbound not found: x");
  EXPECT_EQ(CoreError::dns_resolution_failed("x").to_string(), "dns resolution failed: x");
  EXPECT_EQ(CoreError::invalid_cidr("x").to_string(), "invalid CIDR: x");
  EXPECT_EQ(ProtocolError::handshake_failed("x").to_string(), "handshake failed: x");
  EXPECT_EQ(ProtocolError::invalid_request("x").to_string(), "invalid request: x");
  EXPECT_EQ(ProtocolError::authentication_failed().to_string(), "authentication failed");
  // Wrapping adds one prefix per layer, so a transport error inside a protocol error reads
  // "transport error: " followed by the transport error's own text.
  EXPECT_EQ(ProtocolError::transport(TransportError::timeout()).to_string(), "transport error: timeout");
  EXPECT_EQ(ProtocolError::transport(TransportError::connection_failed("refused")).to_string(),
            "transport error: connection failed: refused");
  // The last part of this text is the system's message for connection_reset, so this expectation
  // follows the platform's wording for that code.
  EXPECT_EQ(ProtocolError::transport(TransportError::io(IoError::os(std::make_error_code(std::errc::connection_reset))))
                .to_string(),
            "transport error: io error: Connection reset by peer");
  // The top-level Error carries the wrapped core error's text unchanged as its message.
  EXPECT_EQ(tarvelo::Error(CoreError::invalid_cidr("10/8")).message(), "invalid CIDR: 10/8");
}

TEST(CoreAddress, TextForms) {
  EXPECT_EQ(Address::domain("example.com", 443).to_string(), "example.com:443");
  EXPECT_EQ(Address::socket({IpAddress::v4(192, 0, 2, 1), 80}).to_string(), "192.0.2.1:80");
  EXPECT_EQ(Address::socket(*SocketAddress::parse("[2001:db8::1]:8443")).to_string(), "[2001:db8::1]:8443");
  EXPECT_EQ(Address::domain("h", 7).port(), 7);
  // An IPv6 address with a port is only accepted inside brackets; 65536 is one past the largest
  // 16-bit port.
  EXPECT_FALSE(SocketAddress::parse("2001:db8::1:80"));
  EXPECT_FALSE(SocketAddress::parse("1.2.3.4:65536"));
}

TEST(CoreNetwork, ParseAndContain) {
  struct Case {
    const char* net;
    const char* ip;
    bool contained;
  };
  // A /15 covers two /16 blocks, so 198.18.x and 198.19.x are inside and 198.20.x is not; in
  // 2001:db8::/33 the 33rd bit is the top bit of the third group, so 7fff is inside and 8000 is
  // outside.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},  {"10.0.0.0/8", "11.0.0.1", false},
      {"198.18.0.0/15", "198.19.0.1", true}, {"198.18.0.0/15", "198.20.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},      {"0.0.0.0/0", "::1", false},  // families never mix
      {"2001:db8::/33", "2001:db8:7fff::1", true}, {"2001:db8::/33", "2001:db8:8000::1", false},
      {"192.0.2.7/32", "192.0.2.7", true}, {"192.0.2.7/32", "192.0.2.8", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IpNetwork::parse(c.net)->contains(*IpAddress::parse(c.ip)), c.contained) << c.net << " " << c.ip;
  // Each bad text fails both IpNetwork::parse and parse_cidr, and parse_cidr's error echoes the
  // input after "invalid CIDR: ".
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "x/8", "10.0.0.0/", "10.0.0.0/-1"}) {
    EXPECT_FALSE(IpNetwork::parse(bad)) << bad;
    EXPECT_EQ(parse_cidr(bad).error().to_string(), std::string("invalid CIDR: ") + bad);
  }
  EXPECT_EQ(parse_cidr("2001:db8::/32")->to_string(), "2001:db8::/32");
}

// Minimal outbound for the manager test: only its tag is used; connect always fails and UDP yields
// no connection.
class Tagged final : public Outbound {
 public:
  explicit Tagged(std::string t) : tag_(std::move(t)) {}
  std::string_view tag() const override { return tag_; }
  boost::asio::awaitable<std::expected<OutboundConnection, ProtocolError>> connect(const Address&, Session) override {
    co_return std::unexpected(ProtocolError::authentication_failed());
  }
  boost::asio::awaitable<std::expected<std::optional<OutboundConnection>, ProtocolError>> connect_udp(Session) override {
    co_return std::optional<OutboundConnection>{};
  }
  bool supports_udp() const override { return false; }

 private:
  std::string tag_;
};

TEST(CoreOutboundManager, RegisterAndLookup) {
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      []() -> boost::asio::awaitable<void> {
        OutboundManager m;
        // An unknown tag gives a null pointer rather than an error.
        EXPECT_EQ(co_await m.get("corvanta"), nullptr);
        auto first = std::make_shared<Tagged>("corvanta");
        EXPECT_TRUE(co_await m.register_outbound(first));
        auto stats = co_await m.stats("corvanta");
        EXPECT_TRUE(stats && stats->tag == "corvanta" && stats->connections == 0);
        EXPECT_EQ(co_await m.get("corvanta"), first);
        // Tags compare case-sensitively, so a differently cased tag is not found.
        EXPECT_EQ(co_await m.get("Corvanta"), nullptr);
        // A second registration under a taken tag is refused, and the later get shows the first
        // outbound stays registered.
        auto dup = co_await m.register_outbound(std::make_shared<Tagged>("corvanta"));
        EXPECT_FALSE(dup);
        if (!dup) {
          // The refusal is reported through the outbound-not-found error, with the duplicate tag
          // in its detail text.
          EXPECT_EQ(dup.error().to_string(), "outbound not found: duplicate outbound tag: corvanta");
        }
        EXPECT_EQ(co_await m.get("corvanta"), first);
      }(),
      boost::asio::detached);
  // run returns once the spawned coroutine has finished, as it is the only work queued on this
  // io_context.
  io.run();
}

}  // namespace
}  // namespace tarvelo::core
