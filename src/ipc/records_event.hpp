/*
 * Defines the records that carry service state out over IPC and the IpcEvent variant that wraps
 * one of them per message. Every record pairs its members with a constexpr describe() table giving
 * each JSON field name, its member pointer and whether it is required or nullable; serialize hands
 * that table to json::detail::write_fields. Each event kind also carries a static wire name,
 * written as "type" and returned by wire_name(). The conversion functions declared here build
 * payload records from backend api records, and IpcEvent converts implicitly from any kind.
 */
#pragma once
// `IpcEvent`: the one record the service sends back, a union of 25 kinds, and its payload records.
//
//   ipc::IpcEvent ev = ipc::IpcEvent::Error{"CONNECT_FAILED", text};
//   std::string frame;
//   ev.serialize(frame);   // {"type":"error","code":"CONNECT_FAILED","message":"..."}
//
// Events are compact JSON: "type" first, then every field of the kind in its declared order; an
// absent optional value is written as null, never left out.
//
// Naming: the event "profile_info" carries the user's account profile and is
// `IpcEvent::AccountProfile`; `ProfileInfo` is the payload entry of a routing profile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/records_gateway.hpp"
#include "api/records_account.hpp"
#include "api/records_ruleset.hpp"
#include "common/json_record.hpp"
#include "ipc/records_types.hpp"

namespace tarvelo::ipc {

// One probe result inside a `NodeInfo`.
struct PingTestInfo {
  // Copied unchanged from the api test by ping_test_info_from, as is status.
  std::string target;
  std::int32_t latency_ms = 0;  // -1 for a probe whose status is not "ok"
  std::string status;
  // All three fields are required; a failed probe is marked by the -1 latency rather than by a
  // null, which is why latency_ms is signed.
  static constexpr auto describe() {
    return json::record("PingTestInfo", json::required("target", &PingTestInfo::target),
                        json::required("latency_ms", &PingTestInfo::latency_ms),
                        json::required("status", &PingTestInfo::status));
  }
  // Defaulted comparison over every member; IpcEvent's own operator== reaches these record
  // comparisons through its variant.
  friend bool operator==(const PingTestInfo&, const PingTestInfo&) = default;
};

// One node of "nodes_updated".
struct NodeInfo {
  std::string id;
  std::string name;
  std::string country;
  std::string flag;
  std::string country_code;
  // Nullable: an empty optional goes out as null, which keeps "not known" apart from a measured 0.
  std::optional<std::uint32_t> latency_ms;
  std::string gateway_type;
  // Also nullable and independent of latency_ms, so either can be null while the other is set.
  std::optional<std::uint32_t> local_rtt_ms;
  std::optional<std::vector<PingTestInfo>> ping_tests;  // absent (null) differs from empty
  // Six fields are required and always present, even as empty strings; only the three optionals
  // are nullable.
  static constexpr auto describe() {
    using N = NodeInfo;
    return json::record("NodeInfo", json::required("id", &N::id), json::required("name", &N::name),
                        json::required("country", &N::country), json::required("flag", &N::flag),
                        json::required("country_code", &N::country_code), json::nullable("latency_ms", &N::latency_ms),
                        json::required("gateway_type", &N::gateway_type),
                        json::nullable("local_rtt_ms", &N::local_rtt_ms), json::nullable("ping_tests", &N::ping_tests));
  }
  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// One plan of "plans_loaded", with display texts made by the service.
struct PlanInfo {
  std::string id;
  std::string name;
  std::string description;
  // Display strings filled by plan_info_from from the plan's price_monthly_text(),
  // price_yearly_text() and features_text() helpers.
  std::string price_monthly_text;
  std::string price_yearly_text;
  std::uint32_t max_devices = 0;
  std::string features_text;
  static constexpr auto describe() {
    using P = PlanInfo;
    return json::record("PlanInfo", json::required("id", &P::id), json::required("name", &P::name),
                        json::required("description", &P::description),
                        json::required("price_monthly_text", &P::price_monthly_text),
                        json::required("price_yearly_text", &P::price_yearly_text),
                        json::required("max_devices", &P::max_devices),
                        json::required("features_text", &P::features_text));
  }
  friend bool operator==(const PlanInfo&, const PlanInfo&) = default;
};

// One user routing rule of "rules_update".
struct RuleInfo {
  std::string id;
  std::string pattern;
  // A default-constructed RuleInfo is a user rule with action Proxy and empty id and pattern.
  RuleAction action = RuleAction::Proxy;
  RuleSource source = RuleSource::User;
  static constexpr auto describe() {
    return json::record("RuleInfo", json::required("id", &RuleInfo::id), json::required("pattern", &RuleInfo::pattern),
                        json::required("action", &RuleInfo::action), json::required("source", &RuleInfo::source));
  }
  friend bool operator==(const RuleInfo&, const RuleInfo&) = default;
};

// The profile quota of "profiles_updated".
struct QuotaInfo {
  std::uint32_t current = 0;
  std::uint32_t limit = 0;
  // Taken from QuotaResponse::can_create() by quota_info_from; it is not recomputed here from
  // current and limit.
  bool can_create = false;
  static constexpr auto describe() {
    return json::record("QuotaInfo", json::required("current", &QuotaInfo::current),
                        json::required("limit", &QuotaInfo::limit),
                        json::required("can_create", &QuotaInfo::can_create));
  }
  friend bool operator==(const QuotaInfo&, const QuotaInfo&) = default;
};

// The progress of a rule-set download.
struct SyncProgress {
  std::string entity_id;
  std::string entity_type;
  std::string state;
  std::uint32_t downloaded = 0;
  std::uint32_t total = 0;
  // The only nullable member, so downloaded and total are always sent, 0 by default.
  std::optional<std::string> error_message;
  static constexpr auto describe() {
    using S = SyncProgress;
    return json::record("SyncProgress", json::required("entity_id", &S::entity_id),
                        json::required("entity_type", &S::entity_type), json::required("state", &S::state),
                        json::required("downloaded", &S::downloaded), json::required("total", &S::total),
                        json::nullable("error_message", &S::error_message));
  }
  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

// One routing profile (not the account profile).
struct ProfileInfo {
  std::string id;
  std::string name;
  std::string description;
  bool is_active = false;
  std::string default_outbound;
  std::uint32_t rule_set_count = 0;
  // These three sync members are not taken from api::RuleSetProfile; all fields are required, so
  // "none", 0 and 0 are sent when nothing fills them.
  std::string sync_state = "none";
  std::uint32_t sync_downloaded = 0;
  std::uint32_t sync_total = 0;
  static constexpr auto describe() {
    using P = ProfileInfo;
    return json::record("ProfileInfo", json::required("id", &P::id), json::required("name", &P::name),
                        json::required("description", &P::description), json::required("is_active", &P::is_active),
                        json::required("default_outbound", &P::default_outbound),
                        json::required("rule_set_count", &P::rule_set_count),
                        json::required("sync_state", &P::sync_state),
                        json::required("sync_downloaded", &P::sync_downloaded),
                        json::required("sync_total", &P::sync_total));
  }
  friend bool operator==(const ProfileInfo&, const ProfileInfo&) = default;
};

// One rule set of "rule_sets_updated".
struct RuleSetInfo {
  std::string id;
  std::string name;
  std::string outbound;
  // Signed and copied from the api rule set; it is sent next to each entry, and nothing in these
  // records sorts by it.
  std::int32_t display_order = 0;
  std::optional<std::string> rules_json;  // a JSON document carried as one string
  static constexpr auto describe() {
    using R = RuleSetInfo;
    return json::record("RuleSetInfo", json::required("id", &R::id), json::required("name", &R::name),
                        json::required("outbound", &R::outbound), json::required("display_order", &R::display_order),
                        json::nullable("rules_json", &R::rules_json));
  }
  friend bool operator==(const RuleSetInfo&, const RuleSetInfo&) = default;
};

// One official template of "templates_loaded".
struct TemplateInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::uint32_t rule_set_count = 0;
  // Same sync members and defaults as ProfileInfo; collect_template_infos sets only the five
  // members before these.
  std::string sync_state = "none";
  std::uint32_t sync_downloaded = 0;
  std::uint32_t sync_total = 0;
  static constexpr auto describe() {
    using T = TemplateInfo;
    return json::record("TemplateInfo", json::required("id", &T::id), json::required("name", &T::name),
                        json::required("description", &T::description), json::required("category", &T::category),
                        json::required("rule_set_count", &T::rule_set_count),
                        json::required("sync_state", &T::sync_state),
                        json::required("sync_downloaded", &T::sync_downloaded),
                        json::required("sync_total", &T::sync_total));
  }
  friend bool operator==(const TemplateInfo&, const TemplateInfo&) = default;
};

// ---- conversions from the backend records

// A node entry's ping test: "ok" latencies rounded and at least 1, -1 for any other status.
PingTestInfo ping_test_info_from(const api::GatewayPingTest& test);
// A plan with its price and feature texts.
PlanInfo plan_info_from(const api::PlanResponse& plan);
// A routing profile, "sync_state" "none" with both counters 0.
ProfileInfo profile_info_from(const api::RuleSetProfile& profile);
// A rule set with its rules as indented JSON text (null without rules).
RuleSetInfo rule_set_info_from(const api::ProfileRuleSet& rule_set);
// The quota with "can_create" settled.
QuotaInfo quota_info_from(const api::QuotaResponse& quota);
// One `TemplateInfo` per template, in order, "sync_state" "none" with both counters 0.
std::vector<TemplateInfo> collect_template_infos(const std::vector<api::RuleSetTemplate>& templates);

// Each nested struct is one event kind with a static wire name, a defaulted ==, its members and a
// describe() table; the order of the Kind list fixes each kind's variant index.
struct IpcEvent {
// Gives a kind its static constexpr wire string_view, which serialize writes as "type" and
// wire_name returns. It is undefined after the last kind, so the macro does not reach files that
// include this header.
#define TARVELO_IPC_EVENT_NAME(wire_text) static constexpr std::string_view wire = wire_text
  struct StatusChanged {
    TARVELO_IPC_EVENT_NAME("status_changed");
    friend bool operator==(const StatusChanged&, const StatusChanged&) = default;
    // A default StatusChanged reports Disconnected with an empty mode and no selected node, which
    // goes out as null.
    VpnStatus status = VpnStatus::Disconnected;
    std::string mode;
    std::optional<std::string> selected_node_id;
    static constexpr auto describe() {
      using E = StatusChanged;
      return json::record("StatusChanged", json::required("status", &E::status), json::required("mode", &E::mode),
                          json::nullable("selected_node_id", &E::selected_node_id));
    }
  };
  struct StatsUpdate {
    TARVELO_IPC_EVENT_NAME("stats_update");
    friend bool operator==(const StatsUpdate&, const StatsUpdate&) = default;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    static constexpr auto describe() {
      return json::record("StatsUpdate", json::required("rx_bytes", &StatsUpdate::rx_bytes),
                          json::required("tx_bytes", &StatsUpdate::tx_bytes));
    }
  };
  struct NodesUpdated {
    TARVELO_IPC_EVENT_NAME("nodes_updated");
    friend bool operator==(const NodesUpdated&, const NodesUpdated&) = default;
    std::vector<NodeInfo> nodes;
    static constexpr auto describe() { return json::record("NodesUpdated", json::required("nodes", &NodesUpdated::nodes)); }
  };
  struct AuthResult {
    TARVELO_IPC_EVENT_NAME("auth_result");
    friend bool operator==(const AuthResult&, const AuthResult&) = default;
    // success and is_temporary are always sent; email and message are null when empty, so a
    // failure can carry a message with no email.
    bool success = false;
    bool is_temporary = false;
    std::optional<std::string> email;
    std::optional<std::string> message;
    static constexpr auto describe() {
      using E = AuthResult;
      return json::record("AuthResult", json::required("success", &E::success),
                          json::required("is_temporary", &E::is_temporary), json::nullable("email", &E::email),
                          json::nullable("message", &E::message));
    }
  };
  // "profile_info": the user's account profile.
  struct AccountProfile {
    TARVELO_IPC_EVENT_NAME("profile_info");
    friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
    std::string email;
    // The only nullable member; email and role are always sent, possibly as empty strings.
    std::optional<std::string> name;
    bool is_temporary = false;
    std::string role;
    static constexpr auto describe() {
      using E = AccountProfile;
      return json::record("ProfileInfo", json::required("email", &E::email), json::nullable("name", &E::name),
                          json::required("is_temporary", &E::is_temporary), json::required("role", &E::role));
    }
  };
  struct Error {
    TARVELO_IPC_EVENT_NAME("error");
    friend bool operator==(const Error&, const Error&) = default;
    // Both fields are required, so an error without text still carries an empty message.
    std::string code;
    std::string message;
    static constexpr auto describe() {
      return json::record("Error", json::required("code", &Error::code), json::required("message", &Error::message));
    }
  };
  struct Ok {
    TARVELO_IPC_EVENT_NAME("ok");
    friend bool operator==(const Ok&, const Ok&) = default;
    std::string message;
    static constexpr auto describe() { return json::record("Ok", json::required("message", &Ok::message)); }
  };
  struct SpeedUpdate {
    TARVELO_IPC_EVENT_NAME("speed_update");
    friend bool operator==(const SpeedUpdate&, const SpeedUpdate&) = default;
    std::uint64_t rx_bps = 0;
    std::uint64_t tx_bps = 0;
    static constexpr auto describe() {
      return json::record("SpeedUpdate", json::required("rx_bps", &SpeedUpdate::rx_bps),
                          json::required("tx_bps", &SpeedUpdate::tx_bps));
    }
  };
  struct PublicIpUpdate {
    TARVELO_IPC_EVENT_NAME("public_ip_update");
    friend bool operator==(const PublicIpUpdate&, const PublicIpUpdate&) = default;
    std::string ip;
    static constexpr auto describe() { return json::record("PublicIpUpdate", json::required("ip", &PublicIpUpdate::ip)); }
  };
  struct SubscriptionUpdate {
    TARVELO_IPC_EVENT_NAME("subscription_update");
    friend bool operator==(const SubscriptionUpdate&, const SubscriptionUpdate&) = default;
    // Holds the display form, capitalised by from() or "Free" from free_plan(), not the raw plan
    // value.
    std::string plan_name;
    std::optional<std::string> expires_at;
    std::uint64_t bandwidth_used_bytes = 0;
    std::uint64_t bandwidth_limit_bytes = 0;
    bool show_upgrade_banner = false;
    // Neither from() nor free_plan() sets this, so it is null unless a caller fills it in
    // afterwards.
    std::optional<std::string> bandwidth_banner_text;

    // The update for a subscription answer: plan name capitalised, traffic in bytes, banner only
    // for the plan "free".
    static SubscriptionUpdate from(const api::SubscriptionResponse& s);
    // The neutral reply when the subscription could not be fetched: the plan "Free".
    static SubscriptionUpdate free_plan();

    // Six fields, of which only expires_at and the banner text are nullable.
    static constexpr auto describe() {
      using E = SubscriptionUpdate;
      return json::record("SubscriptionUpdate", json::required("plan_name", &E::plan_name),
                          json::nullable("expires_at", &E::expires_at),
                          json::required("bandwidth_used_bytes", &E::bandwidth_used_bytes),
                          json::required("bandwidth_limit_bytes", &E::bandwidth_limit_bytes),
                          json::required("show_upgrade_banner", &E::show_upgrade_banner),
                          json::nullable("bandwidth_banner_text", &E::bandwidth_banner_text));
    }
  };
  struct PlansLoaded {
    TARVELO_IPC_EVENT_NAME("plans_loaded");
    friend bool operator==(const PlansLoaded&, const PlansLoaded&) = default;
    // Required, so an empty plan list is still sent and never turned into null.
    std::vector<PlanInfo> plans;
    static constexpr auto describe() { return json::record("PlansLoaded", json::required("plans", &PlansLoaded::plans)); }
  };
  struct RulesUpdate {
    TARVELO_IPC_EVENT_NAME("rules_update");
    friend bool operator==(const RulesUpdate&, const RulesUpdate&) = default;
    std::vector<RuleInfo> rules;
    static constexpr auto describe() { return json::record("RulesUpdate", json::required("rules", &RulesUpdate::rules)); }
  };
  struct RuleError {
    TARVELO_IPC_EVENT_NAME("rule_error");
    friend bool operator==(const RuleError&, const RuleError&) = default;
    std::string message;
    static constexpr auto describe() { return json::record("RuleError", json::required("message", &RuleError::message)); }
  };
  struct ProfilesUpdated {
    TARVELO_IPC_EVENT_NAME("profiles_updated");
    friend bool operator==(const ProfilesUpdated&, const ProfilesUpdated&) = default;
    // The list is required while the quota may be null on its own, so a failed quota lookup does
    // not hold back the profiles.
    std::vector<ProfileInfo> profiles;
    std::optional<QuotaInfo> quota;  // null when the quota request failed
    static constexpr auto describe() {
      return json::record("ProfilesUpdated", json::required("profiles", &ProfilesUpdated::profiles),
                          json::nullable("quota", &ProfilesUpdated::quota));
    }
  };
  struct ActiveStateChanged {
    TARVELO_IPC_EVENT_NAME("active_state_changed");
    friend bool operator==(const ActiveStateChanged&, const ActiveStateChanged&) = default;
    // Both are required strings; this record does not limit which values active_type takes.
    std::string active_type;
    std::string active_id;
    static constexpr auto describe() {
      return json::record("ActiveStateChanged", json::required("active_type", &ActiveStateChanged::active_type),
                          json::required("active_id", &ActiveStateChanged::active_id));
    }
  };
  struct RuleSetsUpdated {
    TARVELO_IPC_EVENT_NAME("rule_sets_updated");
    friend bool operator==(const RuleSetsUpdated&, const RuleSetsUpdated&) = default;
    // Names the profile whose rule sets follow; rule_sets may be empty.
    std::string profile_id;
    std::vector<RuleSetInfo> rule_sets;
    static constexpr auto describe() {
      return json::record("RuleSetsUpdated", json::required("profile_id", &RuleSetsUpdated::profile_id),
                          json::required("rule_sets", &RuleSetsUpdated::rule_sets));
    }
  };
  struct TemplatesLoaded {
    TARVELO_IPC_EVENT_NAME("templates_loaded");
    friend bool operator==(const TemplatesLoaded&, const TemplatesLoaded&) = default;
    // Filled by collect_template_infos, one entry per api template in the same order.
    std::vector<TemplateInfo> templates;
    static constexpr auto describe() {
      return json::record("TemplatesLoaded", json::required("templates", &TemplatesLoaded::templates));
    }
  };
  struct ShareCodeResult {
    TARVELO_IPC_EVENT_NAME("share_code_result");
    friend bool operator==(const ShareCodeResult&, const ShareCodeResult&) = default;
    std::string share_code;
    static constexpr auto describe() {
      // The only descriptor entry in these records marked hidden(); the value is still a required
      // member of the event.
      return json::record("ShareCodeResult", json::required("share_code", &ShareCodeResult::share_code).hidden());
    }
  };
  struct ProfileImported {
    TARVELO_IPC_EVENT_NAME("profile_imported");
    friend bool operator==(const ProfileImported&, const ProfileImported&) = default;
    // Nests a full routing ProfileInfo, sync members included, under "profile".
    ProfileInfo profile;
    static constexpr auto describe() {
      return json::record("ProfileImported", json::required("profile", &ProfileImported::profile));
    }
  };
  struct DnsConfigUpdated {
    TARVELO_IPC_EVENT_NAME("dns_config_updated");
    friend bool operator==(const DnsConfigUpdated&, const DnsConfigUpdated&) = default;
    // Holds api::DnsConfig directly, with no IPC-side copy as the other payloads have.
    api::DnsConfig config;
    static constexpr auto describe() {
      return json::record("DnsConfigUpdated", json::required("config", &DnsConfigUpdated::config));
    }
  };
  struct SyncProgressUpdate {
    TARVELO_IPC_EVENT_NAME("sync_progress_update");
    friend bool operator==(const SyncProgressUpdate&, const SyncProgressUpdate&) = default;
    // Wraps a whole SyncProgress under "progress" instead of flattening its fields into the event.
    SyncProgress progress;
    static constexpr auto describe() {
      return json::record("SyncProgressUpdate", json::required("progress", &SyncProgressUpdate::progress));
    }
  };
  struct ProfileError {
    TARVELO_IPC_EVENT_NAME("profile_error");
    friend bool operator==(const ProfileError&, const ProfileError&) = default;
    // Same shape as Error but a separate kind with its own wire name.
    std::string code;
    std::string message;
    static constexpr auto describe() {
      return json::record("ProfileError", json::required("code", &ProfileError::code),
                          json::required("message", &ProfileError::message));
    }
  };
  struct ConsoleLinkResult {
    TARVELO_IPC_EVENT_NAME("console_link_result");
    friend bool operator==(const ConsoleLinkResult&, const ConsoleLinkResult&) = default;
    std::string link;
    static constexpr auto describe() {
      return json::record("ConsoleLinkResult", json::required("link", &ConsoleLinkResult::link));
    }
  };
  struct SessionExpired {
    TARVELO_IPC_EVENT_NAME("session_expired");
    friend bool operator==(const SessionExpired&, const SessionExpired&) = default;
    std::string message;
    static constexpr auto describe() {
      return json::record("SessionExpired", json::required("message", &SessionExpired::message));
    }
  };
  struct UpdateAvailable {
    TARVELO_IPC_EVENT_NAME("update_available");
    friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
    std::string latest_version;
    std::string download_url;
    std::string release_notes;
    // All three strings are required and sent even when empty.
    static constexpr auto describe() {
      using E = UpdateAvailable;
      return json::record("UpdateAvailable", json::required("latest_version", &E::latest_version),
                          json::required("download_url", &E::download_url),
                          json::required("release_notes", &E::release_notes));
    }
  };
#undef TARVELO_IPC_EVENT_NAME

  using Kind = std::variant<StatusChanged, StatsUpdate, NodesUpdated, AuthResult, AccountProfile, Error, Ok,
                            SpeedUpdate, PublicIpUpdate, SubscriptionUpdate, PlansLoaded, RulesUpdate, RuleError,
                            ProfilesUpdated, ActiveStateChanged, RuleSetsUpdated, TemplatesLoaded, ShareCodeResult,
                            ProfileImported, DnsConfigUpdated, SyncProgressUpdate, ProfileError, ConsoleLinkResult,
                            SessionExpired, UpdateAvailable>;
  // Computed from Kind, so it follows the list when a kind is added or removed.
  static constexpr std::size_t kKinds = std::variant_size_v<Kind>;

  // The only data member: which kind this event is, together with its payload.
  Kind kind;

  // Accepts only what std::variant's converting constructor can take. Since Kind cannot be built
  // from an IpcEvent, copies and moves of IpcEvent still go to the implicit copy and move
  // constructors and not to this template.
  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  IpcEvent(K&& k) : kind(std::forward<K>(k)) {}  // NOLINT: implicit from any kind

  // Defaulted over kind: std::variant equality compares the active index first, then the
  // alternatives' own defaulted operator==, so events of different kinds never compare equal.
  friend bool operator==(const IpcEvent&, const IpcEvent&) = default;

  // Appends the event's compact JSON text to `out`. Cannot fail.
  void serialize(std::string& out) const;
  // Returns the same text serialize would append, in a new string.
  std::string to_json() const;
  // "status_changed", "error", ...
  std::string_view wire_name() const;
  // One-line log form, like the commands'.
  std::string log_form() const;
};

}  // namespace tarvelo::ipc
