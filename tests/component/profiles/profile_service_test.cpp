/*
 * Drives the profile manager's command handlers against a local test backend. Each test checks the
 * exact JSON of every IPC reply, the bodies sent to the profile API, the log lines, the
 * active-state file and the rule-set cache folder. The fixture gives the API client device
 * credentials and shares one file manager between the manager and the tests, so activating or
 * syncing a profile downloads rule files into cache_ and records the choice in state_file_. A
 * handler that changes something replies with a freshly reloaded list, so tests register the list
 * route next to the change route. A failed change returns a profile_error with a per-command code
 * and skips the reload. The last tests decode raw IPC frames, check the wired command bodies, and
 * run syncs and activations concurrently.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api_test/api_test_support.hpp"
#include "log_capture.hpp"
#include "profiles_test_support.hpp"
#include "service/dispatcher.hpp"
#include "service/ipc_handler.hpp"
#include "service/profiles/ruleset_profile.hpp"
#include "service/ruleset_profile_wiring.hpp"

namespace tarvelo::service {
namespace {

using testing::Reply;
using testing::TestBackend;

// Base path of every profile API route; p() appends the tail.
constexpr std::string_view kApi = "/api/v1/client/rule-set-profiles";

class ProfileServiceTest : public ::testing::Test {
 protected:
  // Credentials go on the shared client so every handler call in these tests is authenticated. The
  // unregistered case builds its own bare client instead.
  ProfileServiceTest() {
    client_->set_credentials("devkey-0123456789", "fingerprint-1");
    // Built in the constructor body because it needs client_, files_ and state_file_, which the
    // member initializers have produced by then.
    manager_ = std::make_shared<RuleSetProfileManager>(client_, files_, state_file_);
  }

  static std::string p(std::string_view tail = {}) { return std::string(kApi) + std::string(tail); }
  std::string file_url(std::string_view name) const { return backend_.origin() + "/files/" + std::string(name); }
  // Runs the handler to completion and serializes its event, so tests compare exact JSON text with
  // field order included.
  std::string reply(boost::asio::awaitable<ipc::IpcEvent> body) { return testing::run(std::move(body)).to_json(); }

  // A rule-set list whose rules name the given files (one rule each, "url" form).
  std::string rule_sets_naming(const std::vector<std::string>& names) const {
    // Rules are joined with commas. For {"a.srs","b.srs"} this gives
    // {"url":".../files/a.srs"},{"url":".../files/b.srs"} inside the single rule set r1. Doubled
    // braces are fmt escapes for literal ones.
    std::string rules;
    for (const auto& n : names) {
      if (!rules.empty()) rules += ",";
      rules += fmt::format(R"({{"url":"{}"}})", file_url(n));
    }
    return fmt::format(R"({{"rule_sets":[{{"id":"r1","name":"R","rules_json":{{"version":3,"rules":[{}]}}}}]}})", rules);
  }

  TestBackend backend_;
  testing::TempDir tmp_;
  std::filesystem::path cache_ = tmp_ / "Tarvelo" / "RuleSets";
  std::filesystem::path state_file_ = tmp_ / "Tarvelo" / "active_state.json";
  // Declared after backend_ and cache_ so the client and file manager can be built from them in
  // declaration order.
  std::shared_ptr<api::ApiClient> client_ = testing::client_for(backend_);
  std::shared_ptr<RuleSetFileManager> files_ = testing::files_in(cache_);
  std::shared_ptr<RuleSetProfileManager> manager_;
};

TEST_F(ProfileServiceTest, ProfileListCarriesTheQuota) {
  // p1 carries fields the reply drops (visibility, nested rule_sets). p2 carries only id and name,
  // so the reply shows defaults: empty description, not active, "tunnel" outbound and zero rule
  // sets.
  backend_.on("GET", p(), Reply::json(200, R"({"profiles":[
      {"id":"p1","name":"A \"q\"","is_active":true,"default_outbound":"direct","rule_set_count":7,"visibility":"x",
       "rule_sets":[{"id":"r","name":"n"}]},
      {"id":"p2","name":"B"}]})"));
  // The quota is given here as used/max and later as current/limit/allowed; both shapes come out
  // as current/limit in the reply.
  backend_.on("GET", p("/quota"), Reply::json(200, R"({"used":2,"max":3})"));
  testing::LogCapture logs("debug");
  // Each profile gains sync fields with state "none" and zero counts, and the escaped quotes in
  // p1's name survive the round trip.
  EXPECT_EQ(reply(manager_->handle_get_profiles()),
            R"({"type":"profiles_updated","profiles":[)"
            R"({"id":"p1","name":"A \"q\"","description":"","is_active":true,"default_outbound":"direct","rule_set_count":7,"sync_state":"none","sync_downloaded":0,"sync_total":0},)"
            R"({"id":"p2","name":"B","description":"","is_active":false,"default_outbound":"tunnel","rule_set_count":0,"sync_state":"none","sync_downloaded":0,"sync_total":0}],)"
            R"("quota":{"current":2,"limit":3,"can_create":true}})");
  EXPECT_TRUE(logs.contains("DEBUG tarvelo_service::ipc_handler: reload_profiles: API returned 2 profiles:"));
  EXPECT_TRUE(logs.contains(R"(  profile id=p1 name="A \"q\"" active=true outbound=direct)"));
  // The quota alone: no profiles in the reply.
  backend_.on("GET", p("/quota"), Reply::json(200, R"({"current":3,"limit":3,"allowed":true})"));
  // At 3 of 3 with allowed set, can_create is still true, and the profile list in this reply is
  // empty.
  EXPECT_EQ(reply(manager_->handle_get_profile_quota()),
            R"({"type":"profiles_updated","profiles":[],"quota":{"current":3,"limit":3,"can_create":true}})");
}

TEST_F(ProfileServiceTest, QuotaAndListFailures) {
  backend_.on("GET", p(), Reply::json(200, R"({"profiles":[]})"));
  // The list succeeds while the quota fails.
  backend_.on("GET", p("/quota"), Reply::json(500, R"({"message":"down"})"));
  // A quota that could not be fetched does not offer a new profile.
  EXPECT_EQ(reply(manager_->handle_get_profiles()),
            R"({"type":"profiles_updated","profiles":[],"quota":{"current":0,"limit":0,"can_create":false}})");
  // Asked for on its own, the same quota failure is an error, and the message joins the status
  // with the reply's "message" field.
  EXPECT_EQ(reply(manager_->handle_get_profile_quota()),
            R"({"type":"profile_error","code":"QUOTA_FAILED","message":"HTTP 500: down"})");
  // Clearing the log resets the request counts, so the check below sees only the next call.
  backend_.clear_log();
  backend_.on("GET", p(), Reply::json(401, "{}"));
  // A 401 is reported as "auth required" rather than as HTTP text.
  EXPECT_EQ(reply(manager_->handle_get_profiles()),
            R"({"type":"profile_error","code":"RELOAD_FAILED","message":"auth required"})");
  // Once the list fails, the quota is not fetched.
  EXPECT_EQ(backend_.count("GET", p("/quota")), 0u);
}

TEST_F(ProfileServiceTest, CreateUpdateDeleteSendTheirBodiesAndReload) {
  backend_.on("GET", p(), Reply::json(200, R"({"profiles":[{"id":"p1","name":"N"}]})"));
  // current 1 with limit 0 still yields can_create true in the reply below.
  backend_.on("GET", p("/quota"), Reply::json(200, R"({"current":1,"limit":0})"));
  backend_.on("POST", p(), Reply::json(201, R"({"id":"p1","name":"N"})"));
  // The id "a/b" is percent-encoded into one path segment, so the slash does not split the route.
  backend_.on("PUT", p("/a%2Fb"), Reply::empty(204));
  // A 200 delete reply that is not JSON is accepted, so its body is not decoded.
  backend_.on("DELETE", p("/p1"), Reply::text(200, "not json"));
  // Every successful change replies with the reloaded list, so all of them share this text.
  const std::string list =
      R"({"type":"profiles_updated","profiles":[{"id":"p1","name":"N","description":"","is_active":false,"default_outbound":"tunnel","rule_set_count":0,"sync_state":"none","sync_downloaded":0,"sync_total":0}],"quota":{"current":1,"limit":0,"can_create":true}})";

  EXPECT_EQ(reply(manager_->handle_create_profile("N", "", "")), list);
  // An empty description is left out of the POST body, while an empty default_outbound is still
  // sent.
  EXPECT_EQ(backend_.requests("POST", p()).at(0).body, R"({"name":"N","default_outbound":""})");
  EXPECT_EQ(reply(manager_->handle_create_profile("N", " ", "direct")), list);
  // A single space counts as a description and is sent unchanged.
  EXPECT_EQ(backend_.requests("POST", p()).at(1).body, R"({"name":"N","description":" ","default_outbound":"direct"})");

  testing::LogCapture logs("debug");
  EXPECT_EQ(reply(manager_->handle_update_profile("a/b", "", "d\"", "")), list);
  // Updates send all three fields even when they are empty, and the escaped quote survives.
  EXPECT_EQ(backend_.requests("PUT", p("/a%2Fb")).at(0).body, R"({"name":"","description":"d\"","default_outbound":""})");
  EXPECT_TRUE(logs.contains(R"(UpdateProfile: id=a/b name="" desc="d\"" outbound=)"));
  EXPECT_TRUE(logs.contains("UpdateProfile succeeded, reloading profiles"));

  EXPECT_EQ(reply(manager_->handle_delete_profile("p1")), list);
  // DELETE goes out with no body.
  EXPECT_TRUE(backend_.requests("DELETE", p("/p1")).at(0).body.empty());

  // A failed change: the command's code, no reload.
  backend_.clear_log();
  backend_.on("PUT", p("/p9"), Reply::json(429, R"({"error":"slow down"})"));
  // Here the message comes from the reply's "error" field.
  EXPECT_EQ(reply(manager_->handle_update_profile("p9", "n", "d", "o")),
            R"({"type":"profile_error","code":"UPDATE_FAILED","message":"HTTP 429: slow down"})");
  EXPECT_TRUE(logs.contains("WARN tarvelo_service::ipc_handler: UpdateProfile failed for id=p9: HTTP 429: slow down"));
  // A 200 reply without an id fails decoding, giving CREATE_FAILED. The GET count of zero shows
  // that no reload followed either failed change.
  backend_.on("POST", p(), Reply::json(200, R"({"name":"no id"})"));
  auto created = reply(manager_->handle_create_profile("N", "", ""));
  EXPECT_NE(created.find(R"("code":"CREATE_FAILED","message":"decode error: )"), std::string::npos) << created;
  EXPECT_EQ(backend_.count("GET", p()), 0u);
  // A change that worked followed by a reload that did not.
  backend_.on("GET", p(), Reply::json(503, R"({"message":"later"})"));
  // The delete reached the server but the reload failed, and the reply reports the reload, not the
  // delete.
  EXPECT_EQ(reply(manager_->handle_delete_profile("p1")),
            R"({"type":"profile_error","code":"RELOAD_FAILED","message":"HTTP 503: later"})");
}

TEST_F(ProfileServiceTest, RuleSetCommands) {
  // r2 comes first despite its larger display_order, and the reply keeps the server's order. Its
  // nested keys are deliberately unsorted.
  backend_.on("GET", p("/p1/rule-sets"), Reply::json(200, R"({"rule_sets":[
      {"id":"r2","name":"B","outbound":"direct","display_order":5,"sing_box_version":3,
       "rules_json":{"version":3,"rules":[{"z":1,"a":{"y":[true,null],"b":"s"}}]}},
      {"id":"r1","name":"A","display_order":1,"rules_json":null}]})"));
  // rules_json is re-emitted as a string with two-space indentation and sorted keys: z,a becomes
  // a,z and y,b becomes b,y. A null rules_json stays null, a missing outbound becomes "tunnel",
  // and sing_box_version is dropped.
  const std::string list =
      R"({"type":"rule_sets_updated","profile_id":"p1","rule_sets":[)"
      R"({"id":"r2","name":"B","outbound":"direct","display_order":5,"rules_json":"{\n  \"version\": 3,\n  \"rules\": [\n    {\n      \"a\": {\n        \"b\": \"s\",\n        \"y\": [\n          true,\n          null\n        ]\n      },\n      \"z\": 1\n    }\n  ]\n}"},)"
      R"({"id":"r1","name":"A","outbound":"tunnel","display_order":1,"rules_json":null}]})";
  EXPECT_EQ(reply(manager_->handle_get_rule_sets("p1")), list);

  backend_.on("POST", p("/p1/rule-sets"), Reply::json(200, R"({"id":"r3","name":"N"})"));
  // The created rule set is not echoed; the handler replies with the reloaded list instead.
  EXPECT_EQ(reply(manager_->handle_add_rule_set("p1", "N", "")), list);
  // The empty outbound is still sent, and sing_box_version 4 is added although the caller gave
  // none.
  EXPECT_EQ(backend_.requests("POST", p("/p1/rule-sets")).at(0).body, R"({"name":"N","outbound":"","sing_box_version":4})");

  backend_.on("PUT", p("/p1/rule-sets/r1"), Reply::json(200, R"({"id":"r1","name":"N"})"));
  // Three updates follow: "{}", an empty string, and a document with an extra key and trailing
  // whitespace.
  EXPECT_EQ(reply(manager_->handle_update_rule_set("p1", "r1", "n", "o", "{}")), list);
  EXPECT_EQ(reply(manager_->handle_update_rule_set("p1", "r1", "n", "o", "")), list);
  EXPECT_EQ(reply(manager_->handle_update_rule_set("p1", "r1", "n", "o",
                                                  R"({"rules":[{"b":1,"a":2}],"extra":1,"version":2} )")),
            list);
  auto puts = backend_.requests("PUT", p("/p1/rule-sets/r1"));
  ASSERT_EQ(puts.size(), 3u);
  // "{}" is filled out with version 0 and an empty rules array.
  EXPECT_EQ(puts[0].body, R"({"name":"n","outbound":"o","rules_json":{"version":0,"rules":[]}})");
  // An empty string leaves rules_json out of the body altogether.
  EXPECT_EQ(puts[1].body, R"({"name":"n","outbound":"o"})");
  // Only version and rules are kept: the extra key is dropped, keys inside each rule are sorted,
  // and trailing whitespace is accepted.
  EXPECT_EQ(puts[2].body, R"({"name":"n","outbound":"o","rules_json":{"version":2,"rules":[{"a":2,"b":1}]}})");
  // Rules that do not read are reported, and nothing is sent.
  auto bad = reply(manager_->handle_update_rule_set("p1", "r1", "n", "o", "{} x"));
  EXPECT_NE(bad.find(R"("code":"UPDATE_RS_FAILED")"), std::string::npos) << bad;
  EXPECT_EQ(backend_.count("PUT", p("/p1/rule-sets/r1")), 3u);

  // A literal null reply to a reorder counts as success, and an empty id list is sent as an empty
  // array.
  backend_.on("PUT", p("/p1/rule-sets/order"), Reply::json(200, "null"));
  EXPECT_EQ(reply(manager_->handle_reorder_rule_sets("p1", {})), list);
  EXPECT_EQ(backend_.requests("PUT", p("/p1/rule-sets/order")).at(0).body, R"({"rule_set_ids":[]})");
  // An empty 200 body, unlike null, fails decoding and gives REORDER_FAILED.
  backend_.on("PUT", p("/p1/rule-sets/order"), Reply::empty(200));
  auto reorder = reply(manager_->handle_reorder_rule_sets("p1", {"r2", "r1"}));
  EXPECT_NE(reorder.find(R"("code":"REORDER_FAILED","message":"decode error: )"), std::string::npos) << reorder;

  // A 202 with no body is accepted for a delete.
  backend_.on("DELETE", p("/p1/rule-sets/r2"), Reply::empty(202));
  EXPECT_EQ(reply(manager_->handle_delete_rule_set("p1", "r2")), list);
  // With the list now answering 404, the delete's reload reports RELOAD_RS_FAILED. A plain get
  // reports the same failure as GET_RULESETS_FAILED.
  backend_.on("GET", p("/p1/rule-sets"), Reply::json(404, R"({"message":"no profile"})"));
  EXPECT_EQ(reply(manager_->handle_delete_rule_set("p1", "r2")),
            R"({"type":"profile_error","code":"RELOAD_RS_FAILED","message":"HTTP 404: no profile"})");
  EXPECT_EQ(reply(manager_->handle_get_rule_sets("p1")),
            R"({"type":"profile_error","code":"GET_RULESETS_FAILED","message":"HTTP 404: no profile"})");
}

TEST_F(ProfileServiceTest, ActivationSyncsTheCacheAndRemembersTheChoice) {
  backend_.on("POST", p("/p1/activate"), Reply::empty(204));
  // The profile names three files, and b answers 404.
  backend_.on("GET", p("/p1/rule-sets"), Reply::json(200, rule_sets_naming({"a.srs", "b.srs", "c.srs"})));
  backend_.on("GET", "/files/a.srs", Reply::bytes(200, "AAAA"));
  backend_.on("GET", "/files/b.srs", Reply::json(404, R"({"error":"gone"})"));
  backend_.on("GET", "/files/c.srs", Reply::bytes(200, "CCCC"));
  // old.srs is not named by the profile, and notes.txt does not end in .srs; the two show which
  // leftovers are cleared.
  std::filesystem::create_directories(cache_);
  std::ofstream(cache_ / "old.srs") << "old";
  std::ofstream(cache_ / "notes.txt") << "keep me";

  // Activation posts to the server, syncs, saves the choice and replies active_state_changed even
  // though one file failed.
  EXPECT_EQ(reply(manager_->handle_activate_profile("p1")),
            R"({"type":"active_state_changed","active_type":"profile","active_id":"p1"})");
  EXPECT_EQ(backend_.count("POST", p("/p1/activate")), 1u);
  // The state file holds type and id as JSON indented by two spaces.
  EXPECT_EQ(testing::slurp(state_file_), "{\n  \"type\": \"profile\",\n  \"id\": \"p1\"\n}");
  // old.srs is removed, notes.txt is kept, and b is absent after its 404.
  EXPECT_EQ(testing::names_in(cache_), (std::set<std::string>{"a.srs", "c.srs", "notes.txt"}));

  // The same profile synced on request: cached files cost nothing, the 404 is tried again.
  testing::LogCapture logs("debug");
  backend_.clear_log();
  // Files already on disk are reused and the 404 is tried again, so the result is degraded with 2
  // of 3.
  EXPECT_EQ(reply(manager_->handle_sync_profile("p1")),
            R"({"type":"sync_progress_update","progress":{"entity_id":"p1","entity_type":"profile","state":"degraded","downloaded":2,"total":3,"error_message":null}})");
  EXPECT_EQ(backend_.count("GET", "/files/a.srs"), 0u);
  EXPECT_EQ(backend_.count("GET", "/files/b.srs"), 1u);
  std::vector<std::string> seen;
  for (const auto& line : logs.lines())
    if (line.find("Sync progress") != std::string::npos || line.find("Failed to download") != std::string::npos)
      seen.push_back(line);
  const std::string b = file_url("b.srs");
  // While syncing, downloaded counts entries handled so far, the failed b included, and rises from
  // 0 to 3. The final status counts only the files present (2) and lists b's URL as missing.
  const std::vector<std::string> want = {
      R"(DEBUG tarvelo_service::ipc_handler: Sync progress: ProfileSyncStatus { state: Syncing, downloaded: 0, total: 3, error_message: "", missing_files: [] })",
      R"(DEBUG tarvelo_service::ipc_handler: Sync progress: ProfileSyncStatus { state: Syncing, downloaded: 1, total: 3, error_message: "", missing_files: [] })",
      "WARN tarvelo_service::ruleset_file_manager: Failed to download " + b + ": HTTP 404 Not Found downloading " + b,
      R"(DEBUG tarvelo_service::ipc_handler: Sync progress: ProfileSyncStatus { state: Syncing, downloaded: 2, total: 3, error_message: "", missing_files: [] })",
      R"(DEBUG tarvelo_service::ipc_handler: Sync progress: ProfileSyncStatus { state: Syncing, downloaded: 3, total: 3, error_message: "", missing_files: [] })",
      R"(DEBUG tarvelo_service::ipc_handler: Sync progress: ProfileSyncStatus { state: Degraded, downloaded: 2, total: 3, error_message: "", missing_files: [")" +
          b + R"("] })",
  };
  EXPECT_EQ(seen, want);

  // A refused activation changes nothing.
  backend_.on("POST", p("/p2/activate"), Reply::json(404, R"({"message":"unknown profile"})"));
  // The server refuses the activation, so the reply carries ACTIVATE_FAILED and the state file
  // still names p1.
  EXPECT_EQ(reply(manager_->handle_activate_profile("p2")),
            R"({"type":"profile_error","code":"ACTIVATE_FAILED","message":"HTTP 404: unknown profile"})");
  EXPECT_EQ(read_active_state(state_file_), (ActiveState{"profile", "p1"}));
  // A rule-set list that fails: the sync reports it and leaves the cache alone.
  backend_.on("GET", p("/p3/rule-sets"), Reply::json(404, R"({"message":"none"})"));
  // The sync reports failed with zero counts and the list reply's message, and the cache is left
  // untouched.
  EXPECT_EQ(reply(manager_->handle_sync_profile("p3")),
            R"({"type":"sync_progress_update","progress":{"entity_id":"p3","entity_type":"profile","state":"failed","downloaded":0,"total":0,"error_message":"HTTP 404: none"}})");
  EXPECT_EQ(testing::names_in(cache_), (std::set<std::string>{"a.srs", "c.srs", "notes.txt"}));
}

TEST_F(ProfileServiceTest, UnsafeUrlNamesEndUpInsideTheCacheEachUnderItsOwnName) {
  backend_.on("POST", p("/p1/activate"), Reply::empty(204));
  // Two URLs hide "../" in their last segment as %2F, and one holds a backslash. The raw
  // "a\\\\b.srs" is JSON for "a\\b.srs", which decodes to a single backslash.
  backend_.on("GET", p("/p1/rule-sets"),
              Reply::json(200, rule_sets_naming({"..%2F..%2Fx.srs", "..%2F..%2Fy.srs", "a\\\\b.srs"})));
  backend_.on("GET", "/files/..%2F..%2Fx.srs", Reply::bytes(200, "content of x"));
  backend_.on("GET", "/files/..%2F..%2Fy.srs", Reply::bytes(200, "content of y"));
  // The fallback answers the backslash URL under whatever path the backend receives for it.
  backend_.set_fallback(Reply::bytes(200, "content of a\\b"));
  EXPECT_EQ(reply(manager_->handle_activate_profile("p1")),
            R"({"type":"active_state_changed","active_type":"profile","active_id":"p1"})");
  // Two unsafe URLs never share a cached file: each has its own name and its own content.
  const std::string x = rule_set_file_name(file_url("..%2F..%2Fx.srs"));
  const std::string y = rule_set_file_name(file_url("..%2F..%2Fy.srs"));
  const std::string ab = rule_set_file_name(file_url("a\\b.srs"));
  EXPECT_EQ(testing::names_in(cache_), (std::set<std::string>{x, y, ab}));
  EXPECT_EQ(testing::slurp(cache_ / x), "content of x");
  EXPECT_EQ(testing::slurp(cache_ / y), "content of y");
  EXPECT_EQ(testing::slurp(cache_ / ab), "content of a\\b");
  // Nothing was written outside the cache: its parent holds only the cache folder and the state
  // file, and the temp root holds only that parent.
  EXPECT_EQ(testing::names_in(tmp_ / "Tarvelo"), (std::set<std::string>{"RuleSets", "active_state.json"}));
  EXPECT_EQ(testing::names_in(tmp_.path()), (std::set<std::string>{"Tarvelo"}));
}

TEST_F(ProfileServiceTest, Templates) {
  // The second entry reuses id t1. The first entry's rule names its file in a "source" array
  // rather than under "url".
  backend_.on("GET", p("/templates?type=official&sort=rating"),
              Reply::json(200, fmt::format(R"({{"templates":[
      {{"id":"t1","name":"T","description":"d","category":"c","rule_set_count":9,"rule_sets":[{{"id":"r","name":"n",
        "rules_json":{{"rules":[{{"source":["{}"]}}]}}}}]}},
      {{"id":"t1","name":"second with the same id"}}]}})", file_url("t.srs"))));
  backend_.on("GET", "/files/t.srs", Reply::bytes(200, "T"));
  // Both entries are listed with duplicate ids kept, and missing fields are defaulted as for
  // profiles.
  EXPECT_EQ(reply(manager_->handle_get_templates()),
            R"({"type":"templates_loaded","templates":[)"
            R"({"id":"t1","name":"T","description":"d","category":"c","rule_set_count":9,"sync_state":"none","sync_downloaded":0,"sync_total":0},)"
            R"({"id":"t1","name":"second with the same id","description":"","category":"","rule_set_count":0,"sync_state":"none","sync_downloaded":0,"sync_total":0}]})");

  // An id that is not an official template is refused before anything is saved.
  ASSERT_TRUE(save_active_profile(state_file_, "p1"));
  // The id is looked up in the fetched official list; "nope" is not there, so the saved choice
  // stays p1.
  EXPECT_EQ(reply(manager_->handle_activate_template("nope")),
            R"({"type":"profile_error","code":"ACTIVATE_TEMPLATE_FAILED","message":"Template nope not found"})");
  EXPECT_EQ(read_active_state(state_file_), (ActiveState{"profile", "p1"}));
  // Activating t1 downloads the file named by its "source" entry into the cache.
  EXPECT_EQ(reply(manager_->handle_activate_template("t1")),
            R"({"type":"active_state_changed","active_type":"template","active_id":"t1"})");
  EXPECT_EQ(testing::slurp(cache_ / "t.srs"), "T");
  // The template list is fetched again on each activation, so with it failing the activation fails
  // with the list's error.
  backend_.on("GET", p("/templates?type=official&sort=rating"), Reply::json(500, R"({"message":"x"})"));
  EXPECT_EQ(reply(manager_->handle_activate_template("t1")),
            R"({"type":"profile_error","code":"ACTIVATE_TEMPLATE_FAILED","message":"HTTP 500: x"})");

  // A fork posts an empty JSON object and replies with the reloaded profile list and quota.
  backend_.on("POST", p("/templates/t1/fork"), Reply::json(200, R"({"id":"p9","name":"copy"})"));
  backend_.on("GET", p(), Reply::json(200, R"({"profiles":[]})"));
  backend_.on("GET", p("/quota"), Reply::json(200, R"({"current":0,"limit":5})"));
  EXPECT_EQ(reply(manager_->handle_fork_template("t1")),
            R"({"type":"profiles_updated","profiles":[],"quota":{"current":0,"limit":5,"can_create":true}})");
  EXPECT_EQ(backend_.requests("POST", p("/templates/t1/fork")).at(0).body, "{}");
  backend_.on("POST", p("/templates/t2/fork"), Reply::json(404, R"({"message":"no such template"})"));
  // A failed fork reports FORK_FAILED with the server's message and does not reload.
  EXPECT_EQ(reply(manager_->handle_fork_template("t2")),
            R"({"type":"profile_error","code":"FORK_FAILED","message":"HTTP 404: no such template"})");
}

TEST_F(ProfileServiceTest, ShareCodesDnsAndConsoleLink) {
  // Only share_code is passed on to the reply; expires_at does not appear there.
  backend_.on("POST", p("/p1/share"), Reply::json(200, R"({"share_code":"ABCD-1234","expires_at":"2030-01-01"})"));
  EXPECT_EQ(reply(manager_->handle_generate_share_code("p1")), R"({"type":"share_code_result","share_code":"ABCD-1234"})");
  EXPECT_EQ(backend_.requests("POST", p("/p1/share")).at(0).body, "{}");
  backend_.on("POST", p("/p2/share"), Reply::json(200, R"({"expires_at":null})"));
  // A reply without share_code fails decoding.
  auto share = reply(manager_->handle_generate_share_code("p2"));
  EXPECT_NE(share.find(R"("code":"SHARE_FAILED","message":"decode error: )"), std::string::npos) << share;

  backend_.on("POST", p("/import"),
              Reply::json(200, R"({"profile":{"id":"p5","name":"Shared","is_active":true,"rule_set_count":2}})"));
  // The import sends the code exactly as typed, surrounding spaces included. The imported profile
  // gets the same defaults as listed ones.
  EXPECT_EQ(reply(manager_->handle_import_share_code(" abc ")),
            R"({"type":"profile_imported","profile":{"id":"p5","name":"Shared","description":"","is_active":true,"default_outbound":"tunnel","rule_set_count":2,"sync_state":"none","sync_downloaded":0,"sync_total":0}})");
  EXPECT_EQ(backend_.requests("POST", p("/import")).at(0).body, R"({"share_code":" abc "})");

  backend_.on("GET", p("/p1/dns-config"), Reply::json(200, R"({"extra":1})"));
  // Unknown fields are ignored, and missing servers and use_custom default to empty and false.
  EXPECT_EQ(reply(manager_->handle_get_dns_config("p1")),
            R"({"type":"dns_config_updated","config":{"servers":[],"use_custom":false}})");
  backend_.on("PUT", p("/p1/dns-config"), Reply::json(200, R"({"servers":["1.1.1.1"],"use_custom":true})"));
  // The server list is sent as given, with duplicates and the empty entry kept, while the reply
  // shows the server's own answer.
  EXPECT_EQ(reply(manager_->handle_update_dns_config("p1", {"1.1.1.1", "1.1.1.1", ""}, true)),
            R"({"type":"dns_config_updated","config":{"servers":["1.1.1.1"],"use_custom":true}})");
  EXPECT_EQ(backend_.requests("PUT", p("/p1/dns-config")).at(0).body,
            R"({"servers":["1.1.1.1","1.1.1.1",""],"use_custom":true})");
  backend_.on("PUT", p("/p2/dns-config"), Reply::empty(200));
  // An empty body fails decoding, giving DNS_UPDATE_FAILED.
  auto dns = reply(manager_->handle_update_dns_config("p2", {}, true));
  EXPECT_NE(dns.find(R"("code":"DNS_UPDATE_FAILED","message":"decode error: )"), std::string::npos) << dns;

  backend_.on("POST", "/api/v1/client/devices/console-link", Reply::json(200, R"({"link":"x","expires_in":600})"));
  // Only the link is passed on; expires_in is dropped.
  EXPECT_EQ(reply(manager_->handle_generate_console_link("app://back")), R"({"type":"console_link_result","link":"x"})");
  // The body carries the client's configured console URL together with the caller's return URL.
  EXPECT_EQ(backend_.requests("POST", "/api/v1/client/devices/console-link").at(0).body,
            fmt::format(R"({{"console_url":"{}","return_url":"app://back"}})", client_->settings().console_url));

  // Without device credentials nothing is sent.
  auto bare = testing::client_for(backend_);
  RuleSetProfileManager unregistered(bare, files_, state_file_);
  backend_.clear_log();
  EXPECT_EQ(reply(unregistered.handle_get_dns_config("p1")),
            R"({"type":"profile_error","code":"DNS_FAILED","message":"no credentials: device not registered"})");
  EXPECT_EQ(reply(unregistered.handle_generate_console_link("r")),
            R"({"type":"profile_error","code":"CONSOLE_LINK_FAILED","message":"no credentials: device not registered"})");
  // Neither command reached the backend.
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(ProfileServiceTest, DecodedCommandsReachTheirBodies) {
  backend_.on("PUT", p("/p1/dns-config"), Reply::json(200, R"({"servers":["9.9.9.9"],"use_custom":false})"));
  backend_.on("PUT", p("/p1/rule-sets/r1"), Reply::json(200, R"({"id":"r1","name":"x"})"));
  backend_.on("GET", p("/p1/rule-sets"), Reply::json(200, R"({"rule_sets":[]})"));
  // Decodes a raw frame, checks that the manager claims its wire name, then dispatches it through
  // the generic handle.
  auto handle = [&](std::string_view frame) {
    auto command = ipc::IpcCommand::deserialize(frame);
    EXPECT_TRUE(command) << frame;
    EXPECT_TRUE(RuleSetProfileManager::handles(command->wire_name()));
    return reply(manager_->handle(std::move(*command)));
  };
  // The reply reflects the server's answer (use_custom false) even though the request carried
  // true.
  EXPECT_EQ(handle(R"({"type":"update_dns_config","profile_id":"p1","servers":["9.9.9.9"],"use_custom":true})"),
            R"({"type":"dns_config_updated","config":{"servers":["9.9.9.9"],"use_custom":false}})");
  EXPECT_EQ(backend_.requests("PUT", p("/p1/dns-config")).at(0).body, R"({"servers":["9.9.9.9"],"use_custom":true})");
  // A "{}" string in the frame is treated as in a direct call: version 0 and an empty rules array.
  EXPECT_EQ(handle(R"({"type":"update_rule_set","profile_id":"p1","rule_set_id":"r1","name":"x","outbound":"o","rules_json":"{}"})"),
            R"({"type":"rule_sets_updated","profile_id":"p1","rule_sets":[]})");
  EXPECT_EQ(backend_.requests("PUT", p("/p1/rule-sets/r1")).at(0).body,
            R"({"name":"x","outbound":"o","rules_json":{"version":0,"rules":[]}})");
  // The manager claims exactly twenty command names.
  EXPECT_EQ(RuleSetProfileManager::command_names().size(), 20u);
  EXPECT_FALSE(RuleSetProfileManager::handles("connect"));
  // A command that is not a profile command is answered with UNSUPPORTED and its wire name.
  EXPECT_EQ(reply(manager_->handle(ipc::IpcCommand(ipc::IpcCommand::GetStatus{}))),
            R"({"type":"profile_error","code":"UNSUPPORTED","message":"not a profile command: get_status"})");
}

TEST_F(ProfileServiceTest, WiredBodiesServeEveryProfileCommand) {
  CommandBodies bodies;
  // After registration, every profile command name must resolve to a body, and an unrelated name
  // such as "connect" to none.
  register_profile_bodies(bodies);
  for (auto name : RuleSetProfileManager::command_names()) EXPECT_NE(bodies.find(name), nullptr) << name;
  EXPECT_EQ(bodies.find("connect"), nullptr);

  ::setenv("LOCALAPPDATA", tmp_.path().c_str(), 1);
  // The service takes its folder from LOCALAPPDATA, pointed here at the temp dir so its paths
  // match the fixture's. The checks after unsetting show that the paths were fixed when the
  // service was made.
  auto made = make_profile_service(client_);
  ::unsetenv("LOCALAPPDATA");
  ASSERT_TRUE(made) << made.error().message();
  auto built = *made;
  EXPECT_EQ(built->active_state_file(), state_file_);
  EXPECT_EQ(built->files()->dir(), cache_);

  backend_.on("GET", p("/p1/dns-config"), Reply::json(200, R"({"servers":["8.8.8.8"],"use_custom":true})"));
  // The handler gets the built service, and the looked-up body calls through it.
  auto handler = std::make_shared<IpcHandler>();
  handler->profiles = built;
  const CommandBody* body = bodies.find("get_dns_config");
  ASSERT_NE(body, nullptr);
  // The wired body receives the handler and a typed command and replies with the server's
  // configuration.
  EXPECT_EQ(testing::run((*body)(handler, ipc::IpcCommand(ipc::IpcCommand::GetDnsConfig{"p1"}))).to_json(),
            R"({"type":"dns_config_updated","config":{"servers":["8.8.8.8"],"use_custom":true}})");
}

TEST_F(ProfileServiceTest, ConcurrentSyncsNeverReportReadyWithAFileMissing) {
  // Profile "pa" names a quick file and a slow one; "pb" starts a little later and names another
  // file, so its clean-up would fall between pa's two downloads if nothing kept them apart.
  backend_.on("GET", p("/pa/rule-sets"), Reply::json(200, rule_sets_naming({"a.srs", "slow.srs"})));
  backend_.on("GET", p("/pb/rule-sets"),
              Reply::json(200, rule_sets_naming({"b.srs"})).after(std::chrono::milliseconds(30)));
  backend_.on("POST", p("/pa/activate"), Reply::empty(204));
  backend_.on("POST", p("/pb/activate"), Reply::empty(204));
  backend_.on("GET", "/files/a.srs", Reply::bytes(200, "A"));
  backend_.on("GET", "/files/slow.srs", Reply::bytes(200, "S").after(std::chrono::milliseconds(120)));
  backend_.on("GET", "/files/b.srs", Reply::bytes(200, "B"));

  std::atomic<int> missing{0};
  // Returns a status callback that, on Ready, counts every listed file missing from the cache.
  // Names are captured by value so each callback keeps its own list.
  auto checker = [&](std::vector<std::string> names) {
    return [this, &missing, names](ProfileSyncStatus s) {
      if (s.state != ProfileSyncState::Ready) return;
      for (const auto& n : names)
        if (!std::filesystem::exists(cache_ / n)) ++missing;
    };
  };
  // Two rounds, each starting from an empty cache.
  for (int round = 0; round < 2; ++round) {
    auto both = [&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
      std::filesystem::remove_all(cache_);
      // Both syncs are spawned before either is joined, so they overlap: pb's list arrives 30 ms
      // late and slow.srs after 120 ms.
      auto a = rt::spawn(manager_->sync_profile("pa", checker({"a.srs", "slow.srs"})));
      auto b = rt::spawn(manager_->sync_profile("pb", checker({"b.srs"})));
      auto ra = co_await a.join();
      auto rb = co_await b.join();
      // Both syncs must succeed.
      EXPECT_TRUE(ra && rb);
      // Two activations at once: each reply shows its own choice.
      auto x = rt::spawn(manager_->handle_activate_profile("pa"));
      // Spawned together so the two activations overlap as well.
      auto y = rt::spawn(manager_->handle_activate_profile("pb"));
      auto rx = co_await x.join();
      auto ry = co_await y.join();
      co_return std::pair{rx->to_json(), ry->to_json()};
    };
    auto [x, y] = testing::run(both());
    EXPECT_EQ(x, R"({"type":"active_state_changed","active_type":"profile","active_id":"pa"})");
    EXPECT_EQ(y, R"({"type":"active_state_changed","active_type":"profile","active_id":"pb"})");
  }
  // No Ready report, in either round, saw a named file missing.
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
}  // namespace tarvelo::service
