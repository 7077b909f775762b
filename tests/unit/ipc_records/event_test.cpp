/*
 * Checks how IPC events become JSON text. Each event variant is built directly, written with
 * to_json or appended with serialize, and the output must match, byte for byte, a compact object
 * whose "type" member comes first and where absent optionals appear as null rather than being
 * dropped. A second group parses backend responses with json::from_text and checks the helpers
 * that turn them into IPC records, covering unit scaling, defaults, clamping of negatives and
 * reformatting.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "api/records.hpp"
#include "ipc/records.hpp"

namespace tarvelo::ipc {
namespace {

// One table of event and expected-text pairs, so adding a variant only needs one more row; both
// the wire name and the order of members are fixed by the expected strings.
TEST(IpcEventWrite, CompactWithTypeFirstAndNullsForAbsentValues) {
  struct Case {
    IpcEvent event;
    std::string_view json;
  };
  const Case cases[] = {
      {IpcEvent::StatusChanged{VpnStatus::Connected, "smart", std::nullopt},
       R"({"type":"status_changed","status":"connected","mode":"smart","selected_node_id":null})"},
      {IpcEvent::StatusChanged{VpnStatus::Reconnecting, "auto", "n1"},
       R"({"type":"status_changed","status":"reconnecting","mode":"auto","selected_node_id":"n1"})"},
      {IpcEvent::StatsUpdate{std::numeric_limits<std::uint64_t>::max(), 0},
       R"({"type":"stats_update","rx_bytes":18446744073709551615,"tx_bytes":0})"},
      {IpcEvent::AuthResult{true, true, std::nullopt, "logged out"},
       R"({"type":"auth_result","success":true,"is_temporary":true,"email":null,"message":"logged out"})"},
      {IpcEvent::AuthResult{false, false, std::nullopt, std::nullopt},
       R"({"type":"auth_result","success":false,"is_temporary":false,"email":null,"message":null})"},
      {IpcEvent::AccountProfile{"a@b.c", std::nullopt, false, ""},
       R"({"type":"profile_info","email":"a@b.c","name":null,"is_temporary":false,"role":""})"},
      {IpcEvent::Error{"CONNECT_FAILED", "quote \" backslash \\ lf \n ctl \x01 tab \t / \x7f \xD0\x96"},
       "{\"type\":\"error\",\"code\":\"CONNECT_FAILED\",\"message\":\"quote \\\" backslash \\\\ lf \\n ctl \\u0001 "
       "tab \\t / \x7f \xD0\x96\"}"},
      {IpcEvent::Ok{"OTP sent"}, R"({"type":"ok","message":"OTP sent"})"},
      {IpcEvent::SubscriptionUpdate::free_plan(),
       R"({"type":"subscription_update","plan_name":"Free","expires_at":null,"bandwidth_used_bytes":0,)"
       R"("bandwidth_limit_bytes":0,"show_upgrade_banner":false,"bandwidth_banner_text":null})"},
      {IpcEvent::ProfilesUpdated{{}, std::nullopt}, R"({"type":"profiles_updated","profiles":[],"quota":null})"},
      {IpcEvent::ProfilesUpdated{{}, QuotaInfo{2, 0, true}},
       R"({"type":"profiles_updated","profiles":[],"quota":{"current":2,"limit":0,"can_create":true}})"},
      {IpcEvent::RulesUpdate{{RuleInfo{"r1", "x.com", RuleAction::Direct, RuleSource::User}}},
       R"({"type":"rules_update","rules":[{"id":"r1","pattern":"x.com","action":"direct","source":"user"}]})"},
      {IpcEvent::RuleSetsUpdated{"p", {RuleSetInfo{"r", "n", "tunnel", -3, std::nullopt},
                                       RuleSetInfo{"s", "m", "direct", 1, "{\n  \"version\": 1\n}"}}},
       R"({"type":"rule_sets_updated","profile_id":"p","rule_sets":[{"id":"r","name":"n","outbound":"tunnel",)"
       R"("display_order":-3,"rules_json":null},{"id":"s","name":"m","outbound":"direct","display_order":1,)"
       R"("rules_json":"{\n  \"version\": 1\n}"}]})"},
      {IpcEvent::DnsConfigUpdated{api::DnsConfig{{"1.1.1.1"}, true}},
       R"({"type":"dns_config_updated","config":{"servers":["1.1.1.1"],"use_custom":true}})"},
      {IpcEvent::SyncProgressUpdate{SyncProgress{"p", "profile", "downloading", 1, 3, std::nullopt}},
       R"({"type":"sync_progress_update","progress":{"entity_id":"p","entity_type":"profile","state":"downloading",)"
       R"("downloaded":1,"total":3,"error_message":null}})"},
      {IpcEvent::UpdateAvailable{"1.0", "", ""},
       R"({"type":"update_available","latest_version":"1.0","download_url":"","release_notes":""})"},
      {IpcEvent::ActiveStateChanged{"template", "t1"},
       R"({"type":"active_state_changed","active_type":"template","active_id":"t1"})"},
  };
  // EXPECT_EQ rather than ASSERT, so every mismatching row is reported in one run.
  for (const auto& c : cases) EXPECT_EQ(c.event.to_json(), c.json);
}

TEST(IpcEventWrite, NodeEntries) {
  // The flag bytes are written unescaped into the output, as the expected text shows.
  NodeInfo bare{"g1", "Frankfurt", "Germany", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "DE", std::nullopt, "combo",
                std::nullopt, std::nullopt};
  NodeInfo probed = bare;
  probed.latency_ms = 12;
  probed.local_rtt_ms = 12;
  // A negative latency with status "timeout" is passed through as -1, not turned into null.
  probed.ping_tests = std::vector<PingTestInfo>{{"google", 20, "ok"}, {"cf", -1, "timeout"}};
  NodeInfo empty_tests = bare;
  // emplace() makes ping_tests present but empty, which must be written as [] and kept apart from
  // the null of an absent list.
  empty_tests.ping_tests.emplace();
  EXPECT_EQ(IpcEvent(IpcEvent::NodesUpdated{{bare, probed, empty_tests}}).to_json(),
            R"({"type":"nodes_updated","nodes":[)"
            R"({"id":"g1","name":"Frankfurt","country":"Germany","flag":"🇩🇪","country_code":"DE","latency_ms":null,)"
            R"("gateway_type":"combo","local_rtt_ms":null,"ping_tests":null},)"
            R"({"id":"g1","name":"Frankfurt","country":"Germany","flag":"🇩🇪","country_code":"DE","latency_ms":12,)"
            R"("gateway_type":"combo","local_rtt_ms":12,"ping_tests":[{"target":"google","latency_ms":20,"status":"ok"},)"
            R"({"target":"cf","latency_ms":-1,"status":"timeout"}]},)"
            R"({"id":"g1","name":"Frankfurt","country":"Germany","flag":"🇩🇪","country_code":"DE","latency_ms":null,)"
            R"("gateway_type":"combo","local_rtt_ms":null,"ping_tests":[]}]})");
}

TEST(IpcEventWrite, EventsCompareByValue) {
  EXPECT_EQ(IpcEvent(IpcEvent::Ok{"a"}), IpcEvent(IpcEvent::Ok{"a"}));
  EXPECT_NE(IpcEvent(IpcEvent::Ok{"a"}), IpcEvent(IpcEvent::RuleError{"a"}));
  // The wire name of AccountProfile is "profile_info", not a name derived from the type, so
  // clients match on that string.
  EXPECT_EQ(IpcEvent(IpcEvent::AccountProfile{"e", {}, false, ""}).wire_name(), "profile_info");
}

TEST(IpcEventWrite, SerializeAppends) {
  std::string frame = "xx";
  // serialize appends to the frame instead of replacing it, so a caller can put a header in front
  // of the JSON.
  IpcEvent(IpcEvent::Ok{"a"}).serialize(frame);
  EXPECT_EQ(frame, R"(xx{"type":"ok","message":"a"})");
}

TEST(IpcEventBuild, FromBackendRecords) {
  auto sub = json::from_text<api::SubscriptionResponse>(
      R"({"plan":"free","can_upgrade":true,"traffic_limit_gb":1.5,"traffic_used_gb":-3})");
  ASSERT_TRUE(sub);
  // Worked conversion: plan "free" becomes "Free"; 1.5 GB becomes 1.5 × 1024³ = 1610612736 bytes;
  // a used value of -3 GB is written as 0; can_upgrade drives show_upgrade_banner.
  EXPECT_EQ(IpcEvent(IpcEvent::SubscriptionUpdate::from(*sub)).to_json(),
            R"({"type":"subscription_update","plan_name":"Free","expires_at":null,"bandwidth_used_bytes":0,)"
            R"("bandwidth_limit_bytes":1610612736,"show_upgrade_banner":true,"bandwidth_banner_text":null})");

  auto templates = json::from_text<api::TemplatesResponse>(
      R"({"templates":[{"id":"b","name":"B","category":"c","rule_set_count":2,"default_outbound":"x",)"
      R"("rule_sets":[{"id":"r","name":"n"}]},{"id":"a","name":"A"}]})");
  ASSERT_TRUE(templates);
  // Order of the input templates is kept (b before a), and fields the IPC record lacks, such as
  // default_outbound and rule_sets, are dropped.
  auto infos = collect_template_infos(templates->templates);
  ASSERT_EQ(infos.size(), 2u);
  // A missing description becomes "" and the sync fields start at "none", 0 and 0.
  EXPECT_EQ(json::to_text(infos[0]),
            R"({"id":"b","name":"B","description":"","category":"c","rule_set_count":2,"sync_state":"none",)"
            R"("sync_downloaded":0,"sync_total":0})");
  EXPECT_EQ(infos[1].id, "a");
  EXPECT_TRUE(collect_template_infos({}).empty());

  auto profile = json::from_text<api::RuleSetProfile>(R"({"id":"p","name":"N","is_active":true})");
  ASSERT_TRUE(profile);
  // A profile without default_outbound gets "tunnel", and rule_set_count defaults to 0.
  EXPECT_EQ(json::to_text(profile_info_from(*profile)),
            R"({"id":"p","name":"N","description":"","is_active":true,"default_outbound":"tunnel",)"
            R"("rule_set_count":0,"sync_state":"none","sync_downloaded":0,"sync_total":0})");

  auto rs = json::from_text<api::ProfileRuleSet>(R"({"id":"r","name":"n","rules_json":{"rules":[],"version":1}})");
  ASSERT_TRUE(rs);
  // The rules_json object is written again as indented text with "version" before "rules",
  // whatever order the input used.
  EXPECT_EQ(rule_set_info_from(*rs).rules_json, "{\n  \"version\": 1,\n  \"rules\": []\n}");

  auto plan = json::from_text<api::PlanResponse>(R"({"id":"p","name":"P","price_monthly":9})");
  ASSERT_TRUE(plan);
  // Price 9 is shown as "$9/mo", and an absent yearly price is shown as "Free".
  EXPECT_EQ(json::to_text(plan_info_from(*plan)),
            R"({"id":"p","name":"P","description":"","price_monthly_text":"$9/mo","price_yearly_text":"Free",)"
            R"("max_devices":0,"features_text":"Free servers"})");
  // A quota without the third field comes out with can_create false.
  EXPECT_EQ(quota_info_from(api::QuotaResponse{3, 3, std::nullopt}), (QuotaInfo{3, 3, false}));
  // A latency of 0.4 ms comes out as 1.
  EXPECT_EQ(ping_test_info_from(api::GatewayPingTest{"t", 0.4, "ok", 0}), (PingTestInfo{"t", 1, "ok"}));
}

}  // namespace
}  // namespace tarvelo::ipc
