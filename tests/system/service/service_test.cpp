// The service program end to end: the verbs through the service manager stand-in, service mode
// answering on the pipe, STOP with its clean shutdown, and console mode ending on SIGINT.

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/frame_client.hpp"
#include "platform/service_manager.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace scm = tarvelo::platform::scm;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

class ServiceSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/tarvelo-svc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"state", "appdata", "local", "programdata"}) fs::create_directory(root_ / d);
    ::setenv("TARVELO_STATE_ROOT", (root_ / "state").c_str(), 1);
    ::setenv("TARVELO_PIPE_DIR", (root_ / "run").c_str(), 1);
    ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    ::setenv("PROGRAMDATA", (root_ / "programdata").c_str(), 1);
    ::setenv("TARVELO_LOG", "info,tarvelo_service::dns_cleanup=debug", 1);
    ::unsetenv("TARVELO_SERVICE_NAME");
  }
  void TearDown() override {
    if (root_.empty()) return;
    // Whatever the test left running is ended by its recorded pid.
    if (auto st = status(); st.process_id > 0) ::kill(st.process_id, SIGKILL);
    fs::remove_all(root_);
  }

  ProgramRun run(std::vector<std::string> args, const char* exe = TARVELO_SERVICE_EXE) {
    std::vector<std::string> full{exe};
    for (auto& a : args) full.push_back(std::move(a));
    const fs::path out = root_ / "out.txt", err = root_ / "err.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ProgramRun r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    ::waitpid(pid, &r.status, 0);
    r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    r.out = slurp(out), r.err = slurp(err);
    return r;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string logs() {
    std::string all;
    const fs::path dir = root_ / "appdata" / "Tarvelo" / "logs";
    if (!fs::exists(dir)) return all;
    for (const auto& e : fs::directory_iterator(dir)) all += slurp(e.path());
    return all;
  }

  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  scm::ServiceStatus status() {
    auto m = scm::open_sc_manager(scm::kScManagerConnect);
    if (!m) return {};
    auto s = scm::open_service(*m, "tarvelo", scm::kServiceQueryStatus);
    if (!s) return {};
    return scm::query_service_status(*s).value_or(scm::ServiceStatus{});
  }

  std::optional<std::string> call(const std::string& command, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (auto c = tarvelo::ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo")) {
        if (auto r = c->call(command, 10s)) return *r;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  fs::path root_;
};

TEST_F(ServiceSystemTest, VerbsThroughTheServiceManager) {
  // Nothing installed yet: each verb fails with the system's code.
  for (const char* verb : {"start", "stop", "uninstall"}) {
    SCOPED_TRACE(verb);
    const ProgramRun r = run({verb});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: IO error in winapi call"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(os error 1060)"), std::string::npos) << r.err;
  }
  ASSERT_EQ(run({"run"}).status, 1);  // not started by the manager: 1063

  ASSERT_EQ(run({"install"}).status, 0);
  EXPECT_NE(run({"install"}).err.find("(os error 1073)"), std::string::npos);
  EXPECT_EQ(run({"stop"}).status, 0);
  EXPECT_TRUE(wait_for_log("Service 'tarvelo' is already stopped"));

  ASSERT_EQ(run({"start"}).status, 0);
  ASSERT_TRUE(call(R"({"type":"get_rules"})"));  // the service is up
  // The command-line client speaks the same frames.
  const ProgramRun client = run({"--timeout", "10", R"({"type":"set_mode","mode":"smart"})"}, TARVELO_IPC_CLIENT_EXE);
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out, "{\"type\":\"status_changed\",\"status\":\"disconnected\",\"mode\":\"smart\",\"selected_node_id\":null}\n");
  const ProgramRun garbage = run({"--timeout", "10", "{"}, TARVELO_IPC_CLIENT_EXE);
  EXPECT_EQ(garbage.status, 2);  // closed without a reply
  EXPECT_EQ(status().current_state, scm::kServiceRunning);
  EXPECT_TRUE(wait_for_log("Tarvelo Service running as Windows Service"));
  EXPECT_NE(run({"start"}).err.find("(os error 1056)"), std::string::npos);

  ASSERT_EQ(run({"stop"}).status, 0);
  EXPECT_TRUE(wait_for_log("Service 'tarvelo' stopped"));
  scm::ServiceStatus st;
  for (int i = 0; i < 500 && (st = status()).current_state != scm::kServiceStopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(st.current_state, scm::kServiceStopped);
  EXPECT_EQ(st.win32_exit_code, 0u);
  // Start-up and shutdown each ran the DNS clean-up.
  const std::string log = logs();
  std::size_t cleanups = 0;
  const std::string cleanup_line = "NRPT rule removed via PowerShell (DNS service notified)";
  for (std::size_t at = 0; (at = log.find(cleanup_line, at)) != std::string::npos; ++at) ++cleanups;
  EXPECT_EQ(cleanups, 2u) << log;
  EXPECT_EQ(log.find("Service error"), std::string::npos) << log;

  ASSERT_EQ(run({"uninstall"}).status, 0);
  EXPECT_TRUE(wait_for_log("Service 'tarvelo' uninstalled"));
  EXPECT_NE(run({"stop"}).err.find("(os error 1060)"), std::string::npos);
}

TEST_F(ServiceSystemTest, ConsoleModeEndsOnSigintWithTheShutdownSequence) {
  std::string exe = TARVELO_SERVICE_EXE;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  auto reply = call(R"({"type":"get_rules"})");
  EXPECT_TRUE(reply);
  ASSERT_TRUE(wait_for_log("Press Ctrl+C to stop."));
  int status = 0;
  ::kill(pid, SIGINT);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = logs();
  const auto shutting = log.find("Shutting down...");
  ASSERT_NE(shutting, std::string::npos);
  EXPECT_NE(log.find("NRPT rule removed via PowerShell (DNS service notified)", shutting), std::string::npos) << log;
}

TEST_F(ServiceSystemTest, FailingServiceBodyIsReportedStopped) {
  ::setenv("TARVELO_TEST_FAIL_SERVICE_BODY", "1", 1);
  ASSERT_EQ(run({"install"}).status, 0);
  ASSERT_EQ(run({"start"}).status, 0);
  ::unsetenv("TARVELO_TEST_FAIL_SERVICE_BODY");
  scm::ServiceStatus st;
  for (int i = 0; i < 500; ++i) {
    st = status();
    if (st.current_state == scm::kServiceStopped) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st.current_state, scm::kServiceStopped);
  EXPECT_EQ(st.win32_exit_code, 1066u);  // the service's own error, not a crash
  EXPECT_TRUE(wait_for_log("Service error: service body failed"));
  EXPECT_EQ(run({"stop"}).status, 0);  // already stopped
  EXPECT_EQ(run({"uninstall"}).status, 0);
}

}  // namespace
