// The service executable run as a user would run it: console mode and the command words.

#include <signal.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "subprocess.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvelo::testing::Subprocess;
using tarvelo::testing::TempDir;

std::string daily_log(const fs::path& logs) {
  for (const auto& e : fs::directory_iterator(logs)) {
    if (e.path().filename().string().starts_with("service.log.")) {
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
  }
  return {};
}

// Generous: a sanitizer build on a busy machine starts slowly; the wait ends when the line comes.
constexpr auto kStartLimit = 60s;

// The service's environment for a test: its own folders, and a backend on a loopback port nobody
// listens on with a resolver file of its own, so that the start-up's registration fails at once
// and neither the host's name service nor its resolver file is involved.
std::map<std::string, std::optional<std::string>> own_environment(const TempDir& root,
                                                                  std::optional<std::string> appdata,
                                                                  std::string no_color) {
  std::ofstream(root / "resolv.conf") << "nameserver 127.0.0.1\n";
  return {{"APPDATA", std::move(appdata)},
          {"TARVELO_STATE_ROOT", (root / "state").string()},
          {"LOCALAPPDATA", (root / "local").string()},
          {"PROGRAMDATA", (root / "programdata").string()},
          {"TARVELO_PIPE_DIR", (root / "pipe").string()},
          {"TARVELO_RESOLV_CONF", (root / "resolv.conf").string()},
          {"TARVELO_API_BASE_URL", "https://127.0.0.1:1/api/v1/"},
          {"NO_COLOR", std::move(no_color)}};
}

TEST(ConsoleMode, LogsStartLineToConsoleAndFileAndExitsZeroOnCtrlC) {
  TempDir appdata;
  Subprocess service({TARVELO_SERVICE_EXE}, own_environment(appdata, appdata.path().string(), "1"));
  ASSERT_TRUE(service.wait_for_output("Press Ctrl+C to stop.", kStartLimit)) << service.out() << service.err();
  service.send_signal(SIGINT);
  EXPECT_EQ(service.wait(), 0) << service.err();

  const std::string start =
      "INFO tarvelo_service: Tarvelo Service starting (console mode) version=\"0.5.0\" brand=\"Tarvelo\" "
      "pipe=\"\\\\\\\\.\\\\pipe\\\\tarvelo\" api=\"";
  EXPECT_NE(service.out().find(start), std::string::npos) << service.out();
  EXPECT_NE(service.out().find("Shutting down..."), std::string::npos);
  EXPECT_EQ(service.out().find("\x1b["), std::string::npos) << "NO_COLOR=1 must remove colour";
  const auto file = daily_log(appdata / "Tarvelo" / "logs");
  EXPECT_NE(file.find(start), std::string::npos) << file;
  EXPECT_NE(file.find("Shutting down..."), std::string::npos);
}

TEST(ConsoleMode, WithoutAppDataLogsToStandardOutputOnlyAndKeepsColour) {
  TempDir state;
  Subprocess service({TARVELO_SERVICE_EXE}, own_environment(state, std::nullopt, ""));
  ASSERT_TRUE(service.wait_for_output("Press Ctrl+C to stop.", kStartLimit)) << service.err();
  service.send_signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_NE(service.out().find("\x1b["), std::string::npos) << "an empty NO_COLOR keeps colour";
}

TEST(CommandWords, ExactWordsRunTheirVerbOthersMeanConsoleMode) {
  struct Case {
    std::vector<std::string> args;
    bool console;
  };
  const Case cases[] = {
      {{"start"}, false},   {{"stop", "extra", "args"}, false}, {{"uninstall"}, false},
      {{"Start"}, true},    {{" stop"}, true},                  {{"stop "}, true},
      {{"whatever"}, true},
  };
  for (const auto& c : cases) {
    TempDir appdata;
    std::vector<std::string> argv{TARVELO_SERVICE_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess process(argv, own_environment(appdata, appdata.path().string(), "1"));
    if (c.console) {
      EXPECT_TRUE(process.wait_for_output("Service starting (console mode)", kStartLimit)) << c.args[0];
      process.send_signal(SIGINT);
      EXPECT_EQ(process.wait(), 0) << c.args[0];
    } else {
      // No service is installed: the verb fails with the service manager's code, reported as
      // "Error: ..." on standard error, and exits 1.
      EXPECT_EQ(process.wait(), 1) << c.args[0];
      EXPECT_TRUE(process.err().starts_with("Error: ")) << c.args[0] << ": " << process.err();
      EXPECT_NE(process.err().find("1060"), std::string::npos) << process.err();
      EXPECT_EQ(process.out().find("console mode"), std::string::npos) << c.args[0];
    }
  }
}

}  // namespace
