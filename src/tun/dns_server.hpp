#pragma once
// The local DNS server of smart mode: answers every A query with a fake address from the
// FakeIpPool (TTL 60) and every other query with a successful answer without records, alone,
// without an upstream resolver.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/net/ip.hpp"
#include "tun/fake_ip.hpp"

namespace tarvelo::tun {

inline constexpr const char* kFakeIpRange = "198.18.0.0/15";
inline constexpr std::uint32_t kFakeIpTtl = 60;

class DnsServer {
 public:
  // A pool on 198.18.0.0/15.
  DnsServer();
  explicit DnsServer(std::shared_ptr<FakeIpPool> pool) : fake_ip_pool_(std::move(pool)) {}

  // The answer to one query datagram, or the parser's error text (then nothing is sent).
  std::expected<std::vector<std::uint8_t>, std::string> handle_query(std::span<const std::uint8_t> datagram);

  const std::shared_ptr<FakeIpPool>& fake_ip_pool() const { return fake_ip_pool_; }
  // The port the server task is bound to (0 while it is not).
  std::uint16_t listening_port() const { return listening_port_.load(); }
  void set_listening_port(std::uint16_t port) { listening_port_.store(port); }

 private:
  std::shared_ptr<FakeIpPool> fake_ip_pool_;
  std::atomic<std::uint16_t> listening_port_{0};
};

struct DnsServerOptions {
  core::SocketAddress listen{core::IpAddress::v4(127, 0, 0, 1), 53};
  int bind_attempts = 10;
  std::chrono::milliseconds bind_retry{500};
};

// The server task: binds (retrying), then answers datagrams one at a time until it is aborted or a
// receive fails for a reason other than a reset. Target "tarvelo_tun::inbound".
boost::asio::awaitable<void> run_local_dns_server(std::shared_ptr<DnsServer> server, DnsServerOptions options = {});

}  // namespace tarvelo::tun
