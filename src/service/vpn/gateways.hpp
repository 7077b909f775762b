#pragma once
// The gateway list with its latency figures, cached for 300 seconds, and the automatic choice of a
// gateway for a connection mode.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "api/records_gateway.hpp"
#include "service/auth/vpn_mode.hpp"
#include "service/vpn/probes.hpp"

namespace tarvelo::service {

// One gateway of the list with the figures of its host's probe.
struct ProbedGateway {
  api::ApiGateway gateway;
  std::optional<api::GatewayPingResponse> ping;
  std::optional<std::uint32_t> latency_ms;    // TCP connect time to the probe port
  std::optional<std::uint32_t> local_rtt_ms;  // the same figure
};

struct GatewayCacheOptions {
  std::chrono::seconds max_age{300};
  // The monotonic clock (empty: std::chrono::steady_clock).
  std::function<std::chrono::steady_clock::time_point()> now;
  ProbeSettings probes;
};

// The last gateway list and when it was stored; created empty. Shared by every caller; the lock is
// held only to copy or replace the list, never across a wait.
class GatewayCache {
 public:
  explicit GatewayCache(GatewayCacheOptions options = {});

  // The stored list when it is younger than the maximum age (whole seconds).
  std::optional<std::vector<ProbedGateway>> fresh() const;
  // The stored list whatever its age (empty before the first store).
  std::vector<ProbedGateway> stored() const;
  // Replaces the list and stamps it with the current time.
  void store(std::vector<ProbedGateway> gateways);
  const ProbeSettings& probe_settings() const { return options_.probes; }

 private:
  std::chrono::steady_clock::time_point now() const;

  GatewayCacheOptions options_;
  mutable std::shared_mutex mutex_;
  std::vector<ProbedGateway> gateways_;
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;
};

// The gateway list: from the cache while it is fresh, otherwise fetched from the backend, less the
// "vrouter" gateways, every distinct host probed once (within the bounds of run_gateway_probes:
// the gateways of hosts left out carry no figures, counted in one WARN line), stored. A failed
// fetch gives the cached list (whatever its age, possibly empty) and leaves the cache as it was.
boost::asio::awaitable<std::vector<ProbedGateway>> fetch_gateways(std::shared_ptr<api::ApiClient> api,
                                                                  std::shared_ptr<GatewayCache> cache);

// The id of the first gateway of the list whose name equals `name` byte for byte.
boost::asio::awaitable<std::optional<std::string>> find_gateway_by_name(std::shared_ptr<api::ApiClient> api,
                                                                        std::shared_ptr<GatewayCache> cache,
                                                                        std::string name);

// Whether a gateway suits a mode, by its type lower-cased: "vrouter" never; "auto" every other
// type; "global" only "wireguard"; "smart" only "combo".
bool gateway_matches_mode(const api::ApiGateway& gateway, VpnMode mode);

// The online gateway suiting the mode with the shortest connect time (unmeasured ones rank last;
// the earlier one wins a tie), or none.
std::optional<api::ApiGateway> choose_gateway(const std::vector<ProbedGateway>& gateways, VpnMode mode);

// choose_gateway over the list fetch_gateways gives.
boost::asio::awaitable<std::optional<api::ApiGateway>> pick_auto_gateway(std::shared_ptr<api::ApiClient> api,
                                                                         std::shared_ptr<GatewayCache> cache,
                                                                         VpnMode mode);

// Full Unicode lower-casing of UTF-8 text.
std::string unicode_lower(std::string_view text);

}  // namespace tarvelo::service
