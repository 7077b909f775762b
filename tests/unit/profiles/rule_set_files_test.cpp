/*
 * Checks how rule-set URLs become cache file names and how the cache folder is kept.
 * rule_set_file_name keeps a plain last path segment, or falls back to a hashed name.
 * collect_rule_set_files gathers .srs URLs from profile rule JSON, and keep_list turns those
 * entries into the names to keep. RuleSetFileManager::cleanup deletes other .srs files in the
 * folder. The last test checks the text and JSON forms of ProfileSyncStatus.
 */
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "log_capture.hpp"
#include "service/profiles/ruleset_file_manager.hpp"
#include "service/profiles/ruleset_profile.hpp"
#include "temp_dir.hpp"

namespace tarvelo::service {
namespace {

TEST(RuleSetFileNameTest, OnlyPlainNamesReachTheFolder) {
  struct Case {
    std::string url;
    std::string name;  // "hashed": "unknown-", 16 hexadecimal digits of the URL's hash, ".srs"
  };
  const std::vector<Case> cases = {
      {"https://cdn.example/rules/geosite-cn.srs", "geosite-cn.srs"},
      {"https://cdn.example/a_b.c-1.srs", "a_b.c-1.srs"},
      {"geoip.srs", "geoip.srs"},  // no "/": the whole URL
      {"https://h/..%2F..%2Fx.srs", "hashed"},
      {"https://h/a\\b.srs", "hashed"},
      {"a\\..\\..\\b.srs", "hashed"},
      {"https://h/.srs", "hashed"},
      {"https://h/.hidden.srs", "hashed"},
      {"https://h/..srs", "hashed"},
      {"https://h/x y.srs", "hashed"},
      {"https://h/x%20y.srs", "hashed"},
      {"https://h/\xc3\xa9.srs", "hashed"},
      {"https://h/x.srs:", "hashed"},
      {"https://other/x.srs:", "hashed"},
  };
  std::set<std::string> hashed;
  std::size_t unsafe_urls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto name = rule_set_file_name(c.url);
    if (c.name == "hashed") {
      // 8 for "unknown-", 16 hex digits and 4 for ".srs" make 28 characters.
      ASSERT_EQ(name.size(), 8u + 16u + 4u) << name;
      EXPECT_TRUE(name.starts_with("unknown-") && name.ends_with(".srs")) << name;
      EXPECT_EQ(name.substr(8, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
      EXPECT_TRUE(is_safe_rule_set_file_name(name));
      // The name is derived only from the URL, so asking twice gives the same name.
      EXPECT_EQ(rule_set_file_name(c.url), name);  // the same URL always gets the same name
      hashed.insert(name);
      ++unsafe_urls;
    } else {
      EXPECT_EQ(name, c.name);
    }
    // Whatever the URL holds, the name joins the folder as a single component, with no separator
    // or ".." to leave it.
    const auto joined = std::filesystem::path("/cache") / name;
    EXPECT_EQ(joined.parent_path(), std::filesystem::path("/cache"));
  }
  // Every unsafe URL has a name of its own.
  EXPECT_EQ(hashed.size(), unsafe_urls);
  // 251 letters plus ".srs" make 255 bytes. One more letter makes 256 and falls back to a hashed
  // name.
  const std::string longest(251, 'a');  // 255 bytes with ".srs"
  EXPECT_EQ(rule_set_file_name("https://h/" + longest + ".srs"), longest + ".srs");
  EXPECT_TRUE(rule_set_file_name("https://h/a" + longest + ".srs").starts_with("unknown-"));
}

std::vector<api::ProfileRuleSet> rule_sets_from(std::string_view rules_json_array) {
  api::ProfileRuleSet rs;
  rs.id = "r";
  rs.name = "n";
  api::SingBoxRulesJson rules;
  auto parsed = json::parse(rules_json_array);
  EXPECT_TRUE(parsed) << rules_json_array;
  // This dereferences the parse result and its array, so every caller passes a valid JSON array.
  rules.rules = *parsed->as_array();
  rs.rules_json = rules;
  return {rs};
}

TEST(CollectRuleSetFilesTest, TakesSourceArraysThenUrls) {
  struct Case {
    std::string rules;
    std::vector<std::string> urls;
  };
  // Source-array URLs come before the url member, in array order. Names not ending in exactly
  // ".srs" are dropped: that covers other suffixes, upper case, a query and a fragment. A string
  // source, a non-object entry, "Url" and non-string values are skipped. ".srs" alone counts, and
  // duplicates are kept.
  const Case cases[] = {
      {R"([{"url":"https://h/c.srs","source":["https://h/a.srs","https://h/b.json","https://h/d.srs"]}])",
       {"https://h/a.srs", "https://h/d.srs", "https://h/c.srs"}},
      {R"([{"source":"https://h/a.srs"}])", {}},
      {R"([{"url":"https://h/a.srs"}])", {"https://h/a.srs"}},
      {R"([{"url":"https://h/a.SRS"},{"url":"https://h/a.srs?x=1"},{"url":"https://h/a.srs#f"}])", {}},
      {R"(["https://h/a.srs",["https://h/a.srs"],{"Url":"https://h/a.srs"},{"url":5},{"source":[1,null]}])", {}},
      {R"([{"url":".srs"},{"url":"srs"}])", {".srs"}},
      {R"([{"url":"https://h/a.srs"},{"url":"https://h/a.srs"}])", {"https://h/a.srs", "https://h/a.srs"}},
  };
  for (const auto& c : cases) {
    auto entries = collect_rule_set_files(rule_sets_from(c.rules));
    std::vector<std::string> urls;
    for (const auto& e : entries) {
      urls.push_back(e.url);
      // Each entry's file name is the one rule_set_file_name gives for its URL.
      EXPECT_EQ(e.file_name, rule_set_file_name(e.url));
    }
    EXPECT_EQ(urls, c.urls) << c.rules;
  }
  // A rule set without rules_json contributes nothing.
  api::ProfileRuleSet without_rules;
  EXPECT_TRUE(collect_rule_set_files({without_rules}).empty());
}

TEST(CollectRuleSetFilesTest, KeepListHoldsEveryNameInOrder) {
  auto entries = collect_rule_set_files(
      rule_sets_from(R"([{"url":"https://h/b.srs"},{"url":"https://x/b.srs"},{"url":"https://h/..%2Fa.srs"}])"));
  // One name per entry, in order and with duplicates, so URLs on two hosts can share b.srs.
  EXPECT_EQ(keep_list(entries),
            (std::vector<std::string>{"b.srs", "b.srs", rule_set_file_name("https://h/..%2Fa.srs")}));
}

TEST(RuleSetFileManagerTest, CleanupRemovesOnlyOrphanSrsFiles) {
  testing::TempDir dir;
  RuleSetFileManagerOptions options;
  options.dir = dir / "RuleSets";
  auto files = RuleSetFileManager::create(options);
  ASSERT_TRUE(files);
  ASSERT_TRUE(std::filesystem::is_directory(options.dir));
  // Files with other suffixes, a ".srs"-named directory and case variants test which names cleanup
  // may delete.
  const std::vector<std::string> present = {"keep.srs", "Keep.srs", "other.srs", "UPPER.SRS", ".srs",
                                            "two.ext.srs", "notes.txt", "keep.srs.bak"};
  for (const auto& name : present) std::ofstream(options.dir / name) << "x";
  std::filesystem::create_directory(options.dir / "folder.srs");

  testing::LogCapture logs("debug");
  (*files)->cleanup({"keep.srs"});
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(options.dir)) left.insert(e.path().filename().string());
  // Only regular files with a stem and a lowercase ".srs" suffix, outside the keep list, are
  // removed. The keep list is case-sensitive, so Keep.srs goes while keep.srs stays.
  EXPECT_EQ(left, (std::set<std::string>{"keep.srs", "UPPER.SRS", ".srs", "notes.txt", "keep.srs.bak", "folder.srs"}));
  EXPECT_TRUE(logs.contains("Removing orphan SRS file: other.srs"));
  EXPECT_TRUE(logs.contains("Removing orphan SRS file: two.ext.srs"));

  (*files)->cleanup({});
  EXPECT_FALSE(std::filesystem::exists(options.dir / "keep.srs"));
  // With an empty keep list keep.srs is removed too, but the directory named folder.srs still
  // stays.
  EXPECT_TRUE(std::filesystem::exists(options.dir / "folder.srs"));

  std::filesystem::remove_all(options.dir);
  (*files)->cleanup({"x.srs"});  // a missing folder: nothing to do, nothing thrown
}

TEST(ProfileSyncStatusTest, DebugFormAndReply) {
  ProfileSyncStatus s{ProfileSyncState::Degraded, 2, 3, "", {"https://h/b.srs"}};
  // Every field is printed, with the state's name and with strings quoted and inner quotes
  // escaped.
  EXPECT_EQ(s.debug_form(),
            R"(ProfileSyncStatus { state: Degraded, downloaded: 2, total: 3, error_message: "", missing_files: ["https://h/b.srs"] })");
  ProfileSyncStatus f{ProfileSyncState::Failed, 0, 0, "HTTP 404: \"gone\"", {}};
  EXPECT_EQ(f.debug_form(),
            R"(ProfileSyncStatus { state: Failed, downloaded: 0, total: 0, error_message: "HTTP 404: \"gone\"", missing_files: [] })");
  // The JSON form lowercases the state and turns an empty error message into null.
  EXPECT_EQ(json::to_text(sync_progress_from("p1", s)),
            R"({"entity_id":"p1","entity_type":"profile","state":"degraded","downloaded":2,"total":3,"error_message":null})");
  EXPECT_EQ(json::to_text(sync_progress_from("p1", f)),
            R"({"entity_id":"p1","entity_type":"profile","state":"failed","downloaded":0,"total":0,"error_message":"HTTP 404: \"gone\""})");
}

}  // namespace
}  // namespace tarvelo::service
