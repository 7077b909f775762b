#pragma once
// Outbounds for the TUN inbound's tests and benchmarks.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/outbound/outbound.hpp"
#include "core/router/router.hpp"

namespace tarvelo::test {

// A plain TCP connection as the routing core's stream.
class TcpAsyncStream final : public core::AsyncStream {
 public:
  // `largest_read`, when given, records the largest buffer any read was offered.
  explicit TcpAsyncStream(boost::asio::ip::tcp::socket socket,
                          std::shared_ptr<std::atomic<std::size_t>> largest_read = nullptr)
      : socket_(std::move(socket)), largest_read_(std::move(largest_read)) {}
  boost::asio::awaitable<core::IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<core::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<core::IoResult<void>> flush() override;
  boost::asio::awaitable<core::IoResult<void>> shutdown() override;
  boost::asio::awaitable<core::IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> slices) override;
  bool is_write_vectored() const override { return false; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<std::atomic<std::size_t>> largest_read_;
};

// Connects each flow with a plain TCP connection to its destination; domains are looked up in a
// fixed table. No UDP.
class DirectTcpOutbound final : public core::Outbound {
 public:
  explicit DirectTcpOutbound(std::string tag = "direct-tcp") : tag_(std::move(tag)) {}
  void add_host(const std::string& host, const core::IpAddress& ip) {
    std::lock_guard lock(mutex_);
    hosts_[host] = ip;
  }
  std::string_view tag() const override { return tag_; }
  boost::asio::awaitable<std::expected<core::OutboundConnection, core::ProtocolError>> connect(
      const core::Address& destination, core::Session session) override;
  boost::asio::awaitable<std::expected<std::optional<core::OutboundConnection>, core::ProtocolError>> connect_udp(
      core::Session session) override;
  bool supports_udp() const override { return false; }
  // Destinations asked for, as text.
  std::vector<std::string> destinations() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Refuses further connects while set.
  std::atomic<bool> refuse{false};
  // The congestion control set on each connection (TCP_CONGESTION), when not empty.
  std::string congestion;
  // The largest buffer a read of any of its connections was offered.
  std::shared_ptr<std::atomic<std::size_t>> largest_read = std::make_shared<std::atomic<std::size_t>>(0);

 private:
  std::string tag_;
  mutable std::mutex mutex_;
  std::map<std::string, core::IpAddress> hosts_;
  std::vector<std::string> seen_;
};

// An outbound known only by its tag: connects fail.
class TagOnlyOutbound final : public core::Outbound {
 public:
  explicit TagOnlyOutbound(std::string tag, bool udp = true) : tag_(std::move(tag)), udp_(udp) {}
  std::string_view tag() const override { return tag_; }
  boost::asio::awaitable<std::expected<core::OutboundConnection, core::ProtocolError>> connect(
      const core::Address&, core::Session) override;
  boost::asio::awaitable<std::expected<std::optional<core::OutboundConnection>, core::ProtocolError>> connect_udp(
      core::Session) override;
  bool supports_udp() const override { return udp_; }

 private:
  std::string tag_;
  bool udp_;
};

// A router that hands every flow to one outbound (or refuses every flow when it has none).
class FixedRouter final : public core::Router {
 public:
  explicit FixedRouter(std::shared_ptr<core::Outbound> outbound) : outbound_(std::move(outbound)) {}
  boost::asio::awaitable<std::expected<std::shared_ptr<core::Outbound>, core::CoreError>> route(
      const core::Session& session) override;
  boost::asio::awaitable<std::expected<std::vector<core::IpAddress>, core::CoreError>> resolve(
      std::string_view) override;

 private:
  std::shared_ptr<core::Outbound> outbound_;
};

// The process's sockets: those a test made, where it makes no others (the runtime and the
// sanitizers open descriptors of their own at times of their choosing, none of them sockets).
std::size_t open_sockets();
// Every descriptor of the process with what it is, for a failure's message.
std::string open_descriptors_listed();

}  // namespace tarvelo::test
