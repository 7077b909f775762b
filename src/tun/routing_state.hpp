#pragma once
// RoutingState: what the network configuration of the adapter leaves for its clean-up. Owned by the
// TUN inbound, empty when the inbound is created.

#include <atomic>
#include <memory>
#include <mutex>

namespace tarvelo::tun {

struct RoutingState {
  // Guards every field; held only while a value is put in or taken out.
  std::mutex mutex;
  // Stop flag of the neighbour-cache flush thread; stored by the configuration when it starts that
  // thread, taken out and set by the clean-up.
  std::shared_ptr<std::atomic<bool>> nud_flush_stop;
};

}  // namespace tarvelo::tun
