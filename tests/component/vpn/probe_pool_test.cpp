// The gateway probes of a fresh list whatever the backend sends: a list far longer than the pool is
// probed a pool's worth at a time, in its order, up to the cap of distinct hosts; probes that could
// not start within one probe time-out are left out; a host repeated thousands of times is probed
// once. The probe endpoints are local listeners on many loopback addresses that hold each request
// until the test's rule lets it go, and count what reached them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "log_capture.hpp"
#include "vpn_test/vpn_test_support.hpp"

namespace tarvelo::service {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

constexpr const char* kPing = R"({"status":"ok","ping_tests":[{"target":"1.1.1.1","latency":7,"status":"ok","timestamp":1}]})";

// Probe endpoints (plain HTTP) on the given loopback addresses, all on one port. A request is held
// while fewer than `answer_when_held` are held and `answer_all` is not set; then the oldest ones
// are answered. Connections that close without a request (the connect probes) are only counted.
class HeldProbeEndpoints {
 public:
  explicit HeldProbeEndpoints(const std::vector<std::string>& addresses) {
    for (int attempt = 0; attempt < 8 && listeners_.empty(); ++attempt) {
      std::uint16_t port = 0;
      std::vector<std::pair<int, std::string>> made;
      bool ok = true;
      for (const auto& address : addresses) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        made.emplace_back(fd, address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
          ok = false;
          break;
        }
        if (port == 0) {
          socklen_t len = sizeof a;
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
          port = ntohs(a.sin_port);
        }
      }
      if (!ok) {
        for (auto& [fd, _] : made) ::close(fd);
        continue;
      }
      listeners_ = std::move(made);
      port_ = port;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
  }

  ~HeldProbeEndpoints() {
    stop_ = true;
    wake();
    thread_.join();
    for (auto& [fd, _] : listeners_) ::close(fd);
    for (auto& [fd, c] : clients_) ::close(fd);
    ::close(wake_);
  }

  bool ok() const { return !listeners_.empty(); }
  std::uint16_t port() const { return port_; }

  void answer_when_held(std::size_t n) {
    answer_when_held_ = n;
    wake();
  }
  void answer_all() {
    answer_all_ = true;
    wake();
  }
  // Answers everything from the moment `n` requests have arrived.
  void answer_all_after(std::size_t n) {
    answer_all_after_ = n;
    wake();
  }

  std::size_t max_held() const {
    std::lock_guard lock(mutex_);
    return max_held_;
  }
  std::size_t total_requests() const {
    std::lock_guard lock(mutex_);
    return total_requests_;
  }
  std::size_t requests(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(address);
    return it == requests_.end() ? 0 : it->second;
  }
  std::size_t connections(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(address);
    return it == connections_.end() ? 0 : it->second;
  }

 private:
  struct Client {
    std::string address;
    std::string received;
    bool held = false;
  };

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void answer(int fd) {
    const std::string body = kPing;
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
    clients_.erase(fd);
  }

  void apply_rule() {
    for (;;) {
      std::size_t total;
      {
        std::lock_guard lock(mutex_);
        total = total_requests_;
      }
      const bool all = answer_all_ || total >= answer_all_after_;
      if (held_.empty() || (!all && held_.size() < answer_when_held_)) return;
      const int fd = held_.front();
      held_.pop_front();
      answer(fd);
    }
  }

  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      for (auto& [fd, _] : listeners_) fds.push_back({fd, POLLIN, 0});
      for (auto& [fd, c] : clients_) {
        if (!c.held) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
      for (std::size_t i = 1; i <= listeners_.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        for (;;) {
          const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          const std::string& address = listeners_[i - 1].second;
          clients_[fd] = Client{address, {}, false};
          std::lock_guard lock(mutex_);
          ++connections_[address];
        }
      }
      for (std::size_t i = 1 + listeners_.size(); i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        auto it = clients_.find(fd);
        if (it == clients_.end()) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fd);
          clients_.erase(it);
          continue;
        }
        it->second.received.append(buf, static_cast<std::size_t>(n));
        if (it->second.received.find("\r\n\r\n") == std::string::npos) continue;
        it->second.held = true;
        held_.push_back(fd);
        std::lock_guard lock(mutex_);
        ++requests_[it->second.address];
        ++total_requests_;
        max_held_ = std::max(max_held_, held_.size());
      }
      apply_rule();
    }
  }

  std::vector<std::pair<int, std::string>> listeners_;
  std::uint16_t port_ = 0;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answer_when_held_{std::numeric_limits<std::size_t>::max()};
  std::atomic<std::size_t> answer_all_after_{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> answer_all_{false};
  // Owned by the serving thread.
  std::map<int, Client> clients_;
  std::deque<int> held_;
  mutable std::mutex mutex_;  // guards the counters below
  std::map<std::string, std::size_t> requests_;
  std::map<std::string, std::size_t> connections_;
  std::size_t total_requests_ = 0;
  std::size_t max_held_ = 0;
};

// 127.0.(1 + i / 250).(1 + i % 250): distinct loopback addresses.
std::vector<std::string> loopback_hosts(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250));
  return out;
}

class ProbePool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process holds a few hundred listening and connected sockets.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  std::shared_ptr<GatewayCache> cache_for(std::uint16_t port, std::chrono::milliseconds timeout) {
    GatewayCacheOptions options;
    options.probes = ProbeSettings{.port = port, .timeout = timeout};
    return std::make_shared<GatewayCache>(options);
  }
  void serve(const std::vector<std::string>& hosts_in_order) {
    std::vector<std::string> gateways;
    for (std::size_t i = 0; i < hosts_in_order.size(); ++i) {
      gateways.push_back(testing::gateway_json("g" + std::to_string(i), "Node", "combo", hosts_in_order[i]));
    }
    backend.on("GET", testing::kGatewaysPath, Reply::json(200, testing::gateways_json(gateways)));
  }

  testing::LogCapture log{"tarvelo_service::gateway=info"};
  testing::TestBackend backend;
  std::shared_ptr<api::ApiClient> api = testing::device_client_for(backend);
  testing::TestRuntime rt;
};

TEST_F(ProbePool, AListFarLongerThanThePoolIsProbedAPoolAtATimeUpToTheCap) {
  const std::size_t n = kMaxProbedHosts + 44;
  const auto hosts = loopback_hosts(n);
  HeldProbeEndpoints endpoints(hosts);
  ASSERT_TRUE(endpoints.ok());
  // Each request waits until a pool's worth is held; then the oldest is answered, which frees one
  // place for the next host. Once every host that is probed has asked, all are answered.
  endpoints.answer_when_held(kProbePoolSize);
  endpoints.answer_all_after(kMaxProbedHosts);
  serve(hosts);
  auto cache = cache_for(endpoints.port(), 60s);
  const auto list = rt.run(fetch_gateways(api, cache));

  EXPECT_EQ(endpoints.max_held(), kProbePoolSize);
  EXPECT_EQ(endpoints.total_requests(), kMaxProbedHosts);
  ASSERT_EQ(list.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(hosts[i]);
    EXPECT_EQ(list[i].gateway.id, "g" + std::to_string(i));  // the backend's order
    if (i < kMaxProbedHosts) {
      EXPECT_EQ(endpoints.requests(hosts[i]), 1u);
      EXPECT_TRUE(list[i].latency_ms.has_value());
      EXPECT_TRUE(list[i].ping.has_value());
    } else {
      EXPECT_EQ(endpoints.connections(hosts[i]), 0u);  // neither probe reached it
      EXPECT_FALSE(list[i].latency_ms || list[i].local_rtt_ms || list[i].ping);
    }
  }
  EXPECT_EQ(log.matching("not probed").size(), 1u);
  EXPECT_TRUE(log.contains(fmt::format(
      "WARN tarvelo_service::gateway: 44 of {} gateway hosts not probed: their gateways carry no latency figures", n)));
}

TEST_F(ProbePool, ProbesThatCannotStartWithinOneTimeOutAreLeftOut) {
  // No endpoint ever answers: each probe ends at its time-out, and by then no further probe may
  // start, so the list costs one wave of probes whatever its length.
  const std::size_t n = 200;
  const auto hosts = loopback_hosts(n);
  HeldProbeEndpoints endpoints(hosts);
  ASSERT_TRUE(endpoints.ok());
  serve(hosts);
  auto cache = cache_for(endpoints.port(), 1500ms);
  const auto list = rt.run(fetch_gateways(api, cache));

  ASSERT_EQ(list.size(), n);
  std::size_t measured = 0;
  for (const auto& entry : list) {
    EXPECT_FALSE(entry.ping.has_value());
    if (entry.latency_ms) ++measured;  // the connect probe of a probe that started
  }
  EXPECT_GE(measured, 1u);
  EXPECT_LE(measured, kProbePoolSize);
  EXPECT_LE(endpoints.total_requests(), kProbePoolSize);
  EXPECT_TRUE(log.contains(fmt::format("{} of {} gateway hosts not probed", n - measured, n)));
}

TEST_F(ProbePool, AHostRepeatedThousandsOfTimesIsProbedOnce) {
  const auto served = loopback_hosts(2);
  HeldProbeEndpoints endpoints(served);
  ASSERT_TRUE(endpoints.ok());
  endpoints.answer_all();
  // Two answering hosts, one where nothing listens, and gateways without a host, in turn.
  const std::vector<std::string> cycle = {served[0], "127.0.84.4", served[1], "", served[0]};
  std::vector<std::string> hosts;
  for (std::size_t i = 0; i < 3000; ++i) hosts.push_back(cycle[i % cycle.size()]);
  serve(hosts);
  auto cache = cache_for(endpoints.port(), 30s);  // every probe is answered or refused at once
  const auto list = rt.run(fetch_gateways(api, cache));

  ASSERT_EQ(list.size(), hosts.size());
  EXPECT_EQ(endpoints.requests(served[0]), 1u);
  EXPECT_EQ(endpoints.requests(served[1]), 1u);
  EXPECT_EQ(endpoints.total_requests(), 2u);
  std::map<std::string, std::size_t> first_of_host;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].gateway.id, "g" + std::to_string(i));
    const auto& first = list[first_of_host.try_emplace(hosts[i], i).first->second];
    EXPECT_EQ(list[i].latency_ms, first.latency_ms);
    EXPECT_EQ(list[i].ping.has_value(), first.ping.has_value());
    EXPECT_EQ(list[i].latency_ms.has_value(), hosts[i] == served[0] || hosts[i] == served[1]);
  }
  EXPECT_FALSE(log.contains("not probed"));
}

}  // namespace
}  // namespace tarvelo::service
