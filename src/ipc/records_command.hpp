/*
 * Declares `IpcCommand` as a variant of small records, one per command kind. Each record carries a
 * static `wire` name, used as the "type" tag, and a constexpr `describe()` listing its fields in
 * order. That list drives reading, with keys in the object form and positions in the array form,
 * and the log form, where fields marked `hidden()` are shortened. The variant's order fixes the
 * kind indices shared by the parser's name table and builder table. Fieldless kinds come from a
 * local macro, which is undefined at the end so includers never see it.
 */
#pragma once
// `IpcCommand`: the one record the user interface sends, a union of 43 kinds tagged by "type".
//
//   auto cmd = ipc::IpcCommand::deserialize(frame_text);   // expected<IpcCommand, json::Error>
//   if (auto* c = std::get_if<ipc::IpcCommand::Connect>(&cmd->kind)) use(c->node_id);
//   TLOG_DEBUG(..., fmt::format("IPC command: {}", cmd->log_form()));
//
// Reading: the object form {"type": "<wire name>", fields...} ("type" anywhere, other keys
// ignored) or the array form ["<wire name>", fields in declared order]. Every field is required,
// null is never accepted, and the ignored members count toward the nesting limit of 127 levels.
// The log form shows every field except the secrets (device key, one-time and authorisation codes,
// code verifiers, merge tokens, share codes), which are shortened to their first 8 characters.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_record.hpp"
#include "ipc/records_types.hpp"

namespace tarvelo::json {
// "action" of "add_rule": one of the wire names as a string, or an object whose single key is one
// of them with null or an empty object as its value.
template <>
struct Codec<ipc::RuleAction> {
  // The same text `read` passes to `invalid_type` when the value is neither a string nor a map.
  static std::string expected() { return "string or map"; }
  static bool read(Reader& r, ipc::RuleAction& v);
  // Always writes the plain string form, which reads back through the string branch.
  static void write(Writer& w, ipc::RuleAction v) { w.string(ipc::wire_name(v)); }
  // The log name, e.g. `Proxy`, rather than the wire name.
  static void debug(std::string& out, ipc::RuleAction v) { out += ipc::log_name(v); }
};
}  // namespace tarvelo::json

namespace tarvelo::ipc {

// A kind with no fields. In the object form only "type" is needed; in the array form the wire name
// must be the sole element. Its `describe()` lists nothing, so its log form is the bare name.
#define TARVELO_IPC_FIELDLESS(Type, wire_text)                              \
  struct Type {                                                             \
    static constexpr std::string_view wire = wire_text;                     \
    static constexpr auto describe() { return json::record(#Type); }        \
    friend bool operator==(const Type&, const Type&) = default;             \
  }

// Any frame must match exactly one alternative of `Kind`; the parser builds that alternative and
// nothing else.
struct IpcCommand {
  struct Connect {
    // Wire names must differ between kinds, since the parser takes the first match and would never
    // reach a later duplicate.
    static constexpr std::string_view wire = "connect";
    std::string node_id;
    // Each `required` pairs a JSON key with a member; the key is what the object form matches, and
    // the order is what the array form follows.
    static constexpr auto describe() { return json::record("Connect", json::required("node_id", &Connect::node_id)); }
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  TARVELO_IPC_FIELDLESS(Disconnect, "disconnect");
  struct SelectNode {
    static constexpr std::string_view wire = "select_node";
    std::string node_id;
    static constexpr auto describe() {
      return json::record("SelectNode", json::required("node_id", &SelectNode::node_id));
    }
    friend bool operator==(const SelectNode&, const SelectNode&) = default;
  };
  TARVELO_IPC_FIELDLESS(GetStatus, "get_status");
  TARVELO_IPC_FIELDLESS(GetStats, "get_stats");
  TARVELO_IPC_FIELDLESS(GetNodes, "get_nodes");
  TARVELO_IPC_FIELDLESS(GetProfile, "get_profile");
  struct Login {
    static constexpr std::string_view wire = "login";
    std::string token;  // a device key
    // `hidden()` affects only the log form; the token is read and kept in full.
    static constexpr auto describe() { return json::record("Login", json::required("token", &Login::token).hidden()); }
    friend bool operator==(const Login&, const Login&) = default;
  };
  TARVELO_IPC_FIELDLESS(Logout, "logout");
  struct SendOtp {
    static constexpr std::string_view wire = "send_otp";
    std::string email;
    static constexpr auto describe() { return json::record("SendOtp", json::required("email", &SendOtp::email)); }
    friend bool operator==(const SendOtp&, const SendOtp&) = default;
  };
  struct VerifyOtp {
    static constexpr std::string_view wire = "verify_otp";
    std::string email;
    // Only the code is hidden; the email appears in the log form as written.
    std::string code;
    static constexpr auto describe() {
      return json::record("VerifyOtp", json::required("email", &VerifyOtp::email),
                          json::required("code", &VerifyOtp::code).hidden());
    }
    friend bool operator==(const VerifyOtp&, const VerifyOtp&) = default;
  };
  struct OAuthGoogleExchange {
    static constexpr std::string_view wire = "oauth_google_exchange";
    std::string code;
    std::string code_verifier;
    std::string redirect_uri;
    static constexpr auto describe() {
      using K = OAuthGoogleExchange;
      // Both the code and its verifier are hidden, while the redirect URI is logged.
      return json::record("OAuthGoogleExchange", json::required("code", &K::code).hidden(),
                          json::required("code_verifier", &K::code_verifier).hidden(),
                          json::required("redirect_uri", &K::redirect_uri));
    }
    friend bool operator==(const OAuthGoogleExchange&, const OAuthGoogleExchange&) = default;
  };
  struct OAuthGithubExchange {
    static constexpr std::string_view wire = "oauth_github_exchange";
    std::string code;
    std::string redirect_uri;
    static constexpr auto describe() {
      using K = OAuthGithubExchange;
      return json::record("OAuthGithubExchange", json::required("code", &K::code).hidden(),
                          json::required("redirect_uri", &K::redirect_uri));
    }
    friend bool operator==(const OAuthGithubExchange&, const OAuthGithubExchange&) = default;
  };
  struct ConfirmMerge {
    static constexpr std::string_view wire = "confirm_merge";
    std::string merge_token;
    // The choice is an arbitrary string here; nothing in this reader checks its value.
    std::string choice;
    static constexpr auto describe() {
      return json::record("ConfirmMerge", json::required("merge_token", &ConfirmMerge::merge_token).hidden(),
                          json::required("choice", &ConfirmMerge::choice));
    }
    friend bool operator==(const ConfirmMerge&, const ConfirmMerge&) = default;
  };
  struct SetMode {
    static constexpr std::string_view wire = "set_mode";
    // Any string is accepted as the mode.
    std::string mode;
    static constexpr auto describe() { return json::record("SetMode", json::required("mode", &SetMode::mode)); }
    friend bool operator==(const SetMode&, const SetMode&) = default;
  };
  TARVELO_IPC_FIELDLESS(GetRules, "get_rules");
  struct AddRule {
    static constexpr std::string_view wire = "add_rule";
    std::string pattern;
    // The default matters only for a default-constructed record; reading always sets it because
    // the field is required.
    RuleAction action = RuleAction::Proxy;
    static constexpr auto describe() {
      return json::record("AddRule", json::required("pattern", &AddRule::pattern),
                          json::required("action", &AddRule::action));
    }
    friend bool operator==(const AddRule&, const AddRule&) = default;
  };
  struct RemoveRule {
    static constexpr std::string_view wire = "remove_rule";
    std::string id;
    static constexpr auto describe() { return json::record("RemoveRule", json::required("id", &RemoveRule::id)); }
    friend bool operator==(const RemoveRule&, const RemoveRule&) = default;
  };
  TARVELO_IPC_FIELDLESS(SyncRules, "sync_rules");
  TARVELO_IPC_FIELDLESS(GetSubscription, "get_subscription");
  TARVELO_IPC_FIELDLESS(GetPlans, "get_plans");
  TARVELO_IPC_FIELDLESS(GetPublicIp, "get_public_ip");
  TARVELO_IPC_FIELDLESS(GetProfiles, "get_profiles");
  struct ActivateProfile {
    static constexpr std::string_view wire = "activate_profile";
    std::string profile_id;
    static constexpr auto describe() {
      return json::record("ActivateProfile", json::required("profile_id", &ActivateProfile::profile_id));
    }
    friend bool operator==(const ActivateProfile&, const ActivateProfile&) = default;
  };
  struct CreateProfile {
    static constexpr std::string_view wire = "create_profile";
    // All three fields must be present, though an empty string is accepted for each.
    std::string name;
    std::string description;
    std::string default_outbound;
    static constexpr auto describe() {
      using K = CreateProfile;
      return json::record("CreateProfile", json::required("name", &K::name),
                          json::required("description", &K::description),
                          json::required("default_outbound", &K::default_outbound));
    }
    friend bool operator==(const CreateProfile&, const CreateProfile&) = default;
  };
  struct UpdateProfile {
    static constexpr std::string_view wire = "update_profile";
    std::string profile_id;
    std::string name;
    std::string description;
    std::string default_outbound;
    static constexpr auto describe() {
      using K = UpdateProfile;
      return json::record("UpdateProfile", json::required("profile_id", &K::profile_id),
                          json::required("name", &K::name), json::required("description", &K::description),
                          json::required("default_outbound", &K::default_outbound));
    }
    friend bool operator==(const UpdateProfile&, const UpdateProfile&) = default;
  };
  struct DeleteProfile {
    static constexpr std::string_view wire = "delete_profile";
    std::string profile_id;
    static constexpr auto describe() {
      return json::record("DeleteProfile", json::required("profile_id", &DeleteProfile::profile_id));
    }
    friend bool operator==(const DeleteProfile&, const DeleteProfile&) = default;
  };
  TARVELO_IPC_FIELDLESS(GetProfileQuota, "get_profile_quota");
  struct GetRuleSets {
    static constexpr std::string_view wire = "get_rule_sets";
    std::string profile_id;
    static constexpr auto describe() {
      return json::record("GetRuleSets", json::required("profile_id", &GetRuleSets::profile_id));
    }
    friend bool operator==(const GetRuleSets&, const GetRuleSets&) = default;
  };
  struct AddRuleSet {
    static constexpr std::string_view wire = "add_rule_set";
    std::string profile_id;
    std::string name;
    std::string outbound;
    static constexpr auto describe() {
      using K = AddRuleSet;
      return json::record("AddRuleSet", json::required("profile_id", &K::profile_id), json::required("name", &K::name),
                          json::required("outbound", &K::outbound));
    }
    friend bool operator==(const AddRuleSet&, const AddRuleSet&) = default;
  };
  struct UpdateRuleSet {
    static constexpr std::string_view wire = "update_rule_set";
    std::string profile_id;
    std::string rule_set_id;
    std::string name;
    std::string outbound;
    // Arrives as a JSON string, so an embedded document must be escaped inside it; this reader
    // never parses its contents.
    std::string rules_json;  // a JSON document carried as text, possibly empty
    static constexpr auto describe() {
      using K = UpdateRuleSet;
      return json::record("UpdateRuleSet", json::required("profile_id", &K::profile_id),
                          json::required("rule_set_id", &K::rule_set_id), json::required("name", &K::name),
                          json::required("outbound", &K::outbound), json::required("rules_json", &K::rules_json));
    }
    friend bool operator==(const UpdateRuleSet&, const UpdateRuleSet&) = default;
  };
  struct DeleteRuleSet {
    static constexpr std::string_view wire = "delete_rule_set";
    std::string profile_id;
    std::string rule_set_id;
    static constexpr auto describe() {
      return json::record("DeleteRuleSet", json::required("profile_id", &DeleteRuleSet::profile_id),
                          json::required("rule_set_id", &DeleteRuleSet::rule_set_id));
    }
    friend bool operator==(const DeleteRuleSet&, const DeleteRuleSet&) = default;
  };
  struct ReorderRuleSets {
    static constexpr std::string_view wire = "reorder_rule_sets";
    std::string profile_id;
    // A JSON array of strings; element order is kept as sent.
    std::vector<std::string> rule_set_ids;
    static constexpr auto describe() {
      return json::record("ReorderRuleSets", json::required("profile_id", &ReorderRuleSets::profile_id),
                          json::required("rule_set_ids", &ReorderRuleSets::rule_set_ids));
    }
    friend bool operator==(const ReorderRuleSets&, const ReorderRuleSets&) = default;
  };
  TARVELO_IPC_FIELDLESS(GetTemplates, "get_templates");
  struct ForkTemplate {
    static constexpr std::string_view wire = "fork_template";
    std::string template_id;
    static constexpr auto describe() {
      return json::record("ForkTemplate", json::required("template_id", &ForkTemplate::template_id));
    }
    friend bool operator==(const ForkTemplate&, const ForkTemplate&) = default;
  };
  struct GenerateShareCode {
    static constexpr std::string_view wire = "generate_share_code";
    std::string profile_id;
    static constexpr auto describe() {
      return json::record("GenerateShareCode", json::required("profile_id", &GenerateShareCode::profile_id));
    }
    friend bool operator==(const GenerateShareCode&, const GenerateShareCode&) = default;
  };
  struct ImportShareCode {
    static constexpr std::string_view wire = "import_share_code";
    std::string share_code;
    static constexpr auto describe() {
      // The share code is hidden like the other secrets.
      return json::record("ImportShareCode", json::required("share_code", &ImportShareCode::share_code).hidden());
    }
    friend bool operator==(const ImportShareCode&, const ImportShareCode&) = default;
  };
  struct GetDnsConfig {
    static constexpr std::string_view wire = "get_dns_config";
    std::string profile_id;
    static constexpr auto describe() {
      return json::record("GetDnsConfig", json::required("profile_id", &GetDnsConfig::profile_id));
    }
    friend bool operator==(const GetDnsConfig&, const GetDnsConfig&) = default;
  };
  struct UpdateDnsConfig {
    static constexpr std::string_view wire = "update_dns_config";
    std::string profile_id;
    std::vector<std::string> servers;
    // Must be a JSON boolean; the default applies only before reading.
    bool use_custom = false;
    static constexpr auto describe() {
      using K = UpdateDnsConfig;
      return json::record("UpdateDnsConfig", json::required("profile_id", &K::profile_id),
                          json::required("servers", &K::servers), json::required("use_custom", &K::use_custom));
    }
    friend bool operator==(const UpdateDnsConfig&, const UpdateDnsConfig&) = default;
  };
  struct SyncProfile {
    static constexpr std::string_view wire = "sync_profile";
    std::string profile_id;
    static constexpr auto describe() {
      return json::record("SyncProfile", json::required("profile_id", &SyncProfile::profile_id));
    }
    friend bool operator==(const SyncProfile&, const SyncProfile&) = default;
  };
  struct ActivateTemplate {
    static constexpr std::string_view wire = "activate_template";
    std::string template_id;
    static constexpr auto describe() {
      return json::record("ActivateTemplate", json::required("template_id", &ActivateTemplate::template_id));
    }
    friend bool operator==(const ActivateTemplate&, const ActivateTemplate&) = default;
  };
  struct GenerateConsoleLink {
    static constexpr std::string_view wire = "generate_console_link";
    // Read as any string; no URL form is enforced here.
    std::string redirect;
    static constexpr auto describe() {
      return json::record("GenerateConsoleLink", json::required("redirect", &GenerateConsoleLink::redirect));
    }
    friend bool operator==(const GenerateConsoleLink&, const GenerateConsoleLink&) = default;
  };
  // The last alternative; its index is `kKinds - 1`.
  TARVELO_IPC_FIELDLESS(CheckUpdate, "check_update");

  // The kinds in their declared order (the order of the unmatched-kind message and of dispatch).
  using Kind = std::variant<Connect, Disconnect, SelectNode, GetStatus, GetStats, GetNodes, GetProfile, Login, Logout,
                            SendOtp, VerifyOtp, OAuthGoogleExchange, OAuthGithubExchange, ConfirmMerge, SetMode,
                            GetRules, AddRule, RemoveRule, SyncRules, GetSubscription, GetPlans, GetPublicIp,
                            GetProfiles, ActivateProfile, CreateProfile, UpdateProfile, DeleteProfile,
                            GetProfileQuota, GetRuleSets, AddRuleSet, UpdateRuleSet, DeleteRuleSet,
                            ReorderRuleSets, GetTemplates, ForkTemplate, GenerateShareCode, ImportShareCode,
                            GetDnsConfig, UpdateDnsConfig, SyncProfile, ActivateTemplate, GenerateConsoleLink,
                            CheckUpdate>;
  // Sizes the wire-name and builder tables generated from `Kind`, so adding an alternative extends
  // both.
  static constexpr std::size_t kKinds = std::variant_size_v<Kind>;

  // A default-constructed command holds the first alternative, a `Connect` with an empty
  // `node_id`.
  Kind kind;

  IpcCommand() = default;
  // Lets any kind record convert implicitly, e.g. `IpcCommand c = IpcCommand::GetStatus{};`. The
  // constraint keeps types that `Kind` cannot hold out of overload resolution.
  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  IpcCommand(K&& k) : kind(std::forward<K>(k)) {}  // NOLINT: implicit from any kind

  // Reads the text of one frame. The error's message names the first problem; errors about the
  // fields of a kind already recognised carry no position.
  static std::expected<IpcCommand, json::Error> deserialize(std::string_view text);

  // "connect", "get_status", ...
  std::string_view wire_name() const;
  // "Connect", "GetStatus", ... (the internal name)
  std::string_view log_name() const;
  // The one-line log form: `Connect { node_id: "n" }`, `GetStatus`; secrets shortened.
  std::string log_form() const;

  // Equal only when both hold the same kind with equal fields.
  friend bool operator==(const IpcCommand&, const IpcCommand&) = default;
};

#undef TARVELO_IPC_FIELDLESS

}  // namespace tarvelo::ipc
