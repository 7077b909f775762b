#pragma once
// The DNS client's name resolution policy table (NRPT) as the registry holds it: one sub-key per
// rule under HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig,
// with the values "Name" (REG_MULTI_SZ: the namespaces the rule covers, "." for every name),
// "GenericDNSServers" (REG_SZ: the servers, separated by ';'), "Comment", "ConfigOptions" and
// "Version". Rules written by the PowerShell cmdlets get a sub-key named by a GUID in braces.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.hpp"

namespace tarvelo::platform {

inline constexpr std::string_view kDnsPolicyConfigKey =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

struct DnsPolicyRule {
  std::string key;                      // the rule's sub-key name
  std::vector<std::string> namespaces;  // "Name"
  std::string servers;                  // "GenericDNSServers" as written
  std::string comment;                  // "Comment"
};

// The rules in sub-key order; a missing table is an empty one.
std::vector<DnsPolicyRule> read_dns_policy(Registry& registry);

// Where the table sends every name: the IP literals in the servers of the first rule for ".", in
// their order (anything else between the separators is passed over); empty without such a rule.
std::vector<std::string> servers_for_every_name(const std::vector<DnsPolicyRule>& rules);

// The REG_MULTI_SZ form of a list of texts: each text and its NUL, then the list's final NUL.
RegistryValue multi_string(const std::vector<std::string>& texts);

// A rule's values in the order they are written: Name, GenericDNSServers, Comment, ConfigOptions
// (8: the rule names generic DNS servers) and Version (2).
std::vector<std::pair<std::string_view, RegistryValue>> dns_policy_rule_values(const std::vector<std::string>& namespaces,
                                                                               std::string_view servers,
                                                                               std::string_view comment);

}  // namespace tarvelo::platform
