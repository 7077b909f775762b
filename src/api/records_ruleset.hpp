#pragma once
// Rule-set profile records: profiles, rule sets, templates, quota, share codes, DNS settings.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"

namespace tarvelo::api {

// The rule content of a rule set; the rules are kept as generic JSON values.
struct SingBoxRulesJson {
  std::uint32_t version = 0;
  std::vector<json::Value> rules;

  // The text the user interface receives: indented by 2 spaces, "version" then "rules", keys of
  // the rules' objects in ascending byte order, no final line break.
  std::string to_display_text() const;

  static constexpr auto describe() {
    return json::record("SingBoxRulesJson", json::defaulted("version", &SingBoxRulesJson::version),
                        json::defaulted("rules", &SingBoxRulesJson::rules));
  }
  friend bool operator==(const SingBoxRulesJson&, const SingBoxRulesJson&) = default;
};

// Reads the "rules_json" text of an "update_rule_set" command: nothing for the empty text,
// otherwise one `SingBoxRulesJson` (object or array form, whitespace only after it) or the
// reader's error, which the command reports instead of sending the update without rules.
std::expected<std::optional<SingBoxRulesJson>, json::Error> parse_rules_text(std::string_view text);

struct ProfileRuleSet {
  std::string id;
  std::string name;
  std::string outbound = "tunnel";
  std::int32_t display_order = 0;
  std::uint32_t sing_box_version = 0;
  std::optional<SingBoxRulesJson> rules_json;

  // The rules text for the user interface, or nothing without rules.
  std::optional<std::string> rules_text() const;

  static constexpr auto describe() {
    using P = ProfileRuleSet;
    return json::record("ProfileRuleSet", json::required("id", &P::id), json::required("name", &P::name),
                        json::defaulted("outbound", &P::outbound, "tunnel"),
                        json::defaulted("display_order", &P::display_order),
                        json::defaulted("sing_box_version", &P::sing_box_version),
                        json::optional("rules_json", &P::rules_json).absent_if_short());
  }
};

// One routing profile of the user.
struct RuleSetProfile {
  std::string id;
  std::string name;
  std::string description;
  bool is_active = false;
  std::string default_outbound = "tunnel";
  std::string visibility;
  std::uint32_t rule_set_count = 0;
  std::vector<ProfileRuleSet> rule_sets;
  static constexpr auto describe() {
    using P = RuleSetProfile;
    return json::record("RuleSetProfile", json::required("id", &P::id), json::required("name", &P::name),
                        json::defaulted("description", &P::description),
                        json::defaulted("is_active", &P::is_active),
                        json::defaulted("default_outbound", &P::default_outbound, "tunnel"),
                        json::defaulted("visibility", &P::visibility),
                        json::defaulted("rule_set_count", &P::rule_set_count),
                        json::defaulted("rule_sets", &P::rule_sets));
  }
};

// One official template.
struct RuleSetTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::uint32_t rule_set_count = 0;
  std::string default_outbound;
  std::vector<ProfileRuleSet> rule_sets;
  static constexpr auto describe() {
    using T = RuleSetTemplate;
    return json::record("RuleSetTemplate", json::required("id", &T::id), json::required("name", &T::name),
                        json::defaulted("description", &T::description), json::defaulted("category", &T::category),
                        json::defaulted("rule_set_count", &T::rule_set_count),
                        json::defaulted("default_outbound", &T::default_outbound),
                        json::defaulted("rule_sets", &T::rule_sets));
  }
};

// The answer of GET client/rule-set-profiles/quota ("used", "max", "can_create" accepted too).
struct QuotaResponse {
  std::uint32_t current = 0;
  std::uint32_t limit = 0;
  std::optional<bool> allowed;

  // "allowed" when present; otherwise true when the limit is 0 or not reached.
  bool can_create() const { return allowed.value_or(limit == 0 || current < limit); }

  static constexpr auto describe() {
    using Q = QuotaResponse;
    return json::record("QuotaResponse", json::required("current", &Q::current).also("used"),
                        json::required("limit", &Q::limit).also("max"),
                        json::optional("allowed", &Q::allowed).also("can_create"));
  }
};

struct ShareCodeResponse {
  std::string share_code;
  std::optional<std::string> expires_at;
  static constexpr auto describe() {
    return json::record("ShareCodeResponse", json::required("share_code", &ShareCodeResponse::share_code).hidden(),
                        json::optional("expires_at", &ShareCodeResponse::expires_at).absent_if_short());
  }
};

struct ImportShareCodeResponse {
  RuleSetProfile profile;
  static constexpr auto describe() {
    return json::record("ImportShareCodeResponse", json::required("profile", &ImportShareCodeResponse::profile));
  }
};

// A profile's DNS settings: answer, request body and the "config" of "dns_config_updated".
struct DnsConfig {
  std::vector<std::string> servers;
  bool use_custom = false;
  static constexpr auto describe() {
    return json::record("DnsConfig", json::defaulted("servers", &DnsConfig::servers),
                        json::defaulted("use_custom", &DnsConfig::use_custom));
  }
  friend bool operator==(const DnsConfig&, const DnsConfig&) = default;
};

struct ProfilesResponse {
  std::vector<RuleSetProfile> profiles;
  static constexpr auto describe() {
    return json::record("ProfilesResponse", json::required("profiles", &ProfilesResponse::profiles));
  }
};

struct RuleSetsResponse {
  std::vector<ProfileRuleSet> rule_sets;
  static constexpr auto describe() {
    return json::record("RuleSetsResponse", json::required("rule_sets", &RuleSetsResponse::rule_sets));
  }
};

struct TemplatesResponse {
  std::vector<RuleSetTemplate> templates;
  static constexpr auto describe() {
    return json::record("TemplatesResponse", json::required("templates", &TemplatesResponse::templates));
  }
};

// ---- request bodies

struct CreateProfileRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> default_outbound;

  // The body for a "create_profile" command: no "description" when the text is empty, the
  // default outbound always (an empty text included).
  static CreateProfileRequest from_command(std::string name, std::string description, std::string default_outbound);
  static constexpr auto describe() {
    using C = CreateProfileRequest;
    return json::record("CreateProfileRequest", json::required("name", &C::name),
                        json::optional("description", &C::description),
                        json::optional("default_outbound", &C::default_outbound));
  }
};

struct UpdateProfileRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> default_outbound;
  static constexpr auto describe() {
    using U = UpdateProfileRequest;
    return json::record("UpdateProfileRequest", json::optional("name", &U::name),
                        json::optional("description", &U::description),
                        json::optional("default_outbound", &U::default_outbound));
  }
};

struct CreateRuleSetRequest {
  std::string name;
  std::optional<std::string> outbound;
  std::optional<std::uint32_t> sing_box_version;
  std::optional<SingBoxRulesJson> rules_json;
  static constexpr auto describe() {
    using C = CreateRuleSetRequest;
    return json::record("CreateRuleSetRequest", json::required("name", &C::name),
                        json::optional("outbound", &C::outbound),
                        json::optional("sing_box_version", &C::sing_box_version),
                        json::optional("rules_json", &C::rules_json));
  }
};

struct UpdateRuleSetRequest {
  std::optional<std::string> name;
  std::optional<std::string> outbound;
  std::optional<SingBoxRulesJson> rules_json;

  // The body for an "update_rule_set" command: name and outbound always, the rules read from the
  // command's text (none for the empty text). A text that does not read gives the reader's error,
  // so the command can fail instead of dropping the user's rules without a word.
  static std::expected<UpdateRuleSetRequest, json::Error> from_command(std::string name, std::string outbound,
                                                                       std::string_view rules_text);
  static constexpr auto describe() {
    using U = UpdateRuleSetRequest;
    return json::record("UpdateRuleSetRequest", json::optional("name", &U::name),
                        json::optional("outbound", &U::outbound), json::optional("rules_json", &U::rules_json));
  }
};

struct ReorderRuleSetsRequest {
  std::vector<std::string> rule_set_ids;
  static constexpr auto describe() {
    return json::record("ReorderRuleSetsRequest",
                        json::required("rule_set_ids", &ReorderRuleSetsRequest::rule_set_ids));
  }
};

struct ImportShareCodeRequest {
  std::string share_code;
  static constexpr auto describe() {
    return json::record("ImportShareCodeRequest",
                        json::required("share_code", &ImportShareCodeRequest::share_code).hidden());
  }
};

}  // namespace tarvelo::api
