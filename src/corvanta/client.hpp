#pragma once
// Opens Corvanta connections to one gateway: TCP connect and socket settings, handshake, and the
// encrypted stream on top.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/log_limit.hpp"
#include "corvanta/encrypted_stream.hpp"
#include "corvanta/error.hpp"
#include "corvanta/handshake.hpp"
#include "corvanta/keys.hpp"

namespace tarvelo::corvanta {

// The kinds of INFO line every flow makes the client write, each through a limit of its own (the
// target's fixed filter hides them unless it is widened; a flood of flows must not fill the log).
namespace limits {
extern log::LineLimit handshake_completed;
extern log::LineLimit target_connect;
extern log::LineLimit relay_connect;
}  // namespace limits

// Transport options. The plain TCP transport consults none of them.
struct TransportConfig {
  struct WebSocket {
    bool enabled = false;
    std::string path = "/";
    std::optional<std::string> host;
    std::map<std::string, std::string> headers;
  } websocket;
  struct Tls {
    bool enabled = false;
    std::string fingerprint = "chrome";
    std::optional<std::string> server_name;
  } tls;
  struct Camouflage {
    bool enabled = false;
    std::vector<std::string> short_ids;
    std::vector<std::string> server_names;
    std::string target = "www.example.com:443";
    std::string mode = "session_ticket";
    std::optional<std::string> public_key;
    std::optional<std::string> private_key;
    std::uint32_t max_time_difference = 120;
    std::uint32_t handshake_timeout = 100;
    bool spider = false;
    bool strict = false;
  } camouflage;
};

inline constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

struct CorvantaConfig {
  std::string server_address;
  std::uint16_t server_port = 0;
  std::string password;
  Uuid user_uuid{};
  std::uint64_t connect_timeout_ms = 30000;
  bool tcp_keepalive = true;
  std::uint64_t tcp_keepalive_secs = 30;
  // The whole handshake (request out, 98-byte answer in), on fresh and pooled connections alike:
  // a gateway that accepts and never answers, or a pooled connection that died silently, frees
  // the flow after this instead of the system's ~15-minute retransmission limit.
  std::chrono::milliseconds handshake_timeout{kHandshakeTimeout};
  TransportConfig transport;
  // Carried but not read by any operation.
  std::chrono::seconds handshake_duration{5};
  std::uint8_t protocol_version = 0x21;
  bool flag_a = false;
  bool flag_b = true;
  bool flag_c = true;

  ~CorvantaConfig();
  CorvantaConfig() = default;
  CorvantaConfig(const CorvantaConfig&) = default;
  CorvantaConfig& operator=(const CorvantaConfig&) = default;
  CorvantaConfig(CorvantaConfig&&) = default;
  CorvantaConfig& operator=(CorvantaConfig&&) = default;
};

class CorvantaClient {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // Validates the settings: server address, port, password, in that order.
  static std::expected<CorvantaClient, CorvantaError> create(CorvantaConfig config);

  // Resolves, connects within connect_timeout_ms and tunes a TCP connection to the gateway.
  boost::asio::awaitable<std::expected<Socket, CorvantaError>> connect_socket() const;

  boost::asio::awaitable<std::expected<EncryptedStream, CorvantaError>> connect(CorvantaAddress target,
                                                                                std::uint16_t port) const;
  boost::asio::awaitable<std::expected<EncryptedStream, CorvantaError>> connect_udp() const;
  boost::asio::awaitable<std::expected<EncryptedStream, CorvantaError>> connect_with_stream(Socket stream,
                                                                                            CorvantaAddress target,
                                                                                            std::uint16_t port) const;
  boost::asio::awaitable<std::expected<EncryptedStream, CorvantaError>> connect_udp_with_stream(Socket stream) const;

  // One handshake on a connected stream; the session key on success. The stream is left right
  // after the 98th response byte. No time limit of its own: the connect operations apply
  // `handshake_timeout` around it.
  boost::asio::awaitable<std::expected<Key32, CorvantaError>> handshake(Socket& stream, const CorvantaAddress& target,
                                                                        std::uint16_t port,
                                                                        CorvantaCommand command) const;

  const CorvantaConfig& config() const { return config_; }

 private:
  explicit CorvantaClient(CorvantaConfig config) : config_(std::move(config)) {}
  std::string server_text() const;
  boost::asio::awaitable<std::expected<EncryptedStream, CorvantaError>> connect_with_stream_quiet(
      Socket stream, CorvantaAddress target, std::uint16_t port, CorvantaCommand command) const;
  CorvantaConfig config_;
};

// The handshake on any connected socket-like stream, with the given credentials.
boost::asio::awaitable<std::expected<Key32, CorvantaError>> run_client_handshake(
    boost::asio::ip::tcp::socket& stream, const Uuid& uuid, std::string_view password, const CorvantaAddress& target,
    std::uint16_t port, CorvantaCommand command);

// Switches TCP keep-alive on with `idle` before the first probe (whole seconds; the probe interval
// and count stay the system's).
std::error_code enable_tcp_keepalive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle);

// Connects to `address` within `timeout`; the timed-out error carries `timeout_message`.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, core::IoError>> connect_with_timeout(
    const boost::asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout, std::string timeout_message);

}  // namespace tarvelo::corvanta
