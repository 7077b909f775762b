// Brings the WireGuard engine up in the current network namespace, keeps it up until standard
// input closes (or SIGTERM/SIGINT), then disconnects. Used by run_throughput.sh.
//
//   wireguard_bench_engine PRIVATE_KEY_FILE PEER_PUBLIC_KEY ENDPOINT ADDRESS
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "core/wireguard.hpp"

namespace {
volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PRIVATE_KEY_FILE PEER_PUBLIC_KEY ENDPOINT ADDRESS\n", argv[0]);
    return 2;
  }
  std::string private_key;
  std::ifstream(argv[1]) >> private_key;
  tarvelo::core::WireGuardConfig config;
  config.private_key = private_key;
  config.peer.public_key = argv[2];
  config.peer.endpoint = argv[3];
  config.address = argv[4];
  config.peer.allowed_ips = {"0.0.0.0/0"};
  config.peer.persistent_keepalive = 25;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  tarvelo::core::WireGuardCore engine;
  if (auto r = engine.connect(config); !r) {
    std::fprintf(stderr, "connect failed: %s\n", r.error().to_string().c_str());
    return 1;
  }
  std::puts("up");
  std::fflush(stdout);
  char c;
  while (!stop_requested && ::read(0, &c, 1) > 0) {
  }
  auto [rx, tx] = engine.stats();
  (void)engine.disconnect();
  std::fprintf(stderr, "engine counters: rx=%llu tx=%llu\n", static_cast<unsigned long long>(rx),
               static_cast<unsigned long long>(tx));
  return 0;
}
