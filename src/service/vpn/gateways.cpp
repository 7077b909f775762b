/*
 * Keeps the gateway list with per-host probe figures and picks a gateway for a mode.
 * fetch_gateways is the one path that fills the GatewayCache. A fresh cached list is returned as
 * it is. Otherwise the backend list is filtered, each distinct host is probed, the figures are
 * joined back onto every gateway and the result is stored. find_gateway_by_name and
 * pick_auto_gateway both read through it, while choose_gateway only ranks a list it is given.
 */
#include "service/vpn/gateways.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <unicode/ucasemap.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "rt/runtime.hpp"

namespace tarvelo::service {

namespace {

constexpr std::string_view kTarget = "tarvelo_service::gateway";
// The list is fetched for get_nodes and connect commands, and again on each one while fetches fail.
log::LineLimit g_fetch_failed_lines{"about failed gateway fetches"};
log::LineLimit g_not_probed_lines{"about gateway hosts not probed"};
log::LineLimit g_cached_lines{"about gateway lists taken from the cache"};

// Gateways without a host all get the empty key, so they share one probe entry and one set of
// figures.
std::string host_key(const api::ApiGateway& gateway) { return gateway.host ? gateway.host->public_ip : std::string(); }

}  // namespace

std::string unicode_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(text);
  // The first try leaves 16 bytes of room for characters whose lower case is longer. On
  // U_BUFFER_OVERFLOW_ERROR, n holds the needed length, so the second try fits.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    ucasemap_close(map);
    // A failed lowering, like a failed open above, returns the text unchanged rather than an
    // error.
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  ucasemap_close(map);
  return std::string(text);
}

GatewayCache::GatewayCache(GatewayCacheOptions options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point GatewayCache::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

std::optional<std::vector<ProbedGateway>> GatewayCache::fresh() const {
  std::shared_lock lock(mutex_);
  if (!fetched_at_) return std::nullopt;
  // The age is truncated to whole seconds. With max_age 300, a list stored 299.9 seconds ago is
  // still fresh, while one stored 300.0 seconds ago is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - *fetched_at_);
  if (age >= options_.max_age) return std::nullopt;
  return gateways_;
}

std::vector<ProbedGateway> GatewayCache::stored() const {
  std::shared_lock lock(mutex_);
  return gateways_;
}

void GatewayCache::store(std::vector<ProbedGateway> gateways) {
  // The clock is read before the lock is taken, so a supplied clock function never runs while
  // readers wait.
  const auto stamp = now();
  std::unique_lock lock(mutex_);
  gateways_ = std::move(gateways);
  fetched_at_ = stamp;
}

boost::asio::awaitable<std::vector<ProbedGateway>> fetch_gateways(std::shared_ptr<api::ApiClient> api,
                                                                  std::shared_ptr<GatewayCache> cache) {
  if (auto cached = cache->fresh()) {
    TLOG_LIMITED(g_cached_lines, Debug, kTarget, fmt::format("using cached gateway list ({} gateways)", cached->size()));
    co_return std::move(*cached);
  }
  auto fetched = co_await api->get_gateways();
  if (!fetched) {
    TLOG_LIMITED(g_fetch_failed_lines, Warn, kTarget, fmt::format("gateway fetch failed: {}", fetched.error().to_string()));
    // The cache stays unstamped on failure, so the next call fetches again.
    co_return cache->stored();
  }
  std::vector<api::ApiGateway> gateways;
  for (auto& g : fetched->gateways) {
    // The comparison uses the lower-cased type, so "VRouter" is dropped too.
    if (unicode_lower(g.type) != "vrouter") gateways.push_back(std::move(g));
  }
  TLOG_INFO(kTarget, fmt::format("fetched {} gateways (excluding vrouter)", gateways.size()));

  // Each distinct host once, in the order of the list.
  std::vector<std::string> hosts;
  {
    std::unordered_set<std::string> seen;
    for (const auto& g : gateways) {
      std::string key = host_key(g);
      // Only the first appearance of a host is kept, which gives one probe per host in list order.
      if (seen.insert(key).second) hosts.push_back(std::move(key));
    }
  }
  const std::size_t distinct = hosts.size();
  auto run = co_await run_gateway_probes(std::move(hosts), cache->probe_settings());
  if (run.not_probed > 0) {
    TLOG_LIMITED(g_not_probed_lines, Warn, kTarget,
                 fmt::format("{} of {} gateway hosts not probed: their gateways carry no latency figures",
                             run.not_probed, distinct));
  }
  std::unordered_map<std::string, ProbeResult> results;
  results.reserve(distinct);
  for (auto& result : run.results) {
    // Empty result slots, for hosts left unprobed, are skipped; their gateways get no figures
    // below.
    if (!result) continue;
    std::string host = result->host;
    // If two results name the same host, the later one is kept.
    results.insert_or_assign(std::move(host), std::move(*result));
  }

  std::vector<ProbedGateway> list;
  list.reserve(gateways.size());
  for (auto& g : gateways) {
    ProbedGateway entry;
    if (auto it = results.find(host_key(g)); it != results.end()) {
      entry.ping = it->second.ping;
      entry.latency_ms = it->second.local_rtt_ms;
      entry.local_rtt_ms = it->second.local_rtt_ms;
    }
    entry.gateway = std::move(g);
    list.push_back(std::move(entry));
  }
  // A copy goes to the cache, so the caller still receives the list.
  cache->store(list);
  co_return list;
}

boost::asio::awaitable<std::optional<std::string>> find_gateway_by_name(std::shared_ptr<api::ApiClient> api,
                                                                        std::shared_ptr<GatewayCache> cache,
                                                                        std::string name) {
  const auto list = co_await fetch_gateways(std::move(api), std::move(cache));
  for (const auto& entry : list) {
    // The first gateway with that name wins, and a later duplicate is never reached.
    if (entry.gateway.name == name) co_return entry.gateway.id;
  }
  co_return std::nullopt;
}

bool gateway_matches_mode(const api::ApiGateway& gateway, VpnMode mode) {
  const std::string type = unicode_lower(gateway.type);
  if (type == "vrouter") return false;
  switch (mode) {
    case VpnMode::Auto: return true;
    case VpnMode::Global: return type == "wireguard";
    case VpnMode::Smart: return type == "combo";
  }
  // This is reached only for a mode value outside the three listed.
  return false;
}

std::optional<api::ApiGateway> choose_gateway(const std::vector<ProbedGateway>& gateways, VpnMode mode) {
  const ProbedGateway* best = nullptr;
  std::uint32_t best_key = 0;
  for (const auto& entry : gateways) {
    if (!gateway_matches_mode(entry.gateway, mode) || !entry.gateway.is_online()) continue;
    // Unmeasured gateways rank as UINT32_MAX. Because the test below is strict, the earlier entry
    // stays on a tie: times of none, 40 and 40 choose the second entry.
    const std::uint32_t key = entry.latency_ms.value_or(std::numeric_limits<std::uint32_t>::max());
    if (best == nullptr || key < best_key) best = &entry, best_key = key;
  }
  if (best == nullptr) return std::nullopt;
  return best->gateway;
}

boost::asio::awaitable<std::optional<api::ApiGateway>> pick_auto_gateway(std::shared_ptr<api::ApiClient> api,
                                                                         std::shared_ptr<GatewayCache> cache,
                                                                         VpnMode mode) {
  const auto list = co_await fetch_gateways(std::move(api), std::move(cache));
  co_return choose_gateway(list, mode);
}

}  // namespace tarvelo::service
