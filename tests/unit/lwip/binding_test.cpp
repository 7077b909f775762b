// The changed lwIP input path and the binding, driven with hand-built packets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ippacket/ippacket.hpp"
#include "lwip_test/held_clock.hpp"
#include "lwip/net_stack.hpp"
#include "lwip/def.h"
#include "lwip/opt.h"
#include "lwip/pbuf.h"
#include "lwip/tcp_listener.hpp"
#include "lwip/tcp_stream.hpp"
#include "lwip/udp_socket.hpp"

namespace tarvelo::lwip {
namespace {

using testing::ACK;
using testing::build_tcp;
using testing::Bytes;
using testing::FIN;
using testing::Ip;
using testing::Parsed;
using testing::PSH;
using testing::RST;
using testing::SYN;
using testing::TcpSpec;

// Starts lwIP with its random source fixed at `random`, makes the first stack and a second
// listener, and ends the process: 0 if both were made.
[[noreturn]] void start_at(std::uint32_t random) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  int status = 0;
  {
    fix_random_for_testing(random);
    auto parts = NetStack::create(io.get_executor(), 1024, 64);
    fix_random_for_testing(std::nullopt);
    if (!parts) {
      std::fprintf(stderr, "the first stack was not made\n");
      status = 1;
    } else if (!TcpListener::create()) {
      std::fprintf(stderr, "the next listener was not made\n");
      status = 1;
    }
  }
  work.reset();
  io_thread.join();
  std::fflush(nullptr);
  std::_Exit(status);
}

// lwIP picks where the local ports of its listeners start, at random, as it starts in the process.
// The first stack is made, its listener bound, wherever that is: a pick at the top of the range
// wrapped to port 0 at the first bind, which failed, and the adapter's data plane stopped at once.
TEST(LwipStart, TheFirstStackIsMadeWhereverTheLocalPortsStart) {
  // Each start in a process of its own, this program run afresh: lwIP starts once in a process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::uint32_t random;
    const char* start;
  };
  const Case cases[] = {
      {0, "at the bottom of the range, 49152"},
      {0x3ffe, "at 65534, the highest start: the first bind wraps to 49152"},
      {0x3fff, "at 49152 (a pick that started at 65535 and wrapped to port 0)"},
      {0xffffffffu, "at 49167 (the largest random value, which also started at 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EXIT(start_at(c.random), ::testing::ExitedWithCode(0), "");
  }
}

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = pcb_counts();
    io_thread_ = std::thread([this] { io_.run(); });
    auto parts = NetStack::create(io_.get_executor(), 1024, 64);
    ASSERT_TRUE(parts.has_value());
    parts_ = std::move(*parts);
    // No timer of lwIP's runs by itself during a test: a retransmission or a delayed ACK would
    // add to the packets a test counts (lwIP's first retransmission time-out is one slow tick).
    held_clock_.emplace();
  }
  void TearDown() override {
    streams_.clear();
    parts_.listener.reset();
    parts_.udp.reset();
    parts_.stack.reset();
    EXPECT_EQ(pcb_counts(), baseline_);
    held_clock_.reset();
    work_.reset();
    io_thread_.join();
  }

  void feed(const Bytes& p) { ASSERT_TRUE(parts_.stack->feed(p).has_value()); }

  std::vector<Parsed> drain() {
    std::vector<Parsed> out;
    while (auto p = parts_.stack->try_next()) {
      auto parsed = testing::parse(*p);
      EXPECT_TRUE(parsed.has_value());
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }

  // A client's side of one connection, by hand.
  struct Client {
    Ip src, dst;
    std::uint16_t sport, dport;
    std::uint32_t snd_nxt = 1000;
    std::uint32_t rcv_nxt = 0;
    TcpSpec seg(std::uint8_t flags, Bytes payload = {}) const {
      return TcpSpec{src, dst, sport, dport, snd_nxt, rcv_nxt, flags, 65535, {}, std::move(payload)};
    }
  };

  // Sends the SYN, checks the SYN-ACK, completes the handshake and accepts the stream.
  std::shared_ptr<TcpStream> connect(Client& c) {
    auto syn = c.seg(SYN);
    syn.options = testing::syn_options(1460);
    feed(build_tcp(syn));
    auto out = drain();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return nullptr;
    const auto& sa = out[0];
    EXPECT_EQ(sa.flags, SYN | ACK);
    EXPECT_EQ(sa.src, c.dst);
    EXPECT_EQ(sa.dst, c.src);
    EXPECT_EQ(sa.sport, c.dport);
    EXPECT_EQ(sa.dport, c.sport);
    EXPECT_EQ(sa.ack, c.snd_nxt + 1);
    EXPECT_TRUE(sa.ip_checksum_ok);
    EXPECT_TRUE(sa.l4_checksum_ok);
    c.snd_nxt += 1;
    c.rcv_nxt = sa.seq + 1;
    feed(build_tcp(c.seg(ACK)));
    auto accepted = parts_.listener->try_accept();
    EXPECT_TRUE(accepted.has_value());
    if (!accepted) return nullptr;
    streams_.push_back(accepted->stream);
    return accepted->stream;
  }

  template <class F>
  auto run(F&& body) {
    return boost::asio::co_spawn(io_, std::forward<F>(body), boost::asio::use_future);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread io_thread_;
  NetStack::Parts parts_;
  std::vector<std::shared_ptr<TcpStream>> streams_;
  PcbCounts baseline_;
  std::optional<testing::HeldClock> held_clock_;
};

TEST_F(BindingTest, SynToAnyAddressAndPortIsAcceptedWithThatLocalEndpoint) {
  struct Case {
    const char* src;
    const char* dst;
    std::uint16_t sport, dport;
  };
  const Case cases[] = {
      {"10.0.0.2", "203.0.113.5", 40000, 8443},
      {"10.0.0.2", "198.51.100.7", 40001, 80},
      {"10.0.0.2", "192.0.2.1", 40002, 1},
      {"2001:db8::2", "2001:db8:ffff::5", 40003, 443},
      {"fd00::1", "2001:db8::80", 50000, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    Client cl{Ip::parse(c.src), Ip::parse(c.dst), c.sport, c.dport};
    auto s = connect(cl);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->local_addr().ip.to_string(), c.dst);
    EXPECT_EQ(s->local_addr().port, c.dport);
    EXPECT_EQ(s->remote_addr().ip.to_string(), c.src);
    EXPECT_EQ(s->remote_addr().port, c.sport);
  }
  EXPECT_EQ(pcb_counts().active, baseline_.active + std::size(cases));
}

TEST_F(BindingTest, DataFlowsBothWaysAndFinEndsTheStream) {
  Client cl{Ip::parse("10.1.2.3"), Ip::parse("203.0.113.9"), 41000, 443};
  auto s = connect(cl);
  ASSERT_TRUE(s);

  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  feed(build_tcp(cl.seg(ACK | PSH, hello)));
  cl.snd_nxt += hello.size();
  feed(build_tcp(cl.seg(ACK | FIN)));
  cl.snd_nxt += 1;
  drain();

  std::uint8_t buf[64];
  auto r = s->try_read(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(Bytes(buf, buf + **r), hello);
  r = s->try_read(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 0u) << "end of stream after the data";

  // Writes still work after the peer's FIN.
  const Bytes world{'w', 'o', 'r', 'l', 'd'};
  auto w = s->try_write(world);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(**w, world.size());
  auto out = drain();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().payload, world);
  EXPECT_EQ(out.back().src, cl.dst);
  EXPECT_EQ(out.back().sport, cl.dport);
  EXPECT_TRUE(out.back().l4_checksum_ok);
}

TEST_F(BindingTest, AsyncReadWaitsForDataAndAsyncWriteWaitsForRoom) {
  Client cl{Ip::parse("10.1.2.4"), Ip::parse("198.51.100.20"), 41001, 8080};
  auto s = connect(cl);
  ASSERT_TRUE(s);

  auto read = run([s]() -> boost::asio::awaitable<Bytes> {
    Bytes buf(100);
    auto n = co_await s->read(buf);
    buf.resize(n ? *n : 0);
    co_return buf;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Bytes data(50, 'x');
  feed(build_tcp(cl.seg(ACK | PSH, data)));
  cl.snd_nxt += data.size();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(read.get(), data);

  // The client announced 65,535 bytes of window without scaling; lwIP's send buffer is 186,880
  // bytes: write_all of 300 kB must park until acknowledgements free room.
  const Bytes big(300000, 'y');
  auto write = run([s, &big]() -> boost::asio::awaitable<bool> { co_return (co_await s->write_all(big)).has_value(); });
  std::size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received < big.size() && std::chrono::steady_clock::now() < deadline) {
    auto out = drain();
    for (const auto& p : out) {
      if (p.payload.empty() || p.seq != cl.rcv_nxt) continue;
      received += p.payload.size();
      cl.rcv_nxt += static_cast<std::uint32_t>(p.payload.size());
    }
    feed(build_tcp(cl.seg(ACK)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(received, big.size());
  ASSERT_EQ(write.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(write.get());
}

// A write takes what the free send buffer holds, also beyond the 64 KiB that lwIP takes per call
// (its pieces fill whole segments), and no more.
TEST_F(BindingTest, WriteTakesOnlyTheFreeSendBufferEvenBeyond64KiB) {
  Client cl{Ip::parse("10.1.2.5"), Ip::parse("198.51.100.21"), 41002, 22};
  auto s = connect(cl);  // MSS 1,460
  ASSERT_TRUE(s);
  const Bytes big(200000, 'z');
  auto w = s->try_write(big);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(**w, big.size());
  // What was sent at once: whole segments only (no piece cut where lwIP's 64 KiB calls ended).
  for (const auto& p : drain()) {
    if (!p.payload.empty()) {
      EXPECT_EQ(p.payload.size(), 1460u);
    }
  }
  std::size_t total = **w;
  for (;;) {
    auto more = s->try_write(big);
    if (!more) break;  // would wait: no room
    ASSERT_TRUE(*more);
    total += **more;
  }
  EXPECT_LE(total, static_cast<std::size_t>(TCP_SND_BUF));
  EXPECT_GT(total, static_cast<std::size_t>(TCP_SND_BUF) - big.size());
}

// lwIP takes a write whole or not at all: when the memory or the queue slots left fit only part
// of it, the write is retried smaller, down to one segment, instead of waiting.
TEST_F(BindingTest, AWriteLwipCannotTakeWholeIsRetriedSmaller) {
  Client cl{Ip::parse("10.1.2.9"), Ip::parse("198.51.100.29"), 41009, 443};
  auto s = connect(cl);  // MSS 1,460
  ASSERT_TRUE(s);
  // One-byte writes that the client never acknowledges, each a segment of its own, until the
  // connection's queue has no slot left.
  const std::uint8_t one = 'x';
  std::size_t queued = 0;
  for (;;) {
    auto w = s->try_write(std::span(&one, 1));
    if (!w) break;
    ASSERT_TRUE(*w);
    ++queued;
    drain();
  }
  ASSERT_GT(queued, 100u);
  // The client acknowledges ten of them: ten slots, too few for a 64 KiB write in one piece.
  auto ack = cl.seg(ACK);
  ack.ack = cl.rcv_nxt + 10;
  feed(build_tcp(ack));
  drain();
  const Bytes big(65535, 'h');
  auto w = s->try_write(big);
  ASSERT_TRUE(w.has_value()) << "the write waited instead of taking what fits";
  ASSERT_TRUE(w->has_value());
  EXPECT_GE(**w, 1460u);
  EXPECT_LE(**w, 10u * 1460u);
}

TEST_F(BindingTest, PeerResetMakesReadsFailAndQueuedDataIsLost) {
  Client cl{Ip::parse("10.1.2.6"), Ip::parse("203.0.113.30"), 41003, 25};
  auto s = connect(cl);
  ASSERT_TRUE(s);
  feed(build_tcp(cl.seg(ACK | PSH, Bytes(10, 'a'))));
  cl.snd_nxt += 10;
  feed(build_tcp(cl.seg(RST)));
  std::uint8_t buf[16];
  auto r = s->try_read(buf);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, IoError::Kind::BrokenPipe);
  EXPECT_EQ(r->error().text, "broken pipe");
  EXPECT_TRUE(s->errored());
  drain();
  streams_.clear();
  s.reset();
  EXPECT_TRUE(drain().empty()) << "a failed stream does not touch lwIP when dropped";
}

TEST_F(BindingTest, CloseDeliversWrittenDataThenFinWhileDropResets) {
  Client cl{Ip::parse("10.1.2.7"), Ip::parse("203.0.113.31"), 41004, 80};
  auto s = connect(cl);
  ASSERT_TRUE(s);
  // Unread data must not turn the close into a reset.
  feed(build_tcp(cl.seg(ACK | PSH, Bytes(5, 'q'))));
  cl.snd_nxt += 5;
  drain();
  const Bytes body(3000, 'b');
  ASSERT_TRUE(s->try_write(body));
  s->close();
  auto out = drain();
  std::size_t bytes = 0;
  bool fin = false, rst = false;
  for (const auto& p : out) {
    bytes += p.payload.size();
    fin |= (p.flags & FIN) != 0;
    rst |= (p.flags & RST) != 0;
  }
  EXPECT_EQ(bytes, body.size());
  EXPECT_TRUE(fin);
  EXPECT_FALSE(rst);
  // Reads and writes after the close fail.
  std::uint8_t buf[4];
  auto r = s->try_read(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Let the connection finish: ACK everything with our own FIN, then ACK lwIP's FIN.
  cl.rcv_nxt += static_cast<std::uint32_t>(body.size()) + 1;
  feed(build_tcp(cl.seg(ACK | FIN)));
  cl.snd_nxt += 1;
  drain();

  Client c2{Ip::parse("10.1.2.8"), Ip::parse("203.0.113.32"), 41005, 80};
  auto s2 = connect(c2);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(s2->try_write(body));
  drain();
  streams_.clear();
  s2.reset();
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].flags & RST) << "dropping a stream that was not closed resets it";
}

// A SYN whose options end on an option's kind byte, at the very end of the packet: the options
// parse stops there (nothing is read past the packet), and the connection is accepted.
TEST_F(BindingTest, SynWithAnOptionCutAfterItsKindIsAcceptedWithoutReadingPastIt) {
  const std::uint8_t kinds[] = {2 /* MSS */, 3 /* window scale */, 4 /* SACK permitted */, 0x22 /* unknown */};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(static_cast<int>(kinds[i]));
    Client cl{Ip::parse("10.1.3.1"), Ip::parse("203.0.113.44"), static_cast<std::uint16_t>(41100 + i), 443};
    auto syn = cl.seg(SYN);
    // No-ops, then a kind without its length: 48 bytes in all, so that no alignment padding
    // follows the packet in its buffer.
    syn.options = {1, 1, 1, 1, 1, 1, 1, kinds[i]};
    feed(build_tcp(syn));
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN | ACK);
  }
}

TEST_F(BindingTest, SegmentsThatMatchNothingAreReset) {
  // With the listener present: an ACK that belongs to no connection.
  Client cl{Ip::parse("10.2.0.1"), Ip::parse("203.0.113.40"), 42000, 443};
  feed(build_tcp(cl.seg(ACK)));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].flags & RST);
  EXPECT_EQ(out[0].seq, cl.rcv_nxt);
  EXPECT_EQ(out[0].src, cl.dst);
  // A reset draws nothing.
  feed(build_tcp(cl.seg(RST)));
  EXPECT_TRUE(drain().empty());
  // Without a listener every segment but a reset is answered with a reset, a SYN too.
  parts_.listener->close();
  feed(build_tcp(cl.seg(SYN)));
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].flags & RST);
}

TEST_F(BindingTest, WrongChecksumsAreIgnoredAndInvalidSourcesDropped) {
  Client cl{Ip::parse("10.3.0.1"), Ip::parse("203.0.113.50"), 43000, 443};
  auto syn = build_tcp(cl.seg(SYN));
  syn[10] ^= 0xff;  // IPv4 header checksum
  syn[20 + 16] ^= 0xff;  // TCP checksum
  feed(syn);
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, SYN | ACK);

  for (const char* bad : {"0.0.0.0", "255.255.255.255", "224.0.0.9"}) {
    SCOPED_TRACE(bad);
    Client b{Ip::parse(bad), Ip::parse("203.0.113.51"), 43001, 443};
    feed(build_tcp(b.seg(SYN)));
    EXPECT_TRUE(drain().empty());
  }
  for (const char* dst : {"255.255.255.255", "239.1.2.3"}) {
    SCOPED_TRACE(dst);
    Client b{Ip::parse("10.3.0.2"), Ip::parse(dst), 43002, 443};
    feed(build_tcp(b.seg(SYN)));
    EXPECT_TRUE(drain().empty());
  }
  // IPv4-mapped IPv6 addresses are dropped.
  Client m{Ip::parse("::ffff:10.0.0.1"), Ip::parse("2001:db8::1"), 43003, 443};
  feed(build_tcp(m.seg(SYN)));
  EXPECT_TRUE(drain().empty());
  // Finish the half-open connection of the first SYN so that nothing lingers.
  cl.snd_nxt += 1;
  cl.rcv_nxt = out[0].seq + 1;
  feed(build_tcp(cl.seg(RST)));
}

TEST_F(BindingTest, UdpToAnyDestinationReachesTheSocketUpToItsCapacity) {
  const Bytes payload{1, 2, 3};
  feed(testing::build_udp(Ip::parse("10.4.0.1"), Ip::parse("198.51.100.99"), 5000, 6000, payload));
  feed(testing::build_udp(Ip::parse("2001:db8::1"), Ip::parse("2001:db8:9::9"), 5001, 53, payload));
  auto d = parts_.udp->try_recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, payload);
  EXPECT_EQ(d->source.to_string(), "10.4.0.1:5000");
  EXPECT_EQ(d->destination.to_string(), "198.51.100.99:6000");
  d = parts_.udp->try_recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->destination.to_string(), "[2001:db8:9::9]:53");
  feed(testing::build_udp(Ip::parse("10.4.0.2"), Ip::parse("198.51.100.98"), 5002, 6002, {}));
  d = parts_.udp->try_recv();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->payload.empty());

  for (int i = 0; i < 65; ++i) {
    feed(testing::build_udp(Ip::parse("10.4.0.1"), Ip::parse("198.51.100.99"), 5000, 6000, payload));
  }
  int n = 0;
  while (parts_.udp->try_recv()) ++n;
  EXPECT_EQ(n, 64);

  // Without a UDP pcb: a datagram to 127.0.0.1 draws a port unreachable, one elsewhere nothing.
  parts_.udp.reset();
  feed(testing::build_udp(Ip::parse("10.4.0.1"), Ip::parse("198.51.100.99"), 5000, 6000, payload));
  EXPECT_TRUE(drain().empty());
  feed(testing::build_udp(Ip::parse("10.4.0.1"), Ip::parse("127.0.0.1"), 5000, 6000, payload));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].proto, 1);
}

TEST_F(BindingTest, DroppingTheListenerWithQueuedStreamsResetsThemWithoutDeadlock) {
  for (std::uint16_t i = 0; i < 3; ++i) {
    Client cl{Ip::parse("10.5.0.1"), Ip::parse("203.0.113.60"), static_cast<std::uint16_t>(44000 + i), 443};
    feed(build_tcp(cl.seg(SYN)));
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    cl.snd_nxt += 1;
    cl.rcv_nxt = out[0].seq + 1;
    feed(build_tcp(cl.seg(ACK)));
  }
  EXPECT_EQ(parts_.listener->queued(), 3u);
  auto done = std::async(std::launch::async, [this] { parts_.listener.reset(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  int resets = 0;
  for (const auto& p : drain()) resets += (p.flags & RST) ? 1 : 0;
  EXPECT_EQ(resets, 3);
}

TEST_F(BindingTest, SynWithAllPcbsInUseGetsNoConnection) {
  const std::size_t free_pcbs = 512 - pcb_counts().active - pcb_counts().time_wait;
  for (std::size_t i = 0; i < free_pcbs; ++i) {
    Client cl{Ip::parse("10.6.0.1"), Ip::parse("203.0.113.70"), static_cast<std::uint16_t>(1024 + i), 443};
    feed(build_tcp(cl.seg(SYN)));
  }
  EXPECT_GE(drain().size(), free_pcbs);  // more only if lwIP already retransmitted some
  // Half-open connections of equal priority cannot be reclaimed: the SYN is dropped ("tcp full").
  Client last{Ip::parse("10.6.0.2"), Ip::parse("203.0.113.71"), 2000, 443};
  feed(build_tcp(last.seg(SYN)));
  for (const auto& p : drain()) EXPECT_NE(p.dport, 2000) << "no answer to the SYN that found no pcb";
  EXPECT_EQ(parts_.listener->queued(), 0u);
  // Dropping the stack frees the half-open connections (checked by TearDown).
}

TEST_F(BindingTest, EmptyPacketReachesNothingAndSucceeds) {
  EXPECT_TRUE(parts_.stack->feed({}).has_value());
  EXPECT_TRUE(drain().empty());
}

// lwIP's checksum routine (LWIP_CHKSUM): the non-inverted sum in network order, for every start
// alignment and length, against a plain sum of big-endian words.
TEST(LwipChecksum, AgreesWithAPlainSumForEveryAlignmentAndLength) {
  std::vector<std::uint8_t> data(70000);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  auto plain = [&](std::size_t off, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2) sum += (std::uint32_t(data[off + i]) << 8) | data[off + i + 1];
    if (len % 2) sum += std::uint32_t(data[off + len - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
  };
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (std::size_t n : {1459u, 1460u, 1500u, 65495u, 65535u}) lengths.push_back(n);
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t len : lengths) {
      const std::uint16_t got = tarvelo_lwip_chksum(data.data() + off, static_cast<int>(len));
      ASSERT_EQ(got, lwip_htons(plain(off, len))) << "offset " << off << " length " << len;
    }
  }
  // All ones: the sum stays 0xffff.
  std::vector<std::uint8_t> ones(4096, 0xff);
  EXPECT_EQ(tarvelo_lwip_chksum(ones.data(), 4096), 0xffff);
}

TEST(NetStackDepth, ReportLevels) {
  struct Case {
    std::size_t depth;
    int level;
  } cases[] = {{0, 0}, {1, 4}, {1000, 4}, {1001, 2}, {10000, 2}, {10001, 1}, {40000, 1}};
  for (auto c : cases) EXPECT_EQ(NetStack::depth_report_level(c.depth), c.level) << c.depth;
}

}  // namespace
}  // namespace tarvelo::lwip
