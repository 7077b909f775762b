/*
 * Checks a gateway configuration once in create, then opens encrypted connections to that gateway
 * in three stages. connect_socket resolves the address, skipping the lookup for a literal IP,
 * connects under a timer and tunes the socket. run_client_handshake sends one request and reads a
 * fixed-length response to get a session key. connect_with_stream_quiet bounds the handshake by
 * handshake_timeout and wraps the socket and key in an EncryptedStream. The public connect
 * operations differ only in whether the socket is opened here or handed in, and in the command
 * sent: TcpConnect or UdpAssociate.
 */
#include "corvanta/client.hpp"

// GCC 12 reports Asio's coroutine frame allocator (aligned_new paired with the frame's sized
// operator delete) as mismatched once it inlines both; they do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "corvanta/connection_pool.hpp"
#include "rt/select.hpp"

namespace tarvelo::corvanta {

namespace asio = boost::asio;
using core::IoError;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "tarvelo_corvanta::client";

// A server's refusal can come for every flow: through a limit.
log::LineLimit g_refused_lines{"about connections the Corvanta server refused"};
}

namespace limits {
log::LineLimit handshake_completed{"about Corvanta handshakes completed"};
log::LineLimit target_connect{"about Corvanta connections opened for a target"};
log::LineLimit relay_connect{"about Corvanta connections opened for a UDP relay"};
}  // namespace limits

// Wipes the password's bytes before the string frees them. Each copy of a config owns its own
// buffer, so each copy wipes its own. Only size() bytes are wiped, not any spare capacity.
CorvantaConfig::~CorvantaConfig() {
  if (!password.empty()) secure_wipe(password.data(), password.size());
}

// The checks run in order and the first failure wins: an empty address together with port 0
// reports only "Server address cannot be empty". The timeouts and keep-alive settings are not
// checked here.
std::expected<CorvantaClient, CorvantaError> CorvantaClient::create(CorvantaConfig config) {
  if (config.server_address.empty()) return std::unexpected(CorvantaError::invalid_data("Server address cannot be empty"));
  if (config.server_port == 0) return std::unexpected(CorvantaError::invalid_data("Port cannot be 0"));
  if (config.password.empty()) return std::unexpected(CorvantaError::invalid_data("Password cannot be empty"));
  return CorvantaClient(std::move(config));
}

// Builds "address:port" for log lines only. An IPv6 literal gets no brackets, so ::1 with port 443
// prints as "::1:443".
std::string CorvantaClient::server_text() const {
  return fmt::format("{}:{}", config_.server_address, config_.server_port);
}

// Races the connect against a timer with the awaitable || operator; whichever finishes first
// cancels the other. The socket is opened beforehand so that a failure to create it comes back as
// an OS error rather than a timeout.
asio::awaitable<std::expected<tcp::socket, IoError>> connect_with_timeout(const tcp::endpoint& endpoint,
                                                                          std::chrono::milliseconds timeout,
                                                                          std::string timeout_message) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code open_ec;
  socket.open(endpoint.protocol(), open_ec);
  if (open_ec) co_return std::unexpected(IoError::os(open_ec));
  asio::steady_timer timer(executor, timeout);
  auto result = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first. The timer's own error code is not looked at, so any
  // completion of the timer counts as a timeout.
  if (result.index() == 1) {
    co_return std::unexpected(IoError::custom(IoError::Kind::TimedOut, std::move(timeout_message)));
  }
  auto [ec] = std::get<0>(result);
  if (ec) co_return std::unexpected(IoError::os(ec));
  co_return std::move(socket);
}

// For example, idle of 30s sets SO_KEEPALIVE and then TCP_KEEPIDLE to 30. An idle of 0 skips
// TCP_KEEPIDLE and keeps the system's idle time. If SO_KEEPALIVE fails, the || stops before
// TCP_KEEPIDLE, and errno from the failing call is returned.
std::error_code enable_tcp_keepalive(tcp::socket& socket, std::chrono::seconds idle) {
  const int on = 1;
  // Idle time in whole seconds (the system's unit); no probe interval of our own.
  const int secs = static_cast<int>(idle.count());
  const int fd = socket.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      (secs > 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0)) {
    return {errno, std::system_category()};
  }
  return {};
}

asio::awaitable<std::expected<tcp::socket, CorvantaError>> CorvantaClient::connect_socket() const {
  const std::string text = server_text();
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint endpoint;
  boost::system::error_code not_an_address;
  // Parsing succeeds only for a literal IPv4 or IPv6 address; a failure here means the text is a
  // host name and takes the resolver branch.
  const auto address = asio::ip::make_address(config_.server_address, not_an_address);
  if (!not_an_address) {
    // A gateway given by its address needs no lookup. (Asio's resolver runs the system's lookups
    // on a thread of its own, which then stays as long as the runtime.)
    endpoint = tcp::endpoint(address, config_.server_port);
  } else {
    tcp::resolver resolver(executor);
    // The port is passed to the resolver as a decimal service string, for example "443".
    auto [rec, results] = co_await resolver.async_resolve(config_.server_address, std::to_string(config_.server_port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(CorvantaError::io(IoError::os(rec)));
    if (results.empty()) {
      co_return std::unexpected(
          CorvantaError::io(IoError::custom(IoError::Kind::AddrNotAvailable, fmt::format("Could not resolve {}", text))));
    }
    // Only the first resolved endpoint is tried; no other address is tried if it fails.
    endpoint = results.begin()->endpoint();
  }
  auto connected = co_await connect_with_timeout(endpoint, std::chrono::milliseconds(config_.connect_timeout_ms),
                                                 "Connection timeout");
  if (!connected) co_return std::unexpected(CorvantaError::io(std::move(connected.error())));
  tcp::socket socket = std::move(*connected);

  // Failures to set these options are ignored and the socket is still returned. 4194304 bytes is 4
  // MiB for each buffer.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(4194304), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(4194304), ignored);
  socket.set_option(tcp::no_delay(true), ignored);

  if (config_.tcp_keepalive) {
    // Values above 32767 are clamped: 100000 becomes 32767. This keeps the int conversion in
    // enable_tcp_keepalive in range.
    if (const auto ec = enable_tcp_keepalive(socket, std::chrono::seconds(std::min<std::uint64_t>(
                                                         config_.tcp_keepalive_secs, 32767)))) {
      // A keep-alive failure fails the whole connect and closes the socket, instead of handing out
      // a socket without keep-alive.
      socket.close(ignored);
      co_return std::unexpected(CorvantaError::io(IoError::os(ec)));
    }
  }
  co_return std::move(socket);
}

// Uses a fresh random ephemeral key and nonce and the current time, so each call builds a
// different request. It writes the whole request, reads exactly kResponseLength bytes, and lets
// ClientHandshake::finish turn that response into the key or an error.
asio::awaitable<std::expected<Key32, CorvantaError>> run_client_handshake(tcp::socket& stream, const Uuid& uuid,
                                                                          std::string_view password,
                                                                          const CorvantaAddress& target,
                                                                          std::uint16_t port, CorvantaCommand command) {
  TLOG_DEBUG(kTarget, "Starting handshake with forward secrecy");
  Key32 ephemeral;
  HandshakeNonce nonce{};
  // If the random source fails, the error is returned before anything is written to the stream.
  if (!random_bytes(ephemeral.mutable_bytes()) || !random_bytes(nonce)) {
    co_return std::unexpected(
        CorvantaError::io(IoError::custom(IoError::Kind::Other, "system random source unavailable")));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Seconds since the epoch, truncated to 32 bits, so the value wraps modulo 2^32.
  const auto timestamp =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));

  auto hs = ClientHandshake::start(uuid, password, command, target, port, std::move(ephemeral), timestamp, nonce);
  if (!hs) co_return std::unexpected(hs.error());

  const auto& request = hs->request();
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(CorvantaError::io(IoError::os(wec)));
  TLOG_TRACE(kTarget, fmt::format("Sent handshake request: {} bytes", request.size()));

  std::array<std::uint8_t, kResponseLength> response{};
  // async_read completes only when the whole array is filled. A peer that closes early produces an
  // error, such as eof, rather than a short response.
  auto [rec, got] = co_await asio::async_read(stream, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(CorvantaError::io(IoError::os(rec)));

  auto key = hs->finish(response);
  if (!key) {
    // finish fails with either a ResponseRejection or a CorvantaError. Only a BadStatus rejection,
    // which is the server's refusal, is logged, and only through the shared rate limit. Every
    // rejection is then turned into a CorvantaError.
    if (const auto* rejected = std::get_if<ResponseRejection>(&key.error())) {
      if (rejected->reason == ResponseRejection::Reason::BadStatus) TLOG_LIMITED(g_refused_lines, Error, kTarget, rejected->message());
      co_return std::unexpected(rejected->to_error());
    }
    co_return std::unexpected(std::get<CorvantaError>(key.error()));
  }
  TLOG_TRACE(kTarget, "Signature verification successful");
  TLOG_LIMITED(limits::handshake_completed, Info, kTarget, "Handshake completed successfully with forward secrecy");
  co_return std::move(*key);
}

// Supplies the configured UUID and password; no time limit is applied here.
asio::awaitable<std::expected<Key32, CorvantaError>> CorvantaClient::handshake(tcp::socket& stream,
                                                                               const CorvantaAddress& target,
                                                                               std::uint16_t port,
                                                                               CorvantaCommand command) const {
  co_return co_await run_client_handshake(stream, config_.user_uuid, config_.password, target, port, command);
}

// Opens a fresh TCP connection and runs a TcpConnect handshake on it. A failed connect returns its
// error without any handshake.
asio::awaitable<std::expected<EncryptedStream, CorvantaError>> CorvantaClient::connect(CorvantaAddress target,
                                                                                       std::uint16_t port) const {
  TLOG_LIMITED(limits::target_connect, Info, kTarget,
               fmt::format("Connecting to server {} for target {}:{}", server_text(), target.debug_string(), port));
  auto socket = co_await connect_socket();
  if (!socket) co_return std::unexpected(socket.error());
  co_return co_await connect_with_stream_quiet(std::move(*socket), std::move(target), port, CorvantaCommand::TcpConnect);
}

asio::awaitable<std::expected<EncryptedStream, CorvantaError>> CorvantaClient::connect_udp() const {
  TLOG_LIMITED(limits::relay_connect, Info, kTarget, fmt::format("Establishing UDP relay via server {}", server_text()));
  auto socket = co_await connect_socket();
  if (!socket) co_return std::unexpected(socket.error());
  co_return co_await connect_with_stream_quiet(std::move(*socket), CorvantaAddress::ipv4({0, 0, 0, 0}), 0,
                                               CorvantaCommand::UdpAssociate);
}

// The same handshake as connect on a socket the caller already holds; only the log line differs.
asio::awaitable<std::expected<EncryptedStream, CorvantaError>> CorvantaClient::connect_with_stream(
    Socket stream, CorvantaAddress target, std::uint16_t port) const {
  TLOG_LIMITED(limits::target_connect, Info, kTarget,
               fmt::format("Using pooled connection for target {}:{}", target.debug_string(), port));
  co_return co_await connect_with_stream_quiet(std::move(stream), std::move(target), port, CorvantaCommand::TcpConnect);
}

asio::awaitable<std::expected<EncryptedStream, CorvantaError>> CorvantaClient::connect_udp_with_stream(
    Socket stream) const {
  TLOG_LIMITED(limits::relay_connect, Info, kTarget, "Using pooled connection for UDP relay");
  co_return co_await connect_with_stream_quiet(std::move(stream), CorvantaAddress::ipv4({0, 0, 0, 0}), 0,
                                               CorvantaCommand::UdpAssociate);
}

// The handshake awaitable does not start until rt::timeout awaits it, so the whole exchange, write
// and read alike, runs inside handshake_timeout. The socket is moved in, so on any failure it is
// destroyed, and closed, when this coroutine ends.
asio::awaitable<std::expected<EncryptedStream, CorvantaError>> CorvantaClient::connect_with_stream_quiet(
    Socket stream, CorvantaAddress target, std::uint16_t port, CorvantaCommand command) const {
  auto exchange = handshake(stream, target, port, command);
  auto limited = co_await rt::timeout(std::chrono::duration_cast<rt::Duration>(config_.handshake_timeout),
                                      std::move(exchange));
  // An empty result means the time limit expired before the handshake finished.
  if (!limited) {
    // The handshake was cancelled mid-way (its key material is wiped); the stream is dropped and
    // closed here.
    co_return std::unexpected(CorvantaError::io(IoError::custom(
        IoError::Kind::TimedOut, fmt::format("Handshake timed out after {}", format_duration(config_.handshake_timeout)))));
  }
  auto key = std::move(*limited);
  if (!key) co_return std::unexpected(key.error());  // the stream is dropped and closed here
  // EncryptedStream takes separate restarted copies of this cipher for reading and for writing.
  SessionCipher cipher(*key);
  co_return EncryptedStream(std::move(stream), cipher);
}

}  // namespace tarvelo::corvanta
