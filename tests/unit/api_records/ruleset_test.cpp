/*
 * Checks how API records read from JSON text and are written back to it. expect_reads compares
 * each failure with the parser's exact message and position, and read_ok returns the record so
 * derived values can be checked. Records read from objects, with alias keys, or from arrays of
 * their members in order. Rule content stays a generic value with sorted keys, and request bodies
 * leave out unset optional members.
 */
#include "api/records.hpp"
#include "golden.hpp"

namespace tarvelo::api::test {
namespace {

// The spellings used/current, max/limit and allowed/can_create name one field each, so giving both
// is a duplicate; the array form needs all three members, though the last may be null.
TEST(QuotaRecord, AliasesAndArrayForm) {
  expect_reads<QuotaResponse>({
      {R"({"used":2,"max":0})", ""},
      {R"({"current":1,"used":2,"limit":3})", "duplicate field `current` at line 1 column 19"},
      {R"({"limit":3,"max":3,"current":1})", "duplicate field `limit` at line 1 column 16"},
      {R"({"limit":3})", "missing field `current` at line 1 column 11"},
      {R"({"used":3})", "missing field `limit` at line 1 column 10"},
      {R"([2,5])", "invalid length 2, expected struct QuotaResponse with 3 elements at line 1 column 5"},
      {R"([2,5,null])", ""},
      {R"({"current":1,"limit":2,"allowed":true,"can_create":false})",
       "duplicate field `allowed` at line 1 column 50"},
  });
  // Without a flag, can_create is derived: a limit of 0 allows (2 used, max 0), otherwise current
  // must be below limit (2 of 3 allows, 3 of 3 does not); a flag in either spelling decides alone.
  EXPECT_TRUE(read_ok<QuotaResponse>(R"({"used":2,"max":0})").can_create());
  EXPECT_TRUE(read_ok<QuotaResponse>(R"({"current":3,"limit":3,"can_create":true})").can_create());
  EXPECT_FALSE(read_ok<QuotaResponse>(R"({"current":3,"limit":3})").can_create());
  EXPECT_TRUE(read_ok<QuotaResponse>(R"({"current":2,"limit":3})").can_create());
  EXPECT_FALSE(read_ok<QuotaResponse>(R"({"current":0,"limit":0,"allowed":false})").can_create());
}

// Profiles need id and name, description must be a string if present, and rule_set_count must fit
// u32; the array form reads with 2 or all 8 members, not 1.
TEST(ProfileRecords, Golden) {
  expect_reads<ProfilesResponse>({
      {R"({"profiles":[{"id":"p"}]})", "missing field `name` at line 1 column 23"},
      {R"({"profiles":[{"id":"p","name":"n","rule_set_count":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 53"},
      {R"({"profiles":[{"id":"p","name":"n","description":null}]})",
       "invalid type: null, expected a string at line 1 column 52"},
      {R"({"profiles":[["p","n"],["q","r","d",true,"direct","public",2,[]]]})", ""},
      {R"({"profiles":[["p"]]})", "invalid length 1, expected struct RuleSetProfile with 8 elements at line 1 column 18"},
  });
  auto ps = read_ok<ProfilesResponse>(R"({"profiles":[{"id":"p","name":"n"}]})");
  ASSERT_EQ(ps.profiles.size(), 1u);
  // A profile without default_outbound reads it as tunnel.
  EXPECT_EQ(ps.profiles[0].default_outbound, "tunnel");

  // display_order is an i32, so 2^31 fails; rules_json must be an object or null, and a string
  // holding an object is rejected rather than parsed.
  expect_reads<RuleSetsResponse>({
      {R"({"rule_sets":[{"id":"r","name":"n","display_order":-1}]})", ""},
      {R"({"rule_sets":[{"id":"r","name":"n","display_order":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 61"},
      {R"({"rule_sets":[{"id":"r","name":"n","rules_json":"{}"}]})",
       "invalid type: string \"{}\", expected struct SingBoxRulesJson at line 1 column 52"},
      {R"({"rule_sets":[["r","n"]]})", ""},
      {R"({"rule_sets":[["r"]]})", "invalid length 1, expected struct ProfileRuleSet with 6 elements at line 1 column 19"},
  });
  // A null rules_json gives no text, and an empty object fills in version 0 and no rules; the text
  // is indented two spaces with version before rules, whatever the input order.
  auto rs = read_ok<RuleSetsResponse>(
      R"({"rule_sets":[{"id":"r","name":"n","rules_json":null},{"id":"s","name":"m","rules_json":{}},)"
      R"({"id":"t","name":"o","outbound":"direct","rules_json":{"rules":[],"version":1}}]})");
  ASSERT_EQ(rs.rule_sets.size(), 3u);
  EXPECT_EQ(rs.rule_sets[0].outbound, "tunnel");
  EXPECT_EQ(rs.rule_sets[0].rules_text(), std::nullopt);
  EXPECT_EQ(rs.rule_sets[1].rules_text(), "{\n  \"version\": 0,\n  \"rules\": []\n}");
  EXPECT_EQ(rs.rule_sets[2].rules_text(), "{\n  \"version\": 1,\n  \"rules\": []\n}");

  auto templates = read_ok<TemplatesResponse>(R"({"templates":[{"id":"t","name":"n"}]})");
  ASSERT_EQ(templates.templates.size(), 1u);
  // Unlike profiles, templates default default_outbound to an empty string.
  EXPECT_EQ(templates.templates[0].default_outbound, "");
  expect_reads<TemplatesResponse>({
      {R"({"templates":[{"id":"t","name":"n","rule_set_count":"3"}]})",
       "invalid type: string \"3\", expected u32 at line 1 column 55"},
  });
  // expires_at may be null or left out, so a one-member array reads but an empty one does not.
  expect_reads<ShareCodeResponse>({
      {R"({"share_code":"c","expires_at":null})", ""},
      {R"({"share_code":"c"})", ""},
      {R"(["c"])", ""},
      {R"([])", "invalid length 0, expected struct ShareCodeResponse with 2 elements at line 1 column 2"},
  });
  // profile is required and may not be null.
  expect_reads<ImportShareCodeResponse>({
      {R"({"profile":{"id":"p","name":"n"}})", ""},
      {R"({"profile":null})", "invalid type: null, expected struct RuleSetProfile at line 1 column 15"},
  });
}

// Unknown keys stay inside each rule but extra at the top level is dropped; a repeated key keeps
// its last value (type z over x), keys come out sorted, and 1.50 is written as 1.5.
TEST(RuleContent, RulesStayGenericAndSorted) {
  auto rs = read_ok<ProfileRuleSet>(
      R"({"id":"r","name":"n","rules_json":{"version":4,"rules":[{"type":"x","action":"y","type":"z"},)"
      R"({"source":["a.srs"],"n":1.50}],"extra":1}})");
  ASSERT_TRUE(rs.rules_json);
  EXPECT_EQ(json::to_text(*rs.rules_json),
            R"({"version":4,"rules":[{"action":"y","type":"z"},{"n":1.5,"source":["a.srs"]}]})");
  EXPECT_EQ(*rs.rules_text(),
            "{\n  \"version\": 4,\n  \"rules\": [\n    {\n      \"action\": \"y\",\n      \"type\": \"z\"\n    },\n"
            "    {\n      \"n\": 1.5,\n      \"source\": [\n        \"a.srs\"\n      ]\n    }\n  ]\n}");
}

// Empty text succeeds with no content; otherwise the text must hold rule content, with surrounding
// whitespace allowed, an empty array meaning the defaults, and failures keeping the parser's
// message and position.
TEST(RuleContent, UpdateTextIsReadOrReported) {
  auto empty = parse_rules_text("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::nullopt);
  auto arr = parse_rules_text("[]");
  ASSERT_TRUE(arr && *arr);
  EXPECT_EQ(json::to_text(**arr), R"({"version":0,"rules":[]})");
  auto extra = parse_rules_text(R"( {"version":2,"rules":[1],"name":"x"} )");
  ASSERT_TRUE(extra && *extra);
  EXPECT_EQ(json::to_text(**extra), R"({"version":2,"rules":[1]})");
  auto bad = parse_rules_text("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "expected value at line 1 column 1");
  // Only whitespace may follow a complete value, so the x at column 4 fails.
  EXPECT_EQ(parse_rules_text("{} x").error().to_string(), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_rules_text(R"("rules")").error().to_string(),
            "invalid type: string \"rules\", expected struct SingBoxRulesJson at line 1 column 7");
}

TEST(RuleSetBodies, BuiltFromCommands) {
  // from_command leaves out an empty description but always writes default_outbound, even when
  // empty.
  EXPECT_EQ(json::to_text(CreateProfileRequest::from_command("n", "", "")), R"({"name":"n","default_outbound":""})");
  EXPECT_EQ(json::to_text(CreateProfileRequest::from_command("n", "d", "tunnel")),
            R"({"name":"n","description":"d","default_outbound":"tunnel"})");
  struct C {
    std::string_view rules_text;
    std::string_view body;  // or the error text
  };
  // Empty rules text leaves rules_json out while name and outbound are written empty; other text
  // reads as parse_rules_text reads it, and a read error is returned in place of a body.
  const C cases[] = {
      {"", R"({"name":"","outbound":""})"},
      {"[]", R"({"name":"","outbound":"","rules_json":{"version":0,"rules":[]}})"},
      {R"({"rules":[{"b":1,"a":2}],"version":3,"x":0})",
       R"({"name":"","outbound":"","rules_json":{"version":3,"rules":[{"a":2,"b":1}]}})"},
      {"abc", "expected value at line 1 column 1"},
      {R"({"rules":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto body = UpdateRuleSetRequest::from_command("", "", c.rules_text);
    EXPECT_EQ(body ? json::to_text(*body) : body.error().to_string(), c.body) << c.rules_text;
  }
}

// Optional members left unset are omitted and set ones written even when empty, so
// UpdateProfileRequest{} is {} while three empty strings write all three keys.
TEST(RuleSetBodies, AreWrittenInTableOrder) {
  EXPECT_EQ(json::to_text(CreateProfileRequest{"n", {}, ""}), R"({"name":"n","default_outbound":""})");
  EXPECT_EQ(json::to_text(CreateProfileRequest{"n", "d", "direct"}),
            R"({"name":"n","description":"d","default_outbound":"direct"})");
  EXPECT_EQ(json::to_text(UpdateProfileRequest{}), "{}");
  EXPECT_EQ(json::to_text(UpdateProfileRequest{"", "", ""}), R"({"name":"","description":"","default_outbound":""})");
  EXPECT_EQ(json::to_text(CreateRuleSetRequest{"n", "tunnel", 4, {}}),
            R"({"name":"n","outbound":"tunnel","sing_box_version":4})");
  EXPECT_EQ(json::to_text(UpdateRuleSetRequest{}), "{}");
  EXPECT_EQ(json::to_text(UpdateRuleSetRequest{"n", "o", SingBoxRulesJson{}}),
            R"({"name":"n","outbound":"o","rules_json":{"version":0,"rules":[]}})");
  EXPECT_EQ(json::to_text(ReorderRuleSetsRequest{{"b", "a"}}), R"({"rule_set_ids":["b","a"]})");
  EXPECT_EQ(json::to_text(ReorderRuleSetsRequest{}), R"({"rule_set_ids":[]})");
  EXPECT_EQ(json::to_text(ImportShareCodeRequest{"SC"}), R"({"share_code":"SC"})");
  EXPECT_EQ(json::to_text(DnsConfig{}), R"({"servers":[],"use_custom":false})");
  EXPECT_EQ(json::to_text(DnsConfig{{"1.1.1.1", "8.8.8.8"}, true}),
            R"({"servers":["1.1.1.1","8.8.8.8"],"use_custom":true})");
  // Both DnsConfig members may be left out of the array form: [] reads as the defaults and [["a"]]
  // gives use_custom false.
  EXPECT_EQ(read_ok<DnsConfig>("[]"), DnsConfig{});
  EXPECT_EQ(read_ok<DnsConfig>(R"([["a"]])"), (DnsConfig{{"a"}, false}));
}

}  // namespace
}  // namespace tarvelo::api::test
