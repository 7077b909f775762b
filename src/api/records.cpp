/*
 * Implements the derived values, display texts and request builders that the API records declare.
 * Each accessor reads only its own record and turns an absent or out-of-range field into a
 * fallback rather than an error. Latencies, MTUs, keepalives and byte counts are clamped into
 * their target integer's range before the cast. Parsing goes through json::from_text, whose errors
 * are passed on unchanged.
 */
#include "api/records.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "platform/environment.hpp"

namespace tarvelo::api {

namespace {

// Rounds halves away from zero, raises to at least 1 and holds the result within [1, max].
template <class T>
T round_latency(double ms) {
  // std::max(1.0, NaN) yields 1.0, so NaN, zero and negatives all become 1; 0.4 rounds to 0 and is
  // raised to 1, and 2.5 rounds to 3.
  const double r = std::max(1.0, std::round(ms));
  // The negated comparison also catches infinity; e.g. 3e9 as std::int32_t gives 2147483647
  // instead of an out-of-range cast.
  if (!(r < static_cast<double>(std::numeric_limits<T>::max()))) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

}  // namespace

// Prefers the parsed message, then error; a body that does not parse, or has neither field, is
// returned verbatim.
std::string error_body_message(std::string_view raw_body) {
  auto body = json::from_text<ApiErrorBody>(raw_body);
  if (body) {
    if (body->message) return *body->message;
    if (body->error) return *body->error;
  }
  return std::string(raw_body);
}

// ---- gateways

std::string WireGuardConfigData::interface_address() const {
  return interface_addresses.empty() ? std::string(kDefaultInterfaceAddress) : interface_addresses.front();
}

std::uint16_t WireGuardConfigData::keepalive_interval() const {
  if (!keepalive) return kDefaultKeepalive;
  // Clamped before narrowing, so 70000 becomes 65535 rather than wrapping to 4464.
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(*keepalive, 0xFFFF));
}

std::uint32_t GatewayConfigResponse::wireguard_mtu() const { return mtu.value_or(kDefaultMtu); }

// Unlike wireguard_mtu, which returns a present 0 as is, this treats 0 the same as absent.
std::uint16_t GatewayConfigResponse::corvanta_mtu() const {
  if (!mtu || *mtu == 0) return static_cast<std::uint16_t>(kDefaultMtu);
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(*mtu, 0xFFFF));
}

std::string GatewayConfigResponse::wireguard_endpoint() const {
  return fmt::format("{}:{}", server_address.value_or(""), wireguard_port());
}

// A present status decides alone, and only "running" counts as online; otherwise is_available
// decides, and its absence counts as online.
bool ApiGateway::is_online() const {
  if (status) return *status == "running";
  return is_available.value_or(true);
}

std::int32_t GatewayPingTest::entry_latency_ms() const {
  if (status != "ok") return -1;
  return round_latency<std::int32_t>(latency);
}

std::optional<std::uint32_t> GatewayPingResponse::min_latency_ms() const {
  std::optional<std::uint32_t> best;
  for (const auto& t : ping_tests) {
    // The negated test skips NaN as well as zero and negatives; latencies 12.4, 0 and 8.6 give 9,
    // and no qualifying test gives none.
    if (t.status != "ok" || !(t.latency > 0)) continue;
    const auto ms = round_latency<std::uint32_t>(t.latency);
    if (!best || ms < *best) best = ms;
  }
  return best;
}

// ---- device and tokens

std::string default_token_type() { return "Bearer"; }

std::string device_name() {
  if (auto v = platform::env_var("COMPUTERNAME")) return *v;
  if (auto v = platform::env_var("HOSTNAME")) return *v;
  return "windows-pc";
}

DeviceInfo DeviceInfo::current() {
  DeviceInfo d;
  d.name = device_name();
  return d;
}

RegisterDeviceRequest RegisterDeviceRequest::for_device(const DeviceInfo& device, std::string fingerprint) {
  // Positional aggregate initialisation: it relies on RegisterDeviceRequest declaring its five
  // fields in this order.
  return RegisterDeviceRequest{device.name, device.device_type, device.platform, device.client_version,
                               std::move(fingerprint)};
}

// ---- subscription and plans

std::uint64_t gigabytes_to_bytes(double gigabytes) {
  const double bytes = gigabytes * 1073741824.0;
  if (!(bytes > 0)) return 0;  // negative or NaN
  // This is 2^64; from here up, infinity included, the cast would be undefined, so the count
  // saturates instead. E.g. 1.5 gives 1610612736.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::uint64_t SubscriptionResponse::bandwidth_limit_bytes() const { return gigabytes_to_bytes(traffic_limit_gb); }
std::uint64_t SubscriptionResponse::bandwidth_used_bytes() const { return gigabytes_to_bytes(traffic_used_gb); }

namespace {
std::string price_text(std::int64_t price, std::string_view period) {
  if (price == 0) return "Free";
  return fmt::format("${}/{}", price, period);
}
constexpr std::string_view kFeatureSeparator = " \xC2\xB7 ";  // " · "
}  // namespace

std::string PlanResponse::price_monthly_text() const { return price_text(price_monthly, "mo"); }
std::string PlanResponse::price_yearly_text() const { return price_text(price_yearly, "yr"); }

std::string PlanResponse::features_text() const {
  std::vector<std::string> parts;
  // A non-empty features list replaces the numeric fields entirely; otherwise 5 devices, 100 Mbps
  // and tier "premium" give "5 devices · 100 Mbps · All servers".
  if (!features.empty()) {
    parts = features;
  } else {
    if (max_devices >= 1 && max_devices <= 999998) parts.push_back(fmt::format("{} devices", max_devices));
    if (bandwidth_limit_mbps != 0) parts.push_back(fmt::format("{} Mbps", bandwidth_limit_mbps));
    parts.emplace_back(server_tier_access == "premium" ? "All servers" : "Free servers");
  }
  return fmt::format("{}", fmt::join(parts, kFeatureSeparator));
}

// Taken by value so each list can be moved out; tiers absent from the map are skipped.
std::vector<PlanResponse> flatten_plans_by_tier(PlansResponse plans) {
  std::vector<PlanResponse> out;
  for (const char* tier : {"free", "personal", "team", "business"}) {
    auto it = plans.plans.find(tier);
    if (it == plans.plans.end()) continue;
    for (auto& p : it->second) out.push_back(std::move(p));
  }
  return out;
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  // The first whole character (a malformed lead byte counts as one character of its own).
  int32_t i = 0;
  UChar32 c = 0;
  // Advances i past one code point; a malformed sequence sets c negative, and the text then comes
  // back unchanged.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  if (c < 0) return std::string(text);
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  // Root-locale upper-casing may expand one character (e.g. "ß" to "SS"); a result over 8 units
  // fails with a buffer overflow and falls back to the unchanged text.
  const int32_t upper_len = u_strToUpper(upper, 8, src, src_len, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  char utf8[32];
  int32_t utf8_len = 0;
  u_strToUTF8(utf8, sizeof utf8, &utf8_len, upper, upper_len, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(utf8, static_cast<std::size_t>(utf8_len));
  // i is the first character's byte length, so "élan" becomes "Élan" with the rest copied as
  // bytes.
  out.append(text.substr(static_cast<std::size_t>(i)));
  return out;
}

// ---- rule sets

std::string SingBoxRulesJson::to_display_text() const { return json::to_pretty_text(*this); }

std::expected<std::optional<SingBoxRulesJson>, json::Error> parse_rules_text(std::string_view text) {
  // Empty text succeeds with no rules; anything else, whitespace included, must parse, and its
  // error is passed on.
  if (text.empty()) return std::optional<SingBoxRulesJson>{};
  auto rules = json::from_text<SingBoxRulesJson>(text);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return std::optional<SingBoxRulesJson>(std::move(*rules));
}

CreateProfileRequest CreateProfileRequest::from_command(std::string name, std::string description,
                                                        std::string default_outbound) {
  CreateProfileRequest r;
  r.name = std::move(name);
  if (!description.empty()) r.description = std::move(description);
  r.default_outbound = std::move(default_outbound);
  return r;
}

std::expected<UpdateRuleSetRequest, json::Error> UpdateRuleSetRequest::from_command(std::string name,
                                                                                    std::string outbound,
                                                                                    std::string_view rules_text) {
  auto rules = parse_rules_text(rules_text);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return UpdateRuleSetRequest{std::move(name), std::move(outbound), std::move(*rules)};
}

std::optional<std::string> ProfileRuleSet::rules_text() const {
  if (!rules_json) return std::nullopt;
  return rules_json->to_display_text();
}

}  // namespace tarvelo::api
