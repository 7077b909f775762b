#pragma once
// One routing rule: the outbound it selects and the conditions under which it does.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/net/ip.hpp"

namespace re2 {
class RE2;
}

namespace tarvelo::core {

class GeoIpDatabase;

// A regular expression compiled once; matching is an unanchored search.
class DomainRegex {
 public:
  // Compiles `pattern` (RE2 syntax); the error is the engine's text.
  static std::expected<DomainRegex, std::string> compile(std::string_view pattern);
  bool search(std::string_view text) const;
  const std::string& pattern() const;

 private:
  explicit DomainRegex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// Every condition list is optional: an absent list imposes no condition, a present but empty list
// matches nothing.
struct Rule {
  std::string outbound;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::vector<std::string>> domain_suffixes;
  std::optional<std::vector<std::string>> domain_keywords;
  std::optional<std::vector<DomainRegex>> domain_regexes;
  std::optional<std::vector<IpNetwork>> ip_cidrs;
  std::optional<std::vector<std::string>> geoip_countries;
  std::optional<std::vector<std::uint16_t>> ports;
  std::optional<std::vector<IpNetwork>> source_ip_cidrs;
  std::optional<std::vector<std::string>> inbound_tags;
  std::optional<std::string> rule_set;
  std::uint64_t index = 0;

  // The GeoIP condition: the address's country code equals one entry, ignoring ASCII case. Lookup
  // errors make it fail silently.
  bool matches_geoip(const GeoIpDatabase& geoip, const IpAddress& ip) const;
};

// A network of a rule ("10.0.0.0/8"); InvalidCidr carrying the text when it is not one.
std::expected<IpNetwork, CoreError> parse_cidr(std::string_view text);

// Whether `domain` is `suffix` or ends with "." followed by `suffix` (a whole-label match).
bool domain_has_suffix(std::string_view domain, std::string_view suffix);

}  // namespace tarvelo::core
