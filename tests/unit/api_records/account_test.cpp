/*
 * Checks how subscription, plan, version and console-link records are read from JSON and what they
 * derive. Each expect_reads pair gives a body and the exact error text it must produce, with an
 * empty text marking a body that must parse; read_ok then inspects the parsed record. Derived byte
 * counts, banner rules and display texts are traced with concrete numbers.
 */
#include "api/records.hpp"
#include "golden.hpp"

namespace tarvelo::api::test {
namespace {

TEST(SubscriptionRecord, GoldenAndBytes) {
  // Integers are range-checked, so a negative limit fails for an unsigned field, and a boolean
  // refuses null while expires_at accepts it.
  expect_reads<SubscriptionResponse>({
      {R"({"plan":"free"})", ""},
      {R"({})", "missing field `plan` at line 1 column 2"},
      {R"({"plan":"free","devices_limit":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {R"({"plan":"free","is_active":null})", "invalid type: null, expected a boolean at line 1 column 31"},
      {R"({"plan":"free","expires_at":null})", ""},
  });
  auto s = read_ok<SubscriptionResponse>(R"({"plan":"free"})");
  // An absent limit reads as 0 bytes.
  EXPECT_EQ(s.bandwidth_limit_bytes(), 0u);
  EXPECT_FALSE(s.show_upgrade_banner());
  EXPECT_TRUE(read_ok<SubscriptionResponse>(R"({"plan":"free","can_upgrade":true})").show_upgrade_banner());
  // The plan must be exactly lowercase "free" with can_upgrade true; "Free" and "pro" get no
  // banner.
  EXPECT_FALSE(read_ok<SubscriptionResponse>(R"({"plan":"Free","can_upgrade":true})").show_upgrade_banner());
  EXPECT_FALSE(read_ok<SubscriptionResponse>(R"({"plan":"pro","can_upgrade":true})").show_upgrade_banner());

  // Gigabytes here are 2^30 bytes: 1.5 × 1073741824 = 1610612736.
  EXPECT_EQ(gigabytes_to_bytes(1.5), 1610612736u);
  // Negative and NaN inputs give 0, and 2e10 GB exceeds 64 bits, so it saturates at the maximum.
  EXPECT_EQ(gigabytes_to_bytes(-3), 0u);
  EXPECT_EQ(gigabytes_to_bytes(2e10), 18446744073709551615u);
  EXPECT_EQ(gigabytes_to_bytes(std::nan("")), 0u);
  EXPECT_EQ(read_ok<SubscriptionResponse>(R"({"plan":"p","traffic_used_gb":1})").bandwidth_used_bytes(),
            1073741824u);
}

TEST(PlanRecords, GoldenFlatteningAndTexts) {
  expect_reads<PlansResponse>({
      {R"({})", "missing field `plans` at line 1 column 2"},
      {R"({"plans":{}})", ""},
      {R"({"plans":{"free":null}})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"plans":{"x":[{"id":"p","name":"P","price_yearly":9.5}]}})",
       "invalid type: floating point `9.5`, expected i64 at line 1 column 54"},
      {R"({"plans":{},"plans":{}})", "duplicate field `plans` at line 1 column 19"},
      {R"({"plans":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
  });
  auto plans = read_ok<PlansResponse>(
      R"({"plans":{"team":[{"id":"A","name":"a"}],"other":[{"id":"B","name":"b"}],)"
      R"("free":[{"id":"X","name":"x"}],"free":[{"id":"C","name":"c"},{"id":"D","name":"d"}],"Free":[{"id":"E","name":"e"}]}})");
  std::vector<std::string> ids;
  for (const auto& p : flatten_plans_by_tier(plans)) ids.push_back(p.id);
  // Only the free and team tiers are flattened, free first; the earlier "free" list (X) is
  // overwritten by the later one, and "Free" and "other" are dropped.
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "D", "A"}));

  auto bare = read_ok<PlanResponse>(R"({"id":"p","name":"P"})");
  // Missing prices and features fall back to the Free texts.
  EXPECT_EQ(bare.price_monthly_text(), "Free");
  EXPECT_EQ(bare.price_yearly_text(), "Free");
  EXPECT_EQ(bare.features_text(), "Free servers");
  auto rich = read_ok<PlanResponse>(
      R"({"id":"p","name":"P","price_monthly":9,"price_yearly":99,"max_devices":5,"bandwidth_limit_mbps":100,)"
      R"("server_tier_access":"premium"})");
  EXPECT_EQ(rich.price_monthly_text(), "$9/mo");
  EXPECT_EQ(rich.price_yearly_text(), "$99/yr");
  EXPECT_EQ(rich.features_text(), "5 devices \xC2\xB7 100 Mbps \xC2\xB7 All servers");
  // 999999 devices is left out of the features text, while a negative price is printed as given.
  rich.max_devices = 999999;
  rich.price_monthly = -5;
  EXPECT_EQ(rich.features_text(), "100 Mbps \xC2\xB7 All servers");
  EXPECT_EQ(rich.price_monthly_text(), "$-5/mo");
  // An explicit features list replaces the computed text, joined with the same separator.
  rich.features = {"a", "b"};
  EXPECT_EQ(rich.features_text(), "a \xC2\xB7 b");
}

TEST(PlanRecords, CapitalizeFirst) {
  EXPECT_EQ(capitalize_first(""), "");
  EXPECT_EQ(capitalize_first("free"), "Free");
  EXPECT_EQ(capitalize_first("Pro plan"), "Pro plan");
  EXPECT_EQ(capitalize_first("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // été -> Été
  // Case mapping is full rather than per byte: one character can become two (ß to SS); only the
  // first character changes.
  EXPECT_EQ(capitalize_first("\xC3\x9F" "x"), "SSx");                     // ß -> SS
  EXPECT_EQ(capitalize_first("1st"), "1st");
}

TEST(VersionAndConsoleRecords, Golden) {
  expect_reads<VersionInfo>({
      {R"({"latest_version":"1.0","update_available":true})", ""},
      {R"({"update_available":true})", "missing field `latest_version` at line 1 column 25"},
      {"{\"latest_version\":\"1\",\"release_notes\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 40"},
      {"not json", "expected ident at line 1 column 2"},
  });
  auto v = read_ok<VersionInfo>(R"({"latest_version":"1.0","update_available":true})");
  // Absent optional strings read as empty.
  EXPECT_EQ(v.download_url, "");
  EXPECT_EQ(v.release_notes, "");
  expect_reads<ConsoleLinkResponse>({
      {R"({"link":"x","expires_in":600})", ""},
      {R"({"expires_in":600})", "missing field `link` at line 1 column 18"},
  });
  // Request members are written in declaration order.
  EXPECT_EQ(json::to_text(ConsoleLinkRequest{"https://console.example", "app://back"}),
            R"({"console_url":"https://console.example","return_url":"app://back"})");
}

}  // namespace
}  // namespace tarvelo::api::test
