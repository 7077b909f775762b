#pragma once
// Gateway latency probes: for each gateway host, the TCP connect time to its probe port and, at the
// same time, the answer of the gateway's own probe endpoint on that port.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/probe.hpp"
#include "api/records_gateway.hpp"
#include "rt/runtime.hpp"

namespace tarvelo::service {

struct ProbeSettings {
  std::uint16_t port = api::kProbePort;                 // both measurements
  std::chrono::milliseconds timeout = api::kProbeTimeout;  // each measurement
};

struct ProbeResult {
  std::string host;
  std::optional<std::uint32_t> local_rtt_ms;  // TCP connect time
  std::optional<std::uint32_t> e2e_ms;        // local_rtt_ms plus the endpoint's best "ok" latency
  std::optional<api::GatewayPingResponse> ping;
};

// The TCP connect time to host:port in whole milliseconds (truncated), measured from just before
// the connect (the resolution is not counted); none when the host does not resolve (nothing
// logged), the connect fails or `timeout` passes. Logs "{}:{} latency={}ms" or
// "{}:{} probe failed/timeout" at DEBUG (an IPv6 host in brackets).
boost::asio::awaitable<std::optional<std::uint32_t>> tcp_latency_probe(std::string host, std::uint16_t port,
                                                                        std::chrono::milliseconds timeout);

// Both measurements of one host, concurrently; logs "{} local_rtt={} probe={} e2e={}" at DEBUG.
boost::asio::awaitable<ProbeResult> probe_gateway(std::string host, ProbeSettings settings = {});

// One task per host, in order, all started at once on the caller's runtime.
std::vector<rt::JoinHandle<ProbeResult>> spawn_gateway_probes(std::vector<std::string> hosts,
                                                              ProbeSettings settings = {});

}  // namespace tarvelo::service
