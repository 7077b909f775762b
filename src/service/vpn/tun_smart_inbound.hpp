#pragma once
// The TUN inbound behind the smart-mode session's inbound interface, and the factory the service
// gives the VpnManager: inbounds on the system's real adapter and network configuration.

#include <memory>

#include "service/vpn/smart_inbound.hpp"
#include "tun/config.hpp"
#include "tun/inbound.hpp"

namespace tarvelo::service {

class TunSmartInbound final : public SmartInbound {
 public:
  explicit TunSmartInbound(std::shared_ptr<tun::TunInbound> inbound) : inbound_(std::move(inbound)) {}

  boost::asio::awaitable<std::expected<void, core::CoreError>> start(std::shared_ptr<core::Router> router) override;
  // The inbound's stop ends and joins its packet loop (which closes the adapter), its DNS server
  // and NAT tasks, and undoes the networking before it completes.
  boost::asio::awaitable<std::expected<void, core::CoreError>> stop() override;
  // Watches the inbound's status until it reads Failed.
  boost::asio::awaitable<tun::TunError> ended() override;

  const std::shared_ptr<tun::TunInbound>& inbound() const { return inbound_; }

 private:
  std::shared_ptr<tun::TunInbound> inbound_;
};

// Inbounds made with `network` as their system network configuration (by default the platform's:
// routes, DNS policy and interface settings of the real system) and `options`.
SmartInboundFactory make_tun_inbound_factory(std::shared_ptr<tun::NetworkSetup> network = nullptr,
                                             tun::TunInboundOptions options = {});

}  // namespace tarvelo::service
