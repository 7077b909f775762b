// The stack adapter and the lwIP binding behind a real TUN device in a network namespace, with
// real Linux TCP and UDP clients.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/eventually.hpp"
#include "lwip/net_stack.hpp"
#include "lwip/tcp_listener.hpp"
#include "lwip/tcp_stream.hpp"
#include "lwip/udp_socket.hpp"
#include "netns/netns.hpp"
#include "platform/tun_device.hpp"
#include "tun/tcp_nat.hpp"
#include "rt/channel.hpp"
#include "tun/tcp_stack.hpp"

namespace tarvelo::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Large buffers are compared by their digests, which keeps a failure message short.
std::array<std::uint8_t, 32> sha256(const Bytes& b) {
  std::array<std::uint8_t, 32> out{};
  SHA256(b.data(), b.size(), out.data());
  return out;
}

class TunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    ns_ = std::make_unique<testing::Netns>("tvl-lwip");
    ASSERT_TRUE(ns_->ok());
    tun_ = ns_->open_tun("tvl0");
    ASSERT_GE(tun_, 0);
    const std::string n = "ip -n " + ns_->name() + " ";
    ASSERT_TRUE(testing::sh(n + "link set tvl0 up mtu 1500"));
    ASSERT_TRUE(testing::sh(n + "addr add 198.18.0.1/15 dev tvl0"));
    for (const char* net : {"203.0.113.0/24", "198.51.100.0/24", "192.0.2.0/24"}) {
      ASSERT_TRUE(testing::sh(n + "route add " + net + " dev tvl0"));
    }
    // nodad makes the IPv6 address usable at once, without waiting for duplicate address
    // detection.
    ASSERT_TRUE(testing::sh(n + "-6 addr add fd00:77::1/64 dev tvl0 nodad"));
    ASSERT_TRUE(testing::sh(n + "-6 route add 2001:db8::/32 dev tvl0"));
    // Two threads run io_; the work guard keeps run from returning while the queue is empty.
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // The packet loop stops first, then the work guard goes so the io threads can return once
    // their work is done, and only then is the TUN descriptor closed.
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    work_.reset();
    for (auto& t : io_threads_) t.join();
    if (tun_ >= 0) close(tun_);
  }

  // The packet loop: reads the TUN device, hands packets to `in`, writes what `out` gives.
  void run_loop(std::function<void(const Bytes&)> in, std::function<std::vector<Bytes>()> out,
                std::function<void()> each = {}) {
    loop_ = std::thread([this, in, out, each] {
      // 2048 bytes hold any packet of the 1500-byte MTU set in SetUp.
      Bytes buf(2048);
      while (!stop_) {
        if (each) each();
        // Pending outbound packets go first; (void)! silences the warning about write's unused
        // result.
        for (auto& p : out()) (void)!write(tun_, p.data(), p.size());
        pollfd pfd{tun_, POLLIN, 0};
        if (poll(&pfd, 1, 1) <= 0) continue;
        // Up to 256 packets are read per wake-up, and the second flush then sends the replies to
        // that batch without waiting for another poll.
        for (int i = 0; i < 256; ++i) {
          const ssize_t n = read(tun_, buf.data(), buf.size());
          if (n <= 0) break;
          in(Bytes(buf.begin(), buf.begin() + n));
        }
        for (auto& p : out()) (void)!write(tun_, p.data(), p.size());
      }
    });
  }

  // Runs `body` on a thread inside the namespace.
  std::thread client(std::function<void()> body) {
    // The thread enters the namespace before running body; the caller must join it.
    return std::thread([this, body] {
      if (!ns_->enter()) {
        ADD_FAILURE() << "setns";
        return;
      }
      body();
    });
  }

  std::unique_ptr<testing::Netns> ns_;
  int tun_ = -1;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> io_threads_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
};

int tcp_connect(const char* ip, std::uint16_t port, bool v6 = false) {
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // 20-second time-outs make a stuck flow fail instead of hanging the test; -1 is returned when
  // the connect fails.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until end of stream; false on an error or time-out.
bool recv_all(int fd, Bytes& out) {
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 0 is the orderly end of stream; a time-out after 20 seconds returns -1 and gives false.
    if (n == 0) return true;
    if (n < 0) return false;
    out.insert(out.end(), buf, buf + n);
  }
}

// Sends `data` to an echo server at ip:port, ends its side and reads everything back: true when
// the same bytes came back.
bool echoed_whole(const char* ip, std::uint16_t port, const Bytes& data) {
  const int fd = tcp_connect(ip, port);
  if (fd < 0) return false;
  Bytes back;
  // The reader runs alongside the sender so the echo can drain while data still goes out;
  // otherwise both directions' buffers would fill and send would block.
  std::thread reader([&] { recv_all(fd, back); });
  // SHUT_WR tells the echo server the client is done, so it closes and the reader sees the end.
  const bool sent = send_all(fd, data) && shutdown(fd, SHUT_WR) == 0;
  reader.join();
  close(fd);
  return sent && back.size() == data.size() && sha256(back) == sha256(data);
}

// An echo proxy: every byte back, then close once the client has finished.
boost::asio::awaitable<void> echo_proxy(std::shared_ptr<TunTcpStack> stack, rt::Receiver<Bytes> rx,
                                        std::uint32_t id, std::atomic<int>* live) {
  // recv gives nothing once every sender of the channel has gone; a failed send also ends the echo
  // early.
  while (auto data = co_await rx.recv()) {
    if (!co_await stack->send(id, *data)) break;
  }
  stack->close_connection(id);
  stack.reset();
  // live is lowered last, after the stack reference is dropped, so a wait on it also covers this
  // reference.
  live->fetch_sub(1);
}

class TunTcpStackSystem : public TunFixture {
 protected:
  void start(std::function<void(std::uint32_t, rt::Receiver<Bytes>)> proxy) {
    auto s = TunTcpStack::create(io_.get_executor(), boost::asio::ip::make_address("198.18.0.1"), 1500, 0, 0);
    ASSERT_TRUE(s.has_value());
    stack_ = *s;
    // The stack's clock runs clock_offset_ ahead of real time, so a test can expire grace times
    // without waiting.
    stack_->set_clock([this] { return std::chrono::steady_clock::now() + clock_offset_.load(); });
    run_loop(
        [this](const Bytes& p) {
          auto v = parse_ipv4_tcp(p);
          // Only IPv4 TCP is passed on; accept_connection decides whether the stack takes the flow
          // before the packet is processed.
          if (!v || (p[0] >> 4) != 4) return;
          SocketAddr src{boost::asio::ip::address_v4(v->src), v->sport};
          SocketAddr dst{boost::asio::ip::address_v4(v->dst), v->dport};
          if (stack_->accept_connection(src, dst)) stack_->process_inbound(p);
        },
        [this] { return stack_->get_outbound_packets(); },
        [this, proxy] {
          // Events are drained on the loop thread in each pass. Each new connection gets a channel
          // of depth 4096 whose sender is registered with the stack and kept in senders_, while
          // the proxy gets the receiver.
          for (auto& e : stack_->take_events()) {
            if (auto* nc = std::get_if<TcpStackEvent::NewConnection>(&e.value)) {
              {
                std::lock_guard lock(mu_);
                destinations_.push_back(nc->destination);
              }
              auto [tx, rx] = rt::channel<Bytes>(4096);
              stack_->register_direct_sender(nc->conn_id, tx);
              senders_[nc->conn_id] = tx;
              proxy(nc->conn_id, std::move(rx));
            } else if (auto* c = std::get_if<TcpStackEvent::Closed>(&e.value)) {
              // The loop's own sender goes: the proxy's writer sees the end after the last bytes.
              senders_.erase(c->conn_id);
            }
          }
          // Deferred NAT entries are swept on every pass of the loop.
          stack_->sweep_deferred_nat();
        });
  }

  void TearDown() override {
    // The loop is stopped first, so senders_, a loop-thread-only map, can be used here. Remaining
    // connections are closed, and proxies get up to 60 seconds to end so the stack goes after
    // their references. Then lwIP's send budget must be back to no queued bytes and no segments.
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (stack_) {
      for (auto& [id, tx] : senders_) stack_->close_connection(id);
    }
    senders_.clear();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (live_proxies_.load() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    stack_.reset();
    EXPECT_EQ(lwip::send_budget().queued, 0u);
    EXPECT_EQ(lwip::send_budget().segments, 0u);
    TunFixture::TearDown();
  }

  void echo(std::uint32_t id, rt::Receiver<Bytes> rx) {
    // The count is raised before the spawn, so TearDown never sees 0 while a proxy is still
    // pending.
    live_proxies_.fetch_add(1);
    boost::asio::co_spawn(io_, echo_proxy(stack_, std::move(rx), id, &live_proxies_), boost::asio::detached);
  }

  // A server that answers "<n>\n" with n bytes and closes right after the last one.
  void download(std::uint32_t id, rt::Receiver<Bytes> rx) {
    live_proxies_.fetch_add(1);
    boost::asio::co_spawn(
        io_,
        [](std::shared_ptr<TunTcpStack> stack, rt::Receiver<Bytes> rx, std::uint32_t id,
           std::atomic<int>* live) -> boost::asio::awaitable<void> {
          std::string request;
          while (request.find('\n') == std::string::npos) {
            auto data = co_await rx.recv();
            if (!data) break;
            request.append(data->begin(), data->end());
          }
          // The request is a decimal count ended by a newline: "65536\n" gives 65536. If the
          // channel ends before a newline, whatever arrived is parsed.
          const std::size_t n = std::strtoul(request.c_str(), nullptr, 10);
          Bytes body(n);
          // Each byte is (i*131)>>3 cut to 8 bits: i=1 gives 16, i=2 gives 32, i=16 gives 262,
          // kept as 6. The test rebuilds the same pattern to check.
          for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>((i * 131) >> 3);
          // Sent in 60,000-byte parts: 2,000,000 bytes go as 33 full parts and a last one of
          // 20,000.
          for (std::size_t off = 0; off < n; off += 60000) {
            const std::span<const std::uint8_t> part(body.data() + off, std::min<std::size_t>(60000, n - off));
            if (!co_await stack->send(id, part)) break;
          }
          // The close comes right after the last send, while its bytes may still be on their way,
          // which is the case the download test looks at.
          stack->close_connection(id);
          stack.reset();
          live->fetch_sub(1);
        }(stack_, std::move(rx), id, &live_proxies_),
        boost::asio::detached);
  }

  std::shared_ptr<TunTcpStack> stack_;
  std::map<std::uint32_t, ProxyDataSender> senders_;  // loop thread only
  std::atomic<int> live_proxies_{0};
  std::atomic<std::chrono::seconds> clock_offset_{0s};
  std::mutex mu_;
  std::vector<SocketAddr> destinations_;
};

// Each target lies on a route through the TUN device; the stack answers as that address and port,
// which getpeername and the recorded destination both confirm.
TEST_F(TunTcpStackSystem, ConnectionsToAnyAddressAreTerminatedThere) {
  start([this](std::uint32_t id, auto ch) { echo(id, std::move(ch)); });
  struct Target {
    const char* ip;
    std::uint16_t port;
  } targets[] = {{"203.0.113.10", 443}, {"198.51.100.77", 8080}, {"192.0.2.200", 1}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.ip);
    Bytes reply;
    bool ok = false;
    client([&] {
      const int fd = tcp_connect(t.ip, t.port);  // succeeds only on a SYN-ACK from exactly there
      if (fd < 0) return;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
      const Bytes msg{'p', 'i', 'n', 'g'};
      ok = ntohs(peer.sin_port) == t.port && send_all(fd, msg) && shutdown(fd, SHUT_WR) == 0 && recv_all(fd, reply);
      close(fd);
    }).join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(reply, (Bytes{'p', 'i', 'n', 'g'}));
    std::lock_guard lock(mu_);
    ASSERT_FALSE(destinations_.empty());
    EXPECT_EQ(destinations_.back().ip.to_string(), t.ip);
    EXPECT_EQ(destinations_.back().port, t.port);
  }
}

TEST_F(TunTcpStackSystem, FiveHundredConcurrentEchoFlowsAcrossANatPortWrap) {
  start([this](std::uint32_t id, auto ch) { echo(id, std::move(ch)); });
  stack_->set_next_nat_port(59800);  // the 500 flows come round from 60001 to 30000
  constexpr int kClients = 500;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client([&, i] {
      std::mt19937 rng(static_cast<unsigned>(i));
      Bytes data(4096 + static_cast<std::size_t>(rng() % 8192));
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      char ip[32];
      std::snprintf(ip, sizeof ip, "203.0.113.%d", 1 + i % 200);
      if (echoed_whole(ip, static_cast<std::uint16_t>(1000 + i), data)) good.fetch_add(1);
    }));
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients);

  // Everything closed: after the grace time the NAT tables are empty again. (A flow whose last
  // ACK was still on its way at a sweep waits one more grace time.)
  const auto end = std::chrono::steady_clock::now() + 60s;
  TunTcpStack::Stats st;
  do {
    // Each step moves the stack's clock 31 seconds on, so grace times pass quickly. It stops once
    // all four tables are empty or 60 real seconds have gone by.
    clock_offset_ = clock_offset_.load() + 31s;
    std::this_thread::sleep_for(10ms);
    st = stack_->stats();
  } while ((st.nat_forward || st.nat_reverse || st.conn_handles || st.direct_senders) &&
           std::chrono::steady_clock::now() < end);
  // The lwIP PCB counts appear only in the failure message.
  const auto pcbs = lwip::pcb_counts();
  EXPECT_EQ(st.nat_forward, 0u) << "deferred " << st.deferred << " unaccepted " << st.unaccepted << " active pcbs "
                                << pcbs.active << " time-wait " << pcbs.time_wait;
  EXPECT_EQ(st.nat_reverse, 0u);
  EXPECT_EQ(st.conn_handles, 0u);
  EXPECT_EQ(st.direct_senders, 0u);
}

TEST_F(TunTcpStackSystem, DownloadThatTheServerClosesRightAfterTheLastByteArrivesWhole) {
  start([this](std::uint32_t id, auto ch) { download(id, std::move(ch)); });
  // One byte, 64 KiB and 2,000,000 bytes, each on a fresh connection.
  for (std::size_t n : {std::size_t{1}, std::size_t{65536}, std::size_t{2000000}}) {
    SCOPED_TRACE(n);
    Bytes got;
    bool ok = false;
    client([&] {
      const int fd = tcp_connect("198.51.100.10", 80);
      if (fd < 0) return;
      const std::string req = std::to_string(n) + "\n";
      ok = send_all(fd, Bytes(req.begin(), req.end())) && recv_all(fd, got);
      close(fd);
    }).join();
    EXPECT_TRUE(ok);
    Bytes want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    EXPECT_EQ(got.size(), n);
    EXPECT_TRUE(sha256(got) == sha256(want));
  }
}

// The adapter as the inbound sets it up (platform TUN device, 65,535-byte MTU, a long queue) and a
// packet loop that sleeps on the TUN descriptor and the stack's wait handle: 64 KiB segments go
// both ways through the NAT and lwIP, byte for byte.
TEST(TunAdapterSystem, LargeMtuAdapterCarriesEchoFlowsWholeWithALoopThatSleepsBetweenPackets) {
  // Skips unless root. The adapter is made on a thread inside the namespace so the device lands
  // there. Any failure leaves session empty, and the assert below fails.
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  testing::Netns ns("tvl-lwip-mtu");
  ASSERT_TRUE(ns.ok());
  std::unique_ptr<platform::TunAdapterHandle> adapter;
  std::unique_ptr<platform::TunSession> session;
  std::thread([&] {
    if (!ns.enter()) return;
    auto driver = platform::load_tun_driver();
    if (!driver) return;
    auto a = (*driver)->create_adapter("tvl1", "tarvelo");
    if (!a) return;
    if (!(*a)->set_mtu(65535) || !(*a)->set_queue_length(5000)) return;
    auto sess = (*a)->start_session(0x400000);
    if (!sess) return;
    adapter = std::move(*a);
    session = std::move(*sess);
  }).join();
  ASSERT_TRUE(session) << "adapter";
  const std::string n = "ip -n " + ns.name() + " ";
  ASSERT_TRUE(testing::sh(n + "addr add 198.18.0.1/15 dev tvl1"));
  ASSERT_TRUE(testing::sh(n + "route add 203.0.113.0/24 dev tvl1"));
  // Checks through ip's own output that the MTU and queue length really took effect.
  ASSERT_TRUE(testing::sh(n + "link show tvl1 | grep -q 'mtu 65535 .*qlen 5000'"));

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  // The stack's MTU matches the adapter's 65,535 bytes.
  auto stack = *TunTcpStack::create(io.get_executor(), boost::asio::ip::make_address("198.18.0.1"), 65535, 0, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> live{0};
  std::atomic<std::size_t> largest{0};
  std::thread loop([&] {
    std::map<std::uint32_t, ProxyDataSender> senders;
    Bytes buf(65536);
    while (!stop) {
      for (auto& e : stack->take_events()) {
        if (auto* nc = std::get_if<TcpStackEvent::NewConnection>(&e.value)) {
          // This test uses a channel of depth 8.
          auto [tx, rx] = rt::channel<Bytes>(8);
          stack->register_direct_sender(nc->conn_id, tx);
          senders[nc->conn_id] = tx;
          live++;
          boost::asio::co_spawn(io, echo_proxy(stack, std::move(rx), nc->conn_id, &live), boost::asio::detached);
        } else if (auto* c = std::get_if<TcpStackEvent::Closed>(&e.value)) {
          senders.erase(c->conn_id);
        }
      }
      for (auto& p : stack->get_outbound_packets()) {
        // largest tracks the biggest packet in either direction; it must exceed 60,000 to show
        // that segments near the large MTU were used.
        largest = std::max(largest.load(), p.size());
        (void)session->send(p);
      }
      stack->sweep_deferred_nat();
      // The loop sleeps up to 100 ms until the session has a packet or the stack's handle signals
      // work, then takes at most 64 packets.
      pollfd p[2] = {{session->read_wait_handle(), POLLIN, 0}, {stack->wait_handle(), POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 64; ++i) {
        auto got = session->try_receive(buf);
        // An error or a zero-length result ends the batch.
        if (!got || !*got) break;
        const std::span<const std::uint8_t> packet(buf.data(), **got);
        largest = std::max(largest.load(), packet.size());
        auto v = parse_ipv4_tcp(packet);
        if (!v || (buf[0] >> 4) != 4) continue;
        const SocketAddr src{boost::asio::ip::address_v4(v->src), v->sport};
        const SocketAddr dst{boost::asio::ip::address_v4(v->dst), v->dport};
        if (stack->accept_connection(src, dst)) stack->process_inbound(packet);
      }
    }
  });

  constexpr int kFlows = 4;
  // 6 << 20 is 6 MiB per flow.
  constexpr std::size_t kBytes = 6 << 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kFlows; ++i) {
    clients.emplace_back([&, i] {
      // Each client thread enters the namespace itself before connecting.
      if (!ns.enter()) return;
      Bytes data(kBytes);
      std::mt19937 rng(static_cast<unsigned>(i));
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      if (echoed_whole("203.0.113.20", static_cast<std::uint16_t>(7000 + i), data)) good++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kFlows);
  EXPECT_GT(largest.load(), 60000u) << "segments of the adapter's MTU";
  // The proxies get up to 60 seconds to finish before the loop stops, since the loop must keep
  // carrying their packets.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (live > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // Teardown order: stop and join the loop, drop the stack, release the work guard, join the io
  // threads; only then is the send budget checked.
  stop = true;
  loop.join();
  stack.reset();
  work.reset();
  for (auto& t : workers) t.join();
  EXPECT_EQ(lwip::send_budget().queued, 0u);
}

// The binding without the NAT: IPv6 and UDP to arbitrary destinations.
class TunBindingSystem : public TunFixture {};

TEST_F(TunBindingSystem, Ipv6ConnectionAndUdpDatagramKeepTheirArbitraryDestinations) {
  auto parts = lwip::NetStack::create(io_.get_executor(), 1024, 64);
  ASSERT_TRUE(parts.has_value());
  // stack_mu serialises use of the stack between the loop thread and the test thread reading UDP
  // datagrams.
  std::mutex stack_mu;
  run_loop(
      [&](const Bytes& p) {
        std::lock_guard lock(stack_mu);
        (void)parts->stack->feed(p);
      },
      [&] {
        std::vector<Bytes> out;
        std::lock_guard lock(stack_mu);
        while (auto p = parts->stack->try_next()) out.push_back(std::move(*p));
        return out;
      });

  bool connected = false;
  client([&] {
    // A connection to an arbitrary IPv6 address succeeds because the binding accepts it over the
    // route through the TUN device.
    const int fd = tcp_connect("2001:db8:1234::5", 8443, true);
    connected = fd >= 0;
    if (fd >= 0) close(fd);
  }).join();
  EXPECT_TRUE(connected);
  std::optional<lwip::TcpListener::Accepted> accepted;
  testing::eventually([&] { return (accepted = parts->listener->try_accept()).has_value(); }, 60s, 1ms);
  ASSERT_TRUE(accepted);
  // The accepted local address is the destination the client chose; the remote is the namespace's
  // own address on the device.
  EXPECT_EQ(accepted->local.to_string(), "[2001:db8:1234::5]:8443");
  EXPECT_EQ(accepted->remote.ip.to_string(), "fd00:77::1");

  client([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    inet_pton(AF_INET, "198.51.100.9", &a.sin_addr);
    const char msg[] = "datagram";
    sendto(fd, msg, sizeof msg - 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
  }).join();
  std::optional<lwip::UdpDatagram> d;
  testing::eventually([&] {
    std::lock_guard lock(stack_mu);
    return (d = parts->udp->try_recv()).has_value();
  }, 60s, 1ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->destination.to_string(), "198.51.100.9:5353");
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "datagram");

  // The loop is joined before the stack's parts are released, and they go under the lock: the
  // accepted connection, then the listener, UDP and the stack itself.
  stop_ = true;
  loop_.join();
  std::lock_guard lock(stack_mu);
  accepted.reset();
  parts->listener.reset();
  parts->udp.reset();
  parts->stack.reset();
}

}  // namespace
}  // namespace tarvelo::tun
