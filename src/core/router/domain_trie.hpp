#pragma once
// A tree of domain labels, read from the top-level label down, with an exact and a longest-suffix
// lookup at label boundaries. Labels are the pieces between dots with empty pieces kept, so
// "example.com." begins with an empty label. Comparison is exact and case-sensitive.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/keyed_hash.hpp"

namespace tarvelo::core {

class DomainTrie {
 public:
  DomainTrie();
  DomainTrie(DomainTrie&&) noexcept;
  DomainTrie& operator=(DomainTrie&&) noexcept;
  ~DomainTrie();

  // Sets the value of `domain`, replacing any value already there.
  void insert(std::string_view domain, std::string value);
  // The value stored for exactly `domain`, if any.
  std::optional<std::string_view> lookup_exact(std::string_view domain) const;
  // The value of the longest stored suffix of `domain` (whole labels only), if any.
  std::optional<std::string_view> lookup_suffix(std::string_view domain) const;
  bool empty() const;

 private:
  struct Node {
    std::optional<std::string> value;
    std::unordered_map<std::string, std::unique_ptr<Node>, KeyedStringHash, StringEqual> children;
  };
  std::unique_ptr<Node> root_;
};

}  // namespace tarvelo::core
