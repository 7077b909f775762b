// The command-line client's checks of its own input, made before it reaches for the pipe.

#include <gtest/gtest.h>

#include "subprocess.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tarvelo::testing::Subprocess;
using tarvelo::testing::TempDir;

// Runs the client once per case, with its pipe folder set to an empty temporary directory, and
// checks the exit status and the start of standard error. Input the client refuses ends with 64.
// Input that passes its checks ends with 1.
TEST(IpcClientTool, RefusesBadTimeoutsAndTextThatIsNotJson) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // The timeout must parse wholly as a number above 0 and at most 86400. So "nan", both
  // infinities, "1e30", "86400.5", 0, negatives and "5s" all fail, while "86400" and "0.25" pass.
  const std::string timeout_error = "Error: --timeout takes a number of seconds above 0 and at most 86400";
  const std::string status = R"({"type":"get_status"})";
  const Case cases[] = {
      {{"--timeout", "nan", status}, 64, timeout_error},
      {{"--timeout", "inf", status}, 64, timeout_error},
      {{"--timeout", "-inf", status}, 64, timeout_error},
      {{"--timeout", "1e30", status}, 64, timeout_error},
      {{"--timeout", "86400.5", status}, 64, timeout_error},
      {{"--timeout", "0", status}, 64, timeout_error},
      {{"--timeout", "-1", status}, 64, timeout_error},
      {{"--timeout", "5s", status}, 64, timeout_error},
      {{"{"}, 64, "Error: the command is not JSON: "},
      {{"get_status"}, 64, "Error: the command is not JSON: "},
      {{R"({"type":"get_status"} x)"}, 64, "Error: the command is not JSON: "},
      // Good input: the pipe is not there.
      {{"--timeout", "86400", status}, 1, "Error: connect to "},
      {{"--timeout", "0.25", R"(["get_status"])"}, 1, "Error: connect to "},
  };
  // No server listens in this fresh folder, so input that passes the checks fails at connect,
  // which tells it apart from a refusal.
  TempDir pipe_dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The executable's path comes first, as argv[0], with the case's arguments after it.
    std::vector<std::string> argv{TARVELO_IPC_CLIENT_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess tool(argv, {{"TARVELO_PIPE_DIR", pipe_dir.path().string()}});
    EXPECT_EQ(tool.wait(10s), c.status) << tool.err();
    EXPECT_TRUE(tool.err().starts_with(c.error)) << tool.err();
  }
}

}  // namespace
