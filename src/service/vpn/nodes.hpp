#pragma once
// The node list of the user interface: every gateway that suits the current mode, online or not,
// with its country code, flag, latencies and the gateway's own probe results.

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/records.hpp"
#include "service/vpn/gateways.hpp"

namespace tarvelo::service {

// Two-letter codes met outside the fixed name table, kept for the life of the process; it holds at
// most `capacity` codes and never drops one.
class CountryCodeCache {
 public:
  explicit CountryCodeCache(std::size_t capacity = 256) : capacity_(capacity) {}
  // The code when it is held or could be added; empty when the cache is full and the code new.
  std::string admit(const std::string& code);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> codes_;
  std::size_t capacity_;
};

// The process-wide cache.
CountryCodeCache& country_code_cache();

// The ISO code of a location text: a name of the fixed table after full lower-casing (162 names,
// 43 codes), else a text of exactly two ASCII letters upper-cased (through the cache), else empty.
std::string lookup_country_code(std::string_view location, CountryCodeCache& cache = country_code_cache());

// The flag of a two-letter code: one regional-indicator symbol per letter; empty for no code.
std::string flag_of(std::string_view code);

// One entry per probe test: "ok" tests with their latency rounded and raised to at least 1 (held at
// the largest signed 32-bit value), every other status -1.
std::vector<ipc::PingTestInfo> to_ping_test_infos(const std::vector<api::GatewayPingTest>& tests);

ipc::NodeInfo gateway_to_node(const ProbedGateway& entry, CountryCodeCache& cache = country_code_cache());

// The "nodes_updated" answer for a mode over a gateway list, in list order.
ipc::IpcEvent nodes_event(const std::vector<ProbedGateway>& gateways, VpnMode mode,
                          CountryCodeCache& cache = country_code_cache());

// The body of "get_nodes": the nodes of the list fetch_gateways gives, for the mode; never an error.
boost::asio::awaitable<ipc::IpcEvent> get_nodes(std::shared_ptr<api::ApiClient> api,
                                                std::shared_ptr<GatewayCache> cache, VpnMode mode);

}  // namespace tarvelo::service
