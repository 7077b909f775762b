// tarvelo-ipc-client: sends one command to the service over its pipe and prints the reply.
//
//   tarvelo-ipc-client [--pipe NAME] [--timeout SECONDS] '{"type":"get_status"}'
//   echo '{"type":"get_rules"}' | tarvelo-ipc-client
//
// The reply's JSON goes to standard output on one line. Exit status: 0 with a reply, 1 when the
// pipe cannot be reached or nothing came back in time, 2 when the service closed the connection
// without a reply (the command was not understood), 64 for a usage error.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "ipc/frame_client.hpp"
#include "platform/pipe.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tarvelo-ipc-client [--pipe NAME] [--timeout SECONDS] [COMMAND_JSON]\n");
  return 64;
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
      char* end = nullptr;
      timeout_s = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || timeout_s <= 0) return usage();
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

  auto client = tarvelo::ipc::FrameClient::connect(pipe);
  if (!client) {
    std::fprintf(stderr, "Error: %s\n", client.error().message().c_str());
    return 1;
  }
  auto reply = client->call(command, std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000)));
  if (!reply) {
    std::fprintf(stderr, "Error: %s\n", reply.error().message().c_str());
    return reply.error().message() == "connection closed" ? 2 : 1;
  }
  std::fwrite(reply->data(), 1, reply->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
