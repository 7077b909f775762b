// Brings a WireGuard tunnel of the engine up in the current network namespace, keeps it up until
// standard input closes (or SIGTERM/SIGINT), then takes it down and prints its counters. Used by
// run_throughput.py.
//
//   wireguard_bench_engine initiator PRIVATE_KEY_FILE PEER_PUBLIC_KEY ENDPOINT ADDRESS
//       the engine as the service runs it (WireGuardCore::connect, adapter "tarvelo")
//   wireguard_bench_engine responder PRIVATE_KEY_FILE PEER_PUBLIC_KEY PORT ADDRESS IFNAME
//       the engine's adapter and worker threads behind a socket bound to PORT, connected to the
//       first peer that sends to it: the engine in the role of the gateway
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/wireguard.hpp"
#include "wg_responder/wg_responder.hpp"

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
  if (!own || !peer || port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  testing::EngineResponder::Options options;
  options.private_key = *own;
  options.peer_public_key = *peer;
  options.port = static_cast<std::uint16_t>(port);
  options.address = argv[3];
  options.ifname = argv[4];
  auto [responder, error] = testing::EngineResponder::start(options);
  if (!responder) {
    std::fprintf(stderr, "responder: %s\n", error.c_str());
    return 1;
  }
  std::puts("listening");
  wait_for_end();
  const auto [rx, tx] = responder->stats();
  responder.reset();
  std::fprintf(stderr, "engine counters: rx=%llu tx=%llu\n", static_cast<unsigned long long>(rx),
               static_cast<unsigned long long>(tx));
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
