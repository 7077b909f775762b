// The service program end to end, as shipped: the verbs through the service manager stand-in,
// service mode answering on the pipe, STOP with its clean shutdown, console mode ending on SIGINT,
// one instance per pipe, an output nobody reads, and clients that try to fill the log.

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
#include "eventually.hpp"
#include "subprocess.hpp"

#include <fmt/format.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace scm = tarvelo::platform::scm;
using tarvelo::testing::Subprocess;

// Generous limits for what comes at once on an idle machine (waits end as soon as it comes): the
// service's start-up, and an answer or a close on the pipe.
constexpr auto kStartLimit = 60s;
constexpr auto kAnswerLimit = 30s;

constexpr std::string_view kResolv = "# the test's own\nnameserver 192.0.2.53\n";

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
    // The DNS clean-up of start-up and shutdown works on a resolver file of the test's own.
    std::ofstream(root_ / "resolv.conf", std::ios::binary) << kResolv;
    ::setenv("TARVELO_RESOLV_CONF", (root_ / "resolv.conf").c_str(), 1);
    host_resolv_ = slurp("/etc/resolv.conf");
    ::setenv("TARVELO_LOG", "info,tarvelo_service::dns_cleanup=debug", 1);
    // The backend is out of reach: start-up authentication fails at once.
    ::setenv("TARVELO_API_BASE_URL", "https://127.0.0.1:1/api/v1/", 1);
    ::unsetenv("TARVELO_SERVICE_NAME");
  }
  void TearDown() override {
    if (root_.empty()) return;
    // Whatever the test left running is ended by its recorded pid.
    if (auto st = status(); st.process_id > 0) ::kill(st.process_id, SIGKILL);
    EXPECT_EQ(slurp(root_ / "resolv.conf"), kResolv);
    EXPECT_EQ(slurp("/etc/resolv.conf"), host_resolv_);
    fs::remove_all(root_);
    ::unsetenv("TARVELO_API_BASE_URL");
    ::unsetenv("TARVELO_RESOLV_CONF");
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

  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = kStartLimit) {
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

  // What the service wrote to its standard output and error when the service manager ran it.
  std::string service_output() { return slurp(root_ / "state" / "services" / "tarvelo" / "output.log"); }

  // Console mode, as a user starts it, with its output captured.
  std::unique_ptr<Subprocess> console() {
    return std::make_unique<Subprocess>(std::vector<std::string>{TARVELO_SERVICE_EXE},
                                        std::map<std::string, std::optional<std::string>>{{"NO_COLOR", "1"}});
  }

  std::optional<std::string> call(const std::string& command, std::chrono::milliseconds timeout = kStartLimit) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (auto c = tarvelo::ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo")) {
        if (auto r = c->call(command, kAnswerLimit)) return *r;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  fs::path root_;
  std::string host_resolv_;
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
  const ProgramRun unknown = run({"--timeout", "10", R"({"type":"no_such_command"})"}, TARVELO_IPC_CLIENT_EXE);
  EXPECT_EQ(unknown.status, 2);  // closed without a reply
  EXPECT_EQ(status().current_state, scm::kServiceRunning);
  EXPECT_TRUE(wait_for_log("Tarvelo Service running as Windows Service"));
  EXPECT_NE(run({"start"}).err.find("(os error 1056)"), std::string::npos);

  ASSERT_EQ(run({"stop"}).status, 0);
  EXPECT_TRUE(wait_for_log("Service 'tarvelo' stopped"));
  scm::ServiceStatus st;
  tarvelo::testing::eventually([&] { return (st = status()).current_state == scm::kServiceStopped; }, kStartLimit);
  EXPECT_EQ(st.current_state, scm::kServiceStopped);
  EXPECT_EQ(st.win32_exit_code, 0u);
  // Start-up and shutdown each ran the DNS clean-up.
  const std::string log = logs();
  std::size_t cleanups = 0;
  const std::string cleanup_line = "NRPT rule removed via PowerShell (DNS service notified)";
  for (std::size_t at = 0; (at = log.find(cleanup_line, at)) != std::string::npos; ++at) ++cleanups;
  EXPECT_EQ(cleanups, 2u) << log;
  EXPECT_EQ(log.find("Service error"), std::string::npos) << log;
  // Nothing went wrong on the way out (a sanitizer build reports here).
  EXPECT_EQ(service_output().find("Sanitizer"), std::string::npos) << service_output();
  EXPECT_EQ(service_output().find("runtime error"), std::string::npos) << service_output();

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

// A service that cannot start (here: a console instance already serves the pipe) reports the
// stopped state with the service's own error code, never running, and the pipe stays with the
// instance serving it.
TEST_F(ServiceSystemTest, FailingServiceBodyIsReportedStopped) {
  auto first = console();
  ASSERT_TRUE(first->wait_for_output("Press Ctrl+C to stop.", kStartLimit)) << first->err();
  ASSERT_EQ(run({"install"}).status, 0);
  ASSERT_EQ(run({"start"}).status, 0);
  scm::ServiceStatus st;
  tarvelo::testing::eventually([&] { return (st = status()).current_state == scm::kServiceStopped; }, kStartLimit);
  EXPECT_EQ(st.current_state, scm::kServiceStopped);
  EXPECT_EQ(st.win32_exit_code, 1066u);  // the service's own error, not a crash
  EXPECT_TRUE(wait_for_log("Service error: another instance is serving the pipe"));
  EXPECT_EQ(logs().find("Service running as Windows Service"), std::string::npos) << "reported running";
  EXPECT_TRUE(call(R"({"type":"get_rules"})"));
  EXPECT_EQ(run({"stop"}).status, 0);  // already stopped
  EXPECT_EQ(run({"uninstall"}).status, 0);
  first->send_signal(SIGINT);
  EXPECT_EQ(first->wait(), 0);
}

// A second instance refuses to start and leaves the live pipe alone; a socket left by an instance
// that was killed is taken over by the next one.
TEST_F(ServiceSystemTest, OneInstancePerPipe) {
  auto first = console();
  ASSERT_TRUE(first->wait_for_output("Press Ctrl+C to stop.", kStartLimit)) << first->err();
  auto second = console();
  EXPECT_EQ(second->wait(), 1);
  EXPECT_NE(second->err().find("Error: another instance is serving the pipe"), std::string::npos) << second->err();
  EXPECT_EQ(second->out().find("Device registration"), std::string::npos);  // refused before anything else
  EXPECT_TRUE(call(R"({"type":"get_rules"})"));

  first->send_signal(SIGKILL);
  first->wait();
  EXPECT_TRUE(fs::exists(root_ / "run" / "tarvelo"));  // left behind
  auto third = console();
  ASSERT_TRUE(third->wait_for_output("Press Ctrl+C to stop.", kStartLimit)) << third->err();
  EXPECT_TRUE(call(R"({"type":"get_rules"})"));
  third->send_signal(SIGINT);
  EXPECT_EQ(third->wait(), 0);
}

// Console output into a pipe whose reader has gone (as with `tarvelo-service | head -1`): the lines
// are lost, the service is not; it serves, logs to its file and ends normally.
TEST_F(ServiceSystemTest, OutputNobodyReadsDoesNotEndTheService) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = TARVELO_SERVICE_EXE;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  char first_line[64];
  ASSERT_GT(::read(out[0], first_line, sizeof first_line), 0);  // as `head -1` does, then it goes
  ::close(out[0]);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(call(R"({"type":"add_rule","pattern":"x","action":"block"})"));
  ASSERT_TRUE(wait_for_log("Press Ctrl+C to stop."));
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(wait_for_log("Shutting down..."));
}

// A local client connecting and disconnecting in a loop while the connection limit is reached
// makes a handful of lines a second, not one (or two) per attempt.
TEST_F(ServiceSystemTest, ClientsCannotFillTheLog) {
  auto service = console();
  ASSERT_TRUE(service->wait_for_output("Press Ctrl+C to stop.", kStartLimit)) << service->err();
  // Connections are held until the service refuses one: the limit is reached.
  std::vector<tarvelo::ipc::FrameClient> held;
  for (;;) {
    ASSERT_LT(held.size(), 1000u) << "no connection was refused";
    auto c = tarvelo::ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo");
    ASSERT_TRUE(c);
    if (!c->call(R"({"type":"get_rules"})", kAnswerLimit)) break;
    held.push_back(std::move(*c));
  }
  ASSERT_TRUE(wait_for_log("IPC client refused"));
  const auto before = logs().size();
  // However long the attempts take, their lines fall into at most this many windows of a second
  // (the last one ends after the last attempt).
  constexpr int kAttempts = 150;
  const auto first = std::chrono::steady_clock::now();
  for (int attempts = 0; attempts < kAttempts;) {
    if (auto c = tarvelo::ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo")) {
      ++attempts;
      ASSERT_TRUE(c->wait_closed(kAnswerLimit));
    }
  }
  const auto windows =
      static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first).count()) + 2;
  held.clear();
  ASSERT_TRUE(wait_for_log("more lines about refused IPC clients were not logged"));
  const std::string log = logs().substr(before);
  std::size_t refused = 0;
  for (std::size_t at = 0; (at = log.find("IPC client refused", at)) != std::string::npos; ++at) ++refused;
  // Five lines and a summary a window, against a line per attempt without the limit.
  EXPECT_LE(refused, 5u * windows);
  const std::size_t summaries = windows;
  EXPECT_LT(log.size(), (5u * windows + summaries) * 256) << "the log grew by " << log.size() << " bytes";
  service->send_signal(SIGINT);
  EXPECT_EQ(service->wait(kStartLimit), 0);
}

// Once today's file holds 32 MiB, lines caused by outside input (here: pipe clients) stop going to
// it (the console still shows them), with one line saying so; the service's other lines still go
// to the file.
TEST_F(ServiceSystemTest, TodaysFileStopsTakingClientLinesAtItsCap) {
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  const auto dir = root_ / "appdata" / "Tarvelo" / "logs";
  fs::create_directories(dir);
  const auto today = dir / fmt::format("service.log.{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                                       static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  { std::ofstream(today) << "earlier\n"; }
  fs::resize_file(today, (32u << 20) - 16);  // sparse: takes no room on the disk
  auto service = console();
  ASSERT_TRUE(service->wait_for_output("Press Ctrl+C to stop.", kStartLimit)) << service->err();
  for (int i = 0; i < 3; ++i) {
    auto c = tarvelo::ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("not json"));
    EXPECT_TRUE(c->wait_closed(kAnswerLimit));
  }
  ASSERT_TRUE(service->wait_for_output("IPC client error", kStartLimit));
  service->send_signal(SIGINT);
  EXPECT_EQ(service->wait(), 0);
  std::ifstream in(today);
  in.seekg((32 << 20) - 16);
  const std::string tail((std::istreambuf_iterator<char>(in)), {});
  std::size_t notices = 0;
  for (std::size_t at = 0; (at = tail.find("lines caused by outside input (packets, datagrams, flows, pipe clients) are no longer written", at)) != std::string::npos; ++at) ++notices;
  EXPECT_EQ(notices, 1u) << tail;
  EXPECT_EQ(tail.find("IPC client error"), std::string::npos) << tail;
  EXPECT_NE(tail.find("Shutting down..."), std::string::npos) << tail;
}

}  // namespace
