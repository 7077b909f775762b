#pragma once
// Named rule sets that routing rules may refer to.

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/keyed_hash.hpp"
#include "core/router/domain_trie.hpp"
#include "core/router/geoip.hpp"

namespace tarvelo::core {

// A domain belongs to the set when the suffix lookup of the domain yields `code`.
struct DomainRuleSet {
  std::string code;
  std::shared_ptr<const DomainTrie> domains;
};

// An address belongs to the set when its country code in `database` equals `code` exactly.
struct IpRuleSet {
  std::string code;
  std::shared_ptr<const MaxMindDb> database;
};

// A map behind a read-write lock that is held only for a lookup or a change, never across a
// suspension point.
template <class V>
class SharedTagMap {
 public:
  std::shared_ptr<const V> find(std::string_view tag) const {
    std::shared_lock guard(lock_);
    auto it = map_.find(tag);
    return it == map_.end() ? nullptr : it->second;
  }
  void insert(std::string tag, std::shared_ptr<const V> value) {
    std::unique_lock guard(lock_);
    map_.insert_or_assign(std::move(tag), std::move(value));
  }

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<const V>, KeyedStringHash, StringEqual> map_;
};

struct RuleSetManager {
  std::shared_ptr<SharedTagMap<IpRuleSet>> ip_sets = std::make_shared<SharedTagMap<IpRuleSet>>();
  std::shared_ptr<SharedTagMap<DomainRuleSet>> domain_sets = std::make_shared<SharedTagMap<DomainRuleSet>>();
};

}  // namespace tarvelo::core
