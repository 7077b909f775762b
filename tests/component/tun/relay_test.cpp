// A UDP relay session's writer and reader on a real loopback stream: what goes out, how replies
// are labelled, and that each ends removing only its own table entry.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_capture.hpp"
#include "runtime.hpp"
#include "tun/packet.hpp"
#include "tun/udp.hpp"
#include "tun_test/tun_test.hpp"

namespace tarvelo::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

core::SocketAddress sa(const char* t) { return *core::SocketAddress::parse(t); }

// A connected pair: the relay's stream (on the runtime) and the far end as a plain descriptor.
struct StreamPair {
  std::shared_ptr<core::AsyncStream> stream;
  int peer = -1;
};

StreamPair connect_pair(comptest::TestRuntime& runtime) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  auto body = [](std::uint16_t port) -> boost::asio::awaitable<std::shared_ptr<core::AsyncStream>> {
    boost::asio::ip::tcp::socket s(co_await boost::asio::this_coro::executor);
    co_await s.async_connect({boost::asio::ip::address_v4::loopback(), port}, boost::asio::use_awaitable);
    co_return std::make_shared<test::TcpAsyncStream>(std::move(s));
  };
  StreamPair p;
  p.stream = runtime.run(body(ntohs(a.sin_port)));
  p.peer = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  return p;
}

Bytes reply_datagram(std::uint8_t type, std::uint16_t port, const std::string& payload) {
  Bytes d{type};
  if (type == 1) d.insert(d.end(), {1, 1, 1, 1});
  if (type == 3) d.insert(d.end(), {1, 'x'});
  d.push_back(static_cast<std::uint8_t>(port >> 8));
  d.push_back(static_cast<std::uint8_t>(port));
  d.push_back(0);
  d.push_back(static_cast<std::uint8_t>(payload.size()));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

TEST(UdpRelaySession, LabelsRepliesAndEndsWithoutTouchingANewerSession) {
  comptest::TestRuntime runtime;
  testing::LogCapture capture("tarvelo_tun=debug");
  auto pair = connect_pair(runtime);
  auto table = std::make_shared<UdpRelayTable>();
  auto responses = std::make_shared<UdpResponseQueue>();
  auto destinations = std::make_shared<RelayDestinations>();
  const auto source = sa("198.18.0.1:5000");
  destinations->record(sa("198.18.0.9:7"));
  destinations->record(sa("198.18.0.10:9"));
  auto [tx, rx] = rt::channel<Bytes>(kRelayChannelCapacity);
  auto session = std::make_shared<RelaySession>(source, 1, rt::Clock::now());
  table->sessions.emplace(1, session);
  table->entries[source] = RelayEntry{1, tx, destinations, false, session};
  auto lease = std::make_shared<RelaySessionLease>(table, session);
  auto reader = (*runtime).spawn(udp_relay_reader(responses, source, destinations, pair.stream, lease));
  auto writer = (*runtime).spawn(udp_relay_writer(source, pair.stream, std::move(rx), lease, reader.abort_handle()));
  lease.reset();

  // Out: the encoded datagram as queued, counted as the dispatch counts it.
  const Bytes out = encode_udp_relay_packet(core::Address::domain("echo.test", 7), Bytes{'q'});
  session->queued += relay_queued_cost(out);
  table->queued_bytes += relay_queued_cost(out);
  ASSERT_TRUE(tx.try_send(out));
  Bytes got(out.size());
  ASSERT_EQ(::recv(pair.peer, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(out.size()));
  EXPECT_EQ(got, out);

  // In: one datagram at a time (a plain stream does not keep datagram bounds).
  const struct {
    Bytes datagram;
    const char* label;  // nullptr: dropped
  } replies[] = {
      {reply_datagram(1, 9, "a"), "198.18.0.10:9"},
      {reply_datagram(1, 7, "b"), "198.18.0.9:7"},
      {reply_datagram(1, 53, "c"), nullptr},  // no destination on that port
      {reply_datagram(3, 7, "d"), nullptr},   // a domain reply
      {reply_datagram(1, 7, ""), "198.18.0.9:7"},
  };
  for (const auto& r : replies) {
    const auto lines = capture.lines().size();
    ASSERT_EQ(::send(pair.peer, r.datagram.data(), r.datagram.size(), 0), static_cast<ssize_t>(r.datagram.size()));
    std::deque<Bytes> packets;
    if (r.label == nullptr) {
      // A dropped reply leaves a line and nothing to deliver.
      ASSERT_TRUE(comptest::eventually([&] { return capture.lines().size() > lines; }));
      responses->take_all(packets);
      EXPECT_TRUE(packets.empty());
      continue;
    }
    // The reply's packet is queued (its line may come before or after it).
    ASSERT_TRUE(comptest::eventually([&] {
      responses->take_all(packets);
      return !packets.empty();
    })) << r.label;
    ASSERT_EQ(packets.size(), 1u) << r.label;
    auto parsed = parse_ip_packet(packets.front());
    auto* udp = std::get_if<ParsedPacket::Udp>(&parsed.value);
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->source.to_string(), r.label);
    EXPECT_EQ(udp->destination, source);
  }
  EXPECT_EQ(capture.matching("Failed to parse UDP relay response (8 bytes)").size(), 1u);

  // The source got a newer session meanwhile; this one's stream ends.
  auto [tx_new, rx_new] = rt::channel<Bytes>(kRelayChannelCapacity);
  {
    std::lock_guard lock(table->mutex);
    table->entries[source] = RelayEntry{2, tx_new, std::make_shared<RelayDestinations>()};
  }
  ::shutdown(pair.peer, SHUT_RDWR);
  runtime.run(reader.join());
  tx.reset();
  runtime.run(writer.join());
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->entries.at(source).id, 2u);
  EXPECT_EQ(capture.matching("UDP relay stream closed for 198.18.0.1:5000").size(), 1u);
  // Both tasks have ended: the session no longer counts and its written datagram left the queues.
  EXPECT_TRUE(comptest::eventually([&] { return table->session_count() == 0; }));
  EXPECT_TRUE(session->over);
  EXPECT_EQ(table->queued_bytes.load(), 0u);
  ::close(pair.peer);
}

}  // namespace
}  // namespace tarvelo::tun
