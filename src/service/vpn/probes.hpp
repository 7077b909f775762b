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

// At most this many probes run at once: an ordinary list is still probed all at once, a long one
// waits for free places in its order.
inline constexpr std::size_t kProbePoolSize = 64;
// The distinct hosts of one list that are probed at most; the others carry no figures.
inline constexpr std::size_t kMaxProbedHosts = 256;

struct ProbeRun {
  // In the order of the hosts; none for a host that was not probed or whose probe task ended
  // abnormally ("probe task panicked: {}" at WARN).
  std::vector<std::optional<ProbeResult>> results;
  // Hosts beyond kMaxProbedHosts and hosts whose probe could not start in time.
  std::size_t not_probed = 0;
};

// Probes the hosts (distinct), each in a task of its own, at most kProbePoolSize at once, taking
// them in order as places free up. Only the first kMaxProbedHosts are probed, and a probe starts
// only within one probe time-out of the first one, so a run ends within about two time-outs
// whatever the list. Aborting the run aborts its probes.
boost::asio::awaitable<ProbeRun> run_gateway_probes(std::vector<std::string> hosts, ProbeSettings settings = {});

}  // namespace tarvelo::service
