#pragma once
// What the smart-mode session needs of the TUN inbound. The TUN inbound is adapted to this
// interface by a thin wrapper; tests use a simple stand-in.

#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/router/router.hpp"
#include "tun/config.hpp"
#include "tun/error.hpp"

namespace tarvelo::service {

class SmartInbound {
 public:
  virtual ~SmartInbound() = default;

  // Creates the adapter, configures the system's networking (with `auto_route`) and starts the
  // packet loop with `router`. Completes once all of that runs, or with the reason it could not
  // start (having undone what it had set up). Called once.
  virtual boost::asio::awaitable<std::expected<void, core::CoreError>> start(std::shared_ptr<core::Router> router) = 0;

  // Stops the packet loop and undoes the system configuration. Completes only once the clean-up has
  // finished: the routes and DNS settings are gone and the adapter is closed, so that a new inbound
  // of the same name can start right after. Called once, after a successful start.
  virtual boost::asio::awaitable<std::expected<void, core::CoreError>> stop() = 0;

  // Completes when the packet loop has ended on its own (a read error of the adapter, a failed
  // stack), with what ended it; never completes while the loop runs. Called at most once, after a
  // successful start; the wait stops at once when the awaiting task cancels it.
  virtual boost::asio::awaitable<tun::TunError> ended() = 0;
};

// TunInbound::new: builds an inbound from its configuration, touching nothing outside the process.
using SmartInboundFactory = std::function<std::shared_ptr<SmartInbound>(tun::TunInboundConfig)>;

}  // namespace tarvelo::service
