/*
 * Connects the routing core's interfaces to real TCP for the TUN tests.
 * `DirectTcpOutbound::connect` records each destination and maps it to an IP and port, using its
 * host table for domains. It then opens a TCP connection and wraps it in a `TcpAsyncStream`, which
 * turns Asio results into `IoResult`s and shares the outbound's largest-read counter.
 * `TagOnlyOutbound` fails every connect, and `FixedRouter` hands out its single outbound. The
 * `/proc/self/fd` helpers let a test check that no sockets are left open.
 */
#include "tun_test/tun_test.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarvelo::test {

namespace asio = boost::asio;
using core::IoError;
using core::IoResult;

namespace {
// Cancellation is rethrown as an exception, so a cancelled coroutine unwinds instead of returning
// an ordinary I/O error that a caller could mistake for a failed peer.
void rethrow_abort(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}
}  // namespace

asio::awaitable<IoResult<std::size_t>> TcpAsyncStream::read(std::span<std::uint8_t> buffer) {
  if (largest_read_) {
    // Raises the shared maximum only upward: a failed compare_exchange_weak reloads `seen`, and
    // the loop ends once any thread has stored at least this size. For example, with 4096 stored
    // and a 16384-byte buffer, 16384 is stored.
    std::size_t seen = largest_read_->load();
    while (seen < buffer.size() && !largest_read_->compare_exchange_weak(seen, buffer.size())) {
    }
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  rethrow_abort(ec);
  // A peer's FIN comes back as a zero-byte read.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(IoError::os(ec));
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> TcpAsyncStream::write(std::span<const std::uint8_t> data) {
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  rethrow_abort(ec);
  if (ec) co_return std::unexpected(IoError::os(ec));
  co_return n;
}

// Writes go straight to the socket, so there is nothing to flush.
asio::awaitable<IoResult<void>> TcpAsyncStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> TcpAsyncStream::shutdown() {
  boost::system::error_code ec;
  // Only the sending side is closed: the peer reads end-of-stream while this side can still read
  // its reply.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(IoError::os(ec));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> TcpAsyncStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> slices) {
  // Writes from the first non-empty slice only and returns that one write's count, which may be
  // partial; all-empty input gives 0.
  for (const auto& s : slices) {
    if (!s.empty()) co_return co_await write(s);
  }
  co_return std::size_t{0};
}

asio::awaitable<std::expected<core::OutboundConnection, core::ProtocolError>> DirectTcpOutbound::connect(
    const core::Address& destination_ref, core::Session session) {
  // Copied before the first suspension, since the caller's reference is not guaranteed to outlive
  // it.
  const core::Address destination = destination_ref;
  core::SocketAddress target;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any lookup or refusal, so `destinations()` also lists attempts that fail.
    seen_.push_back(destination.to_string());
    if (const auto* d = destination.as_domain()) {
      auto it = hosts_.find(d->host);
      if (it == hosts_.end()) {
        co_return std::unexpected(core::ProtocolError::invalid_request("unknown host " + d->host));
      }
      target = {it->second, d->port};
    } else {
      target = *destination.as_socket();
    }
  }
  // Read after the lock is released; `refuse` is atomic and may be flipped by the test at any
  // time.
  if (refuse.load()) co_return std::unexpected(core::ProtocolError::invalid_request("refused"));
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  if (!congestion.empty()) {
    // The socket must be open before setsockopt, and opening it here, before the connect, makes
    // the algorithm apply from the handshake on; the family follows the target address.
    socket.open(target.ip.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, congestion.data(),
                 static_cast<socklen_t>(congestion.size()));
  }
  const asio::ip::address ip = target.ip.is_v4() ? asio::ip::address(asio::ip::address_v4(target.ip.v4_bytes()))
                                                 : asio::ip::address(asio::ip::address_v6(target.ip.v6_bytes()));
  auto [ec] = co_await socket.async_connect({ip, target.port}, asio::as_tuple(asio::use_awaitable));
  rethrow_abort(ec);
  if (ec) {
    co_return std::unexpected(core::ProtocolError::transport(core::TransportError::connection_failed(ec.message())));
  }
  socket.set_option(asio::ip::tcp::no_delay(true));
  // Each stream gets the same shared counter, so `largest_read` covers every connection of this
  // outbound.
  co_return core::OutboundConnection{std::move(session), std::make_unique<TcpAsyncStream>(std::move(socket), largest_read)};
}

asio::awaitable<std::expected<std::optional<core::OutboundConnection>, core::ProtocolError>>
DirectTcpOutbound::connect_udp(core::Session) {
  // An empty optional reports that there is no UDP connection, without an error.
  co_return std::optional<core::OutboundConnection>{};
}

asio::awaitable<std::expected<core::OutboundConnection, core::ProtocolError>> TagOnlyOutbound::connect(
    const core::Address&, core::Session) {
  co_return std::unexpected(core::ProtocolError::invalid_request("tag-only outbound"));
}

asio::awaitable<std::expected<std::optional<core::OutboundConnection>, core::ProtocolError>>
TagOnlyOutbound::connect_udp(core::Session) {
  co_return std::optional<core::OutboundConnection>{};
}

asio::awaitable<std::expected<std::shared_ptr<core::Outbound>, core::CoreError>> FixedRouter::route(
    const core::Session&) {
  // A null outbound turns every flow into a no-matching-rule failure.
  if (!outbound_) co_return std::unexpected(core::CoreError::no_matching_rule());
  co_return outbound_;
}

asio::awaitable<std::expected<std::vector<core::IpAddress>, core::CoreError>> FixedRouter::resolve(std::string_view) {
  // Resolves nothing: every name yields an empty address list.
  co_return std::vector<core::IpAddress>{};
}

std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A symlink that cannot be read yields an empty path and is not counted; the directory
    // iterator's own descriptor points to a directory, not a socket.
    n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:") ? 1 : 0;
  }
  return n;
}

std::string open_descriptors_listed() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry is written as "fd=target " with a trailing space; an unreadable link leaves the
    // target empty.
    out += e.path().filename().string() + "=" + std::filesystem::read_symlink(e.path(), ec).string() + " ";
  }
  return out;
}

}  // namespace tarvelo::test
