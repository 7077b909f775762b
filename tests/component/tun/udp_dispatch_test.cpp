// The UDP dispatch on real loopback streams: each verdict of the router, the relay's cool-down, one
// connect per source, the caps on relay and NAT sessions, and relay sessions that end when idle.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log_limit.hpp"
#include "log_capture.hpp"
#include "rt/sync.hpp"
#include "runtime.hpp"
#include "tun/log_limits.hpp"
#include "tun/udp.hpp"
#include "tun_test/tun_test.hpp"

namespace tarvelo::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

core::SocketAddress sa(const std::string& t) { return *core::SocketAddress::parse(t); }

using test::open_sockets;

// The far end of the relay streams: accepts on 127.0.0.1, reads everything, closes each stream
// that the service side closes. A gateway that `stalls` completes every handshake (accepts) and
// never reads nor closes: its receive buffers are small, so the streams to it fill soon.
class Gateway {
 public:
  explicit Gateway(bool stalls = false)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), stalls_(stalls) {
    if (stalls_) {
      const int small = 4096;
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 512);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Gateway() {
    stop_ = true;
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_; }
  std::size_t open() const { return open_count_; }
  std::size_t received() const { return received_; }

 private:
  void run() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      if (!stalls_) {
        for (int fd : open_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        if (const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          open_.push_back(fd);
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          received_ += static_cast<std::size_t>(n);
          continue;
        }
        ::close(fds[i].fd);
        std::erase(open_, fds[i].fd);
      }
      open_count_ = open_.size();
    }
  }

  int listener_;
  bool stalls_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int> open_;
  std::atomic<std::size_t> open_count_{0};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> received_{0};
};

enum class Answer { Stream, None, Error };

// A stream to a gateway that never reads: once it is full it stays full. A write that finds no
// room waits until its task is aborted (a TCP stream to such a gateway could still take a little
// more now and then, as the kernel probes the closed window). Counts the writes waiting.
class StalledStream final : public core::AsyncStream {
 public:
  StalledStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<std::atomic<int>> waiting)
      : inner_(std::move(socket)), waiting_(std::move(waiting)) {
    inner_.socket().non_blocking(true);
  }
  boost::asio::awaitable<core::IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    co_return co_await inner_.read(buffer);
  }
  boost::asio::awaitable<core::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    boost::system::error_code ec;
    const std::size_t n = inner_.socket().write_some(boost::asio::buffer(data.data(), data.size()), ec);
    if (ec != boost::asio::error::would_block) {
      if (ec) co_return std::unexpected(core::IoError::os(ec));
      co_return n;
    }
    struct Waiting {
      std::atomic<int>& count;
      explicit Waiting(std::atomic<int>& c) : count(c) { ++count; }
      ~Waiting() { --count; }
    } waiting(*waiting_);
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);  // throws once the task is aborted
    co_return std::unexpected(core::IoError::os(std::make_error_code(std::errc::operation_canceled)));
  }
  boost::asio::awaitable<core::IoResult<void>> flush() override { co_return co_await inner_.flush(); }
  boost::asio::awaitable<core::IoResult<void>> shutdown() override { co_return co_await inner_.shutdown(); }
  boost::asio::awaitable<core::IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> slices) override {
    co_return co_await inner_.write_vectored(slices);
  }
  bool is_write_vectored() const override { return false; }

 private:
  test::TcpAsyncStream inner_;
  std::shared_ptr<std::atomic<int>> waiting_;
};

// An outbound whose relay connect answers as told: a stream to the gateway, none, or an error.
// While `gate` is held, connects wait.
class RelayOutbound final : public core::Outbound {
 public:
  RelayOutbound(std::string tag, bool udp, Answer answer, std::uint16_t gateway_port)
      : tag_(std::move(tag)), udp_(udp), answer_(answer), port_(gateway_port) {}
  std::string_view tag() const override { return tag_; }
  boost::asio::awaitable<std::expected<core::OutboundConnection, core::ProtocolError>> connect(
      const core::Address&, core::Session) override {
    co_return std::unexpected(core::ProtocolError::invalid_request("no TCP here"));
  }
  boost::asio::awaitable<std::expected<std::optional<core::OutboundConnection>, core::ProtocolError>> connect_udp(
      core::Session session) override {
    ++connects;
    (void)co_await gate.lock();
    if (answer_ == Answer::Error) co_return std::unexpected(core::ProtocolError::invalid_request("gateway refused"));
    if (answer_ == Answer::None) co_return std::optional<core::OutboundConnection>{};
    boost::asio::ip::tcp::socket s(co_await boost::asio::this_coro::executor);
    co_await s.async_connect({boost::asio::ip::address_v4::loopback(), port_}, boost::asio::use_awaitable);
    if (send_buffer > 0) s.set_option(boost::asio::socket_base::send_buffer_size(send_buffer));
    std::unique_ptr<core::AsyncStream> stream;
    if (stalled) {
      stream = std::make_unique<StalledStream>(std::move(s), waiting_writes);
    } else {
      stream = std::make_unique<test::TcpAsyncStream>(std::move(s));
    }
    co_return std::optional<core::OutboundConnection>(core::OutboundConnection{std::move(session), std::move(stream)});
  }
  bool supports_udp() const override { return udp_; }

  std::atomic<int> connects{0};
  rt::Mutex<> gate;
  int send_buffer = 0;  // the streams' send buffer, when set (before the first connect)
  bool stalled = false;  // its streams stay full once full (before the first connect)
  // The writes to its streams waiting for room, when they stay full.
  std::shared_ptr<std::atomic<int>> waiting_writes = std::make_shared<std::atomic<int>>(0);

 private:
  std::string tag_;
  bool udp_;
  Answer answer_;
  std::uint16_t port_;
};

struct Harness {
  explicit Harness(std::shared_ptr<core::Outbound> outbound, RelayLimits limits = {},
                   std::size_t nat_sessions = NatManager::kMaxSessions) {
    ctx->responses = std::make_shared<UdpResponseQueue>();
    ctx->router = std::make_shared<test::FixedRouter>(std::move(outbound));
    ctx->tag = "tun-in";
    ctx->nat = std::make_shared<NatManager>(30s, nat_sessions);
    ctx->fake_ip_pool = std::make_shared<FakeIpPool>(FakeIpPool::create("198.18.0.0/15").value());
    ctx->relay_table = std::make_shared<UdpRelayTable>();
    ctx->relay_table->limits = limits;
    ctx->relay_cooldown = std::make_shared<RelayCooldown>();
    ctx->relay_tasks = std::make_shared<TaskSet>();
    // The runtime's reactor opens its own descriptors with the first socket.
    boost::asio::ip::udp::socket((*runtime).executor(), boost::asio::ip::udp::v4()).close();
  }
  ~Harness() {
    tasks.abort_all(true);
    runtime.run(tasks.join_all());
    ctx->relay_tasks->abort_all(true);
    runtime.run(ctx->relay_tasks->join_all());
    ctx->nat->clear();
  }

  std::expected<void, core::CoreError> send(const std::string& source, const std::string& destination,
                                            std::size_t size = 1) {
    auto payload = std::make_shared<const Bytes>(size, std::uint8_t{'x'});
    return runtime.run(handle_udp_packet(*ctx, sa(source), sa(destination), payload));
  }
  // The datagram's task, started and left running (as the packet loop does); counts its end.
  void start(const std::string& source, const std::string& destination, std::size_t size = 1) {
    auto body = [](std::shared_ptr<UdpContext> c, core::SocketAddress s, core::SocketAddress d, std::size_t n,
                   std::atomic<int>* done) -> boost::asio::awaitable<void> {
      auto payload = std::make_shared<const Bytes>(n, std::uint8_t{'x'});
      (void)co_await handle_udp_packet(*c, s, d, payload);
      ++*done;
    };
    tasks.add((*runtime).spawn(body(ctx, sa(source), sa(destination), size, &finished)));
  }

  comptest::TestRuntime runtime;
  std::shared_ptr<UdpContext> ctx = std::make_shared<UdpContext>();
  std::atomic<int> finished{0};
  TaskSet tasks;
};

// A clock that stands still until the test moves it on.
struct TestClock {
  std::shared_ptr<std::atomic<rt::Duration::rep>> at =
      std::make_shared<std::atomic<rt::Duration::rep>>(rt::Clock::now().time_since_epoch().count());
  std::function<rt::Instant()> fn() const {
    return [at = at] { return rt::Instant(rt::Duration(at->load())); };
  }
  void advance(rt::Duration d) const { at->fetch_add(d.count()); }
};

std::size_t encoded_size(const std::string& destination, std::size_t payload) {
  return encode_udp_relay_packet(core::Address(sa(destination)), Bytes(payload, 'x')).size();
}

TEST(UdpDispatch, EachVerdictOfTheRouter) {
  struct Case {
    const char* name;
    const char* tag;
    bool udp;
    Answer answer;
    const char* first_error;  // "" for success
    int connects;             // after two datagrams of one source
    std::size_t relays;       // relay sessions after them
    std::size_t nat;          // NAT sessions after them
    bool cooldown;            // the cool-down started
    std::size_t gateway_bytes;
  };
  const std::size_t one = encoded_size("127.0.0.1:9", 1);
  const Case cases[] = {
      {"block", "block", true, Answer::Stream, "", 0, 0, 0, false, 0},
      {"direct", "direct", true, Answer::Stream, "", 0, 0, 1, false, 0},
      {"no UDP", "relay", false, Answer::Stream, "", 0, 0, 0, false, 0},
      {"connect none", "relay", true, Answer::None, "outbound not found: Outbound 'relay' connect_udp returned None", 2,
       0, 0, false, 0},
      {"connect fails", "relay", true, Answer::Error, "outbound not found: UDP relay connection failed: ", 1, 0, 0,
       true, 0},
      {"relayed", "relay", true, Answer::Stream, "", 1, 1, 0, false, 2 * one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gateway;
    auto outbound = std::make_shared<RelayOutbound>(c.tag, c.udp, c.answer, gateway.port());
    Harness h(outbound);
    auto first = h.send("198.18.0.1:5000", "127.0.0.1:9");
    if (*c.first_error == '\0') {
      EXPECT_TRUE(first.has_value()) << first.error().to_string();
    } else {
      ASSERT_FALSE(first.has_value());
      EXPECT_TRUE(first.error().to_string().starts_with(c.first_error)) << first.error().to_string();
    }
    (void)h.send("198.18.0.1:5000", "127.0.0.1:9");
    EXPECT_EQ(outbound->connects.load(), c.connects);
    EXPECT_EQ(h.ctx->relay_table->size(), c.relays);
    EXPECT_EQ(h.ctx->nat->session_count(), c.nat);
    EXPECT_EQ(h.ctx->relay_cooldown->failed_at.has_value(), c.cooldown);
    {
      std::lock_guard lock(h.ctx->relay_table->mutex);
      EXPECT_EQ(h.ctx->relay_table->connecting, 0u);
    }
    ASSERT_TRUE(comptest::eventually([&] { return gateway.received() >= c.gateway_bytes; }, 30s));
    EXPECT_EQ(gateway.received(), c.gateway_bytes);
  }
}

TEST(UdpDispatch, AFailedConnectStopsRelayingForSixtySeconds) {
  Gateway gateway;
  auto outbound = std::make_shared<RelayOutbound>("relay", true, Answer::Error, gateway.port());
  Harness h(outbound);
  auto now = std::make_shared<std::atomic<rt::Duration::rep>>(rt::Clock::now().time_since_epoch().count());
  h.ctx->relay_cooldown->now = [now] { return rt::Instant(rt::Duration(now->load())); };
  auto advance = [&](rt::Duration d) { now->fetch_add(d.count()); };

  const struct {
    rt::Duration after;  // since the previous datagram
    int connects;        // connects made so far
  } steps[] = {
      {0s, 1},                                       // fails: the cool-down starts
      {59s, 1},                                      // still cooling down: dropped, another source too
      {999ms, 1},
      {1ms, 2},                                      // sixty seconds: tried again, fails, starts anew
      {30s, 2},
      {30s, 3},
  };
  int source_port = 5000;
  for (const auto& step : steps) {
    advance(step.after);
    (void)h.send(fmt::format("198.18.0.1:{}", source_port++), "10.9.9.9:4000");
    EXPECT_EQ(outbound->connects.load(), step.connects);
  }
  EXPECT_EQ(h.ctx->relay_table->size(), 0u);
}

TEST(UdpDispatch, ABurstFromOneNewSourceMakesOneConnect) {
  limits::udp_relay_dropped.restart();
  Gateway gateway;
  auto outbound = std::make_shared<RelayOutbound>("relay", true, Answer::Stream, gateway.port());
  Harness h(outbound);
  testing::LogCapture capture("tarvelo_tun=info");
  auto held = outbound->gate.try_lock();
  ASSERT_TRUE(held);
  constexpr int kBurst = 600;
  for (int i = 0; i < kBurst; ++i) h.start("198.18.0.1:5000", "10.9.9.9:4000", 100);
  // Every datagram but the first has been queued or dropped while the connect waits.
  ASSERT_TRUE(comptest::eventually([&] { return h.finished.load() == kBurst - 1; }, 30s));
  EXPECT_EQ(outbound->connects.load(), 1);
  EXPECT_EQ(h.ctx->relay_table->dropped.load(), kBurst - kRelayChannelCapacity);
  EXPECT_FALSE(capture.matching("is still connecting and its queue is full").empty());
  EXPECT_LE(capture.matching("is still connecting and its queue is full").size(), log::LineLimit::kDefaultBurst);

  held.reset();
  ASSERT_TRUE(comptest::eventually([&] { return h.finished.load() == kBurst; }, 30s));
  const std::size_t queued = kRelayChannelCapacity * encoded_size("10.9.9.9:4000", 100);
  ASSERT_TRUE(comptest::eventually([&] { return gateway.received() >= queued; }, 30s));
  EXPECT_EQ(gateway.received(), queued);
  EXPECT_EQ(outbound->connects.load(), 1);
  EXPECT_EQ(gateway.accepted(), 1u);
  EXPECT_EQ(h.ctx->relay_table->size(), 1u);
}

TEST(UdpDispatch, NewSourcesPastTheCapsAreRefused) {
  Gateway gateway;
  auto outbound = std::make_shared<RelayOutbound>("relay", true, Answer::Stream, gateway.port());
  Harness h(outbound, RelayLimits{.max_sessions = 3, .max_connecting = 2, .idle = kRelayIdle});
  testing::LogCapture capture("tarvelo_tun=info");
  auto held = outbound->gate.try_lock();
  ASSERT_TRUE(held);
  h.start("198.18.0.1:5001", "10.9.9.9:4000");
  h.start("198.18.0.1:5002", "10.9.9.9:4000");
  ASSERT_TRUE(comptest::eventually([&] { return outbound->connects.load() == 2; }, 30s));
  // Two connects in flight: a third source is refused, the first two still queue.
  h.start("198.18.0.1:5003", "10.9.9.9:4000");
  h.start("198.18.0.1:5001", "10.9.9.9:4000");
  ASSERT_TRUE(comptest::eventually([&] { return h.finished.load() == 2; }, 30s));
  EXPECT_EQ(outbound->connects.load(), 2);
  EXPECT_EQ(h.ctx->relay_table->refused.load(), 1u);
  EXPECT_EQ(h.ctx->relay_table->size(), 2u);
  EXPECT_EQ(capture.matching("UDP relay refused 198.18.0.1:5003 -> 10.9.9.9:4000: already 2 relay connects in flight")
                .size(),
            1u);

  held.reset();
  ASSERT_TRUE(comptest::eventually([&] { return h.finished.load() == 4; }, 30s));
  EXPECT_TRUE(h.send("198.18.0.1:5003", "10.9.9.9:4000").has_value());  // a third session
  EXPECT_TRUE(h.send("198.18.0.1:5004", "10.9.9.9:4000").has_value());  // past the session cap
  EXPECT_EQ(h.ctx->relay_table->refused.load(), 2u);
  EXPECT_EQ(h.ctx->relay_table->size(), 3u);
  EXPECT_EQ(outbound->connects.load(), 3);
  EXPECT_EQ(capture.matching("UDP relay refused 198.18.0.1:5004 -> 10.9.9.9:4000: already 3 relay sessions").size(),
            1u);
  const std::size_t one = encoded_size("10.9.9.9:4000", 1);
  ASSERT_TRUE(comptest::eventually([&] { return gateway.received() >= 4 * one; }, 30s));
  EXPECT_EQ(gateway.received(), 4 * one);
}

// One source sends faster than its relay stream takes: the gateway completes the handshake and
// never reads. Each session's queue fills, and the source's next datagram opens a session that
// replaces the full one in the table while the replaced one waits to drain. Every such session
// counts until its tasks end, so the source's sessions (and gateway connections) stop at the
// session cap; the datagrams queued in all of them stop at the byte bound. Once the oldest stuck
// session has been idle past the floor it gives way; when all are ended, nothing stays counted or
// open.
TEST(UdpDispatch, AFloodIntoAStalledGatewayStaysWithinTheCaps) {
  const struct Case {
    const char* name;
    std::size_t max_sessions;
    std::size_t max_queued_bytes;
    int sessions;      // sessions made (gateway connections) until the flood is held back
    bool by_sessions;  // held back by the session cap, else by the byte bound
  } cases[] = {
      {"session cap", 3, kRelayMaxQueuedBytes, 3, true},
      {"byte bound", kRelayMaxSessions, 256 * 1024, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limits::udp_relay_refused.restart();
    limits::udp_relay_queues_full.restart();
    limits::udp_relay_ended_at_cap.restart();
    Gateway gateway(true);
    auto outbound = std::make_shared<RelayOutbound>("relay", true, Answer::Stream, gateway.port());
    outbound->send_buffer = 4096;
    outbound->stalled = true;
    Harness h(outbound, RelayLimits{.max_sessions = c.max_sessions,
                                    .max_connecting = kRelayMaxConnecting,
                                    .max_queued_bytes = c.max_queued_bytes,
                                    .idle = kRelayIdle,
                                    .idle_floor = kRelayIdleFloor});
    TestClock clock;
    auto& table = *h.ctx->relay_table;
    table.now = clock.fn();
    testing::LogCapture capture("tarvelo_tun=info");
    const std::size_t before = open_sockets();

    auto held_back = [&] { return table.refused.load() + table.dropped_queues_full.load(); };
    std::size_t most_sessions = 0, most_queued = 0;
    for (int i = 0; i < 20000 && held_back() < 50; ++i) {
      (void)h.send("198.18.0.1:5000", "10.9.9.9:4000", 1000);
      most_sessions = std::max(most_sessions, table.session_count());
      most_queued = std::max(most_queued, table.queued_bytes.load());
    }
    EXPECT_EQ(held_back(), 50u);
    EXPECT_EQ(outbound->connects.load(), c.sessions);
    EXPECT_TRUE(comptest::eventually([&] { return gateway.accepted() == static_cast<std::size_t>(c.sessions); }));
    EXPECT_EQ(table.session_count(), static_cast<std::size_t>(c.sessions));
    EXPECT_LE(most_sessions, c.max_sessions);
    EXPECT_LE(most_queued, c.max_queued_bytes);
    const auto refused_lines = capture.matching("UDP relay refused 198.18.0.1:5000 -> 10.9.9.9:4000: already 3 relay sessions").size();
    const auto full_lines = capture.matching("UDP relay queues hold ").size();
    if (c.by_sessions) {
      EXPECT_EQ(table.refused.load(), 50u);
      EXPECT_EQ(table.dropped_queues_full.load(), 0u);
      EXPECT_GT(refused_lines, 0u);
      EXPECT_EQ(full_lines, 0u);

      // Every session stuck: its writer has come to a write its full stream never takes, so it
      // uses its session no more (a writer that ran late may have passed more of its queue to its
      // stream since the flood was held back). The source's datagrams then fill its newest
      // session's queue again, up to a refusal.
      EXPECT_TRUE(comptest::eventually([&] { return *outbound->waiting_writes == c.sessions; }))
          << *outbound->waiting_writes << " writes waiting";
      for (std::size_t i = 0; i < 2 * kRelayChannelCapacity && table.refused.load() == 50u; ++i) {
        (void)h.send("198.18.0.1:5000", "10.9.9.9:4000", 1000);
      }
      EXPECT_EQ(table.refused.load(), 51u);

      // The floor passes with every session stuck: the oldest gives way to the source's next one.
      clock.advance(kRelayIdleFloor + 1s);
      EXPECT_TRUE(h.send("198.18.0.1:5000", "10.9.9.9:4000", 1000).has_value());
      EXPECT_EQ(table.ended_at_cap.load(), 1u);
      EXPECT_EQ(outbound->connects.load(), c.sessions + 1);
      EXPECT_EQ(table.session_count(), static_cast<std::size_t>(c.sessions));
      EXPECT_TRUE(comptest::eventually([&] { return h.ctx->relay_tasks->running() == 2 * c.max_sessions; }));
      EXPECT_EQ(capture
                    .matching(fmt::format("UDP relay session for 198.18.0.1:5000 ended after {} ms without a datagram",
                                          std::chrono::milliseconds(kRelayIdleFloor + 1s).count()))
                    .size(),
                1u);
    } else {
      EXPECT_EQ(table.refused.load(), 0u);
      EXPECT_EQ(table.dropped_queues_full.load(), 50u);
      EXPECT_GT(full_lines, 0u);
      EXPECT_EQ(refused_lines, 0u);
    }
    EXPECT_EQ(table.ended_at_cap.load(), c.by_sessions ? 1u : 0u);

    // Every session ended: none counts, nothing is queued, their streams are closed (the stalled
    // gateway keeps its ends open, once it has taken every connection made to it: the last one,
    // made as the oldest session gave way, may still wait in its queue).
    h.ctx->relay_tasks->abort_all();
    h.runtime.run(h.ctx->relay_tasks->join_all());
    EXPECT_TRUE(comptest::eventually([&] { return table.session_count() == 0; }));
    EXPECT_EQ(table.queued_bytes.load(), 0u);
    EXPECT_TRUE(comptest::eventually(
        [&] { return gateway.accepted() == static_cast<std::size_t>(outbound->connects.load()); }));
    EXPECT_EQ(open_sockets(), before + gateway.accepted());
  }
}

// At the session cap the session idle longest gives way to a new source once it has been idle
// longer than the floor (the oldest session on a tie); while none has, the new source is refused
// and every session stays.
TEST(UdpDispatch, AtTheSessionCapTheLongestIdleSessionGivesWay) {
  limits::udp_relay_refused.restart();
  limits::udp_relay_ended_at_cap.restart();
  Gateway gateway;
  auto outbound = std::make_shared<RelayOutbound>("relay", true, Answer::Stream, gateway.port());
  Harness h(outbound, RelayLimits{.max_sessions = 3,
                                  .max_connecting = kRelayMaxConnecting,
                                  .max_queued_bytes = kRelayMaxQueuedBytes,
                                  .idle = kRelayIdle,
                                  .idle_floor = 30s});
  TestClock clock;
  auto& table = *h.ctx->relay_table;
  table.now = clock.fn();
  testing::LogCapture capture("tarvelo_tun=info");
  // Every queued datagram written: the sessions' activity is what the clock said then.
  auto written = [&] { return comptest::eventually([&] { return table.queued_bytes.load() == 0; }); };
  const std::string a = "198.18.0.1:5001", b = "198.18.0.1:5002", c = "198.18.0.1:5003";
  for (const auto& source : {a, b, c}) ASSERT_TRUE(h.send(source, "10.9.9.9:4000").has_value());
  ASSERT_TRUE(written());
  clock.advance(5s);
  for (const auto& source : {b, c}) ASSERT_TRUE(h.send(source, "10.9.9.9:4000").has_value());
  ASSERT_TRUE(written());

  const struct {
    rt::Duration advance;
    const char* source;       // a new source
    const char* ended;        // the session that gave way, or none: the new source was refused
    const char* ended_after;  // its idle time, as logged
  } steps[] = {
      {25s, "198.18.0.1:6001", nullptr, nullptr},             // a idle for exactly the floor
      {6s, "198.18.0.1:6001", "198.18.0.1:5001", "36000 ms"},  // a past it, b and c too: a idle longest
      {0s, "198.18.0.1:6002", "198.18.0.1:5002", "31000 ms"},  // b and c as long: the older, b
      {0s, "198.18.0.1:6003", "198.18.0.1:5003", "31000 ms"},
      {0s, "198.18.0.1:6004", nullptr, nullptr},              // the others are new
  };
  std::vector<std::string> held = {a, b, c};
  std::uint64_t refused = 0, ended = 0;
  int connects = 3;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.source);
    clock.advance(step.advance);
    EXPECT_TRUE(h.send(step.source, "10.9.9.9:4000").has_value());
    if (step.ended == nullptr) {
      ++refused;
      EXPECT_EQ(capture.matching(fmt::format("UDP relay refused {} -> 10.9.9.9:4000: already 3 relay sessions",
                                             step.source))
                    .size(),
                1u);
    } else {
      ++ended;
      ++connects;
      std::erase(held, step.ended);
      held.push_back(step.source);
      EXPECT_EQ(capture
                    .matching(fmt::format("UDP relay session for {} ended after {} without a datagram: the relay's 3 "
                                          "sessions are taken and {} -> 10.9.9.9:4000 is new",
                                          step.ended, step.ended_after, step.source))
                    .size(),
                1u);
    }
    EXPECT_EQ(table.refused.load(), refused);
    EXPECT_EQ(table.ended_at_cap.load(), ended);
    EXPECT_EQ(outbound->connects.load(), connects);
    EXPECT_EQ(table.session_count(), 3u);
    std::vector<std::string> in_table;
    {
      std::lock_guard lock(table.mutex);
      for (const auto& [source, entry] : table.entries) in_table.push_back(source.to_string());
    }
    std::sort(in_table.begin(), in_table.end());
    auto expected = held;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(in_table, expected);
    // The sessions that gave way are over: their tasks ended and their streams closed.
    EXPECT_TRUE(comptest::eventually([&] { return h.ctx->relay_tasks->running() == 6 && gateway.open() == 3; }));
  }
  ASSERT_TRUE(written());
}

TEST(UdpDispatch, IdleRelaySessionsEndAndGiveBackTheirDescriptors) {
  Gateway gateway;
  auto outbound = std::make_shared<RelayOutbound>("relay", true, Answer::Stream, gateway.port());
  Harness h(outbound, RelayLimits{.max_sessions = kRelayMaxSessions, .max_connecting = kRelayMaxConnecting,
                                  .idle = 300ms});
  testing::LogCapture capture("tarvelo_tun=debug");
  const std::size_t before = open_sockets();
  constexpr int kSources = 40;
  for (int i = 0; i < kSources; ++i) {
    EXPECT_TRUE(h.send(fmt::format("198.18.0.1:{}", 6000 + i), "10.9.9.9:4000").has_value());
  }
  EXPECT_EQ(outbound->connects.load(), kSources);
  ASSERT_TRUE(comptest::eventually([&] { return gateway.accepted() == kSources; }, 30s));
  ASSERT_TRUE(comptest::eventually(
      [&] {
        return h.ctx->relay_table->size() == 0 && h.ctx->relay_tasks->running() == 0 && gateway.open() == 0 &&
               open_sockets() == before;
      },
      60s));
  EXPECT_EQ(capture.matching("idle for").size(), static_cast<std::size_t>(kSources));
  // The source comes back: a new session.
  EXPECT_TRUE(h.send("198.18.0.1:6000", "10.9.9.9:4000").has_value());
  EXPECT_EQ(outbound->connects.load(), kSources + 1);
}

TEST(UdpDispatch, DirectFlowsPastTheNatCapAreRefused) {
  Gateway gateway;
  auto outbound = std::make_shared<RelayOutbound>("direct", true, Answer::Stream, gateway.port());
  Harness h(outbound, {}, 2);
  testing::LogCapture capture("tarvelo_tun=info");
  const std::size_t before = open_sockets();
  EXPECT_TRUE(h.send("198.18.0.1:5001", "127.0.0.1:9").has_value());
  EXPECT_TRUE(h.send("198.18.0.1:5002", "127.0.0.1:9").has_value());
  EXPECT_TRUE(h.send("198.18.0.1:5001", "127.0.0.1:9").has_value());  // its session again
  EXPECT_TRUE(h.send("198.18.0.1:5003", "127.0.0.1:9").has_value());  // refused
  EXPECT_EQ(h.ctx->nat->session_count(), 2u);
  EXPECT_EQ(h.ctx->nat->refused(), 1u);
  EXPECT_EQ(open_sockets(), before + 2);
  EXPECT_EQ(capture.matching("UDP direct refused 198.18.0.1:5003 -> 127.0.0.1:9: Session limit reached (2 sessions)")
                .size(),
            1u);
  EXPECT_TRUE(capture.matching("Failed to handle UDP packet").empty());
}

}  // namespace
}  // namespace tarvelo::tun
