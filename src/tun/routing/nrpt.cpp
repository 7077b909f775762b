/*
 * Writes and removes the DNS policy rule in the registry and builds the PowerShell command that
 * removes it by comment. add_rule and remove_rule both address the rule through rule_key(), so
 * they act on the same sub-key. The shared comment kComment ties the registry rule to a rule that
 * PowerShell may have added instead, and remove_by_comment_script removes either kind.
 */
#include "tun/routing/nrpt.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/dns_policy.hpp"
#include "tun/routing/helpers.hpp"

namespace tarvelo::tun::routing::nrpt {

using platform::RegistryHive;
using platform::RegistryValue;

// The rule's sub-key sits directly under the policy key, joined by a backslash.
std::string rule_key() { return fmt::format("{}\\{}", platform::kDnsPolicyConfigKey, kRuleName); }

bool add_rule(platform::Registry& registry, std::string_view dns_server) {
  auto key = registry.create_key(RegistryHive::LocalMachine, rule_key(), platform::kKeyAllAccess);
  if (!key) return false;
  // The namespace "." covers every name, so every lookup goes to dns_server.
  const auto values = platform::dns_policy_rule_values({"."}, dns_server, kComment);
  for (const auto& [name, value] : values) {
    if (auto written = registry.set_value(*key, name, value); !written) {
      // The handle is closed before the tree is deleted.
      registry.close_key(*key);
      TLOG_WARN(kTarget, fmt::format("NRPT value {} could not be written (err={}); removing the incomplete rule", name,
                                     written.error().code));
      // Not-found already means there is no rule, so only other errors are logged.
      if (auto removed = registry.delete_tree(RegistryHive::LocalMachine, rule_key());
          !removed && removed.error().code != platform::kErrorFileNotFound)
        TLOG_WARN(kTarget, fmt::format("NRPT RegDeleteTreeW failed with error {}", removed.error().code));
      return false;
    }
  }
  registry.close_key(*key);
  return true;
}

void remove_rule(platform::Registry& registry) {
  // This handle only checks that the policy key can be opened; the delete below addresses the rule
  // by its path.
  auto parent = registry.create_key(RegistryHive::LocalMachine, platform::kDnsPolicyConfigKey, platform::kKeyAllAccess);
  if (!parent) {
    TLOG_WARN(kTarget, fmt::format("Failed to open DnsPolicyConfig registry key (err={})", parent.error().code));
    return;
  }
  if (auto deleted = registry.delete_tree(RegistryHive::LocalMachine, rule_key()); deleted) {
    TLOG_DEBUG(kTarget, "NRPT registry key deleted");
  } else if (deleted.error().code != platform::kErrorFileNotFound) {
    TLOG_WARN(kTarget, fmt::format("NRPT RegDeleteTreeW failed with error {}", deleted.error().code));
  }
  registry.close_key(*parent);
}

std::string remove_by_comment_script() {
  return fmt::format(
      "Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object {{$_.Comment -eq {}}} | "
      "Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue",
      ps_quote(kComment));
}

}  // namespace tarvelo::tun::routing::nrpt
