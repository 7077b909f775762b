/*
 * Adapts a TUN inbound to the smart-mode inbound interface. start and stop are passed straight
 * through, and the end of the packet loop is read from the inbound's status watch. The factory
 * binds one network setup and one set of options to every inbound it builds.
 */
#include "service/vpn/tun_smart_inbound.hpp"

#include "tun/routing/windows_network_setup.hpp"

namespace tarvelo::service {

boost::asio::awaitable<std::expected<void, core::CoreError>> TunSmartInbound::start(
    std::shared_ptr<core::Router> router) {
  co_return co_await inbound_->start(std::move(router));
}

boost::asio::awaitable<std::expected<void, core::CoreError>> TunSmartInbound::stop() {
  co_return co_await inbound_->stop();
}

boost::asio::awaitable<tun::TunError> TunSmartInbound::ended() {
  auto status = inbound_->status();
  for (;;) {
    // The status is read before each wait, so a Failed state already set when the wait begins is
    // returned without waiting for a change.
    const auto now = status.borrow_and_update();
    if (now.state == tun::TunInboundStatus::State::Failed) {
      co_return now.error.value_or(tun::TunError::device("the packet loop ended"));
    }
    // The inbound owns the sender and outlives this wait; its going counts as an end all the same.
    if (auto changed = co_await status.changed(); !changed) {
      co_return tun::TunError::device("the TUN inbound has gone");
    }
  }
}

SmartInboundFactory make_tun_inbound_factory(std::shared_ptr<tun::NetworkSetup> network,
                                             tun::TunInboundOptions options) {
  // With no network given, a single platform network setup is made here and shared by every
  // inbound this factory builds.
  if (!network) network = tun::routing::make_windows_network_setup();
  return [network = std::move(network), options = std::move(options)](tun::TunInboundConfig config) {
    return std::make_shared<TunSmartInbound>(tun::TunInbound::create(std::move(config), network, options));
  };
}

}  // namespace tarvelo::service
