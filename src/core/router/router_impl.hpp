#pragma once
// The router: exact-domain index, domain-suffix index, ordered rules, default outbound.

#include <memory>
#include <string>
#include <vector>

#include "core/outbound/manager.hpp"
#include "core/router/domain_trie.hpp"
#include "core/router/geoip.hpp"
#include "core/router/router.hpp"
#include "core/router/rule.hpp"
#include "core/router/rule_set/manager.hpp"

namespace tarvelo::core {

// What a router may be given beyond its rules (the service supplies none of these).
struct RouterExtras {
  std::shared_ptr<const GeoIpDatabase> geoip;
  std::shared_ptr<const RuleSetManager> rule_set_manager;
  std::shared_ptr<DnsResolver> dns_resolver;
};

class RouterImpl final : public Router {
 public:
  RouterImpl(std::vector<Rule> rules, std::string default_outbound, std::shared_ptr<OutboundManager> outbound_manager,
             RouterExtras extras = {});

  boost::asio::awaitable<std::expected<std::shared_ptr<Outbound>, CoreError>> route(const Session& session) override;
  boost::asio::awaitable<std::expected<std::vector<IpAddress>, CoreError>> resolve(std::string_view host) override;

  // The tag the rules choose for `session` (steps before the outbound lookup); exposed for tests.
  std::string select_tag(const Session& session) const;

 private:
  bool rule_matches(const Rule& rule, const Session& session) const;
  bool rule_set_matches(const Rule& rule, const Address& destination) const;

  std::vector<Rule> rules_;
  std::string default_outbound_;
  DomainTrie exact_domains_;
  DomainTrie domain_suffixes_;
  std::shared_ptr<OutboundManager> outbound_manager_;
  std::shared_ptr<const GeoIpDatabase> geoip_;
  std::shared_ptr<const RuleSetManager> rule_set_manager_;
  std::shared_ptr<DnsResolver> dns_resolver_;
};

}  // namespace tarvelo::core
