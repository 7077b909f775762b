// The DNS policy rule in the registry and the stale-rule clean-up, against the recording registry
// and runner: the exact registry calls and values, refused writes, and a clean-up that a second run
// finds nothing left to change for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "platform/dns_policy.hpp"
#include "platform_fakes/platform_fakes.hpp"
#include "service/dns_cleanup.hpp"
#include "tun/routing/nrpt.hpp"

namespace tarvelo::tun::routing::nrpt {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::LogCapture;

// The registry key the DNS client reads its policy rules from; the rule is its subkey kRule, and
// the remove cases check that this parent outlives the rule.
const std::string kParent = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
const std::string kRule = kParent + "\\tarvelo-tun";
// The exact command line the stale clean-up hands to the runner first; in every case it is
// followed only by ipconfig /flushdns, whatever PowerShell returns.
const std::string kStaleScript = "powershell -NoProfile -NonInteractive -Command Get-DnsClientNrptRule -ErrorAction "
                                 "SilentlyContinue | Where-Object {$_.Comment -eq 'tarvelo-tun'} | "
                                 "Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue";

// add_rule creates or opens the rule key, writes five values in a fixed order and closes it; a
// refused value write closes the key and deletes the whole tree, so the DNS client never reads a
// partial rule.
TEST(NrptRule, AddWritesTheFiveValuesAndRemovesAHalfWrittenRule) {
  const std::vector<std::string> full = {
      "create_key " + kRule + " access=0xf003f",
      "set_value " + kRule + " Name type=7 size=6",
      "set_value " + kRule + " GenericDNSServers type=1 size=20",
      "set_value " + kRule + " Comment type=1 size=24",
      "set_value " + kRule + " ConfigOptions type=4 size=4",
      "set_value " + kRule + " Version type=4 size=4",
      "close_key " + kRule,
  };
  // One refusal per case: either a single value write or the key creation.
  struct Case {
    std::optional<std::string> refused_value;  // its write fails with access denied
    bool create_refused;
    bool result;
    // The expected registry calls in order. A refusal stops right after the refused write, e.g.
    // refusing Comment gives create, Name, GenericDNSServers, Comment (which fails), then close
    // and delete.
    std::vector<std::string> calls;
  };
  // The last case refuses the key itself: create_key is the only call, with neither close nor
  // delete after it.
  const std::vector<Case> cases = {
      {std::nullopt, false, true, full},
      {"Name", false, false, {full[0], full[1], "close_key " + kRule, "delete_tree " + kRule}},
      {"Comment", false, false, {full[0], full[1], full[2], full[3], "close_key " + kRule, "delete_tree " + kRule}},
      {"Version", false, false,
       {full[0], full[1], full[2], full[3], full[4], full[5], "close_key " + kRule, "delete_tree " + kRule}},
      {std::nullopt, true, false, {full[0]}},
  };
  for (const auto& c : cases) {
    fakes::FakeRegistry registry;
    // Keyed by value name, so only that one write fails and the writes before it succeed.
    if (c.refused_value) registry.set_value_errors[*c.refused_value] = platform::kErrorAccessDenied;
    if (c.create_refused) registry.create_error = platform::kErrorAccessDenied;
    LogCapture logs("tarvelo_tun=debug");
    // The streamed label names the failing case in the output; '-' marks the cases without a
    // refused value.
    EXPECT_EQ(add_rule(registry, "127.0.0.1"), c.result) << c.refused_value.value_or("-");
    EXPECT_THAT(registry.calls(), ElementsAreArray(c.calls));
    // The key exists afterwards exactly when add_rule reported success, so a failed add leaves
    // nothing behind.
    EXPECT_EQ(registry.has_key(kRule), c.result);
    if (c.refused_value) {
      // Each refused write is logged with its value name and code 5, the code kErrorAccessDenied
      // is logged as.
      EXPECT_TRUE(logs.contains(fmt::format("WARN tarvelo_tun::routing::windows::nrpt: NRPT value {} could not be written (err=5)",
                                            *c.refused_value)));
    }
  }

  // Again on an existing rule: the key is opened and the values written anew.
  fakes::FakeRegistry registry;
  ASSERT_TRUE(add_rule(registry, "127.0.0.1"));
  // The second add overwrites rather than appends: still five values, with GenericDNSServers
  // (index 1 in write order) now holding the second server.
  ASSERT_TRUE(add_rule(registry, "10.0.0.53"));
  auto values = registry.values(kRule);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->size(), 5u);
  EXPECT_EQ((*values)[1].second.as_string(), "10.0.0.53");
  // The platform's DNS client reads it as a rule for every name.
  auto rules = platform::read_dns_policy(registry);
  // read_dns_policy parses the registry the way the DNS client would: one rule keyed by its subkey
  // name, whose namespace '.' matches every name, so servers_for_every_name yields the second
  // add's server.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].key, "tarvelo-tun");
  EXPECT_THAT(rules[0].namespaces, ElementsAre("."));
  EXPECT_EQ(rules[0].comment, "tarvelo-tun");
  EXPECT_THAT(platform::servers_for_every_name(rules), ElementsAre("10.0.0.53"));
}

// remove_rule opens the parent key, creating it if absent, and deletes the rule subtree; an absent
// rule is silent, while an open or delete failure is logged as a warning and leaves the rule in
// place.
TEST(NrptRule, RemoveDeletesTheKeyAndReportsOtherFailures) {
  struct Case {
    bool rule_present;
    std::optional<std::uint32_t> create_error, delete_error;
    std::vector<std::string> logged;
  };
  // The second case has no rule at all and logs nothing, so an absent rule is not treated as a
  // failure.
  const std::vector<Case> cases = {
      {true, std::nullopt, std::nullopt, {"DEBUG tarvelo_tun::routing::windows::nrpt: NRPT registry key deleted"}},
      {false, std::nullopt, std::nullopt, {}},
      {true, std::nullopt, platform::kErrorAccessDenied, {"WARN tarvelo_tun::routing::windows::nrpt: NRPT RegDeleteTreeW failed with error 5"}},
      {true, platform::kErrorAccessDenied, std::nullopt,
       {"WARN tarvelo_tun::routing::windows::nrpt: Failed to open DnsPolicyConfig registry key (err=5)"}},
  };
  for (const auto& c : cases) {
    fakes::FakeRegistry registry;
    if (c.rule_present) {
      ASSERT_TRUE(add_rule(registry, "127.0.0.1"));
    }
    // Errors are set only after add_rule, so they affect remove_rule alone.
    registry.create_error = c.create_error;
    registry.delete_error = c.delete_error;
    LogCapture logs("tarvelo_tun=debug");
    remove_rule(registry);
    EXPECT_THAT(logs.lines(), ElementsAreArray(c.logged));
    // The rule survives only if it was there and either opening the parent or deleting the tree
    // was refused.
    EXPECT_EQ(registry.has_key(kRule), c.rule_present && (c.create_error || c.delete_error));
    // A missing parent key is created (empty) when it can be.
    EXPECT_EQ(registry.has_key(kParent), c.rule_present || !c.create_error);
  }
}

// cleanup_stale_dns_on runs the PowerShell removal, then deletes the registry key itself, and
// always flushes the DNS cache after the script; each step's failure is logged and the next step
// still runs.
TEST(StaleDnsCleanup, RemovesTheRuleFlushesAndChangesNothingTheSecondTime) {
  struct Case {
    std::string name;
    bool rule_present;
    std::optional<platform::CommandOutput> powershell;  // none: it cannot be started
    std::optional<std::uint32_t> create_error, delete_error;
    std::vector<std::string> logged;
  };
  // The log target prefix shared by every expected line.
  const std::string t = "tarvelo_service::dns_cleanup: ";
  // Exit code 0 logs the INFO line even when there was no rule; a non-zero exit logs its stderr at
  // DEBUG, trimmed of spaces and CRLF, or logs nothing when stderr is empty; a launch failure is a
  // WARN carrying the system's message.
  const std::vector<Case> cases = {
      {"left-over rule", true, platform::CommandOutput{0, "", ""}, std::nullopt, std::nullopt,
       {"INFO " + t + "NRPT rule removed via PowerShell (DNS service notified)", "DEBUG " + t + "NRPT registry key deleted (tarvelo-tun)"}},
      {"nothing left over", false, platform::CommandOutput{0, "", ""}, std::nullopt, std::nullopt,
       {"INFO " + t + "NRPT rule removed via PowerShell (DNS service notified)"}},
      {"PowerShell missing", true, std::nullopt, std::nullopt, std::nullopt,
       {"WARN " + t + "PowerShell NRPT cleanup failed to launch: No such file or directory",
        "DEBUG " + t + "NRPT registry key deleted (tarvelo-tun)"}},
      {"PowerShell fails", false, platform::CommandOutput{1, "", " Access is denied.\r\n"}, std::nullopt, std::nullopt,
       {"DEBUG " + t + "PowerShell NRPT cleanup stderr: Access is denied."}},
      {"PowerShell fails silently", false, platform::CommandOutput{1, "", ""}, std::nullopt, std::nullopt, {}},
      {"registry closed", true, platform::CommandOutput{0, "", ""}, platform::kErrorAccessDenied, std::nullopt,
       {"INFO " + t + "NRPT rule removed via PowerShell (DNS service notified)",
        "DEBUG " + t + "Could not open DnsPolicyConfig registry key (err=5)"}},
      {"deletion refused", true, platform::CommandOutput{0, "", ""}, std::nullopt, platform::kErrorAccessDenied,
       {"INFO " + t + "NRPT rule removed via PowerShell (DNS service notified)",
        "WARN " + t + "RegDeleteTreeW for NRPT rule returned error 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeRegistry registry;
    fakes::FakeSystemTools tools;
    if (c.rule_present) {
      ASSERT_TRUE(add_rule(registry, "127.0.0.1"));
    }
    registry.create_error = c.create_error;
    registry.delete_error = c.delete_error;
    // Without scripted output the runner is told the program cannot start, which gives the
    // 'PowerShell missing' case.
    if (c.powershell) {
      tools.script("powershell", *c.powershell);
    } else {
      tools.script_start_failure("powershell", "No such file or directory");
    }
    LogCapture logs("tarvelo_service::dns_cleanup=debug");
    service::dns_cleanup::cleanup_stale_dns_on(tools, registry);
    EXPECT_THAT(logs.lines(), ElementsAreArray(c.logged));
    // Both commands run in every case and in this order, so the flush never depends on how
    // PowerShell fared.
    EXPECT_THAT(tools.lines(), ElementsAre(kStaleScript, "ipconfig /flushdns"));
    // As with remove_rule, the key survives only if it was present and opening or deleting was
    // refused.
    EXPECT_EQ(registry.has_key(kRule), c.rule_present && (c.create_error || c.delete_error));
  }

  // Run twice: the second run deletes nothing.
  fakes::FakeRegistry registry;
  fakes::FakeSystemTools tools;
  // A rule is added once, then two clean-ups run on the same fakes; the second must leave the
  // parent's values as the first left them and must log no deletion.
  ASSERT_TRUE(add_rule(registry, "127.0.0.1"));
  service::dns_cleanup::cleanup_stale_dns_on(tools, registry);
  const auto after_first = registry.values(kParent);
  // The capture starts after the first run, so only the second run's lines are checked.
  LogCapture logs("tarvelo_service::dns_cleanup=debug");
  service::dns_cleanup::cleanup_stale_dns_on(tools, registry);
  EXPECT_EQ(registry.values(kParent), after_first);
  EXPECT_FALSE(registry.has_key(kRule));
  EXPECT_FALSE(logs.contains("registry key deleted"));
}

}  // namespace
}  // namespace tarvelo::tun::routing::nrpt
