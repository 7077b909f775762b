/*
 * Reads and writes the registry's name resolution policy table. read_dns_policy opens each sub-key
 * of the table and turns its Name, GenericDNSServers and Comment values into a rule.
 * servers_for_every_name picks servers from the first rule covering "." that yields at least one
 * IP literal. dns_policy_rule_values builds the values a new rule's sub-key is given, with Name
 * stored as a multi-string. Reading skips whatever cannot be opened instead of failing.
 */
#include "platform/dns_policy.hpp"

#include <algorithm>

#include "platform/ip_helper.hpp"

namespace tarvelo::platform {

namespace {

// A missing value or one that is not text both read as the empty string, so callers cannot tell
// them apart.
std::string text_value(Registry& registry, const RegistryKey& key, std::string_view name) {
  auto v = registry.query_value(key, name);
  if (!v) return {};
  return v->as_string().value_or(std::string());
}

// Empty pieces are dropped: "a;;b;" gives "a" and "b", and an empty text gives nothing. The loop
// runs while start <= size so the piece after the last separator is kept, and end is clamped
// because find returns npos when no separator is left.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Trims only spaces and tabs; a text made only of these gives the empty string.
std::string trim_blanks(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

}  // namespace

// A table that cannot be opened or listed gives no rules; a sub-key that cannot be opened is left
// out and the rest are still read.
std::vector<DnsPolicyRule> read_dns_policy(Registry& registry) {
  std::vector<DnsPolicyRule> rules;
  auto table = registry.open_key(RegistryHive::LocalMachine, kDnsPolicyConfigKey, 0, kKeyRead);
  if (!table) return rules;
  auto names = registry.enum_subkeys(*table);
  registry.close_key(*table);
  if (!names) return rules;
  for (const auto& name : *names) {
    auto key = registry.open_key(RegistryHive::LocalMachine, std::string(kDnsPolicyConfigKey) + "\\" + name, 0, kKeyRead);
    if (!key) continue;
    DnsPolicyRule rule;
    rule.key = name;
    // as_string keeps the NULs between the strings of a REG_MULTI_SZ and drops the final ones.
    rule.namespaces = split(text_value(registry, *key, "Name"), '\0');
    rule.servers = text_value(registry, *key, "GenericDNSServers");
    rule.comment = text_value(registry, *key, "Comment");
    registry.close_key(*key);
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<std::string> servers_for_every_name(const std::vector<DnsPolicyRule>& rules) {
  for (const auto& rule : rules) {
    if (std::find(rule.namespaces.begin(), rule.namespaces.end(), ".") == rule.namespaces.end()) continue;
    std::vector<std::string> servers;
    for (const auto& s : split(rule.servers, ';')) {
      std::string t = trim_blanks(s);
      if (is_ip_literal(t)) servers.push_back(std::move(t));
    }
    if (!servers.empty()) return servers;
  }
  return {};
}

// Each text's string encoding is appended in turn, then two zero bytes close the list.
RegistryValue multi_string(const std::vector<std::string>& texts) {
  RegistryValue out{kRegMultiSz, {}};
  for (const auto& t : texts) out.data += RegistryValue::string(t).data;
  out.data.append(2, '\0');
  return out;
}

std::vector<std::pair<std::string_view, RegistryValue>> dns_policy_rule_values(const std::vector<std::string>& namespaces,
                                                                               std::string_view servers,
                                                                               std::string_view comment) {
  // Every new rule gets the same fixed ConfigOptions and Version numbers beside its own names,
  // servers and comment.
  return {
      {"Name", multi_string(namespaces)},
      {"GenericDNSServers", RegistryValue::string(servers)},
      {"Comment", RegistryValue::string(comment)},
      {"ConfigOptions", RegistryValue::dword(8)},
      {"Version", RegistryValue::dword(2)},
  };
}

}  // namespace tarvelo::platform
