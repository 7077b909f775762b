/*
 * Walks the cause chain to list its messages and build the printed report, and compares two errors
 * level by level.
 */
#include "common/error.hpp"

namespace tarvelo {

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

std::string Error::report() const {
  std::string out = message_;
  const auto chain = causes();
  if (chain.empty()) return out;
  out += "\n\nCaused by:";
  if (chain.size() == 1) {
    out += "\n    " + chain.front();
  } else {
    for (std::size_t i = 0; i < chain.size(); ++i) out += fmt::format("\n    {}: {}", i, chain[i]);
  }
  return out;
}

bool operator==(const Error& a, const Error& b) {
  if (a.message_ != b.message_) return false;
  // Two errors are equal only when both chains end at the same depth, with matching messages at
  // every level.
  if (!a.cause_ || !b.cause_) return !a.cause_ && !b.cause_;
  return *a.cause_ == *b.cause_;
}

}  // namespace tarvelo
