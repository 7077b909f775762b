#pragma once
// The TUN inbound's test bed: a client namespace, where the inbound runs (its runtime's threads
// live there, so its adapter, its DNS server on 127.0.0.1:53 and its sockets do too), and a
// gateway namespace, joined by a veth pair (client 10.77.0.1, gateway 10.77.0.2), with the
// servers the flows go to and, when a test asks, the Corvanta test gateway as a process. Every
// namespace, file and process is removed when the fixture goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvanta/keys.hpp"
#include "corvanta/outbound.hpp"
#include "netns/netns.hpp"
#include "rt/runtime.hpp"
#include "subprocess.hpp"
#include "tun/inbound.hpp"
#include "tun_test/sockets.hpp"
#include "tun_test/tun_test.hpp"

namespace tarvelo::tun::systest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::run_out;
using test::send_all;
using test::v4;

inline constexpr const char* kUuid = "6f1c2b1e-8a4d-4c7e-9a55-0c3b2d1e4f60";
inline constexpr const char* kPassword = "tun-inbound-system-test";
inline constexpr const char* kTunName = "tvltun0";
inline constexpr const char* kClientIp = "10.77.0.1";
inline constexpr const char* kGatewayIp = "10.77.0.2";
inline constexpr const char* kDirectIp = "203.0.113.7";  // in the gateway namespace; reached directly
inline constexpr std::uint16_t kUdpPolicyPort = 40000;   // client UDP from this port goes into the adapter

inline std::string sha256(const Bytes& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// The byte at `offset` of the test streams.
inline std::uint8_t pattern(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 9)); }

inline void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline int tcp_connect(const std::string& ip, std::uint16_t port, int timeout_s = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  set_timeouts(fd, timeout_s);
  auto a = v4(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the end of the stream: true at a clean end, false on an error or time-out.
inline bool recv_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A UDP exchange from `bind_port` (0: any) to ip:port; the reply and where it came from.
struct UdpReply {
  std::string data;
  std::string from;
};
// Datagrams may be lost while a session is set up: the datagram goes again every 600 ms until a
// reply comes, within `limit`. A resent datagram may be answered twice, so on a socket used for
// more than one exchange (`fd_in`) a late answer to an earlier one may still arrive: only a reply
// that `answers` accepts (by default any) ends the exchange; others are passed over.
inline std::optional<UdpReply> udp_exchange(const std::string& ip, std::uint16_t port, const std::string& payload,
                                            std::uint16_t bind_port = 0, int fd_in = -1,
                                            std::function<bool(const std::string&)> answers = {},
                                            std::chrono::milliseconds limit = 30s) {
  const int fd = fd_in >= 0 ? fd_in : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_in < 0 && bind_port != 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto local = v4("0.0.0.0", bind_port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  auto to = v4(ip, port);
  std::optional<UdpReply> reply;
  const auto end = std::chrono::steady_clock::now() + limit;
  auto resend = std::chrono::steady_clock::now();
  while (!reply && std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() >= resend) {
      ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      resend = std::chrono::steady_clock::now() + 600ms;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(resend - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 1))) <= 0) continue;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    std::string data(buf, static_cast<std::size_t>(n));
    if (answers && !answers(data)) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    reply = UdpReply{std::move(data), std::string(text) + ":" + std::to_string(ntohs(from.sin_port))};
  }
  if (fd_in < 0) ::close(fd);
  return reply;
}

// Accepts the reply of an echo server to `payload` (its prefix, then the payload).
inline std::function<bool(const std::string&)> echo_of(std::string payload) {
  return [payload = std::move(payload)](const std::string& reply) { return reply.ends_with(payload); };
}

// A small DNS A query over UDP to 127.0.0.1:53; the answer's address, or empty.
inline std::string dns_a(const std::string& name) {
  Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto dot = name.find('.', start);
    const auto end = dot == std::string::npos ? name.size() : dot;
    q.push_back(static_cast<std::uint8_t>(end - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(end));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  auto reply = udp_exchange("127.0.0.1", 53, std::string(q.begin(), q.end()), 0, -1, [](const std::string& r) {
    return r.size() >= 2 && static_cast<std::uint8_t>(r[0]) == 0x12 && static_cast<std::uint8_t>(r[1]) == 0x34;
  });
  if (!reply || reply->data.size() < 4) return {};
  const auto& d = reply->data;
  const auto* b = reinterpret_cast<const std::uint8_t*>(d.data() + d.size() - 4);
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Servers in the gateway namespace, each on a thread of its own.
class Servers {
 public:
  explicit Servers(const testing::Netns& ns) : ns_(ns) {}
  ~Servers() {
    stop_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  // A TCP server on ip:port; `serve` gets each connection (on a thread of its own) and closes it.
  void tcp(const std::string& ip, std::uint16_t port, std::function<void(int)> serve) {
    std::atomic<bool> ready{false};
    threads_.emplace_back([this, ip, port, serve, &ready] {
      if (!ns_.enter()) return;
      const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto a = v4(ip, port);
      ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(lfd, 128);
      add_fd(lfd);
      ready = true;
      std::vector<std::thread> conns;
      while (!stop_) {
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        set_timeouts(fd, 60);
        conns.emplace_back([serve, fd] {
          serve(fd);
          ::close(fd);
        });
      }
      for (auto& c : conns) c.join();
    });
    while (!ready) std::this_thread::sleep_for(1ms);
  }

  // A UDP server on ip:port answering each datagram with `answer(datagram)` sent from `reply_fd`
  // (the same socket unless the answer says otherwise).
  void udp_echo(const std::string& ip, std::uint16_t port, const std::string& prefix = "") {
    std::atomic<bool> ready{false};
    threads_.emplace_back([this, ip, port, prefix, &ready] {
      if (!ns_.enter()) return;
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto a = v4(ip, port);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      add_fd(fd);
      ready = true;
      char buf[65536];
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        {
          std::lock_guard lock(mutex_);
          last_udp_peer_ = from;
        }
        const std::string reply = prefix + std::string(buf, static_cast<std::size_t>(n));
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
    while (!ready) std::this_thread::sleep_for(1ms);
  }

  // Where the last datagram to a UDP echo server came from.
  std::optional<sockaddr_in> last_udp_peer() const {
    std::lock_guard lock(mutex_);
    return last_udp_peer_;
  }

 private:
  void add_fd(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }
  const testing::Netns& ns_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::optional<sockaddr_in> last_udp_peer_;
};

// The system network set-up of the test bed: the fake range and 203.0.113.0/24 (for UDP from
// the policy port) into the adapter, the namespace's resolver on 127.0.0.1. Records its calls,
// and the adapter's closes.
class TestNetworkSetup final : public NetworkSetup {
 public:
  explicit TestNetworkSetup(std::string ns) : ns_(std::move(ns)) {}
  std::expected<void, TunError> configure_routing(RoutingState&, const TunInboundConfig& config) override {
    configures.fetch_add(1);
    if (fail) return std::unexpected(TunError::routing("refused by the test"));
    const std::string n = "ip -n " + ns_ + " ";
    const std::string dev = " dev " + config.interface_name;
    bool ok = testing::sh(n + "addr add 198.18.0.1/15" + dev) &&
              testing::sh(n + "route add 203.0.113.0/24" + dev + " table 100") &&
              testing::sh(n + "rule add ipproto udp sport " + std::to_string(kUdpPolicyPort) + " lookup 100 pref 100");
    if (!ok) return std::unexpected(TunError::routing("ip commands failed"));
    return {};
  }
  void cleanup_routing(RoutingState&, const TunInboundConfig&) override {
    cleanups.fetch_add(1);
    testing::sh("ip -n " + ns_ + " rule del pref 100");
    testing::sh("ip -n " + ns_ + " route flush table 100");
  }
  void adapter_closed(const TunInboundConfig&) override { adapter_closes.fetch_add(1); }
  std::atomic<int> configures{0};
  std::atomic<int> cleanups{0};
  std::atomic<int> adapter_closes{0};
  std::atomic<bool> fail{false};

 private:
  std::string ns_;
};

class TunInboundSystem : public ::testing::Test {
 protected:
  // A new runtime (the old one released first), its threads made inside the client namespace.
  void make_runtime(std::size_t workers, std::chrono::seconds shutdown_grace) {
    runtime_.reset();
    std::thread([this, workers, shutdown_grace] {
      if (!client_->enter()) return;
      rt::RuntimeOptions options;
      options.worker_threads = workers;
      options.shutdown_grace = shutdown_grace;
      runtime_ = rt::Runtime::create(options).value();
    }).join();
  }

  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    client_ = std::make_unique<testing::Netns>("tvl-tin");
    gateway_ = std::make_unique<testing::Netns>("tvl-tgw");
    ASSERT_TRUE(client_->ok() && gateway_->ok());
    const std::string c = "ip -n " + client_->name() + " ", g = "ip -n " + gateway_->name() + " ";
    ASSERT_TRUE(testing::sh(c + "link add vc0 type veth peer name vg0 netns " + gateway_->name()));
    ASSERT_TRUE(testing::sh(c + "addr add " + std::string(kClientIp) + "/24 dev vc0"));
    ASSERT_TRUE(testing::sh(g + "addr add " + std::string(kGatewayIp) + "/24 dev vg0"));
    ASSERT_TRUE(testing::sh(g + "addr add 10.77.0.3/24 dev vg0"));
    ASSERT_TRUE(testing::sh(g + "addr add " + std::string(kDirectIp) + "/32 dev lo"));
    ASSERT_TRUE(testing::sh(c + "link set vc0 up") && testing::sh(g + "link set vg0 up"));
    ASSERT_TRUE(testing::sh(c + "route add 203.0.113.0/24 via " + std::string(kGatewayIp)));
    for (const auto* n : {client_.get(), gateway_.get()}) {
      testing::sh("ip netns exec " + n->name() + " sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'");
    }
    // The namespaces' resolvers and host tables, used by programs run with "ip netns exec".
    etc_client_ = "/etc/netns/" + client_->name();
    etc_gateway_ = "/etc/netns/" + gateway_->name();
    std::filesystem::create_directories(etc_client_);
    std::filesystem::create_directories(etc_gateway_);
    std::ofstream(etc_client_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(etc_gateway_ + "/hosts") << "127.0.0.1 localhost\n"
                                           << kGatewayIp << " web.test bulk.test echo.test other.test\n";
    servers_ = std::make_unique<Servers>(*gateway_);

    make_runtime(4, 3s);
    ASSERT_TRUE(runtime_);
    network_ = std::make_shared<TestNetworkSetup>(client_->name());
  }

  void TearDown() override {
    if (inbound_ && runtime_) {
      auto stop = [](std::shared_ptr<TunInbound> in) -> boost::asio::awaitable<int> {
        (void)co_await in->stop();
        co_return 0;
      };
      runtime_->block_on(stop(inbound_));
    }
    inbound_.reset();
    gateway_process_.reset();
    if (gateway_stdin_ >= 0) ::close(gateway_stdin_);
    if (!fifo_.empty()) ::unlink(fifo_.c_str());
    runtime_.reset();
    servers_.reset();
    std::error_code ec;
    if (!etc_client_.empty()) std::filesystem::remove_all(etc_client_, ec);
    if (!etc_gateway_.empty()) std::filesystem::remove_all(etc_gateway_, ec);
    gateway_.reset();
    client_.reset();
  }

  TunInboundConfig config() const {
    TunInboundConfig c;
    c.tag = "tarvelo-smart";
    c.interface_name = kTunName;
    c.addresses = {core::IpAddress::v4(198, 18, 0, 1)};
    c.routes = {*core::IpNetwork::parse("198.18.0.0/15"), *core::IpNetwork::parse("203.0.113.0/24")};
    c.udp_timeout = 30s;
    c.mtu = 1420;
    c.auto_route = true;
    return c;
  }

  std::expected<void, core::CoreError> start(std::shared_ptr<core::Router> router, TunInboundConfig cfg,
                                             TunInboundOptions options = {}) {
    inbound_ = TunInbound::create(std::move(cfg), network_, options);
    auto body = [](std::shared_ptr<TunInbound> in, std::shared_ptr<core::Router> r)
        -> boost::asio::awaitable<std::optional<std::expected<void, core::CoreError>>> {
      co_return co_await in->start(std::move(r));
    };
    return *runtime_->block_on(body(inbound_, std::move(router)));
  }

  void stop() {
    auto body = [](std::shared_ptr<TunInbound> in) -> boost::asio::awaitable<int> {
      (void)co_await in->stop();
      co_return 0;
    };
    runtime_->block_on(body(inbound_));
  }

  // Runs `body` on a thread inside the client namespace and waits for it.
  void in_client(const std::function<void()>& body) {
    std::thread([&] {
      if (!client_->enter()) {
        ADD_FAILURE() << "setns";
        return;
      }
      body();
    }).join();
  }

  // Starts the Corvanta test gateway in the gateway namespace (on `port`, 0: any); its port. The
  // gateway ends when its standard input closes: it reads a pipe this fixture keeps open.
  std::uint16_t start_gateway(std::uint16_t port = 0) {
    if (gateway_stdin_ < 0) {
      fifo_ = "/tmp/tvl-tun-gw-" + std::to_string(::getpid()) + ".fifo";
      ::unlink(fifo_.c_str());
      if (::mkfifo(fifo_.c_str(), 0600) != 0) return 0;
      gateway_stdin_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    }
    const std::string command = "exec /usr/sbin/ip netns exec " + gateway_->name() + " " + CORVANTA_GATEWAY_EXE +
                                " --uuid " + kUuid + " --password-env TVL_GW_PASSWORD --listen " + kGatewayIp +
                                " --port " + std::to_string(port) + " --allow-any-target < " + fifo_;
    gateway_process_ = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{"/bin/sh", "-c", command},
        std::map<std::string, std::optional<std::string>>{{"TVL_GW_PASSWORD", std::string(kPassword)}});
    if (!gateway_process_->wait_for_output("\n", 10s)) return 0;
    const auto& out = gateway_process_->out();
    const auto colon = out.rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(out.substr(colon + 1)));
  }

  std::shared_ptr<corvanta::CorvantaOutbound> make_corvanta(std::uint16_t port) {
    auto body = [](std::uint16_t p) -> boost::asio::awaitable<std::shared_ptr<corvanta::CorvantaOutbound>> {
      co_return std::make_shared<corvanta::CorvantaOutbound>(
          "corvanta", core::SocketAddress{*core::IpAddress::parse(kGatewayIp), p}, *corvanta::parse_uuid(kUuid),
          std::string(kPassword));
    };
    return runtime_->block_on(body(port));
  }

  std::unique_ptr<testing::Netns> client_;
  std::unique_ptr<testing::Netns> gateway_;
  std::string etc_client_;
  std::string etc_gateway_;
  std::unique_ptr<Servers> servers_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<TestNetworkSetup> network_;
  std::shared_ptr<TunInbound> inbound_;
  std::unique_ptr<testing::Subprocess> gateway_process_;
  std::string fifo_;
  int gateway_stdin_ = -1;
};

}  // namespace tarvelo::tun::systest
