// Brings a WireGuard tunnel of the engine up in the current network namespace, keeps it up until
// standard input closes (or SIGTERM/SIGINT), then takes it down and prints its counters. Used by
// run_throughput.py.
//
//   wireguard_bench_engine initiator PRIVATE_KEY_FILE PEER_PUBLIC_KEY ENDPOINT ADDRESS
//       the engine as the service runs it (WireGuardCore::connect, adapter "tarvelo")
//   wireguard_bench_engine responder PRIVATE_KEY_FILE PEER_PUBLIC_KEY PORT ADDRESS IFNAME
//       the engine's adapter and worker threads behind a socket bound to PORT, connected to the
//       first peer that sends to it: the engine in the role of the gateway
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tun.hpp"
#include "core/wireguard.hpp"
#include "core/wireguard_workers.hpp"
#include "wireguard/tunnel.hpp"

namespace {
using namespace tarvelo;

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

void wait_for_end() {
  std::puts("up");
  std::fflush(stdout);
  char c;
  while (!stop_requested && ::read(0, &c, 1) > 0) {
  }
}

std::string read_key(const char* path) {
  std::string key;
  std::ifstream(path) >> key;
  return key;
}

int run_initiator(char** argv) {
  core::WireGuardConfig config;
  config.private_key = read_key(argv[0]);
  config.peer.public_key = argv[1];
  config.peer.endpoint = argv[2];
  config.address = argv[3];
  config.peer.allowed_ips = {"10.0.0.0/8"};  // the adapter's own subnet route is enough here
  config.peer.persistent_keepalive = 25;
  core::WireGuardCore engine;
  if (auto r = engine.connect(config); !r) {
    std::fprintf(stderr, "connect failed: %s\n", r.error().to_string().c_str());
    return 1;
  }
  wait_for_end();
  auto [rx, tx] = engine.stats();
  (void)engine.disconnect();
  std::fprintf(stderr, "engine counters: rx=%llu tx=%llu\n", static_cast<unsigned long long>(rx),
               static_cast<unsigned long long>(tx));
  return 0;
}

int run_responder(char** argv) {
  auto own = core::decode_wg_key(read_key(argv[0]));
  auto peer = core::decode_wg_key(argv[1]);
  const int port = std::atoi(argv[2]);
  auto address = core::parse_adapter_address(argv[3]);
  const std::string ifname = argv[4];
  if (!own || !peer || !address || port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  const auto platform = core::WireGuardPlatform::system();
  auto adapter = core::TunAdapter::create(ifname, address->first, address->second, core::kDefaultMtu, platform);
  if (!adapter) {
    std::fprintf(stderr, "adapter: %s\n", adapter.error().to_string().c_str());
    return 1;
  }
  auto socket = std::make_shared<core::UdpSocket>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(socket->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  // The first datagram (an initiation) names the peer; it stays queued for the worker.
  sockaddr_in from{};
  socklen_t len = sizeof from;
  std::uint8_t first[4];
  while (::recvfrom(socket->fd, first, sizeof first, MSG_PEEK | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
    if (stop_requested) return 0;
  }
  if (::connect(socket->fd, reinterpret_cast<sockaddr*>(&from), len) != 0) {
    std::perror("connect");
    return 1;
  }
  auto options = core::configure_tunnel_socket(*socket);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().to_string().c_str());
    return 1;
  }

  wireguard::TunnelConfig tc;
  tc.private_key = *own;
  tc.peer_public_key = *peer;
  auto protocol = std::make_shared<core::ProtocolState>(std::make_unique<wireguard::Tunnel>(
      tc, std::make_shared<wireguard::SystemClock>(), std::make_shared<wireguard::SystemRandom>()));
  auto engine = std::make_shared<core::WireGuardCore::Shared>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  engine->state.state = core::TunnelState{core::TunnelState::Kind::Connected, {}};
  engine->state.stop_flag = stop;
  core::WorkerContext ctx{stop, protocol, socket, *adapter, engine, std::make_shared<core::WorkerFailure>(), *options};
  adapter->reset();
  std::vector<std::thread> workers;
  core::start_workers(ctx, workers);
  ctx = {};
  wait_for_end();
  stop->store(true);
  for (auto& t : workers) t.join();
  std::fprintf(stderr, "engine counters: rx=%llu tx=%llu state=%d\n",
               static_cast<unsigned long long>(engine->state.rx_bytes.load()),
               static_cast<unsigned long long>(engine->state.tx_bytes.load()), static_cast<int>(engine->state.state.kind));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "initiator" && argc == 6) return run_initiator(argv + 2);
  if (mode == "responder" && argc == 7) return run_responder(argv + 2);
  std::fprintf(stderr,
               "usage: %s initiator PRIVATE_KEY_FILE PEER_PUBLIC_KEY ENDPOINT ADDRESS\n"
               "       %s responder PRIVATE_KEY_FILE PEER_PUBLIC_KEY PORT ADDRESS IFNAME\n",
               argv[0], argv[0]);
  return 2;
}
