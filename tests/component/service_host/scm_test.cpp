// The service manager stand-in: the service table, launching and stopping a process, the error
// codes of the system; and the command-line quoting the service registration uses.

#include "platform/service_manager.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "service/service_host.hpp"

namespace tarvelo::platform::scm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: the condition ends the wait; the limit only keeps a test from hanging.
template <class Condition>
bool wait_until(Condition done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether a request for the flock of `folder` waits, as /proc/locks shows it.
bool flock_awaited(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof(id), " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(id) != std::string::npos) return true;
  }
  return false;
}

class ScmTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvelo-scm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("TARVELO_STATE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARVELO_STATE_ROOT");
    fs::remove_all(root_);
  }
  ServiceHandle install(const std::string& command_line) {
    auto m = open_sc_manager(kScManagerCreateService);
    EXPECT_TRUE(m);
    auto s = create_service(*m, {.name = "tarvelo", .display_name = "Tarvelo", .binary_path = command_line},
                            kServiceChangeConfig);
    EXPECT_TRUE(s) << s.error().message();
    return open_service(*m, "tarvelo", kServiceStart | kServiceStop | kServiceQueryStatus | kDelete).value();
  }
  ServiceStatus wait_state(const ServiceHandle& s, std::uint32_t state) {
    // Generous: the answer ends the wait; the limit only keeps a test from hanging.
    const auto end = std::chrono::steady_clock::now() + 30s;
    ServiceStatus st = query_service_status(s).value();
    while (st.current_state != state && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      st = query_service_status(s).value();
    }
    return st;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The status as a verb would see it, from inside a service main (no handle at hand there).
  static ServiceStatus read_status_of(const std::string& name) {
    auto m = open_sc_manager(kScManagerConnect);
    if (!m) return {};
    auto s = open_service(*m, name, kServiceQueryStatus);
    if (!s) return {};
    return query_service_status(*s).value_or(ServiceStatus{});
  }
  fs::path root_;
};

TEST_F(ScmTest, TableErrorsCarryTheSystemCodes) {
  auto m = open_sc_manager(kScManagerCreateService).value();
  EXPECT_EQ(open_service(m, "tarvelo", kServiceStart).error().code, kErrorServiceDoesNotExist);
  EXPECT_EQ(open_service(m, "tarvelo", kServiceStart).error().message(),
            "The specified service does not exist as an installed service. (os error 1060)");
  EXPECT_EQ(open_service(m, "../x", kServiceStart).error().code, kErrorInvalidName);

  ASSERT_TRUE(create_service(m, {.name = "tarvelo", .binary_path = "/bin/true run"}, kServiceChangeConfig));
  auto again = create_service(m, {.name = "tarvelo", .binary_path = "/other run"}, kServiceChangeConfig);
  EXPECT_EQ(again.error().code, kErrorServiceExists);
  auto s = open_service(m, "tarvelo", kServiceQueryStatus | kServiceStart | kServiceStop | kDelete).value();
  EXPECT_EQ(query_service_config(s)->binary_path, "/bin/true run");  // the first one stays

  EXPECT_EQ(query_service_status(s)->current_state, kServiceStopped);
  EXPECT_EQ(control_service(s, kServiceControlStop).error().code, kErrorServiceNotActive);

  auto connect_only = open_sc_manager(kScManagerConnect).value();
  EXPECT_EQ(create_service(connect_only, {.name = "x"}, 0).error().code, kErrorAccessDenied);

  ASSERT_TRUE(delete_service(s));
  EXPECT_EQ(open_service(m, "tarvelo", kServiceStart).error().code, kErrorServiceDoesNotExist);
}

TEST_F(ScmTest, StartLaunchesDetachedAndStopDeliversSigterm) {
  const auto s = install("/bin/sleep 30");
  ASSERT_TRUE(start_service(s));
  const auto st = query_service_status(s).value();
  EXPECT_EQ(st.current_state, kServiceStartPending);
  ASSERT_GT(st.process_id, 0);
  EXPECT_NE(::getsid(st.process_id), ::getsid(0));  // a session of its own
  EXPECT_EQ(start_service(s).error().code, kErrorServiceAlreadyRunning);
  // A process that has not reported running accepts no control yet.
  EXPECT_EQ(control_service(s, kServiceControlStop).error().code, kErrorServiceCannotAcceptCtrl);
  ::kill(st.process_id, SIGKILL);
  const auto gone = wait_state(s, kServiceStopped);
  EXPECT_EQ(gone.current_state, kServiceStopped);
  EXPECT_EQ(gone.win32_exit_code, kErrorProcessAborted);  // ended without reporting
}

TEST_F(ScmTest, StartOfAMissingProgramFails) {
  const auto s = install("/nonexistent/tarvelo-service run");
  EXPECT_EQ(start_service(s).error().code, kErrorFileNotFound);
  EXPECT_EQ(query_service_status(s)->current_state, kServiceStopped);
}

TEST_F(ScmTest, DispatcherRefusesAProcessTheManagerDidNotStart) {
  ::unsetenv("TARVELO_SERVICE_NAME");
  auto r = start_service_ctrl_dispatcher("tarvelo", [](std::vector<std::string>) {});
  EXPECT_EQ(r.error().code, kErrorFailedServiceControllerConnect);
}

// The service belongs to the process its status names while that process lives: a process started
// by hand with the manager's marker is refused before its service main runs, and no status report
// of another process replaces the owner's (its pid included). Once the owner has gone, the service
// is free again.
TEST_F(ScmTest, OnlyTheProcessTheStatusNamesReportsIt) {
  const auto s = install("/bin/sleep 30");
  ASSERT_TRUE(start_service(s));
  const ServiceStatus owner = query_service_status(s).value();
  ASSERT_EQ(owner.current_state, kServiceStartPending);
  ASSERT_GT(owner.process_id, 0);
  const fs::path status_file = root_ / "services" / "tarvelo" / "status";
  const std::string recorded = slurp(status_file);

  ::setenv("TARVELO_SERVICE_NAME", "tarvelo", 1);
  static std::atomic<int> mains_run;
  mains_run = 0;
  auto refused = start_service_ctrl_dispatcher("tarvelo", [](std::vector<std::string>) { ++mains_run; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kErrorFailedServiceControllerConnect);
  EXPECT_EQ(mains_run, 0);
  const ServiceStatus reports[] = {
      {.current_state = kServiceRunning, .controls_accepted = kServiceAcceptStop},
      {.current_state = kServiceStopped, .win32_exit_code = 1066, .service_specific_exit_code = 1},
  };
  for (const auto& report : reports) {
    SCOPED_TRACE(report.current_state);
    auto r = set_service_status(StatusHandle{"tarvelo"}, report);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kErrorInvalidHandle);
  }
  EXPECT_EQ(slurp(status_file), recorded);
  const ServiceStatus still = query_service_status(s).value();
  EXPECT_EQ(still.current_state, kServiceStartPending);
  EXPECT_EQ(still.process_id, owner.process_id);
  EXPECT_EQ(start_service(s).error().code, kErrorServiceAlreadyRunning);

  // The owner ends without a report: the next process is served, and its reports stand.
  ::kill(owner.process_id, SIGKILL);
  ASSERT_EQ(wait_state(s, kServiceStopped).win32_exit_code, kErrorProcessAborted);
  auto served = start_service_ctrl_dispatcher("tarvelo", [](std::vector<std::string>) {
    ++mains_run;
    const auto running = set_service_status(StatusHandle{"tarvelo"}, {.current_state = kServiceRunning,
                                                                      .controls_accepted = kServiceAcceptStop});
    EXPECT_TRUE(running);
    const ServiceStatus now = read_status_of("tarvelo");
    EXPECT_EQ(now.current_state, kServiceRunning);
    EXPECT_EQ(now.process_id, ::getpid());
    EXPECT_TRUE(set_service_status(StatusHandle{"tarvelo"}, {.current_state = kServiceStopped}));
  });
  ::unsetenv("TARVELO_SERVICE_NAME");
  EXPECT_TRUE(served);
  EXPECT_EQ(mains_run, 1);
  const ServiceStatus end = query_service_status(s).value();
  EXPECT_EQ(end.current_state, kServiceStopped);
  EXPECT_EQ(end.win32_exit_code, 0u);
}

// A service main that returns without a report leaves the status alone when it names another
// process by then: here the manager started the service meanwhile.
TEST_F(ScmTest, DispatcherLeavesTheStatusOfAnotherProcessAlone) {
  static std::optional<ServiceHandle> service;
  service.emplace(install("/bin/sleep 30"));
  ::setenv("TARVELO_SERVICE_NAME", "tarvelo", 1);
  auto r = start_service_ctrl_dispatcher("tarvelo", [](std::vector<std::string>) {
    EXPECT_TRUE(start_service(*service));
  });
  ::unsetenv("TARVELO_SERVICE_NAME");
  EXPECT_TRUE(r);
  const ServiceStatus st = query_service_status(*service).value();
  EXPECT_EQ(st.current_state, kServiceStartPending);
  ASSERT_GT(st.process_id, 0);
  EXPECT_NE(st.process_id, ::getpid());
  ::kill(st.process_id, SIGKILL);
  EXPECT_EQ(wait_state(*service, kServiceStopped).current_state, kServiceStopped);
  service.reset();
}

// A start and another claim on the stopped service, a second start or a report of an instance run
// by hand with the manager's marker, are served one after the other however they meet: the status
// names the claim that won while its process lives (so `stop` reaches it) and the other is refused.
// Each case makes the other claim on a thread of its own at a step of the start: once the start has
// found the service stopped and before it records the pending start, or once its launch has failed
// (and the launched process has gone) and before it records the failure. The start goes on once the
// claim has ended or waits for the service's status lock.
TEST_F(ScmTest, AStartAndAnotherClaimAreServedOneAfterTheOther) {
  enum class Claim { Start, ReportRunning };
  enum class Owner { Launched, ThisProcess };
  struct Case {
    const char* name;
    const char* program;
    StartStep step;
    Claim claim;
    std::uint32_t start_error;  // kNoError: the call succeeds
    std::uint32_t claim_error;
    Owner owner;
  };
  const Case cases[] = {
      {"two starts", "/bin/sleep 30", StartStep::Checked, Claim::Start, kNoError, kErrorServiceAlreadyRunning,
       Owner::Launched},
      {"a start while an instance run by hand reports running", "/bin/sleep 30", StartStep::Checked,
       Claim::ReportRunning, kNoError, kErrorInvalidHandle, Owner::Launched},
      {"a failed launch after an instance run by hand reported running", "/nonexistent/tarvelo-service run",
       StartStep::LaunchFailed, Claim::ReportRunning, kErrorFileNotFound, kNoError, Owner::ThisProcess},
  };
  static const Case* current = nullptr;
  static std::optional<ServiceHandle> service;
  static std::atomic<bool> armed;
  static std::atomic<bool> claimed;
  static ScmResult<void> claim_result;
  static pid_t claim_launched;  // the process the other start launched, when it did
  static std::thread claimer;
  struct Unhook {
    ~Unhook() {
      set_start_hook(nullptr);
      current = nullptr;
      service.reset();
    }
  } unhook;
  set_start_hook([](StartStep step) {
    if (current == nullptr || step != current->step || !armed.exchange(false)) return;
    if (step == StartStep::LaunchFailed) {
      EXPECT_TRUE(wait_until([] { return query_service_status(*service)->current_state == kServiceStopped; }));
    }
    claimer = std::thread([] {
      claim_result = current->claim == Claim::Start
                         ? start_service(*service)
                         : set_service_status(StatusHandle{"tarvelo"}, {.current_state = kServiceRunning,
                                                                        .controls_accepted = kServiceAcceptStop});
      claimed = true;
    });
    EXPECT_TRUE(wait_until([] { return claimed.load() || flock_awaited(service->folder()); }));
    if (claimed && claim_result && current->claim == Claim::Start) {
      claim_launched = query_service_status(*service)->process_id;
    }
  });

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ::setenv("TARVELO_STATE_ROOT", (root_ / std::to_string(i)).c_str(), 1);
    service.emplace(install(c.program));
    claimed = false;
    claim_result = {};
    claim_launched = 0;
    current = &c;
    armed = true;
    const auto started = start_service(*service);
    if (claimer.joinable()) claimer.join();
    EXPECT_FALSE(armed) << "the claim was not made";
    EXPECT_EQ(started ? kNoError : started.error().code, c.start_error);
    EXPECT_EQ(claim_result ? kNoError : claim_result.error().code, c.claim_error);
    const ServiceStatus st = query_service_status(*service).value();
    if (c.owner == Owner::ThisProcess) {
      EXPECT_EQ(st.current_state, kServiceRunning);
      EXPECT_EQ(st.process_id, ::getpid());
      EXPECT_EQ(st.controls_accepted, kServiceAcceptStop);
    } else {
      EXPECT_EQ(st.current_state, kServiceStartPending);
      EXPECT_GT(st.process_id, 0);
      EXPECT_NE(st.process_id, ::getpid());
    }
    for (const pid_t pid : {st.process_id, claim_launched}) {
      if (pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
    }
    if (st.process_id == ::getpid()) {
      EXPECT_TRUE(set_service_status(StatusHandle{"tarvelo"}, {.current_state = kServiceStopped}));
    }
  }
}

TEST(CommandLine, QuotingRoundTrips) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  const Case cases[] = {
      {"/usr/bin/tarvelo-service", "/usr/bin/tarvelo-service"},
      {"/opt/Tarvelo App/tarvelo-service", "\"/opt/Tarvelo App/tarvelo-service\""},
      {"C:\\Program Files\\Tarvelo\\tarvelo-service.exe", "\"C:\\Program Files\\Tarvelo\\tarvelo-service.exe\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string line = service::service_command_line(c.path);
    EXPECT_EQ(line, c.quoted + " run");
    EXPECT_EQ(split_command_line(line), (std::vector<std::string>{c.path, "run"}));
  }
}

}  // namespace
}  // namespace tarvelo::platform::scm
