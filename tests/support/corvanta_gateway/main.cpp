// corvanta-test-gateway: runs the Corvanta test gateway until SIGINT/SIGTERM or until its
// standard input closes. Prints "listening <address>:<port>" once bound, and "udp association <n>"
// as the n-th UDP association begins relaying.
//
//   corvanta-test-gateway --uuid <uuid> (--password-env VAR | --password-file FILE)
//                         [--listen ADDRESS] [--port N] [--allow-any-target]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "corvanta_gateway/gateway.hpp"

namespace {
// Set only by on_signal, and read by the main loop every time it wakes.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Every kind of bad command line ends here with exit status 2.
int usage() {
  std::fprintf(stderr,
               "usage: corvanta-test-gateway --uuid UUID (--password-env VAR | --password-file FILE)\n"
               "                             [--listen ADDRESS] [--port N] [--allow-any-target]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  tarvelo::test::gateway::GatewayOptions options;
  bool have_password = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument by advancing i, so the loop does not read it again as a flag; it
    // gives null when the flag is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--uuid") {
      const char* v = value();
      if (!v) return usage();
      options.uuid_text = v;
    } else if (arg == "--password-env") {
      const char* v = value();
      // The argument names an environment variable, not the password itself; an unset variable is
      // treated as a usage error.
      const char* p = v ? std::getenv(v) : nullptr;
      if (!p) return usage();
      options.password = p;
      have_password = true;
    } else if (arg == "--password-file") {
      const char* v = value();
      if (!v) return usage();
      std::ifstream in(v);
      // Only the first line of the file is used; an empty first line still counts as a password.
      if (!std::getline(in, options.password)) return usage();
      have_password = true;
    } else if (arg == "--listen") {
      const char* v = value();
      if (!v) return usage();
      options.listen_address = v;
    } else if (arg == "--port") {
      const char* v = value();
      if (!v) return usage();
      // Not validated: text that is not a number gives 0, and values above 65535 wrap, so 70000
      // becomes 4464.
      options.listen_port = static_cast<std::uint16_t>(std::atoi(v));
    } else if (arg == "--allow-any-target") {
      options.allow_non_loopback_targets = true;
    } else {
      return usage();
    }
  }
  if (options.uuid_text.empty() || !have_password) return usage();

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // Ignored so that writing to a closed socket returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  options.on_udp_association = [](std::size_t n) {
    std::printf("udp association %zu\n", n);
    std::fflush(stdout);
  };
  std::string error;
  auto gw = tarvelo::test::gateway::CorvantaGateway::start(options, &error);
  if (!gw) {
    std::fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening %s:%u\n", gw->address().c_str(), gw->port());
  std::fflush(stdout);
  // The 200 ms poll timeout ensures a signal is noticed within that time even with no input; any
  // bytes that arrive are read and discarded, and end-of-file or a read error ends the loop.
  while (!g_stop) {
    pollfd p{0, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r > 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;  // standard input closed: the starter is gone
    }
  }
  return 0;
}
