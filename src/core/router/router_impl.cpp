/*
 * Chooses the outbound tag for a flow in a fixed order. First come two tries built at construction
 * from every rule's domain and suffix lists, then the rules in order, then the default tag. route
 * then fetches the outbound under that tag from the OutboundManager. Name resolution uses the
 * supplied resolver if there is one, otherwise the executor's own resolver.
 */
#include "core/router/router_impl.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "common/log.hpp"

namespace tarvelo::core {

namespace {
constexpr std::string_view kTarget = "tarvelo_core::router::router_impl";

template <class T>
bool any_of(const std::vector<T>& list, auto&& pred) {
  // An empty list yields false, so a present but empty condition list matches nothing.
  return std::any_of(list.begin(), list.end(), pred);
}
}  // namespace

RouterImpl::RouterImpl(std::vector<Rule> rules, std::string default_outbound,
                       std::shared_ptr<OutboundManager> outbound_manager, RouterExtras extras)
    : rules_(std::move(rules)),
      default_outbound_(std::move(default_outbound)),
      outbound_manager_(std::move(outbound_manager)),
      geoip_(std::move(extras.geoip)),
      rule_set_manager_(std::move(extras.rule_set_manager)),
      dns_resolver_(std::move(extras.dns_resolver)) {
  // Every rule's domains and suffixes go into the tries regardless of its other conditions or its
  // place in the list. A name listed by several rules keeps the outbound of the last one, since
  // insert replaces.
  for (const auto& rule : rules_) {
    if (rule.domains)
      for (const auto& d : *rule.domains) exact_domains_.insert(d, rule.outbound);
    if (rule.domain_suffixes)
      for (const auto& d : *rule.domain_suffixes) domain_suffixes_.insert(d, rule.outbound);
  }
}

bool RouterImpl::rule_set_matches(const Rule& rule, const Address& destination) const {
  if (!rule_set_manager_) return false;
  // Callers pass only rules whose rule_set is set.
  const std::string& tag = *rule.rule_set;
  if (const auto* d = destination.as_domain()) {
    auto set = rule_set_manager_->domain_sets->find(tag);
    if (!set || !set->domains) return false;
    auto code = set->domains->lookup_suffix(d->host);
    // For example, a set with code "x" whose trie maps "example.com" to "x" matches
    // "a.example.com".
    return code && *code == set->code;
  }
  auto set = rule_set_manager_->ip_sets->find(tag);
  if (!set || !set->database) return false;
  // Anything that is not a domain is taken as a socket address. Unlike matches_geoip, the code
  // comparison here is case-sensitive.
  auto code = geoip_country_code(*set->database, destination.as_socket()->ip);
  return code && *code == set->code;
}

bool RouterImpl::rule_matches(const Rule& rule, const Session& session) const {
  // Inbound tags, source networks and ports act as filters: a present list with no hit rejects the
  // rule outright.
  if (rule.inbound_tags && !any_of(*rule.inbound_tags, [&](const std::string& t) { return t == session.inbound_tag; }))
    return false;
  if (rule.source_ip_cidrs &&
      !any_of(*rule.source_ip_cidrs, [&](const IpNetwork& n) { return n.contains(session.source.ip); }))
    return false;
  const Address& dest = session.destination;
  if (rule.ports && !any_of(*rule.ports, [&](std::uint16_t p) { return p == dest.port(); })) return false;

  const bool has_destination_condition = rule.domains || rule.domain_suffixes || rule.domain_keywords ||
                                         rule.domain_regexes || rule.ip_cidrs || rule.geoip_countries;
  // With no destination list, passing the filters is enough; for example, a rule with only ports
  // {443} matches any destination on port 443.
  if (!has_destination_condition) return true;

  if (const auto* d = dest.as_domain()) {
    const std::string& host = d->host;
    if (rule.domains && any_of(*rule.domains, [&](const std::string& e) { return e == host; })) return true;
    // Whole labels only: "example.com" covers "a.example.com" but not "badexample.com".
    if (rule.domain_suffixes &&
        any_of(*rule.domain_suffixes, [&](const std::string& e) { return domain_has_suffix(host, e); }))
      return true;
    // Once regexes are present, their result decides and keyword lists are not consulted.
    if (rule.domain_regexes)
      return any_of(*rule.domain_regexes, [&](const DomainRegex& re) { return re.search(host); });
    if (rule.domain_keywords)
      return any_of(*rule.domain_keywords, [&](const std::string& k) { return host.find(k) != std::string::npos; });
    return false;
  }

  const IpAddress& ip = dest.as_socket()->ip;
  if (rule.ip_cidrs && any_of(*rule.ip_cidrs, [&](const IpNetwork& n) { return n.contains(ip); })) return true;
  // Without a router GeoIP database, a country list can never match.
  if (geoip_ && rule.geoip_countries) return rule.matches_geoip(*geoip_, ip);
  return false;
}

std::string RouterImpl::select_tag(const Session& session) const {
  const Address& dest = session.destination;
  if (const auto* d = dest.as_domain()) {
    // The tries are consulted before any ordered rule, so an exact or suffix hit wins even over
    // earlier rules.
    if (auto tag = exact_domains_.lookup_exact(d->host)) {
      TLOG_DEBUG(kTarget, fmt::format("matched domain {} (exact) for {}, outbound: {}", d->host, dest.to_string(), *tag));
      return std::string(*tag);
    }
    if (auto tag = domain_suffixes_.lookup_suffix(d->host)) {
      TLOG_DEBUG(kTarget, fmt::format("matched domain {} (suffix) for {}, outbound: {}", d->host, dest.to_string(), *tag));
      return std::string(*tag);
    }
  }
  for (const auto& rule : rules_) {
    // A rule-set rule is judged on its set alone; its other condition lists are not checked.
    if (rule.rule_set) {
      if (rule_set_matches(rule, dest)) {
        TLOG_DEBUG(kTarget, fmt::format("matched rule set {} for {}, outbound: {}", *rule.rule_set, dest.to_string(),
                                        rule.outbound));
        return rule.outbound;
      }
      continue;
    }
    if (rule_matches(rule, session)) {
      TLOG_DEBUG(kTarget,
                 fmt::format("matched rule {} for {}, outbound: {}", rule.index, dest.to_string(), rule.outbound));
      return rule.outbound;
    }
  }
  TLOG_DEBUG(kTarget,
             fmt::format("no rule matched for {}, using default outbound: {}", dest.to_string(), default_outbound_));
  return default_outbound_;
}

boost::asio::awaitable<std::expected<std::shared_ptr<Outbound>, CoreError>> RouterImpl::route(const Session& session) {
  std::string tag = select_tag(session);
  auto outbound = co_await outbound_manager_->get(tag);
  // A tag with no registered outbound, the default included, fails with OutboundNotFound carrying
  // the tag.
  if (!outbound) co_return std::unexpected(CoreError::outbound_not_found(std::move(tag)));
  co_return outbound;
}

boost::asio::awaitable<std::expected<std::vector<IpAddress>, CoreError>> RouterImpl::resolve(std::string_view host_view) {
  std::string host(host_view);
  // A supplied resolver takes the host by value, and its result is passed on unchanged.
  if (dns_resolver_) co_return co_await dns_resolver_->resolve(std::move(host));

  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::resolver resolver(executor);
  boost::system::error_code ec;
  // Service "0" means only the host is looked up, and an error lands in ec instead of being
  // thrown.
  auto results = co_await resolver.async_resolve(host, "0", boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(CoreError::dns_resolution_failed(ec.message()));
  std::vector<IpAddress> out;
  // Each resolved address is kept in the resolver's order, IPv4 as 4 bytes and IPv6 as 16.
  for (const auto& entry : results) {
    const auto addr = entry.endpoint().address();
    if (addr.is_v4()) {
      out.push_back(IpAddress::v4(addr.to_v4().to_bytes()));
    } else {
      out.push_back(IpAddress::v6(addr.to_v6().to_bytes()));
    }
  }
  co_return out;
}

}  // namespace tarvelo::core
