// tarvelo-demo-backend: the peers of the demo's little world, one per mode, each running until
// SIGINT or SIGTERM.
//
//   tarvelo-demo-backend api CONFIG.toml
//       the product's backend over HTTPS (test CA written to the configured file) and its
//       plain-HTTP control endpoint; prints "listening https://ADDRESS:PORT" once both are up
//   tarvelo-demo-backend probe ADDRESS [--port 65080] [--test TARGET=MILLISECONDS]...
//       a gateway's probe endpoint (GET / answers a GatewayPingResponse)
//   tarvelo-demo-backend dns ADDRESS [--port 53] NAME=IPV4...
//       an authoritative DNS server over UDP for the given names
//   tarvelo-demo-backend echo ADDRESS
//       a TCP and UDP echo server; prints "echo tcp PORT udp PORT"
//
// Control endpoint of "api" (on its configured loopback address):
//   /fault/none /fault/5xx /fault/down /fault/stall   every API answer normal, 503, refused, never
//   /fault/401                                        every API answer 401, but the token refresh's
//   /delay?ms=N                                       every API answer N ms late
//   /expire-tokens                                    access tokens refused (401), refresh works
//   /revoke-session                                   access and refresh tokens refused
//   /refresh/5xx /refresh/normal                      token refreshes answered 503, or as usual
//   /stats                                            requests per route, 401 answers, sessions
//   /issued                                           every secret handed out or configured (keys,
//                                                     tokens, codes, gateway secrets): for log scans

#include <signal.h>
#include <sys/resource.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvanta_gateway/gateway.hpp"
#include "demo_backend/demo_api.hpp"
#include "demo_backend/demo_peers.hpp"
#include "test_backend/test_backend.hpp"
#include "test_backend/test_ca.hpp"

namespace {

using tarvelo::testing::Reply;
using tarvelo::testing::TestBackend;
using tarvelo::testing::TestBackendOptions;

int usage() {
  std::fprintf(stderr,
               "usage: tarvelo-demo-backend api CONFIG.toml\n"
               "       tarvelo-demo-backend probe ADDRESS [--port N] [--test TARGET=MS]...\n"
               "       tarvelo-demo-backend dns ADDRESS [--port N] NAME=IPV4...\n"
               "       tarvelo-demo-backend echo ADDRESS\n");
  return 64;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void wait_for_stop() {
  const sigset_t set = stop_signals();
  int signal = 0;
  sigwait(&set, &signal);
}

// Enough descriptors for a thousand open flows and more.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int run_api(const char* config_path) {
  tarvelo::demo::DemoConfig config;
  if (auto e = tarvelo::demo::load_config(config_path, config)) {
    std::fprintf(stderr, "tarvelo-demo-backend: %s: %s\n", config_path, e->c_str());
    return 1;
  }
  {
    const auto tmp = config.ca_file.string() + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << tarvelo::testing::TestCa::get().ca_pem;
    std::filesystem::rename(tmp, config.ca_file);
  }
  tarvelo::demo::DemoApi api(config);
  std::mutex server_mutex;
  std::unique_ptr<TestBackend> server;
  auto open_api = [&api, &config] {
    auto s = std::make_unique<TestBackend>(TestBackendOptions{.tls = true, .address = config.listen, .port = config.port});
    api.install(*s);
    return s;
  };
  try {
    server = open_api();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvelo-demo-backend: cannot listen on %s:%u: %s\n", config.listen.c_str(), config.port, e.what());
    return 1;
  }
  const std::string origin = server->origin();
  config.port = server->port();  // the API comes back on the same port after a "down" fault
  std::unique_ptr<TestBackend> control;
  try {
    control = std::make_unique<TestBackend>(
        TestBackendOptions{.tls = false, .address = config.control_listen, .port = config.control_port});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvelo-demo-backend: cannot open the control endpoint: %s\n", e.what());
    return 1;
  }
  api.install_control(*control, [&](bool down) {
    std::lock_guard lock(server_mutex);
    if (down) {
      server.reset();  // refused from now on
      return;
    }
    for (int attempt = 0; attempt < 50 && !server; ++attempt) {
      try {
        server = open_api();
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
  std::printf("listening %s control http://%s:%u\n", origin.c_str(), config.control_listen.c_str(), control->port());
  std::fflush(stdout);
  wait_for_stop();
  control.reset();
  std::lock_guard lock(server_mutex);
  server.reset();
  return 0;
}

int run_probe(int argc, char** argv) {
  std::string address = argv[2];
  std::uint16_t port = 65080;
  std::vector<std::pair<std::string, double>> tests;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--test" && i + 1 < argc) {
      const std::string t = argv[++i];
      const auto eq = t.find('=');
      if (eq == std::string::npos) return usage();
      tests.emplace_back(t.substr(0, eq), std::atof(t.c_str() + eq + 1));
    } else {
      return usage();
    }
  }
  if (tests.empty()) tests.emplace_back("gateway", 1.0);
  std::unique_ptr<TestBackend> server;
  try {
    server = std::make_unique<TestBackend>(TestBackendOptions{.tls = false, .address = address, .port = port});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvelo-demo-backend: cannot listen on %s:%u: %s\n", address.c_str(), port, e.what());
    return 1;
  }
  server->on("GET", "/", [tests](const tarvelo::testing::RecordedRequest&) {
    return Reply::json(200, tarvelo::demo::probe_body(tests, static_cast<std::int64_t>(std::time(nullptr))));
  });
  std::printf("probe listening http://%s:%u/\n", address.c_str(), server->port());
  std::fflush(stdout);
  wait_for_stop();
  return 0;
}

int run_dns(int argc, char** argv) {
  std::string address = argv[2];
  std::uint16_t port = 53;
  std::map<std::string, std::uint32_t> names;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
      continue;
    }
    const auto eq = arg.find('=');
    in_addr ip{};
    if (eq == std::string::npos || inet_pton(AF_INET, arg.c_str() + eq + 1, &ip) != 1) return usage();
    std::string name = arg.substr(0, eq);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.ends_with('.')) name.pop_back();
    names[name] = ntohl(ip.s_addr);
  }
  const auto bound = tarvelo::demo::bind_udp(address, port);
  if (bound.fd < 0) {
    std::fprintf(stderr, "tarvelo-demo-backend: dns: %s\n", bound.error.c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread server([&] { tarvelo::demo::serve_dns(bound.fd, names, stop); });
  std::printf("dns listening %s:%u (%zu names)\n", address.c_str(), port, names.size());
  std::fflush(stdout);
  wait_for_stop();
  stop = true;
  server.join();
  return 0;
}

int run_echo(const char* address) {
  std::unique_ptr<tarvelo::test::gateway::EchoServer> echo;
  try {
    echo = tarvelo::test::gateway::EchoServer::start(address);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvelo-demo-backend: echo on %s: %s\n", address, e.what());
    return 1;
  }
  std::printf("echo tcp %u udp %u\n", echo->tcp_port(), echo->udp_port());
  std::fflush(stdout);
  wait_for_stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Held from the start, so that every thread leaves them to the main thread's wait.
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  if (argc < 3) return usage();
  const std::string_view mode = argv[1];
  if (mode == "api" && argc == 3) return run_api(argv[2]);
  if (mode == "probe") return run_probe(argc, argv);
  if (mode == "dns") return run_dns(argc, argv);
  if (mode == "echo" && argc == 3) return run_echo(argv[2]);
  return usage();
}
