// The Corvanta outbound and its connection pool against the test gateway on loopback.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/outbound/manager.hpp"
#include "corvanta/outbound.hpp"
#include "corvanta_gateway/gateway.hpp"
#include "harness.hpp"

namespace tarvelo::corvanta {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::gateway::AnsweredConnection;
using test::gateway::CorvantaGateway;
using test::gateway::EchoServer;
using test::gateway::GatewayOptions;

constexpr std::string_view kUuid = "0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e";
constexpr std::string_view kPassword = "s3cret-pass";

GatewayOptions gateway_options() {
  GatewayOptions o;
  o.uuid_text = std::string(kUuid);
  o.password = std::string(kPassword);
  return o;
}

// The connections of this network namespace to `port` whose far end has closed and whose near end
// has not (CLOSE_WAIT): the client ends that have seen the gateway's close.
std::size_t closed_by_the_far_end(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  std::size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon == std::string::npos || state != "08") continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

core::SocketAddress loopback(std::uint16_t port) { return {core::IpAddress::v4(127, 0, 0, 1), port}; }

core::Session session_to(core::Address dest) {
  core::Session s;
  s.inbound_tag = "tarvelo-smart";
  s.source = loopback(50000);
  s.destination = std::move(dest);
  s.created_at = std::chrono::system_clock::now();
  return s;
}

// A monotonic clock that stands still until the test moves it.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  ConnectionPool::Clock fn() const {
    return [o = offset_ns, b = base] { return b + std::chrono::nanoseconds(o->load()); };
  }
  void advance(std::chrono::nanoseconds d) const { offset_ns->fetch_add(d.count()); }
};

// Made on a runtime thread, as the outbound starts its pool's task there.
std::shared_ptr<CorvantaOutbound> make_outbound(test::Runtime& rt, std::uint16_t port, PoolSettings settings = {},
                                                std::string password = std::string(kPassword)) {
  return rt.run([](std::uint16_t p, PoolSettings s, std::string pw) -> asio::awaitable<std::shared_ptr<CorvantaOutbound>> {
    co_return std::make_shared<CorvantaOutbound>("corvanta", loopback(p), *parse_uuid(kUuid), std::move(pw),
                                                 std::move(s));
  }(port, std::move(settings), std::move(password)));
}

asio::awaitable<std::string> connect_text(core::Outbound& ob, core::Address dest) {
  auto c = co_await ob.connect(dest, session_to(dest));
  co_return c ? std::string("ok") : c.error().to_string();
}

TEST(CorvantaOutbound, FiftyParallelFlowsOfFiveMegabytes) {
  auto& logs = test::LogRecorder::start("tarvelo_corvanta=debug");
  test::Runtime rt(4);
  auto echo = EchoServer::start();
  auto opts = gateway_options();
  opts.threads = 4;
  auto gw = CorvantaGateway::start(opts);
  auto ob = make_outbound(rt, gw->port());
  ASSERT_TRUE(test::eventually([&] { return ob->pool()->size() == 4; }));

  // Every flow connects first, and the data goes once all have their connection: a flow's
  // handshake never waits behind the others' data, so that no handshake times out, however busy
  // the machine, while the gateway answers it.
  using Go = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Go go(rt.io(), 0);
  std::atomic<int> connected{0};
  constexpr int kFlows = 50;
  constexpr std::size_t kBytes = 5 * 1024 * 1024;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kFlows; ++i) {
    auto flow = [](std::shared_ptr<core::Outbound> out, std::uint16_t echo_port, int seed, Go& start,
                   std::atomic<int>& arrived) -> asio::awaitable<std::string> {
      using namespace asio::experimental::awaitable_operators;
      const core::Address dest = core::Address::socket(loopback(echo_port));
      auto conn = co_await out->connect(dest, session_to(dest));
      ++arrived;
      co_await start.async_receive(asio::as_tuple(asio::use_awaitable));  // ends when the test closes it
      if (!conn) co_return conn.error().to_string();
      const auto data = test::pattern_bytes(kBytes, static_cast<std::uint32_t>(seed));
      std::vector<std::uint8_t> back;
      back.reserve(kBytes);
      core::AsyncStream& s = *conn->stream;
      auto writer = [](core::AsyncStream& st, const std::vector<std::uint8_t>& d) -> asio::awaitable<bool> {
        std::span<const std::uint8_t> rest(d);
        while (!rest.empty()) {
          auto n = co_await st.write(rest.first(std::min<std::size_t>(rest.size(), 40000)));
          if (!n) co_return false;
          rest = rest.subspan(*n);
        }
        co_return true;
      };
      auto reader = [](core::AsyncStream& st, std::vector<std::uint8_t>& out_bytes) -> asio::awaitable<bool> {
        std::vector<std::uint8_t> buf(65536);
        while (out_bytes.size() < kBytes) {
          auto n = co_await st.read(buf);
          if (!n || *n == 0) co_return false;
          out_bytes.insert(out_bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return true;
      };
      auto [wrote, read] = co_await (writer(s, data) && reader(s, back));
      if (!wrote || !read) co_return "transfer failed";
      co_return test::sha256(back) == test::sha256(data) ? "ok" : "digest mismatch";
    };
    results.push_back(
        asio::co_spawn(asio::make_strand(rt.io()), flow(ob, echo->tcp_port(), i, go, connected), asio::use_future));
  }
  const bool all_connected = test::eventually([&] { return connected == kFlows; }, 120s);
  go.close();
  ASSERT_TRUE(all_connected);
  int ok = 0;
  for (auto& r : results) {
    const auto text = r.get();
    EXPECT_EQ(text, "ok");
    ok += text == "ok";
  }
  EXPECT_EQ(ok, kFlows);
  EXPECT_GE(logs.count("Reusing pooled connection to 127.0.0.1"), 1u);
  EXPECT_GE(logs.count("Creating new connection to 127.0.0.1"), 1u);
  // Each flow's data went over one connection. Any other connection the gateway answered is one a
  // flow left, to go on a fresh one, when its handshake timed out. The gateway closes no pooled
  // connection here, and no flow's handshake waits behind data, so the only excuse is a gateway
  // that answered late: a flow's handshake clock starts as its request goes out, so the answer went
  // out a whole time limit after the request came (half of one is asked, to spare the moments in
  // between). A prompt answer on a connection a flow left is a handshake that stalled on its own.
  std::vector<AnsweredConnection> answered;
  ASSERT_TRUE(test::eventually([&] {
    answered = gw->answered_connections();
    return answered.size() == gw->handshakes();  // every connection answered has ended
  }));
  std::size_t carried = 0;
  for (const AnsweredConnection& c : answered) {
    if (c.client_frames > 0) {
      ++carried;
    } else {
      EXPECT_GE(c.request_waited, kHandshakeTimeout / 2)
          << "a flow left a connection whose handshake the gateway answered " << c.request_waited.count()
          << " ms after the request came";
    }
  }
  EXPECT_EQ(carried, static_cast<std::size_t>(kFlows));
  std::printf("%zu handshakes answered, %zu of them on connections the flows left (%zu retry lines written)\n",
              answered.size(), answered.size() - carried,
              logs.count("Pooled connection failed, retrying on a fresh connection"));
}

TEST(CorvantaOutbound, TargetsOfDomainAndIpv6Destinations) {
  test::Runtime rt;
  auto gw = CorvantaGateway::start(gateway_options());
  auto ob = make_outbound(rt, gw->port());
  EXPECT_EQ(ob->tag(), "corvanta");
  EXPECT_TRUE(ob->supports_udp());
  EXPECT_EQ(rt.run(connect_text(*ob, core::Address::domain("localhost", 443))), "ok");
  EXPECT_EQ(rt.run(connect_text(*ob, core::Address::socket({*core::IpAddress::parse("::1"), 8443}))), "ok");
  auto udp = rt.run([](core::Outbound& o) -> asio::awaitable<std::string> {
    auto c = co_await o.connect_udp(session_to(core::Address::socket(loopback(53))));
    if (!c) co_return c.error().to_string();
    co_return c->has_value() && (*c)->stream ? "stream" : "empty";
  }(*ob));
  EXPECT_EQ(udp, "stream");

  const auto reqs = gw->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target.type, test::gateway::Target::Type::Domain);
  EXPECT_EQ(reqs[0].target.domain, "localhost");
  EXPECT_EQ(reqs[0].target.port, 443);
  EXPECT_EQ(reqs[1].target.type, test::gateway::Target::Type::Ipv6);
  EXPECT_EQ(reqs[1].target.host_text(), "::1");
  EXPECT_EQ(reqs[1].target.port, 8443);
  EXPECT_EQ(reqs[2].command, 2);
}

TEST(CorvantaOutbound, FailureTexts) {
  auto& logs = test::LogRecorder::start();
  test::Runtime rt;
  {  // empty password: refused before any request is sent
    auto gw = CorvantaGateway::start(gateway_options());
    auto ob = make_outbound(rt, gw->port(), {}, "");
    EXPECT_EQ(rt.run(connect_text(*ob, core::Address::domain("localhost", 443))),
              "handshake failed: Failed to create client: Invalid data: Password cannot be empty");
    auto udp = rt.run([](core::Outbound& o) -> asio::awaitable<std::string> {
      auto c = co_await o.connect_udp(session_to(core::Address::socket(loopback(53))));
      co_return c ? std::string("ok") : c.error().to_string();
    }(*ob));
    EXPECT_EQ(udp, "handshake failed: Failed to create client: Invalid data: Password cannot be empty");
    EXPECT_TRUE(gw->requests().empty());
  }
  {  // the pool cannot reach the gateway: one warn line, then a fresh connection that fails too
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = closed.local_endpoint().port();
    closed.close();
    PoolSettings quiet;
    quiet.target = 0;  // no warming: only the flow's own attempts
    auto ob = make_outbound(rt, port, quiet);
    EXPECT_EQ(rt.run(connect_text(*ob, core::Address::domain("localhost", 443))),
              "handshake failed: CORVANTA connection failed: IO error: Connection refused");
    EXPECT_EQ(logs.count("WARN tarvelo_corvanta::outbound: Pool acquire failed, falling back to direct: IO error: "
                         "Connection refused"),
              1u);
    auto udp = rt.run([](core::Outbound& o) -> asio::awaitable<std::string> {
      auto c = co_await o.connect_udp(session_to(core::Address::socket(loopback(53))));
      co_return c ? std::string("ok") : c.error().to_string();
    }(*ob));
    EXPECT_EQ(udp, "handshake failed: CORVANTA UDP connection failed: IO error: Connection refused");
    EXPECT_TRUE(logs.has("Pool acquire failed for UDP, falling back to direct: IO error: Connection refused"));
  }
  {  // a pooled connection on which the gateway refuses: no second attempt
    auto opts = gateway_options();
    opts.response_status = 7;
    auto gw = CorvantaGateway::start(opts);
    auto ob = make_outbound(rt, gw->port());
    ASSERT_TRUE(test::eventually([&] { return ob->pool()->size() == 4; }));
    EXPECT_EQ(rt.run(connect_text(*ob, core::Address::domain("localhost", 443))),
              "handshake failed: CORVANTA pooled connection failed: Invalid data: Handshake failed with status 7");
    EXPECT_EQ(gw->requests().size(), 1u);
    EXPECT_TRUE(test::eventually([&] { return gw->accepted() == 4; }));  // the pool's connections only
  }
}

TEST(CorvantaOutbound, StalePooledConnectionIsRetriedOnceOnAFreshOne) {
  auto& logs = test::LogRecorder::start();
  test::Runtime rt;
  auto echo = EchoServer::start();
  auto opts = gateway_options();
  opts.drop_first_requests = 1;  // the gateway drops the first connection as its request arrives
  auto gw = CorvantaGateway::start(opts);
  auto ob = make_outbound(rt, gw->port());
  ASSERT_TRUE(test::eventually([&] { return ob->pool()->size() == 4; }));
  EXPECT_EQ(rt.run(connect_text(*ob, core::Address::socket(loopback(echo->tcp_port())))), "ok");
  EXPECT_EQ(gw->requests().size(), 2u);
  EXPECT_TRUE(test::eventually([&] { return gw->handshakes() == 1; }));
  EXPECT_EQ(logs.count("Pooled connection failed, retrying on a fresh connection: IO error: unexpected end of file"),
            1u);
}

TEST(CorvantaOutbound, ConnectionsClosedByTheGatewayAreNeverHandedOut) {
  auto& logs = test::LogRecorder::start();
  test::Runtime rt;
  auto gw = CorvantaGateway::start(gateway_options());
  PoolSettings s;
  s.period = 1h;  // one warming tick only
  auto ob = make_outbound(rt, gw->port(), s);
  ASSERT_TRUE(test::eventually([&] { return ob->pool()->size() == 4; }));
  // The gateway gives up on the pool's connections, which stay silent; the connection opened after
  // this is not touched, however long it takes to send its request.
  ASSERT_TRUE(test::eventually([&] { return gw->awaiting_request() == 4; }));
  EXPECT_EQ(gw->close_connections_awaiting_request(), 4u);
  ASSERT_TRUE(test::eventually([&] { return gw->ended_without_request() == 4; }));
  // The gateway's closes have reached the pooled ends (on a busy machine a close may take a moment
  // to arrive): from here no pooled connection is usable.
  ASSERT_TRUE(test::eventually([&] { return closed_by_the_far_end(gw->port()) == 4; }));
  EXPECT_EQ(rt.run(connect_text(*ob, core::Address::domain("localhost", 443))), "ok");
  EXPECT_EQ(ob->pool()->size(), 0u);
  EXPECT_EQ(gw->requests().size(), 1u);  // no request was spent on a dead connection
  EXPECT_FALSE(logs.has("Pooled connection failed"));
  EXPECT_EQ(logs.count("Dropping closed pooled connection"), 4u);
}

TEST(ConnectionPool, WarmsRefreshesAndClosesOnDrop) {
  auto& logs = test::LogRecorder::start();
  test::Runtime rt;
  auto gw = CorvantaGateway::start(gateway_options());
  PoolSettings s;
  s.period = 100ms;
  auto ob = make_outbound(rt, gw->port(), s);
  std::shared_ptr<ConnectionPool> pool = ob->pool();

  ASSERT_TRUE(test::eventually([&] { return pool->size() == 4; }));
  EXPECT_EQ(logs.count(fmt::format(
                "Warming pool: creating 4 connections to 127.0.0.1:{} (current: 0, target: 4)", gw->port())),
            1u);
  EXPECT_TRUE(logs.has("Warmed 4 connections (pool size: 4)"));

  // Taking one is immediate and leaves three; a later tick tops the pool up again.
  auto socket = rt.run(pool->acquire());
  ASSERT_TRUE(socket);
  EXPECT_TRUE(logs.has("(age: "));
  EXPECT_TRUE(logs.has("pool remaining: 3)"));
  EXPECT_TRUE(test::eventually([&] { return pool->size() == 4 && gw->accepted() == 5; }));
  EXPECT_TRUE(logs.has("(current: 3, target: 4)"));

  // Dropping the outbound stops the task, which closes every pooled connection.
  auto task = ob->maintenance_task();
  ob.reset();
  ASSERT_TRUE(test::eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(logs.count("Connection pool maintenance stopped"), 1u);
  // The gateway sees the four pooled connections end; the one handed out stays open.
  EXPECT_TRUE(test::eventually([&] { return gw->ended_without_request() == 4; }));
  EXPECT_TRUE(socket->is_open());
}

TEST(ConnectionPool, PooledConnectionsHaveKeepAlive) {
  test::Runtime rt;
  auto gw = CorvantaGateway::start(gateway_options());
  ConnectionPool pool(loopback(gw->port()), 8, 60s, 5s);
  auto socket = rt.run(pool.create_connection());
  ASSERT_TRUE(socket) << socket.error().to_string();
  asio::socket_base::keep_alive ka;
  asio::ip::tcp::no_delay nd;
  socket->get_option(ka);
  socket->get_option(nd);
  int idle = 0;
  socklen_t len = sizeof idle;
  ASSERT_EQ(::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  EXPECT_TRUE(ka.value());
  EXPECT_TRUE(nd.value());
  EXPECT_EQ(idle, 30);
}

TEST(ConnectionPool, AcquireDropsConnectionsExactlyAtMaxAge) {
  auto& logs = test::LogRecorder::start();
  test::Runtime rt;
  auto gw = CorvantaGateway::start(gateway_options());
  TestClock clock;
  PoolSettings s;
  s.period = 1h;  // one warming tick only
  s.clock = clock.fn();
  auto ob = make_outbound(rt, gw->port(), s);
  std::shared_ptr<ConnectionPool> pool = ob->pool();
  ASSERT_TRUE(test::eventually([&] { return pool->size() == 4; }));

  clock.advance(59s);
  ASSERT_TRUE(rt.run(pool->acquire()));
  EXPECT_TRUE(logs.has("Reusing pooled connection to 127.0.0.1:" + std::to_string(gw->port()) +
                       " (age: 59s, pool remaining: 3)"));
  clock.advance(1s);
  ASSERT_TRUE(rt.run(pool->acquire()));
  EXPECT_EQ(logs.count("TRACE tarvelo_corvanta::connection_pool: Dropping expired pooled connection (age: 60s)"), 3u);
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(test::eventually([&] { return gw->accepted() == 5; }));  // a new connection for the caller
}

TEST(ConnectionPool, TargetIsCappedByCapacityAndAgeTicksCleanUp) {
  auto& logs = test::LogRecorder::start();
  test::Runtime rt;
  auto gw = CorvantaGateway::start(gateway_options());
  TestClock clock;
  PoolSettings s;
  s.capacity = 2;
  s.target = 4;
  s.period = 50ms;
  s.clock = clock.fn();
  auto ob = make_outbound(rt, gw->port(), s);
  ASSERT_TRUE(test::eventually([&] { return ob->pool()->size() == 2; }));
  EXPECT_TRUE(logs.has("(current: 0, target: 2)"));
  clock.advance(61s);
  EXPECT_TRUE(test::eventually([&] { return logs.has("Cleaned up 2 expired connections (remaining: 0)"); }));
  EXPECT_TRUE(test::eventually([&] { return ob->pool()->size() == 2 && gw->accepted() == 4; }));
}

TEST(OutboundManager, RegistersCorvantaOnce) {
  test::Runtime rt;
  auto gw = CorvantaGateway::start(gateway_options());
  auto manager = std::make_shared<core::OutboundManager>();
  auto first = make_outbound(rt, gw->port());
  auto second = make_outbound(rt, gw->port());
  auto r1 = rt.run(manager->register_outbound(first));
  auto r2 = rt.run(manager->register_outbound(second));
  EXPECT_TRUE(r1);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "outbound not found: duplicate outbound tag: corvanta");
  EXPECT_EQ(rt.run(manager->get("corvanta")), first);
}

}  // namespace
}  // namespace tarvelo::corvanta
