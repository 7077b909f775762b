/*
 * Three error types for the routing core, each made only through named factories because its
 * constructor is private. Each holds a kind plus a payload text and converts to the shared
 * tarvelo::Error through its to_string. TransportError carries an IoError for its Io kind, and
 * ProtocolError can carry a TransportError for its Transport kind, so a connect failure keeps its
 * whole chain of causes. Only CoreError compares with ==.
 */
#pragma once
// Errors shared by the router, the outbound manager, the outbounds and the TUN inbound.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "core/io_error.hpp"

namespace tarvelo::core {

// Error of the router, the outbound manager and the TUN inbound's start and stop.
class CoreError {
 public:
  enum class Kind : std::uint8_t { NoMatchingRule, OutboundNotFound, DnsResolutionFailed, InvalidCidr };

  static CoreError no_matching_rule() { return CoreError(Kind::NoMatchingRule, {}); }
  static CoreError outbound_not_found(std::string what) { return CoreError(Kind::OutboundNotFound, std::move(what)); }
  static CoreError dns_resolution_failed(std::string what) { return CoreError(Kind::DnsResolutionFailed, std::move(what)); }
  static CoreError invalid_cidr(std::string what) { return CoreError(Kind::InvalidCidr, std::move(what)); }

  Kind kind() const { return kind_; }
  // The payload text (empty for NoMatchingRule).
  const std::string& detail() const { return detail_; }
  std::string to_string() const;
  operator tarvelo::Error() const { return tarvelo::Error(to_string()); }

  // Compares kind and detail, so two errors of the same kind with different payloads are unequal.
  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The transport-level cause inside a ProtocolError.
class TransportError {
 public:
  enum class Kind : std::uint8_t { ConnectionFailed, Io, Timeout };

  static TransportError connection_failed(std::string what) { return TransportError(Kind::ConnectionFailed, std::move(what), {}); }
  // Only this kind fills io_. The others keep a default IoError of kind Other with no code.
  static TransportError io(IoError error) { return TransportError(Kind::Io, {}, std::move(error)); }
  static TransportError timeout() { return TransportError(Kind::Timeout, {}, {}); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const IoError& io_error() const { return io_; }
  std::string to_string() const;

 private:
  // detail_ is empty for the Io and Timeout kinds.
  TransportError(Kind kind, std::string detail, IoError io) : kind_(kind), detail_(std::move(detail)), io_(std::move(io)) {}
  Kind kind_;
  std::string detail_;
  IoError io_;
};

// Error of an outbound's connect and connect_udp.
class ProtocolError {
 public:
  enum class Kind : std::uint8_t { HandshakeFailed, InvalidRequest, AuthenticationFailed, Transport };

  static ProtocolError handshake_failed(std::string what) { return ProtocolError(Kind::HandshakeFailed, std::move(what)); }
  static ProtocolError invalid_request(std::string what) { return ProtocolError(Kind::InvalidRequest, std::move(what)); }
  static ProtocolError authentication_failed() { return ProtocolError(Kind::AuthenticationFailed, {}); }
  static ProtocolError transport(TransportError inner);

  Kind kind() const { return kind_; }
  // The payload text (for Transport: the inner error's text).
  const std::string& detail() const { return detail_; }
  const TransportError* transport_error() const;
  std::string to_string() const;
  operator tarvelo::Error() const { return tarvelo::Error(to_string()); }

 private:
  ProtocolError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  // Null unless the kind is Transport.
  std::shared_ptr<const TransportError> transport_;
};

}  // namespace tarvelo::core
