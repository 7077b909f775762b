#pragma once
// The WireGuard engine's adapter and packet threads as the gateway end of a tunnel: an adapter
// with an address, and a UDP socket bound to a port that takes the first peer sending to it.
// Create it inside the network namespace it should live in (the adapter and the socket stay
// there); it stops its threads and removes the adapter when destroyed.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/wireguard_workers.hpp"

namespace tarvelo::testing {

class EngineResponder {
 public:
  struct Options {
    std::array<std::uint8_t, 32> private_key{};
    std::array<std::uint8_t, 32> peer_public_key{};
    std::uint16_t port = 51820;
    std::string address;  // "10.88.0.1/24"
    std::string ifname;
    std::optional<std::size_t> crypto_workers;  // empty: the engine's default
  };
  // The error text when the adapter or the socket cannot be made.
  static std::pair<std::unique_ptr<EngineResponder>, std::string> start(const Options& options);
  ~EngineResponder();
  EngineResponder(const EngineResponder&) = delete;
  EngineResponder& operator=(const EngineResponder&) = delete;

  // (received, sent) bytes of the adapter side, as the engine counts them.
  std::pair<std::uint64_t, std::uint64_t> stats() const;
  core::TunnelState status() const;

 private:
  EngineResponder() = default;
  void run(core::WorkerContext ctx);

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<core::WireGuardCore::Shared> engine_ = std::make_shared<core::WireGuardCore::Shared>();
  std::thread starter_;
  std::vector<std::thread> workers_;
};

}  // namespace tarvelo::testing
