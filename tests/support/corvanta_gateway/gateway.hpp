#pragma once
// A Corvanta test gateway: accepts Corvanta connections, answers the handshake, relays TCP to the
// requested target and UDP datagrams for UDP associations. Runs on threads of its own. Targets
// must resolve to loopback addresses unless allowed otherwise (tests that build their own network
// namespaces may allow more).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvanta_gateway/gateway_codec.hpp"

namespace tarvelo::test::gateway {

struct GatewayOptions {
  std::string uuid_text;
  std::string password;
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 0;  // 0: any free port
  int threads = 2;

  // Behaviour of the handshake answer.
  std::uint8_t response_version = 0x21;
  std::uint8_t response_status = 0;
  // Sign answers with the keys of this password instead of the user's (a wrong gateway).
  std::optional<std::string> sign_with_password;
  // Send only this many bytes of the 98-byte answer, then close.
  std::optional<std::size_t> close_after_response_bytes;
  // Close the connection without an answer for the first N requests that arrive.
  std::size_t drop_first_requests = 0;
  bool allow_non_loopback_targets = false;
  // Called on a gateway thread as each UDP association begins relaying, with the number begun so far.
  std::function<void(std::size_t)> on_udp_association;
};

// A connection whose handshake the gateway answered, once it has ended.
struct AnsweredConnection {
  // The frames the client sent after the answer.
  std::size_t client_frames = 0;
  // How long the request had been with the gateway (since its last bytes arrived) when the answer
  // went out.
  std::chrono::milliseconds request_waited{0};
};

struct RequestRecord {
  std::uint8_t version = 0;
  std::uint8_t command = 0;
  Target target;
  std::size_t length = 0;
  bool signature_valid = false;
};

class CorvantaGateway {
 public:
  // Binds, starts its threads and returns; nullptr (with `error` set) if the address cannot be bound
  // or the credentials are malformed.
  static std::unique_ptr<CorvantaGateway> start(GatewayOptions options, std::string* error = nullptr);
  ~CorvantaGateway();

  std::uint16_t port() const;
  const std::string& address() const;

  std::size_t accepted() const;
  std::size_t handshakes() const;
  // Connections whose handshake succeeded and that are still relaying.
  std::size_t active() const;
  // Connections that ended before a whole request arrived (closed by the client or by
  // close_connections_awaiting_request).
  std::size_t ended_without_request() const;
  // Connections accepted whose whole request has not arrived yet.
  std::size_t awaiting_request() const;
  // Closes, without a word, every connection awaiting its request now (one whose request arrives
  // meanwhile goes on); connections accepted later are not touched. Returns how many were awaiting
  // their request; each one closed is counted in ended_without_request() once closed.
  std::size_t close_connections_awaiting_request();
  // UDP associations whose handshake succeeded.
  std::size_t udp_associations() const;
  // The connections whose handshake was answered (see handshakes()) and that have ended, in the
  // order they ended.
  std::vector<AnsweredConnection> answered_connections() const;
  std::vector<RequestRecord> requests() const;

  struct Impl;

 private:
  explicit CorvantaGateway(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A TCP and UDP echo server on loopback for relay targets.
class EchoServer {
 public:
  static std::unique_ptr<EchoServer> start(std::string address = "127.0.0.1");
  ~EchoServer();
  std::uint16_t tcp_port() const;
  std::uint16_t udp_port() const;
  struct Impl;

 private:
  explicit EchoServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvelo::test::gateway
