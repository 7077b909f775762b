/*
 * Runs the WireGuard engine's packet threads as the gateway end of a tunnel. start parses the
 * address, creates the TUN adapter, binds a UDP socket to the port, builds the protocol state from
 * the two keys and starts a thread running run. run waits for the first datagram, connects the
 * socket to its sender and hands the context to the engine's workers. The stop flag and engine
 * state that start shares with those threads are what stats, status and the destructor read or
 * set.
 */
#include "wg_responder/wg_responder.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/tun.hpp"
#include "wireguard/tunnel.hpp"

namespace tarvelo::testing {

std::pair<std::unique_ptr<EngineResponder>, std::string> EngineResponder::start(const Options& options) {
  auto address = core::parse_adapter_address(options.address);
  if (!address) return {nullptr, address.error().to_string()};
  const auto platform = core::WireGuardPlatform::system();
  auto adapter =
      core::TunAdapter::create(options.ifname, address->first, address->second, core::kDefaultMtu, platform);
  if (!adapter) return {nullptr, adapter.error().to_string()};
  auto socket = std::make_shared<core::UdpSocket>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options.port);
  // The socket is bound to any local address at the given port.
  if (::bind(socket->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {nullptr, "bind failed"};
  auto configured = core::configure_tunnel_socket(*socket);
  if (!configured) return {nullptr, configured.error().to_string()};

  wireguard::TunnelConfig tc;
  tc.private_key = options.private_key;
  tc.peer_public_key = options.peer_public_key;
  auto protocol = std::make_shared<core::ProtocolState>(std::make_unique<wireguard::Tunnel>(
      tc, std::make_shared<wireguard::SystemClock>(), std::make_shared<wireguard::SystemRandom>()));

  std::unique_ptr<EngineResponder> r(new EngineResponder());
  // This side never calls connect, so the state is set to Connected up front.
  r->engine_->state.state = core::TunnelState{core::TunnelState::Kind::Connected, {}};
  // The engine's stop flag is the same object the destructor sets.
  r->engine_->state.stop_flag = r->stop_;
  core::WorkerContext ctx{r->stop_, protocol, socket, *adapter, r->engine_, std::make_shared<core::WorkerFailure>(),
                          *configured};
  if (options.crypto_workers) ctx.options.crypto_workers = *options.crypto_workers;
  r->starter_ = std::thread(&EngineResponder::run, r.get(), std::move(ctx));
  return {std::move(r), ""};
}

// The first datagram (an initiation) names the peer; it stays queued for the packet threads.
void EngineResponder::run(core::WorkerContext ctx) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  std::uint8_t first[4];
  while (!stop_->load()) {
    pollfd p{ctx.socket->fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    len = sizeof from;
    // MSG_PEEK leaves the datagram queued, and with a 4-byte buffer and MSG_TRUNC only the
    // sender's address is really taken.
    if (::recvfrom(ctx.socket->fd, first, sizeof first, MSG_PEEK | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                   &len) < 0)
      continue;
    // Connecting fixes the socket to the first sender; if it fails, run returns and no workers
    // ever start.
    if (::connect(ctx.socket->fd, reinterpret_cast<sockaddr*>(&from), len) != 0) return;
    core::start_workers(ctx, workers_);
    return;
  }
}

// The starter is joined before workers_ is walked, because the starter thread is what fills
// workers_.
EngineResponder::~EngineResponder() {
  stop_->store(true);
  if (starter_.joinable()) starter_.join();
  for (auto& t : workers_) t.join();
}

std::pair<std::uint64_t, std::uint64_t> EngineResponder::stats() const {
  return {engine_->state.rx_bytes.load(), engine_->state.tx_bytes.load()};
}

core::TunnelState EngineResponder::status() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->state.state;
}

}  // namespace tarvelo::testing
