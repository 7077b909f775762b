/*
 * Keeps the outbounds by tag in one map and a stats record per tag in a separate shared table,
 * each behind its own read-write lock. Registration writes both maps, while get and stats each
 * read just one.
 */
#include "core/outbound/manager.hpp"

#include <mutex>

#include <fmt/format.h>

namespace tarvelo::core {

OutboundManager::OutboundManager() : stats_(std::make_shared<StatsTable>()) {}

boost::asio::awaitable<std::expected<void, CoreError>> OutboundManager::register_outbound(
    std::shared_ptr<Outbound> outbound) {
  // The tag is copied to an owned string because it keys both maps and the outbound it comes from
  // is moved away below.
  std::string tag(outbound->tag());
  {
    std::unique_lock outbounds_guard(outbounds_lock_);
    if (outbounds_.contains(tag)) {
      co_return std::unexpected(CoreError::outbound_not_found(fmt::format("duplicate outbound tag: {}", tag)));
    }
    outbounds_.emplace(tag, std::move(outbound));
    // The stats lock is taken while the outbounds lock is held, never the other way round.
    std::unique_lock stats_guard(stats_->lock);
    auto record = std::make_shared<OutboundStats>();
    record->tag = tag;
    record->registered_at = std::chrono::system_clock::now();
    // Replaces any stats record the tag already had.
    stats_->map.insert_or_assign(tag, std::move(record));
  }
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::shared_ptr<Outbound>> OutboundManager::get(std::string_view tag) const {
  std::shared_lock guard(outbounds_lock_);
  auto it = outbounds_.find(tag);
  co_return it == outbounds_.end() ? nullptr : it->second;
}

boost::asio::awaitable<std::shared_ptr<const OutboundStats>> OutboundManager::stats(std::string_view tag) const {
  // Only the stats table's lock is needed here; the outbounds lock is never taken.
  std::shared_lock guard(stats_->lock);
  auto it = stats_->map.find(tag);
  co_return it == stats_->map.end() ? nullptr : it->second;
}

}  // namespace tarvelo::core
