#pragma once
// RoutingState: what the network configuration of the adapter leaves for its clean-up. Owned by the
// TUN inbound, empty when the inbound is created.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvelo::tun {

// A route the configuration added. The clean-up deletes exactly these rows, naming their gateway
// (and interface), so that routes which existed before with the same destination stay.
struct AddedRoute {
  std::array<std::uint8_t, 4> destination{};
  std::uint8_t prefix_len = 0;
  std::array<std::uint8_t, 4> gateway{};   // the adapter's next hop, or the previous default gateway
  std::optional<std::uint32_t> if_index;   // the adapter's index when the route names it
  bool into_adapter = false;               // false: an excluded destination, outside the tunnel
  friend bool operator==(const AddedRoute&, const AddedRoute&) = default;
};

struct RoutingState {
  // Guards every field; held only while a value is put in or taken out.
  std::mutex mutex;
  // Stop flag of the neighbour-cache flush thread; stored by the configuration when it starts that
  // thread, taken out and set by the clean-up.
  std::shared_ptr<std::atomic<bool>> nud_flush_stop;
  // The routes the configuration added, in the order it added them; taken out by the clean-up.
  std::vector<AddedRoute> added_routes;
  // The thread that adds the firewall rule; the clean-up waits for it before it removes the rule
  // (and so does the state's end).
  std::jthread firewall_rule_thread;
};

}  // namespace tarvelo::tun
