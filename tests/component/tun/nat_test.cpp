// UDP NAT sessions on real loopback sockets: replies of the destination only, removal by
// identity, sessions kept alive by use.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <latch>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "log_capture.hpp"
#include "runtime.hpp"
#include "tun/log_limits.hpp"
#include "tun/nat.hpp"
#include "tun/packet.hpp"
#include "tun_test/tun_test.hpp"

namespace tarvelo::tun {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.x that answers each datagram with "re:" + the datagram.
class Echo {
 public:
  explicit Echo(const char* ip) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = {*core::IpAddress::parse(ip), ntohs(a.sin_port)};
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        const std::string reply = "re:" + std::string(buf, static_cast<std::size_t>(n));
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        // Told once the reply is on its way: a test that sends after seeing it comes second.
        last_peer_port_ = ntohs(from.sin_port);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const core::SocketAddress& address() const { return address_; }
  std::uint16_t last_peer_port() const { return last_peer_port_; }

 private:
  int fd_;
  core::SocketAddress address_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint16_t> last_peer_port_{0};
  std::thread thread_;
};

// Sends `text` from ip (any port) to 127.0.0.1:port.
void send_from(const char* ip, std::uint16_t port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &from.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

std::vector<std::string> take_payloads(UdpResponseQueue& queue, const core::SocketAddress& client,
                                       std::vector<std::string>* sources = nullptr) {
  std::deque<std::vector<std::uint8_t>> packets;
  queue.take_all(packets);
  std::vector<std::string> out;
  for (auto& p : packets) {
    auto parsed = parse_ip_packet(p);
    auto* udp = std::get_if<ParsedPacket::Udp>(&parsed.value);
    if (udp == nullptr || !(udp->destination == client)) continue;
    out.emplace_back(udp->payload.begin(), udp->payload.end());
    if (sources) sources->push_back(udp->source.to_string());
  }
  return out;
}

TEST(NatSessions, RepliesOnlyFromTheDestinationReachTheClient) {
  comptest::TestRuntime runtime;
  Echo echo("127.0.0.1");
  auto nat = std::make_shared<NatManager>(30s);
  auto responses = std::make_shared<UdpResponseQueue>();
  const core::SocketAddress client{*core::IpAddress::parse("198.18.0.1"), 40000};
  auto session = nat->get_or_create_session(client, echo.address(), (*runtime).executor());
  ASSERT_TRUE(session);
  const std::vector<std::uint8_t> hello{'h', 'i'};
  ASSERT_TRUE(nat->send_outbound(*session, hello));
  // Started from a task, as the UDP path does; one listener per session.
  auto start_twice = [](std::shared_ptr<NatManager> n, NatSession s,
                        UdpResponseSender r) -> boost::asio::awaitable<std::pair<bool, bool>> {
    const bool first = n->start_listener(s, r);
    const bool second = n->start_listener(s, r);
    co_return std::pair{first, second};
  };
  EXPECT_EQ(runtime.run(start_twice(nat, *session, responses)), std::pair(true, false));
  ASSERT_TRUE(comptest::eventually([&] { return echo.last_peer_port() == session->local_port; }));
  // Another host (127.0.0.2) writes to the session's socket: dropped. The destination's address
  // from another port: delivered under that port.
  send_from("127.0.0.2", session->local_port, "spoofed");
  send_from("127.0.0.1", session->local_port, "same-host");
  // The spoofed datagram reached the socket before the other one: had it been let through, it
  // would be in the queue by the time the other one is.
  std::vector<std::string> got, sources;
  auto has = [&](const char* payload) { return std::find(got.begin(), got.end(), payload) != got.end(); };
  ASSERT_TRUE(comptest::eventually([&] {
    auto more = take_payloads(*responses, client, &sources);
    got.insert(got.end(), more.begin(), more.end());
    return has("re:hi") && has("same-host");
  }));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"re:hi", "same-host"}));
  EXPECT_EQ(sources.front(), echo.address().to_string());
  nat->clear();
  runtime.run(nat->listeners().join_all());
  EXPECT_EQ(nat->session_count(), 0u);
}

TEST(NatSessions, ASessionIsRemovedOnlyByItsOwnListenerOrCleanUp) {
  comptest::TestRuntime runtime;
  auto nat = std::make_shared<NatManager>(30s);
  const core::SocketAddress client{*core::IpAddress::parse("198.18.0.1"), 40001};
  const core::SocketAddress dest{*core::IpAddress::parse("127.0.0.1"), 9};
  auto old_session = nat->get_or_create_session(client, dest, (*runtime).executor());
  ASSERT_TRUE(old_session);
  nat->cleanup_expired(std::chrono::steady_clock::now() + 31s);  // the old one expires
  ASSERT_EQ(nat->session_count(), 0u);
  auto new_session = nat->get_or_create_session(client, dest, (*runtime).executor());
  ASSERT_TRUE(new_session);
  EXPECT_NE(new_session->local_port, old_session->local_port);
  // The old session's listener ends later and removes what it owns: nothing.
  nat->remove_session(client, dest, old_session->id);
  EXPECT_EQ(nat->session_count(), 1u);
  nat->remove_session(client, dest, new_session->id);
  EXPECT_EQ(nat->session_count(), 0u);
}

TEST(NatSessions, UseKeepsASessionAliveAndIdleOnesExpire) {
  comptest::TestRuntime runtime;
  Echo echo("127.0.0.1");
  auto nat = std::make_shared<NatManager>(10s);
  const core::SocketAddress client{*core::IpAddress::parse("198.18.0.1"), 40002};
  auto session = nat->get_or_create_session(client, echo.address(), (*runtime).executor());
  ASSERT_TRUE(session);
  const std::vector<std::uint8_t> byte{1};
  const struct {
    const char* name;
    std::function<void()> use;  // nothing: the session stays idle
    bool kept;
  } cases[] = {
      {"a send", [&] { ASSERT_TRUE(nat->send_outbound(*session, byte)); }, true},
      {"a look-up", [&] { ASSERT_TRUE(nat->get_or_create_session(client, echo.address(), (*runtime).executor())); }, true},
      {"nothing", [] {}, false},
  };
  for (const auto& c : cases) {
    // Last used a minute ago, then (perhaps) used now; the clean-up runs 5 s from now.
    session->touch(std::chrono::steady_clock::now() - 60s);
    c.use();
    nat->cleanup_expired(std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(nat->session_count(), c.kept ? 1u : 0u) << c.name;
  }
  // Exactly the timeout after the last use does not expire a session; past it does.
  auto fresh = nat->get_or_create_session(client, echo.address(), (*runtime).executor());
  ASSERT_TRUE(fresh);
  const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(fresh->last_used->load()));
  nat->cleanup_expired(last + 10s);
  EXPECT_EQ(nat->session_count(), 1u);
  nat->cleanup_expired(last + 10s + 1ns);
  EXPECT_EQ(nat->session_count(), 0u);
}

using test::open_sockets;

TEST(NatSessions, TheTableIsCappedAndOnePairHasOneSocket) {
  comptest::TestRuntime runtime;
  auto nat = std::make_shared<NatManager>(30s, 3);
  const core::SocketAddress dest{*core::IpAddress::parse("127.0.0.1"), 9};
  auto client = [](std::uint16_t port) { return core::SocketAddress{*core::IpAddress::parse("198.18.0.1"), port}; };
  const std::size_t before = open_sockets();

  // Datagrams of one new pair arriving at once make one session.
  std::vector<std::uint64_t> ids(8);
  {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& id : ids) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        id = nat->get_or_create_session(client(1), dest, (*runtime).executor()).value().id;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ids.front()), 8);
  EXPECT_EQ(nat->session_count(), 1u);
  EXPECT_EQ(open_sockets(), before + 1);

  const struct {
    std::uint16_t port;
    bool made;
  } steps[] = {{2, true}, {3, true}, {1, true}, {4, false}, {3, true}, {5, false}};
  for (const auto& step : steps) {
    auto session = nat->get_or_create_session(client(step.port), dest, (*runtime).executor());
    EXPECT_EQ(session.has_value(), step.made) << step.port;
    if (!session) {
      EXPECT_EQ(session.error().kind(), NatError::Kind::Full);
      EXPECT_EQ(session.error().to_string(), "Session limit reached (3 sessions)");
    }
  }
  EXPECT_EQ(nat->session_count(), 3u);
  EXPECT_EQ(nat->refused(), 2u);
  EXPECT_EQ(open_sockets(), before + 3);

  // Once they have aged out the slots are free again, and the sockets are closed.
  nat->cleanup_expired(std::chrono::steady_clock::now() + 31s);
  EXPECT_EQ(nat->session_count(), 0u);
  EXPECT_EQ(open_sockets(), before);
  EXPECT_TRUE(nat->get_or_create_session(client(4), dest, (*runtime).executor()));
  nat->clear();
  EXPECT_EQ(open_sockets(), before);
}

// At the cap the session idle longest gives way to a new pair once it has been idle longer than
// the floor (the oldest session on a tie): its socket closes and its listener ends. While none
// has, the new pair is refused and every session stays.
TEST(NatSessions, AtTheCapTheLongestIdleSessionGivesWay) {
  comptest::TestRuntime runtime;
  limits::udp_nat_ended_at_cap.restart();
  testing::LogCapture capture("tarvelo_tun=info,tarvelo_tun::inbound=debug");
  auto at = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  auto advance = [&](Clock::duration d) { at->fetch_add(d.count()); };
  auto nat = std::make_shared<NatManager>(30s, 3, [at] { return Clock::time_point(Clock::duration(at->load())); });
  auto responses = std::make_shared<UdpResponseQueue>();
  const core::SocketAddress dest{*core::IpAddress::parse("127.0.0.1"), 9};
  auto client = [](std::uint16_t port) { return core::SocketAddress{*core::IpAddress::parse("198.18.0.1"), port}; };
  auto make = [&](std::uint16_t port) { return nat->get_or_create_session(client(port), dest, (*runtime).executor()); };
  const std::size_t before = open_sockets();
  const std::string before_list = test::open_descriptors_listed();

  {
    auto first = make(1);
    ASSERT_TRUE(first);
    // Its listener, started from a task as the UDP path does; it hears nothing.
    auto start = [](std::shared_ptr<NatManager> n, NatSession s, UdpResponseSender r) -> boost::asio::awaitable<bool> {
      co_return n->start_listener(s, r);
    };
    ASSERT_TRUE(runtime.run(start(nat, *first, responses)));
  }
  ASSERT_TRUE(make(2));
  ASSERT_TRUE(make(3));
  advance(1s);
  ASSERT_TRUE(make(2));  // a look-up is a use
  ASSERT_TRUE(make(3));

  const struct {
    Clock::duration advance;
    std::uint16_t port;     // a new pair's
    std::uint16_t ended;    // the pair whose session gave way; 0: the new pair was refused
    const char* after;      // its idle time, as logged
  } steps[] = {
      {4s, 4, 0, nullptr},           // 1 idle for exactly the floor
      {1s, 4, 1, "6000 ms"},         // 1 past it: gives way
      {0s, 5, 0, nullptr},           // 2 and 3 idle for 5 s
      {1ms, 5, 2, "5001 ms"},        // 2 and 3 as long: the older, 2
      {0s, 6, 3, "5001 ms"},
      {0s, 7, 0, nullptr},           // the others are new
  };
  std::vector<std::uint16_t> held = {1, 2, 3};
  std::uint64_t refused = 0, ended = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.port);
    advance(step.advance);
    auto session = make(step.port);
    EXPECT_EQ(session.has_value(), step.ended != 0);
    if (step.ended == 0) {
      ++refused;
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().to_string(), "Session limit reached (3 sessions)");
    } else {
      ++ended;
      std::erase(held, step.ended);
      held.push_back(step.port);
      EXPECT_EQ(capture
                    .matching(fmt::format("NAT session {} -> 127.0.0.1:9 (port ", client(step.ended).to_string()))
                    .size(),
                1u);
      EXPECT_EQ(capture
                    .matching(fmt::format("ended after {} without a datagram: the 3 NAT sessions are taken and {} -> "
                                          "127.0.0.1:9 is new",
                                          step.after, client(step.port).to_string()))
                    .size(),
                1u);
    }
    session = std::unexpected(NatError::full(0));  // the test's copy of the socket goes
    EXPECT_EQ(nat->refused(), refused);
    EXPECT_EQ(nat->ended_at_cap(), ended);
    EXPECT_EQ(nat->session_count(), 3u);
    // Once its session gave way, the listener has ended; the sockets of those gone are closed.
    const std::size_t listening = std::count(held.begin(), held.end(), 1);
    EXPECT_TRUE(comptest::eventually(
        [&] { return nat->listeners().running() == listening && open_sockets() == before + 3; }))
        << "listeners " << nat->listeners().running() << ", sockets " << open_sockets() << " (" << before
        << " before)\nbefore: " << before_list << "\nnow: " << test::open_descriptors_listed();
  }
  // Each listener ended as its session gave way, none at its own idle limit.
  EXPECT_FALSE(capture.contains("NAT listener idle timeout"));
  // The pairs held are those expected: a look-up of each finds its session (a pair without one
  // would be refused or end another).
  for (const auto port : held) EXPECT_TRUE(make(port)) << port;
  EXPECT_EQ(nat->refused(), refused);
  EXPECT_EQ(nat->ended_at_cap(), ended);
  EXPECT_EQ(nat->session_count(), 3u);
  nat->clear();
  EXPECT_EQ(open_sockets(), before);
}

// A session that ends (gives way at the cap, or expires) before its listener has come to its first
// receive: the listener still ends at once, and the session's socket closes with it.
TEST(NatSessions, ASessionEndedBeforeItsListenerRunsStopsTheListener) {
  for (const bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "expires" : "gives way at the cap");
    comptest::TestRuntime runtime;  // three workers
    testing::LogCapture capture("tarvelo_tun::inbound=debug");
    auto at = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    auto advance = [&](Clock::duration d) { at->fetch_add(d.count()); };
    auto nat = std::make_shared<NatManager>(30s, 1, [at] { return Clock::time_point(Clock::duration(at->load())); });
    auto responses = std::make_shared<UdpResponseQueue>();
    const core::SocketAddress dest{*core::IpAddress::parse("127.0.0.1"), 9};
    auto client = [](std::uint16_t port) { return core::SocketAddress{*core::IpAddress::parse("198.18.0.1"), port}; };
    const auto executor = (*runtime).executor();
    auto session = nat->get_or_create_session(client(1), dest, executor);
    ASSERT_TRUE(session);
    const std::size_t sockets = open_sockets();

    // Every worker held: the listener, started on one of them, cannot run before they are let go.
    std::latch held(3);
    std::promise<void> let_go;
    std::shared_future<void> gate = let_go.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
      boost::asio::post(executor, [&, gate] {
        if (started.fetch_add(1) == 0) {
          EXPECT_TRUE(nat->start_listener(*session, responses));
        }
        held.count_down();
        gate.wait();
      });
    }
    held.wait();
    session = std::unexpected(NatError::full(0));  // the test's copy of the socket goes
    if (expire) {
      advance(31s);
      nat->cleanup_expired(nat->now());
      EXPECT_EQ(nat->session_count(), 0u);
    } else {
      advance(NatManager::kIdleFloor + 1s);
      EXPECT_TRUE(nat->get_or_create_session(client(2), dest, executor));
      EXPECT_EQ(nat->ended_at_cap(), 1u);
    }
    let_go.set_value();

    const std::size_t left = sockets - 1 + (expire ? 0 : 1);  // the new pair's, at the cap
    EXPECT_TRUE(comptest::eventually([&] { return nat->listeners().running() == 0 && open_sockets() == left; }))
        << "listeners " << nat->listeners().running() << ", sockets " << open_sockets() << " (" << left
        << " expected): " << test::open_descriptors_listed();
    EXPECT_FALSE(capture.contains("NAT listener idle timeout"));
    nat->clear();
  }
}

}  // namespace
}  // namespace tarvelo::tun
