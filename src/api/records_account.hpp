#pragma once
// Subscription, plan, version and console-link records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"

namespace tarvelo::api {

// The answer of GET client/subscription.
struct SubscriptionResponse {
  std::string plan;
  bool is_active = false;
  std::optional<std::string> expires_at;
  bool auto_renew = false;
  double traffic_limit_gb = 0;
  double traffic_used_gb = 0;
  std::uint32_t devices_limit = 0;
  std::uint32_t devices_used = 0;
  bool can_upgrade = false;

  std::uint64_t bandwidth_limit_bytes() const;
  std::uint64_t bandwidth_used_bytes() const;
  // The banner is offered only on the plan "free" (exactly) when the backend allows an upgrade.
  bool show_upgrade_banner() const { return plan == "free" && can_upgrade; }

  static constexpr auto describe() {
    using S = SubscriptionResponse;
    return json::record("SubscriptionResponse", json::required("plan", &S::plan),
                        json::defaulted("is_active", &S::is_active), json::optional("expires_at", &S::expires_at),
                        json::defaulted("auto_renew", &S::auto_renew),
                        json::defaulted("traffic_limit_gb", &S::traffic_limit_gb),
                        json::defaulted("traffic_used_gb", &S::traffic_used_gb),
                        json::defaulted("devices_limit", &S::devices_limit),
                        json::defaulted("devices_used", &S::devices_used),
                        json::defaulted("can_upgrade", &S::can_upgrade));
  }
};

// Gigabytes (units of 2^30 bytes) as a byte count: truncated toward zero, negative or NaN gives 0,
// 2^64 or more gives the largest count.
std::uint64_t gigabytes_to_bytes(double gigabytes);

// One plan on offer.
struct PlanResponse {
  std::string id;
  std::string name;
  std::string description;
  std::int64_t price_monthly = 0;
  std::int64_t price_yearly = 0;
  std::string currency;
  std::uint32_t max_devices = 0;
  std::string server_tier_access;
  std::vector<std::string> features;
  std::string tier;
  std::uint32_t max_members = 0;
  std::uint32_t bandwidth_limit_mbps = 0;

  // "Free" when the price is 0, otherwise "$9/mo" ("$-5/mo" for a negative price).
  std::string price_monthly_text() const;
  std::string price_yearly_text() const;
  // The features joined with " · ", or, without features, "{n} devices" (1 to 999,998),
  // "{n} Mbps" (not 0) and "All servers"/"Free servers" joined the same way.
  std::string features_text() const;

  static constexpr auto describe() {
    using P = PlanResponse;
    return json::record("PlanResponse", json::required("id", &P::id), json::required("name", &P::name),
                        json::defaulted("description", &P::description),
                        json::defaulted("price_monthly", &P::price_monthly),
                        json::defaulted("price_yearly", &P::price_yearly), json::defaulted("currency", &P::currency),
                        json::defaulted("max_devices", &P::max_devices),
                        json::defaulted("server_tier_access", &P::server_tier_access),
                        json::defaulted("features", &P::features), json::defaulted("tier", &P::tier),
                        json::defaulted("max_members", &P::max_members),
                        json::defaulted("bandwidth_limit_mbps", &P::bandwidth_limit_mbps));
  }
};

// The answer of GET plans: plan lists under tier keys.
struct PlansResponse {
  std::map<std::string, std::vector<PlanResponse>> plans;
  static constexpr auto describe() {
    return json::record("PlansResponse", json::required("plans", &PlansResponse::plans));
  }
};

// The plans under "free", "personal", "team" and "business", in that order; other keys dropped.
std::vector<PlanResponse> flatten_plans_by_tier(PlansResponse plans);

// The text with its first character upper-cased (full Unicode mapping, possibly several
// characters); the rest unchanged.
std::string capitalize_first(std::string_view text);

// The answer of GET client/version?platform=windows&current=0.5.0 (read from the raw bytes).
struct VersionInfo {
  std::string latest_version;
  std::string download_url;
  bool update_available = false;
  std::string release_notes;
  static constexpr auto describe() {
    using V = VersionInfo;
    return json::record("VersionInfo", json::required("latest_version", &V::latest_version),
                        json::defaulted("download_url", &V::download_url),
                        json::defaulted("update_available", &V::update_available),
                        json::defaulted("release_notes", &V::release_notes));
  }
};

// The answer of POST client/devices/console-link.
struct ConsoleLinkResponse {
  std::string link;
  std::uint32_t expires_in = 0;
  static constexpr auto describe() {
    return json::record("ConsoleLinkResponse", json::required("link", &ConsoleLinkResponse::link),
                        json::defaulted("expires_in", &ConsoleLinkResponse::expires_in));
  }
};

// The body of POST client/devices/console-link.
struct ConsoleLinkRequest {
  std::string console_url;
  std::string return_url;
  static constexpr auto describe() {
    return json::record("ConsoleLinkRequest", json::required("console_url", &ConsoleLinkRequest::console_url),
                        json::required("return_url", &ConsoleLinkRequest::return_url));
  }
};

}  // namespace tarvelo::api
