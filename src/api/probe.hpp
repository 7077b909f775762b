#pragma once
// The gateway probe: a plain HTTP GET on a gateway's own probe port, answered with the gateway's
// latency measurements. It uses an HTTP client of its own (3-second time-out, no user agent, no
// connection kept after the probe) and never touches the backend client or its credentials.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/records_gateway.hpp"

namespace tarvelo::api {

inline constexpr std::uint16_t kProbePort = 65080;
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};
inline constexpr std::size_t kMaxProbeBodyBytes = 64u * 1024u;

struct ProbeOptions {
  std::uint16_t port = kProbePort;
  std::chrono::milliseconds timeout = kProbeTimeout;
  std::size_t max_body_bytes = kMaxProbeBodyBytes;
};

// "http://{host}:{port}/" with the host unchanged, for an IPv4 address, an IPv6 address in
// brackets or a DNS name; none for any other text (empty, an IPv6 address without brackets, with
// a port, a path, a query, a fragment or user information).
std::optional<std::string> probe_url(std::string_view host, std::uint16_t port = kProbePort);

// The body of a 2xx probe answer, as raw bytes; none on every failure (bad host, connection,
// time-out, status, a body over the size limit). Logs nothing.
boost::asio::awaitable<std::optional<std::string>> fetch_probe_body(std::string host, ProbeOptions options = {});

// Asks a gateway for its own latency measurements: the 2xx answer read as a record, or none on
// every failure. The record's own status is not judged here.
boost::asio::awaitable<std::optional<GatewayPingResponse>> ping_gateway(std::string host, ProbeOptions options = {});

}  // namespace tarvelo::api
