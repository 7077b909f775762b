/*
 * Compiles and runs regular expressions, compares country codes ignoring ASCII case, parses rule
 * networks and matches whole-label domain suffixes.
 */
#include "core/router/rule.hpp"

#include <re2/re2.h>

#include "core/router/geoip.hpp"

namespace tarvelo::core {

std::expected<DomainRegex, std::string> DomainRegex::compile(std::string_view pattern) {
  RE2::Options options;
  // Stops RE2 from logging a bad pattern itself; its error text is returned instead.
  options.set_log_errors(false);
  // Shared so that copies of a rule share one compiled expression.
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return std::unexpected(re->error());
  return DomainRegex(std::move(re));
}

bool DomainRegex::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

const std::string& DomainRegex::pattern() const { return re_->pattern(); }

namespace {
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, so "US" equals "us" while all other bytes must be identical.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

bool Rule::matches_geoip(const GeoIpDatabase& geoip, const IpAddress& ip) const {
  if (!geoip_countries) return false;
  auto code = geoip.lookup_country(ip);
  if (!code) return false;
  for (const auto& c : *geoip_countries)
    if (ascii_iequal(*code, c)) return true;
  return false;
}

std::expected<IpNetwork, CoreError> parse_cidr(std::string_view text) {
  auto net = IpNetwork::parse(text);
  if (!net) return std::unexpected(CoreError::invalid_cidr(std::string(text)));
  return *net;
}

bool domain_has_suffix(std::string_view domain, std::string_view suffix) {
  if (domain.size() < suffix.size() || !domain.ends_with(suffix)) return false;
  if (domain.size() == suffix.size()) return true;
  // For "a.example.com" and "example.com", the byte before the 11-byte tail, at index 1, is '.',
  // so the result is true; for "badexample.com" that byte is 'd'.
  return domain[domain.size() - suffix.size() - 1] == '.';
}

}  // namespace tarvelo::core
