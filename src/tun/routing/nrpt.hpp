#pragma once
// The DNS policy rule of smart mode: one rule of the DNS client's name resolution policy table for
// the namespace "." (every name) with the local DNS server as its server, written as the registry
// key HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig\tarvelo-tun.
// Log target: tarvelo_tun::routing::windows::nrpt.

#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace tarvelo::tun::routing::nrpt {

inline constexpr std::string_view kTarget = "tarvelo_tun::routing::windows::nrpt";
// The rule's sub-key name and its comment, which the PowerShell removals match on.
inline constexpr std::string_view kRuleName = "tarvelo-tun";
inline constexpr std::string_view kComment = "tarvelo-tun";

// The rule key's path under HKEY_LOCAL_MACHINE.
std::string rule_key();

// Creates (or opens) the rule key and writes its five values: Name (REG_MULTI_SZ "."),
// GenericDNSServers (`dns_server`), Comment, ConfigOptions 8 and Version 2. True only when every
// value was written; when one write fails, the half-written key is deleted again, so that the
// caller's fallback starts from no rule.
bool add_rule(platform::Registry& registry, std::string_view dns_server);

// Deletes the rule key with its values (the parent key is created when missing); failures are
// logged.
void remove_rule(platform::Registry& registry);

// The PowerShell statement that removes every rule carrying the rule's comment.
std::string remove_by_comment_script();

}  // namespace tarvelo::tun::routing::nrpt
