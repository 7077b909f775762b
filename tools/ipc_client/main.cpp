// tarvelo-ipc-client: sends one command to the service over its pipe and prints the reply.
//
//   tarvelo-ipc-client [--pipe NAME] [--timeout SECONDS] '{"type":"get_status"}'
//   echo '{"type":"get_rules"}' | tarvelo-ipc-client
//
// The reply's JSON goes to standard output on one line. Exit status: 0 with a reply, 1 when the
// pipe cannot be reached or nothing came back in time, 2 when the service closed the connection
// without a reply (the command was not understood), 64 for a usage error (an unknown option, a
// time-out that is not a number of seconds between 0 and 86400, a command that is not JSON).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "ipc/frame_client.hpp"
#include "platform/pipe.hpp"

namespace {

constexpr double kMaxTimeoutSeconds = 86400;

int usage(std::string_view problem = {}) {
  if (!problem.empty()) std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(problem.size()), problem.data());
  std::fprintf(stderr, "usage: tarvelo-ipc-client [--pipe NAME] [--timeout SECONDS] [COMMAND_JSON]\n");
  return 64;
}

// Seconds as a positive, finite number no larger than a day; none for anything else (text, NaN,
// infinities, values whose milliseconds would not fit).
std::optional<double> parse_timeout(const char* text) {
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxTimeoutSeconds) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipe(tarvelo::platform::kPipeName);
  double timeout_s = 30;
  std::string command;
  bool have_command = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--pipe" && i + 1 < argc) {
      pipe = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      const auto parsed = parse_timeout(argv[++i]);
      if (!parsed) return usage("--timeout takes a number of seconds above 0 and at most 86400");
      timeout_s = *parsed;
    } else if (arg == "--help" || arg == "-h") {
      return usage();
    } else if (!have_command) {
      command = arg;
      have_command = true;
    } else {
      return usage();
    }
  }
  if (!have_command) {
    command.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  }
  // The service closes the connection on anything that is not a command, without a word: say what
  // is wrong with text that is not even JSON before sending it.
  if (auto parsed = tarvelo::json::parse(command); !parsed) {
    return usage("the command is not JSON: " + parsed.error().to_string());
  }

  auto client = tarvelo::ipc::FrameClient::connect(pipe);
  if (!client) {
    std::fprintf(stderr, "Error: %s\n", client.error().message().c_str());
    return 1;
  }
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout_s * 1000)));
  auto reply = client->call(command, timeout);
  if (!reply) {
    std::fprintf(stderr, "Error: %s\n", reply.error().message().c_str());
    return reply.error().message() == "connection closed" ? 2 : 1;
  }
  std::fwrite(reply->data(), 1, reply->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
