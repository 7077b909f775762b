#include <string>

#include <gtest/gtest.h>

#include "ipc/records.hpp"

namespace tarvelo::ipc {
namespace {

struct Case {
  std::string text;
  std::string_view result;  // the log form of the command read, or "error: " and the message
};

void expect_commands(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto got = IpcCommand::deserialize(c.text);
    // A failure becomes "error: " plus to_string, so both outcomes compare as one string.
    const std::string result = got ? got->log_form() : "error: " + got.error().to_string();
    EXPECT_EQ(result, c.result) << c.text;
  }
}

// Columns count from 1. For the duplicate tag, column 24 is the closing quote of the second "type"
// key. A missing tag is reported at the closing brace (column 15), and a non-string tag at the
// value itself (column 9).
TEST(IpcCommandRead, ObjectForm) {
  expect_commands({
      {R"({"type":"get_status"})", "GetStatus"},
      {R"({"type":"get_status","node_id":5,"x":{"y":[null]},"x":1})", "GetStatus"},
      {R"({"node_id":"n1","type":"connect"})", R"(Connect { node_id: "n1" })"},
      {R"({"type":"connect","node_id":"n1"})", R"(Connect { node_id: "n1" })"},
      {R"({"typ\u0065":"connect","node_id":"a\"b"})", R"(Connect { node_id: "a\"b" })"},
      {R"({"type":"connect"})", "error: missing field `node_id`"},
      {R"({"type":"connect","node_id":null})", "error: invalid type: null, expected a string"},
      {R"({"type":"connect","node_id":7})", "error: invalid type: integer `7`, expected a string"},
      {R"({"type":"connect","node_id":"a","node_id":"b"})", "error: duplicate field `node_id`"},
      {R"({"type":"connect","type":"connect","node_id":"a"})",
       "error: duplicate field `type` at line 1 column 24"},
      {R"({"node_id":"a"})", "error: missing field `type` at line 1 column 15"},
      {R"({"type":5})", "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"oauth_google_exchange"})", "error: missing field `code`"},
      {R"({"type":"oauth_google_exchange","code":"c"})", "error: missing field `code_verifier`"},
      {R"({"type":"oauth_google_exchange","code":"c","code_verifier":"v"})", "error: missing field `redirect_uri`"},
      {R"({"type":"update_rule_set","profile_id":"p","rule_set_id":"r","name":"n","outbound":"o","rules_json":{}})",
       "error: invalid type: map, expected a string"},
      {R"({"type":"update_dns_config","profile_id":"p","servers":[],"use_custom":false})",
       R"(UpdateDnsConfig { profile_id: "p", servers: [], use_custom: false })"},
      {R"({"type":"update_dns_config","profile_id":"p","servers":["a","b"],"use_custom":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"update_dns_config","profile_id":"p","servers":["a",1],"use_custom":true})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"type":"set_mode","mode":"turbo"})", R"(SetMode { mode: "turbo" })"},
      {R"({"type":"reorder_rule_sets","profile_id":"p","rule_set_ids":["b","a"]})",
       R"(ReorderRuleSets { profile_id: "p", rule_set_ids: ["b", "a"] })"},
  });
}

// Kind names are exact snake_case: a capitalized name, a hyphenated name and a camel-case name in
// an array all fail.
TEST(IpcCommandRead, KindNamesAreExact) {
  // The list follows the same order as the frames in EveryKindReadsFromItsArrayForm, which that
  // test ties to each kind's index.
  const std::string all =
      "`connect`, `disconnect`, `select_node`, `get_status`, `get_stats`, `get_nodes`, `get_profile`, `login`, "
      "`logout`, `send_otp`, `verify_otp`, `oauth_google_exchange`, `oauth_github_exchange`, `confirm_merge`, "
      "`set_mode`, `get_rules`, `add_rule`, `remove_rule`, `sync_rules`, `get_subscription`, `get_plans`, "
      "`get_public_ip`, `get_profiles`, `activate_profile`, `create_profile`, `update_profile`, `delete_profile`, "
      "`get_profile_quota`, `get_rule_sets`, `add_rule_set`, `update_rule_set`, `delete_rule_set`, "
      "`reorder_rule_sets`, `get_templates`, `fork_template`, `generate_share_code`, `import_share_code`, "
      "`get_dns_config`, `update_dns_config`, `sync_profile`, `activate_template`, `generate_console_link`, "
      "`check_update`";
  auto e = IpcCommand::deserialize(R"({"type":"Connect","node_id":"n"})");
  ASSERT_FALSE(e);
  // Column 17 is the closing quote of "Connect", where the tag value ends.
  EXPECT_EQ(e.error().to_string(), "unknown variant `Connect`, expected one of " + all + " at line 1 column 17");
  EXPECT_FALSE(IpcCommand::deserialize(R"({"type":"get-status"})"));
  EXPECT_FALSE(IpcCommand::deserialize(R"(["getStatus"])"));
}

TEST(IpcCommandRead, ArrayForm) {
  // Lengths count only the elements after the kind, so one extra value on disconnect reports 1
  // against 0. Too few values name the struct variant and its field count, while too many say "in
  // sequence". An empty array reports the missing tag at its closing bracket, column 2, and a
  // number in the tag slot at column 2 as well.
  expect_commands({
      {R"(["connect","n"])", R"(Connect { node_id: "n" })"},
      {R"(["disconnect"])", "Disconnect"},
      {R"(["disconnect",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"(["connect"])", "error: invalid length 0, expected struct variant IpcCommand::Connect with 1 element"},
      {R"(["connect","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["update_rule_set","p","r","n"])",
       "error: invalid length 3, expected struct variant IpcCommand::UpdateRuleSet with 5 elements"},
      {R"(["connect",null])", "error: invalid type: null, expected a string"},
      {R"([])", "error: missing field `type` at line 1 column 2"},
      {R"([5])", "error: invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(["update_dns_config","p",["8.8.8.8"],true])",
       R"(UpdateDnsConfig { profile_id: "p", servers: ["8.8.8.8"], use_custom: true })"},
  });
}

TEST(IpcCommandRead, TopLevelAndTrailingText) {
  // A top-level value other than an object or array is refused, with the column at the end of that
  // value: 12 for the quoted disconnect, 4 for null, 0 for empty text. After the command only
  // whitespace may follow, and the first other character is reported: column 23 for the second {,
  // 22 for x. A trailing comma is reported at the brace after it, and an unclosed object at its
  // last character.
  expect_commands({
      {R"("disconnect")", "error: invalid type: string \"disconnect\", expected internally tagged enum IpcCommand at "
                          "line 1 column 12"},
      {"null", "error: invalid type: null, expected internally tagged enum IpcCommand at line 1 column 4"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {R"({"type":"get_status"} {})", "error: trailing characters at line 1 column 23"},
      {R"({"type":"get_status"}x)", "error: trailing characters at line 1 column 22"},
      {"{\"type\":\"get_status\"} \r\n\t", "GetStatus"},
      {R"({"type":"get_status",})", "error: trailing comma at line 1 column 22"},
      {R"({"type":"get_status")", "error: EOF while parsing an object at line 1 column 20"},
  });
}

TEST(IpcCommandRead, IgnoredMembersCountTowardTheNestingLimit) {
  // nested(n) places n-1 brackets inside the command object, so n is the total depth. The prefix
  // up to "x": is 25 characters, which puts the 127th bracket, the 128th level, at column 152.
  // With 100000 levels the call still returns the error. message holds the text without the
  // position that to_string adds.
  auto nested = [](int levels) {  // the command object is level 1
    return R"({"type":"get_status","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(IpcCommand::deserialize(nested(127)));
  auto deep = IpcCommand::deserialize(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 152");
  auto very_deep = IpcCommand::deserialize(nested(100000));
  ASSERT_FALSE(very_deep);
  EXPECT_EQ(very_deep.error().message, "recursion limit exceeded");
}

// An action is a lowercase name string, or a map with exactly one lowercase key whose value is
// null or an empty object. In the array form it is a plain string. Other values inside the map are
// refused as not a unit, and other JSON types as neither string nor map.
TEST(IpcCommandRead, RuleActionForms) {
  expect_commands({
      {R"({"type":"add_rule","pattern":"x.com","action":"direct"})", R"(AddRule { pattern: "x.com", action: Direct })"},
      {R"({"type":"add_rule","pattern":"x.com","action":{"direct":null}})",
       R"(AddRule { pattern: "x.com", action: Direct })"},
      {R"({"type":"add_rule","pattern":"x.com","action":{"block":{}}})", R"(AddRule { pattern: "x.com", action: Block })"},
      {R"(["add_rule","x","proxy"])", R"(AddRule { pattern: "x", action: Proxy })"},
      {R"({"type":"add_rule","pattern":"x","action":"Direct"})",
       "error: unknown variant `Direct`, expected one of `proxy`, `direct`, `block`"},
      {R"({"type":"add_rule","pattern":"x","action":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"type":"add_rule","pattern":"x","action":{"direct":null,"block":null}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"type":"add_rule","pattern":"x","action":{"direct":true}})",
       "error: invalid type: boolean `true`, expected unit"},
      {R"({"type":"add_rule","pattern":"x","action":1})", "error: invalid type: integer `1`, expected string or map"},
      {R"({"type":"add_rule","pattern":"x","action":null})", "error: invalid type: null, expected string or map"},
  });
}

TEST(IpcCommandLog, SecretsAreShortened) {
  // Token-like values keep their first 8 characters plus an ellipsis, so 0123456789abcdef becomes
  // 01234567…, while the OTP code is replaced by the ellipsis alone. Email and redirect_uri are
  // shown whole, and a newline inside a string is written back as the \n escape.
  expect_commands({
      {R"({"type":"login","token":"0123456789abcdef"})", R"(Login { token: "01234567…" })"},
      {R"({"type":"verify_otp","email":"a@b.c","code":"123456"})", R"(VerifyOtp { email: "a@b.c", code: "…" })"},
      {R"({"type":"oauth_google_exchange","code":"4/0AbCdEfGhIj","code_verifier":"verifier-0123","redirect_uri":"http://127.0.0.1/cb"})",
       R"(OAuthGoogleExchange { code: "4/0AbCdE…", code_verifier: "verifier…", redirect_uri: "http://127.0.0.1/cb" })"},
      {R"({"type":"oauth_github_exchange","code":"gh-code-123456","redirect_uri":"r"})",
       R"(OAuthGithubExchange { code: "gh-code-…", redirect_uri: "r" })"},
      {R"({"type":"confirm_merge","merge_token":"mt-0123456789","choice":"keep"})",
       R"(ConfirmMerge { merge_token: "mt-01234…", choice: "keep" })"},
      {R"({"type":"import_share_code","share_code":"SHARE-12345"})", R"(ImportShareCode { share_code: "SHARE-12…" })"},
      {R"({"type":"send_otp","email":"a\nb"})", R"(SendOtp { email: "a\nb" })"},
  });
}

TEST(IpcCommandRead, EveryKindReadsFromItsArrayForm) {
  // One array per kind with the right number of values: each reads as its own kind.
  const char* frames[] = {
      R"(["connect","n"])", R"(["disconnect"])", R"(["select_node","n"])", R"(["get_status"])", R"(["get_stats"])",
      R"(["get_nodes"])", R"(["get_profile"])", R"(["login","t"])", R"(["logout"])", R"(["send_otp","e"])",
      R"(["verify_otp","e","c"])", R"(["oauth_google_exchange","c","v","r"])", R"(["oauth_github_exchange","c","r"])",
      R"(["confirm_merge","t","c"])", R"(["set_mode","m"])", R"(["get_rules"])", R"(["add_rule","p","block"])",
      R"(["remove_rule","i"])", R"(["sync_rules"])", R"(["get_subscription"])", R"(["get_plans"])",
      R"(["get_public_ip"])", R"(["get_profiles"])", R"(["activate_profile","p"])",
      R"(["create_profile","n","d","o"])", R"(["update_profile","p","n","d","o"])", R"(["delete_profile","p"])",
      R"(["get_profile_quota"])", R"(["get_rule_sets","p"])", R"(["add_rule_set","p","n","o"])",
      R"(["update_rule_set","p","r","n","o",""])", R"(["delete_rule_set","p","r"])",
      R"(["reorder_rule_sets","p",[]])", R"(["get_templates"])", R"(["fork_template","t"])",
      R"(["generate_share_code","p"])", R"(["import_share_code","s"])", R"(["get_dns_config","p"])",
      R"(["update_dns_config","p",[],false])", R"(["sync_profile","p"])", R"(["activate_template","t"])",
      R"(["generate_console_link","r"])", R"(["check_update"])",
  };
  // Fails to compile if the number of kinds changes without a matching frame here.
  static_assert(std::size(frames) == IpcCommand::kKinds);
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    auto c = IpcCommand::deserialize(frames[i]);
    ASSERT_TRUE(c) << frames[i] << ": " << c.error().to_string();
    // Position i in frames must read as variant index i.
    EXPECT_EQ(c->kind.index(), i) << frames[i];
    // Compares the frame's opening with the parsed command's wire_name. For connect, 7 characters
    // plus 3 for [ and the two quotes gives the first 10 characters.
    EXPECT_EQ("[\"" + std::string(c->wire_name()) + "\"", std::string(frames[i]).substr(0, c->wire_name().size() + 3));
  }
}

}  // namespace
}  // namespace tarvelo::ipc
