// The TUN inbound end to end in network namespaces: real adapter, real clients (dig, curl, ping
// and sockets), the real Corvanta outbound and the Corvanta test gateway in another namespace.

#include <netinet/udp.h>

#include <algorithm>
#include <csignal>

#include "core/outbound/manager.hpp"
#include "core/router/router_impl.hpp"
#include "eventually.hpp"
#include "fixture.hpp"
#include "log_capture.hpp"
#include "tun/tcp_stack.hpp"

namespace tarvelo::tun::systest {
namespace {

// Bulk transfers: the acceptance's 200 MB each way, less under the sanitizers (ten times slower).
#if defined(TARVELO_SANITIZE_ADDRESS) || defined(TARVELO_SANITIZE_THREAD)
constexpr std::uint64_t kBulkBytes = 24ull << 20;
#else
constexpr std::uint64_t kBulkBytes = 200ull << 20;
#endif

std::shared_ptr<core::Router> corvanta_router(rt::Runtime& runtime, std::shared_ptr<core::Outbound> corvanta,
                                              std::vector<core::Rule> rules = {},
                                              std::vector<std::shared_ptr<core::Outbound>> more = {}) {
  auto body = [](std::shared_ptr<core::Outbound> main, std::vector<core::Rule> r,
                 std::vector<std::shared_ptr<core::Outbound>> others)
      -> boost::asio::awaitable<std::shared_ptr<core::Router>> {
    auto manager = std::make_shared<core::OutboundManager>();
    (void)co_await manager->register_outbound(main);
    for (auto& o : others) (void)co_await manager->register_outbound(o);
    co_return std::make_shared<core::RouterImpl>(std::move(r), std::string(main->tag()), manager);
  };
  return runtime.block_on(body(std::move(corvanta), std::move(rules), std::move(more)));
}

// Bulk protocol of the test server: 'U' + 8-byte size + data -> the SHA-256 of the data;
// 'D' + 8-byte size -> that many pattern bytes, then close; 'S' -> pattern bytes until closed.
void bulk_server(int fd) {
  char cmd = 0;
  if (::recv(fd, &cmd, 1, MSG_WAITALL) != 1) return;
  std::uint64_t size = 0;
  if (cmd != 'S' && ::recv(fd, &size, 8, MSG_WAITALL) != 8) return;
  std::vector<std::uint8_t> buf(1 << 16);
  if (cmd == 'U') {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    std::uint64_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), size - got), 0);
      if (n <= 0) return;
      SHA256_Update(&ctx, buf.data(), static_cast<std::size_t>(n));
      got += static_cast<std::uint64_t>(n);
    }
    unsigned char d[32];
    SHA256_Final(d, &ctx);
    send_all(fd, d, sizeof d);
    return;
  }
  std::uint64_t sent = 0;
  while (cmd == 'S' || sent < size) {
    const std::size_t n = cmd == 'S' ? buf.size() : static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - sent));
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern(sent + i);
    if (!send_all(fd, buf.data(), n)) return;
    sent += n;
  }
}

void http_server(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string host;
  if (auto at = request.find("Host: "); at != std::string::npos) host = request.substr(at + 6, request.find("\r\n", at) - at - 6);
  const std::string body = "host=" + host + "\n";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  send_all(fd, reply.data(), reply.size());
}

// Uploads and downloads `bytes` through the inbound to bulk.test; checks every byte.
void bulk_both_ways(const std::string& ip, std::uint64_t bytes) {
  {  // upload
    const int fd = tcp_connect(ip, 9000, 60);
    ASSERT_GE(fd, 0);
    const char cmd = 'U';
    ASSERT_TRUE(send_all(fd, &cmd, 1) && send_all(fd, &bytes, 8));
    std::vector<std::uint8_t> chunk(1 << 18);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    for (std::uint64_t sent = 0; sent < bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i);
      SHA256_Update(&ctx, chunk.data(), n);
      ASSERT_TRUE(send_all(fd, chunk.data(), n)) << "upload stopped at " << sent;
      sent += n;
    }
    unsigned char want[32], got[32];
    SHA256_Final(want, &ctx);
    ASSERT_EQ(::recv(fd, got, sizeof got, MSG_WAITALL), 32);
    EXPECT_EQ(std::memcmp(want, got, 32), 0) << "upload arrived changed";
    ::close(fd);
  }
  {  // download
    const int fd = tcp_connect(ip, 9000, 60);
    ASSERT_GE(fd, 0);
    const char cmd = 'D';
    ASSERT_TRUE(send_all(fd, &cmd, 1) && send_all(fd, &bytes, 8));
    std::vector<std::uint8_t> buf(1 << 18);
    std::uint64_t got = 0;
    bool same = true;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && same; ++i) same = buf[static_cast<std::size_t>(i)] == pattern(got + static_cast<std::uint64_t>(i));
      got += static_cast<std::uint64_t>(n);
    }
    EXPECT_EQ(got, bytes);
    EXPECT_TRUE(same) << "download arrived changed";
    ::close(fd);
  }
}

TEST_F(TunInboundSystem, SmartModeThroughTheCorvantaGateway) {
  servers_->tcp(kGatewayIp, 8080, http_server);
  servers_->tcp(kGatewayIp, 9000, bulk_server);
  servers_->udp_echo(kGatewayIp, 7, "echo:");
  servers_->udp_echo(kGatewayIp, 9, "nine:");
  const std::uint16_t gw_port = start_gateway();
  ASSERT_NE(gw_port, 0) << gateway_process_->err();
  testing::LogCapture errors("tarvelo_tun=error");
  auto router = corvanta_router(*runtime_, make_corvanta(gw_port));
  auto started = start(router, config());
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(network_->configures.load(), 1);
  EXPECT_EQ(inbound_->current_status().state, TunInboundStatus::State::Running);

  const std::string ns_exec = "ip netns exec " + client_->name() + " ";
  // DNS: a stable fake address; AAAA answered without records.
  const std::string web = run_out(ns_exec + "dig +short +time=2 +tries=1 @127.0.0.1 web.test A");
  EXPECT_EQ(web.rfind("198.18.", 0), 0u) << web;
  EXPECT_EQ(run_out(ns_exec + "dig +short +time=2 +tries=1 @127.0.0.1 web.test A"), web);
  EXPECT_EQ(run_out(ns_exec + "dig +short +time=2 +tries=1 @127.0.0.1 web.test AAAA"), "");

  // curl resolves through the namespace's resolver (the inbound) and reaches the server by name.
  EXPECT_EQ(run_out(ns_exec + "curl -s --max-time 10 http://web.test:8080/"), "host=web.test:8080\n");

  std::string bulk_ip, echo_ip, other_ip;
  in_client([&] {
    bulk_ip = dns_a("bulk.test");
    echo_ip = dns_a("echo.test");
    other_ip = dns_a("other.test");
  });
  ASSERT_FALSE(bulk_ip.empty());
  in_client([&] { bulk_both_ways(bulk_ip, kBulkBytes); });
  // The download went to the client in segments larger than its MSS, cut by the system.
  EXPECT_GT(inbound_->loop_stats()->large_segments.load(), 0u);

  // UDP through the relay: one client socket, two destinations; each reply is labelled with the
  // destination it answers.
  in_client([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto first = udp_exchange(echo_ip, 7, "ping-1", 0, fd, echo_of("ping-1"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "echo:ping-1");
    EXPECT_EQ(first->from, echo_ip + ":7");
    auto second = udp_exchange(other_ip, 9, "ping-2", 0, fd, echo_of("ping-2"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, "nine:ping-2");
    EXPECT_EQ(second->from, other_ip + ":9");
    // Three datagrams sent in one call (UDP segmentation offload): three answers.
    int segment = 100;
    ASSERT_EQ(::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    const std::string three = std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c');
    auto to = v4(echo_ip, 7);
    ASSERT_EQ(::sendto(fd, three.data(), three.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 300);
    std::vector<std::string> answers;
    while (answers.size() < 3) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string answer(buf, static_cast<std::size_t>(n));
      // Late answers to the exchanges above, whose datagrams may have gone twice.
      if (answer == "echo:ping-1" || answer == "nine:ping-2") continue;
      answers.push_back(std::move(answer));
    }
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"echo:" + std::string(100, 'a'), "echo:" + std::string(100, 'b'),
                                                 "echo:" + std::string(100, 'c')}));
    ::close(fd);
  });

  // A ping of a fake address is answered by the inbound itself.
  EXPECT_TRUE(testing::sh(ns_exec + "ping -c 1 -W 2 " + echo_ip));

  // The gateway dies mid-transfer: the flow ends with a clean close, the inbound goes on.
  servers_->tcp(kGatewayIp, 9100, bulk_server);
  in_client([&] {
    const int fd = tcp_connect(bulk_ip, 9100, 10);
    ASSERT_GE(fd, 0);
    const char cmd = 'S';
    ASSERT_TRUE(send_all(fd, &cmd, 1));
    std::vector<char> buf(1 << 16);
    std::uint64_t got = 0;
    while (got < (8u << 20)) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::uint64_t>(n);
    }
    gateway_process_->send_signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ssize_t n = 1;
    while (n > 0) n = ::recv(fd, buf.data(), buf.size(), 0);
    EXPECT_EQ(n, 0) << "the flow should end with a close, not " << std::strerror(errno);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 8s);
    ::close(fd);
  });
  gateway_process_->wait(5s);
  ASSERT_EQ(start_gateway(gw_port), gw_port);
  EXPECT_EQ(run_out(ns_exec + "curl -s --max-time 10 http://web.test:8080/"), "host=web.test:8080\n");
  EXPECT_EQ(inbound_->current_status().state, TunInboundStatus::State::Running);

  stop();
  EXPECT_EQ(network_->cleanups.load(), 1);
  EXPECT_EQ(inbound_->current_status().state, TunInboundStatus::State::Stopped);
  // Every segment crossing the adapter (joined and cut by the system, checksums completed) was
  // sound.
  EXPECT_TRUE(errors.matching("CHECKSUM ERROR").empty()) << errors.matching("CHECKSUM ERROR").front();
}

TEST_F(TunInboundSystem, DirectUdpThroughNatSessionsAcceptsOnlyTheDestination) {
  servers_->udp_echo(kDirectIp, 9, "direct:");
  core::Rule direct;
  direct.outbound = "direct";
  direct.ip_cidrs = std::vector<core::IpNetwork>{*core::IpNetwork::parse("203.0.113.0/24")};
  auto router = corvanta_router(*runtime_, std::make_shared<test::DirectTcpOutbound>("tcp"), {direct},
                                {std::make_shared<test::TagOnlyOutbound>("direct")});
  auto started = start(router, config());
  ASSERT_TRUE(started) << started.error().to_string();

  in_client([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto local = v4("0.0.0.0", kUdpPolicyPort);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    auto reply = udp_exchange(kDirectIp, 9, "hello", 0, fd, echo_of("hello"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "direct:hello");
    EXPECT_EQ(reply->from, std::string(kDirectIp) + ":9");
    ASSERT_EQ(inbound_->nat()->session_count(), 1u);
    auto peer = servers_->last_udp_peer();
    ASSERT_TRUE(peer);
    EXPECT_NE(ntohs(peer->sin_port), kUdpPolicyPort);  // the NAT socket's own port

    // Datagrams to the NAT socket: from another address dropped, from the destination's address
    // (any port) delivered under that port.
    std::thread([&] {
      if (!gateway_->enter()) return;
      for (const auto& [ip, port, text] : {std::tuple<const char*, std::uint16_t, const char*>{"10.77.0.3", 9, "spoof"},
                                          {kDirectIp, 5555, "other-port"}}) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        auto from = v4(ip, port);
        ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::sendto(s, text, std::strlen(text), 0, reinterpret_cast<const sockaddr*>(&*peer), sizeof *peer);
        ::close(s);
      }
    }).join();
    // The spoofed datagram went first on the same path: had it been let through, it would come
    // before the other one.
    std::vector<std::string> seen;
    while (std::find(seen.begin(), seen.end(), "other-port@5555") == seen.end()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char buf[256];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      std::string datagram(buf, static_cast<std::size_t>(n));
      if (datagram == "direct:hello") continue;  // a late answer to a resent "hello"
      seen.push_back(datagram + "@" + std::to_string(ntohs(from.sin_port)));
    }
    EXPECT_EQ(seen, std::vector<std::string>{"other-port@5555"});
    ::close(fd);
  });
  stop();
  EXPECT_EQ(inbound_->nat()->session_count(), 0u);
  EXPECT_EQ(inbound_->liveness().nat_listeners, 0u);
}

// Routes flows by their destination port: 1 has no outbound, everything else goes to `tcp`.
class PortRouter final : public core::Router {
 public:
  explicit PortRouter(std::shared_ptr<core::Outbound> tcp) : tcp_(std::move(tcp)) {}
  boost::asio::awaitable<std::expected<std::shared_ptr<core::Outbound>, core::CoreError>> route(
      const core::Session& session) override {
    if (session.destination.port() == 1) co_return std::unexpected(core::CoreError::no_matching_rule());
    co_return tcp_;
  }
  boost::asio::awaitable<std::expected<std::vector<core::IpAddress>, core::CoreError>> resolve(std::string_view) override {
    co_return std::vector<core::IpAddress>{};
  }

 private:
  std::shared_ptr<core::Outbound> tcp_;
};

TEST_F(TunInboundSystem, TcpProxyClosesFlowsItCannotCarryAndPassesHalfClose) {
  // Reads to the end, then answers with the count.
  servers_->tcp(kGatewayIp, 7000, [](int fd) {
    std::string got;
    recv_all(fd, got);
    const std::string reply = "got " + std::to_string(got.size());
    send_all(fd, reply.data(), reply.size());
  });
  // With the system's segmentation offload and without.
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    auto tcp = std::make_shared<test::DirectTcpOutbound>("tcp");
    tcp->add_host("web.test", *core::IpAddress::parse(kGatewayIp));
    auto cfg = config();
    cfg.adapter_offload = offload;
    auto started = start(std::make_shared<PortRouter>(tcp), cfg);
    ASSERT_TRUE(started) << started.error().to_string();
    in_client([&] {
      const std::string ip = dns_a("web.test");
      ASSERT_FALSE(ip.empty());
      struct Case {
        const char* name;
        std::uint16_t port;
      } failing[] = {{"no route", 1}, {"connect refused", 2}};
      for (const auto& c : failing) {
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = tcp_connect(ip, c.port, 8);
        if (fd < 0) continue;  // refused outright is fine too
        std::string got;
        EXPECT_TRUE(recv_all(fd, got)) << c.name << ": the application must not be left waiting";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
        ::close(fd);
      }
      // The client finishes sending; the server sees the end and still answers.
      const int fd = tcp_connect(ip, 7000, 8);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, "hello", 5));
      ::shutdown(fd, SHUT_WR);
      std::string answer;
      EXPECT_TRUE(recv_all(fd, answer));
      EXPECT_EQ(answer, "got 5");
      ::close(fd);
    });
    EXPECT_EQ(tcp->destinations(), (std::vector<std::string>{"web.test:2", "web.test:7000"}));
    stop();
  }
}

// Downloads `bytes` pattern bytes from the bulk server at ip:9000; whether all arrived unchanged.
bool download(const std::string& ip, std::uint64_t bytes) {
  const int fd = tcp_connect(ip, 9000, 60);
  if (fd < 0) return false;
  const char cmd = 'D';
  if (!send_all(fd, &cmd, 1) || !send_all(fd, &bytes, 8)) {
    ::close(fd);
    return false;
  }
  std::vector<std::uint8_t> buf(1 << 18);
  std::uint64_t got = 0;
  bool same = true;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && same; ++i) same = buf[static_cast<std::size_t>(i)] == pattern(got + static_cast<std::uint64_t>(i));
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return same && got == bytes;
}

// A flow's relay towards the client reads at most `tcp_read_buffer_size` bytes at a time from the
// outbound (65536 when the setting is 0), so the setting bounds what each flow holds.
TEST_F(TunInboundSystem, TheReadBufferSettingBoundsEachFlowsReads) {
  servers_->tcp(kGatewayIp, 9000, bulk_server);
  for (const std::uint64_t setting : {std::uint64_t{16384}, std::uint64_t{0}}) {
    SCOPED_TRACE(setting);
    auto tcp = std::make_shared<test::DirectTcpOutbound>("tcp");
    tcp->add_host("bulk.test", *core::IpAddress::parse(kGatewayIp));
    auto cfg = config();
    cfg.memory.tcp_read_buffer_size = setting;
    auto started = start(std::make_shared<test::FixedRouter>(tcp), cfg);
    ASSERT_TRUE(started) << started.error().to_string();
    in_client([&] {
      const std::string ip = dns_a("bulk.test");
      ASSERT_FALSE(ip.empty());
      EXPECT_TRUE(download(ip, 8u << 20));
    });
    EXPECT_EQ(tcp->largest_read->load(), setting == 0 ? 65536u : setting);
    stop();
  }
}

// One echo request to `ip` from a raw socket and its reply; false when none came.
bool ping_once(const std::string& ip, std::uint16_t sequence) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  std::uint8_t request[16] = {8, 0, 0, 0, 0x4a, 0x17, static_cast<std::uint8_t>(sequence >> 8),
                              static_cast<std::uint8_t>(sequence), 'p', 'r', 'u', 'n', 'e', 0, 0, 0};
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < sizeof request; i += 2) sum += static_cast<std::uint32_t>(request[i] << 8 | request[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  request[2] = static_cast<std::uint8_t>(~sum >> 8);
  request[3] = static_cast<std::uint8_t>(~sum);
  auto to = v4(ip, 0);
  bool answered = false;
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof request) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!answered && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      std::uint8_t buf[1500];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 20) continue;
      const std::size_t h = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
      if (static_cast<std::size_t>(n) < h + 8) continue;
      const std::uint8_t* icmp = buf + h;
      answered = icmp[0] == 0 && icmp[4] == 0x4a && icmp[5] == 0x17 && icmp[6] == request[6] && icmp[7] == request[7];
    }
  }
  ::close(fd);
  return answered;
}

// The loop forgets the tasks that have finished at every turn: once the flows are over, the next
// packets it handles (pings of a fake address) find no task handle kept.
TEST_F(TunInboundSystem, FinishedTasksAreForgottenAtTheNextTurn) {
  servers_->tcp(kGatewayIp, 8080, http_server);
  auto tcp = std::make_shared<test::DirectTcpOutbound>("tcp");
  tcp->add_host("web.test", *core::IpAddress::parse(kGatewayIp));
  auto started = start(std::make_shared<test::FixedRouter>(tcp), config());
  ASSERT_TRUE(started) << started.error().to_string();
  auto stats = inbound_->loop_stats();
  constexpr int kFlows = 8;
  in_client([&] {
    const std::string ip = dns_a("web.test");
    ASSERT_FALSE(ip.empty());
    const std::string request = "GET / HTTP/1.1\r\nHost: web.test\r\n\r\n";
    auto finish = [&](int fd) {
      ASSERT_TRUE(send_all(fd, request.data(), request.size()));
      std::string answer;
      EXPECT_TRUE(recv_all(fd, answer));
      EXPECT_NE(answer.find("host=web.test"), std::string::npos);
      ::close(fd);
    };
    // While a flow is open, the loop keeps its tasks.
    const int first = tcp_connect(ip, 8080, 20);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(testing::eventually([&] { return stats->tasks_held.load() > 0; }, 60s));
    for (int i = 1; i < kFlows; ++i) {
      const int fd = tcp_connect(ip, 8080, 20);
      ASSERT_GE(fd, 0);
      finish(fd);
    }
    finish(first);
  });
  ASSERT_TRUE(testing::eventually([&] { return stats->connections.load() >= kFlows && stats->open_proxies.load() == 0; }, 60s));
  // Every ping is handled in a turn of the loop that begins with the prune.
  bool forgotten = false;
  in_client([&] {
    for (std::uint16_t round = 1; round <= 20 && !forgotten; ++round) {
      ASSERT_TRUE(ping_once("198.18.0.9", round));
      forgotten = stats->tasks_held.load() == 0;
      if (!forgotten) std::this_thread::sleep_for(10ms);  // the last task may still be ending
    }
  });
  EXPECT_TRUE(forgotten) << stats->tasks_held.load() << " task handles still kept";
}

}  // namespace
}  // namespace tarvelo::tun::systest
