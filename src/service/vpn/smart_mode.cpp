#include "service/vpn/smart_mode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/text.hpp"
#include "core/outbound/manager.hpp"
#include "core/router/router_impl.hpp"
#include "corvanta/outbound.hpp"
#include "rt/select.hpp"
#include "service/vpn/corvanta_uuid.hpp"
#include "service/vpn/endpoint.hpp"

namespace tarvelo::service {

namespace {

constexpr std::string_view kTarget = "tarvelo_service::vpn";
constexpr std::chrono::seconds kUdpTimeout{30};
// What a connect writes before it holds a session, and what the start of a session that never came
// to be held writes as it ends (its connect was overtaken): a client may send connects and overtake
// them at will, so these are lines from outside. A user's own connect still writes them.
log::LineLimit g_connect_lines{"about Corvanta connects"};
log::LineLimit g_dns_lines{"about Corvanta DNS servers"};
log::LineLimit g_abandoned_lines{"about session starts that were abandoned"};
log::LineLimit g_abandoned_end_lines{"about abandoned session starts that ended"};

using Outcome = std::expected<void, std::string>;

std::unexpected<std::string> failed(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

tun::TunInboundConfig smart_inbound_config(const core::IpAddress& server, std::vector<core::IpNetwork> exclusions,
                                           const MemoryTuning& tuning, std::uint16_t mtu) {
  tun::TunInboundConfig c;
  c.tag = fmt::format("{}-smart", "tarvelo");
  c.interface_name = "tarvelo-tun";
  c.addresses = {core::IpAddress::v4(198, 18, 0, 1)};
  c.routes = {core::IpNetwork(core::IpAddress::v4(0, 0, 0, 0), 1), core::IpNetwork(core::IpAddress::v4(128, 0, 0, 0), 1)};
  c.route_exclude.reserve(exclusions.size() + 1);
  c.route_exclude.push_back(host_network(server));
  for (auto& n : exclusions) c.route_exclude.push_back(std::move(n));
  c.udp_timeout = kUdpTimeout;
  c.memory = tuning;
  c.mtu = mtu == 0 ? kDefaultSmartMtu : mtu;
  c.auto_route = true;
  return c;
}

boost::asio::awaitable<void> corvanta_tun_task(std::shared_ptr<SmartInbound> inbound,
                                               std::shared_ptr<core::Router> router,
                                               rt::OneshotSender<StartResult> started,
                                               rt::OneshotReceiver<std::monostate> stop,
                                               std::shared_ptr<SmartSessionHealth> health) {
  auto start = co_await inbound->start(std::move(router));
  if (!start) {
    (void)started.send(StartResult(failed(fmt::format("TUN start failed: {}", start.error().to_string()))));
    co_return;
  }
  (void)started.send(StartResult());

  // A dropped stop sender counts as a stop signal. It is dropped without a word when the start it
  // belongs to was abandoned (its connect overtaken) or the service stops.
  auto ended = co_await rt::select(stop.recv(), inbound->ended());
  const bool abandoned = ended.index() == 0 && !std::get<0>(ended);
  if (abandoned) {
    TLOG_LIMITED(g_abandoned_lines, Info, kTarget,
                 "CORVANTA TUN stop signal dropped (the start was abandoned, or the service stops), stopping");
  } else if (ended.index() == 0) {
    TLOG_INFO(kTarget, "CORVANTA TUN shutdown signal received, stopping");
  } else {
    health->data_plane_ended.store(true);
    TLOG_ERROR(kTarget, fmt::format("CORVANTA TUN packet loop ended by itself, stopping: {}",
                                    std::get<1>(ended).to_string()));
  }
  if (auto stopped = co_await inbound->stop(); !stopped) {
    TLOG_ERROR(kTarget, fmt::format("CORVANTA TUN stop failed: {}", stopped.error().to_string()));
  }
  // What is left running once a session is gone: the figure to watch for leaks.
  if (const rt::Runtime* runtime = rt::Runtime::current()) {
    if (abandoned) {
      TLOG_LIMITED(g_abandoned_end_lines, Debug, kTarget,
                   fmt::format("CORVANTA TUN task ended ({} other tasks running)", runtime->live_tasks() - 1));
    } else {
      TLOG_DEBUG(kTarget, fmt::format("CORVANTA TUN task ended ({} other tasks running)", runtime->live_tasks() - 1));
    }
  }
}

boost::asio::awaitable<Outcome> connect_corvanta_smart(std::shared_ptr<VpnManager> vpn, SmartModeRequest request) {
  const std::string uuid_shown = shorten_secret(request.uuid);
  TLOG_LIMITED(g_connect_lines, Info, kTarget,
               fmt::format("CORVANTA connect: server={} uuid={}",
                           endpoint_text(request.server_address, request.server_port), uuid_shown));
  auto uuid = parse_uuid_text(request.uuid);
  if (!uuid) co_return failed(fmt::format("Invalid CORVANTA UUID '{}': {}", uuid_shown, uuid.error()));

  // The previous session goes first, with its routes and DNS settings, so that nothing of it meets
  // the new one (and the server's name is not looked up through its tunnel). A connect overtaken
  // by a later command meanwhile leaves it to that command.
  if (auto refused = vpn->admit(request.generation)) co_return failed(std::string(*refused));
  co_await vpn->end_session();

  core::SocketAddress server;
  if (auto ip = ip_literal(request.server_address)) {
    server = core::SocketAddress{*ip, request.server_port};
  } else {
    auto found = co_await resolve_host(request.server_address, request.server_port);
    if (!found) co_return failed(fmt::format("DNS lookup failed for {}: {}", request.server_address, found.error()));
    if (found->empty()) co_return failed(fmt::format("Could not resolve server hostname '{}'", request.server_address));
    server = found->front();
  }

  auto outbound = std::make_shared<corvanta::CorvantaOutbound>(std::string(kCorvantaTag), server, *uuid,
                                                               request.password);
  auto outbounds = std::make_shared<core::OutboundManager>();
  auto registered = co_await outbounds->register_outbound(std::move(outbound));
  if (!registered) {
    co_return failed(fmt::format("Failed to register CORVANTA outbound: {}", registered.error().to_string()));
  }
  std::shared_ptr<core::Router> router =
      std::make_shared<core::RouterImpl>(std::vector<core::Rule>{}, std::string(kCorvantaTag), std::move(outbounds));

  auto config = smart_inbound_config(server.ip, std::move(request.exclusions), request.tuning, request.mtu);
  if (!request.dns_servers.empty()) {
    TLOG_LIMITED(g_dns_lines, Info, kTarget, fmt::format("CORVANTA DNS servers: {}", fmt::join(request.dns_servers, ", ")));
  }
  if (!vpn->inbound_factory()) co_return failed("TUN start failed: the TUN inbound is not part of this build");
  if (auto refused = vpn->admit(request.generation)) co_return failed(std::string(*refused));
  auto inbound = vpn->inbound_factory()(std::move(config));

  auto [started_tx, started_rx] = rt::oneshot<StartResult>();
  auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
  auto health = std::make_shared<SmartSessionHealth>();
  vpn->adopt_starting_task(
      rt::spawn(corvanta_tun_task(std::move(inbound), std::move(router), std::move(started_tx), std::move(stop_rx), health)));

  auto started = co_await started_rx.recv();
  if (!started) co_return failed("TUN start task dropped unexpectedly");
  if (!*started) co_return failed(std::move(started->error()));

  if (!vpn->store_smart_session(std::move(stop_tx), std::move(health), request.generation)) {
    co_return failed(std::string(kConnectCancelled));
  }
  TLOG_INFO(kTarget, fmt::format("CORVANTA Smart mode active: TUN started, all traffic routing via {}",
                                 endpoint_text(request.server_address, request.server_port)));
  co_return Outcome();
}

}  // namespace tarvelo::service
