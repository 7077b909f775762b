/*
 * Renders each error kind as its display text, and wraps a transport error inside a protocol
 * error. The wrapper keeps both the inner error's text and a shared copy of the inner error
 * itself.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace tarvelo::core {

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::NoMatchingRule: return "no matching rule";
    case Kind::OutboundNotFound: return fmt::format("outbound not found: {}", detail_);
    case Kind::DnsResolutionFailed: return fmt::format("dns resolution failed: {}", detail_);
    case Kind::InvalidCidr: return fmt::format("invalid CIDR: {}", detail_);
  }
  // Reached only for a value outside the enumerators, which yields an empty text.
  return {};
}

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::ConnectionFailed: return fmt::format("connection failed: {}", detail_);
    case Kind::Io: return fmt::format("io error: {}", io_.to_string());
    case Kind::Timeout: return "timeout";
  }
  return {};
}

ProtocolError ProtocolError::transport(TransportError inner) {
  ProtocolError e(Kind::Transport, inner.to_string());
  // Held through a shared pointer, so copies of the ProtocolError share one inner error.
  // transport_error() returns null for every other kind.
  e.transport_ = std::make_shared<const TransportError>(std::move(inner));
  return e;
}

const TransportError* ProtocolError::transport_error() const { return transport_.get(); }

std::string ProtocolError::to_string() const {
  switch (kind_) {
    case Kind::HandshakeFailed: return fmt::format("handshake failed: {}", detail_);
    case Kind::InvalidRequest: return fmt::format("invalid request: {}", detail_);
    case Kind::AuthenticationFailed: return "authentication failed";
    // detail_ already holds the inner error's text, set by transport().
    case Kind::Transport: return fmt::format("transport error: {}", detail_);
  }
  return {};
}

}  // namespace tarvelo::core
