#pragma once
// The outbounds of one smart-mode start, by tag.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/keyed_hash.hpp"
#include "core/outbound/outbound.hpp"

namespace tarvelo::core {

// Added for a tag at registration; nothing reads or changes it afterwards.
struct OutboundStats {
  std::string tag;
  std::uint64_t connections = 0;
  std::uint64_t active = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t errors = 0;
  std::chrono::system_clock::time_point registered_at{};
};

class OutboundManager {
 public:
  template <class V>
  using TagMap = std::unordered_map<std::string, V, KeyedStringHash, StringEqual>;

  OutboundManager();

  // Registers `outbound` under its tag; a tag already present fails with OutboundNotFound carrying
  // "duplicate outbound tag: {}" and leaves the first outbound in place.
  boost::asio::awaitable<std::expected<void, CoreError>> register_outbound(std::shared_ptr<Outbound> outbound);

  // The outbound registered under exactly `tag` (byte comparison), or null.
  boost::asio::awaitable<std::shared_ptr<Outbound>> get(std::string_view tag) const;

  // The stats record of a tag (a copy), for inspection.
  boost::asio::awaitable<std::shared_ptr<const OutboundStats>> stats(std::string_view tag) const;

 private:
  struct StatsTable {
    mutable std::shared_mutex lock;
    TagMap<std::shared_ptr<const OutboundStats>> map;
  };
  // Locks here guard map operations only and are never held across a suspension point.
  std::shared_ptr<StatsTable> stats_;
  mutable std::shared_mutex outbounds_lock_;
  TagMap<std::shared_ptr<Outbound>> outbounds_;
};

}  // namespace tarvelo::core
