/*
 * Stores values on a tree of domain labels read from the last label to the first, so names sharing
 * an ending share a path. Insert creates the path. Exact lookup needs the whole path and a value
 * at its end. Suffix lookup keeps the value of the deepest node it reaches.
 */
#include "core/router/domain_trie.hpp"

namespace tarvelo::core {

namespace {

// Walks the labels of `domain` from the last to the first, empty labels included.
template <class F>
void for_each_label_reversed(std::string_view domain, F&& f) {
  std::size_t end = domain.size();
  while (true) {
    // For "a.example.com" the labels come out as "com", "example", "a". An empty domain yields one
    // empty label, and a false return from the callback ends the walk.
    const auto dot = end == 0 ? std::string_view::npos : domain.rfind('.', end - 1);
    const std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
    if (!f(domain.substr(begin, end - begin))) return;
    if (dot == std::string_view::npos) return;
    end = dot;
  }
}

}  // namespace

DomainTrie::DomainTrie() : root_(std::make_unique<Node>()) {}
DomainTrie::DomainTrie(DomainTrie&&) noexcept = default;
DomainTrie& DomainTrie::operator=(DomainTrie&&) noexcept = default;
DomainTrie::~DomainTrie() = default;

void DomainTrie::insert(std::string_view domain, std::string value) {
  Node* node = root_.get();
  for_each_label_reversed(domain, [&](std::string_view label) {
    auto it = node->children.find(label);
    if (it == node->children.end()) it = node->children.emplace(std::string(label), std::make_unique<Node>()).first;
    node = it->second.get();
    return true;
  });
  node->value = std::move(value);
}

std::optional<std::string_view> DomainTrie::lookup_exact(std::string_view domain) const {
  const Node* node = root_.get();
  // A failed walk leaves node on the last label found, and that node's own value must not be
  // returned.
  bool missing = false;
  for_each_label_reversed(domain, [&](std::string_view label) {
    auto it = node->children.find(label);
    if (it == node->children.end()) {
      missing = true;
      return false;
    }
    node = it->second.get();
    return true;
  });
  if (missing || !node->value) return std::nullopt;
  return std::string_view(*node->value);
}

std::optional<std::string_view> DomainTrie::lookup_suffix(std::string_view domain) const {
  const Node* node = root_.get();
  std::optional<std::string_view> best;
  for_each_label_reversed(domain, [&](std::string_view label) {
    auto it = node->children.find(label);
    if (it == node->children.end()) return false;
    node = it->second.get();
    // For a stored "example.com", the walk for "a.example.com" stops after "example" and keeps its
    // value, while "badexample.com" fails at its second label.
    if (node->value) best = std::string_view(*node->value);
    return true;
  });
  return best;
}

// Every insert adds at least one label, so a root with no children means nothing was stored.
bool DomainTrie::empty() const { return root_->children.empty(); }

}  // namespace tarvelo::core
