#pragma once
// The outbound interface: a named connector that carries a flow out of the machine.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/outbound/address.hpp"
#include "core/outbound/async_stream.hpp"

namespace tarvelo::core {

// What a successful connect or connect_udp yields.
struct OutboundConnection {
  Session session;
  std::unique_ptr<AsyncStream> stream;
};

class Outbound {
 public:
  virtual ~Outbound() = default;

  // The tag never changes during the outbound's life.
  virtual std::string_view tag() const = 0;
  // Opens a byte stream towards `destination`. The reference only needs to live until the
  // operation starts: implementations copy what they need before their first suspension.
  virtual boost::asio::awaitable<std::expected<OutboundConnection, ProtocolError>> connect(
      const Address& destination, Session session) = 0;
  // Opens a UDP relay stream; no connection and no error means no relay for this flow.
  virtual boost::asio::awaitable<std::expected<std::optional<OutboundConnection>, ProtocolError>> connect_udp(
      Session session) = 0;
  virtual bool supports_udp() const = 0;
};

}  // namespace tarvelo::core
