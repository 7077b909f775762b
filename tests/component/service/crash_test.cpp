// Crash records: a fatal fault on any thread of the service leaves its record in "crash.log", a
// stack overflow included (the handler runs on the thread's own alternate signal stack).

#include <signal.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "subprocess.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tarvelo::testing::Subprocess;
using tarvelo::testing::TempDir;

// Whole text of the file, or an empty string when it cannot be opened.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CrashRecord, EveryThreadLeavesARecord) {
  struct Case {
    const char* thread;
    int signal;
    const char* record;
  };
  const Case cases[] = {
      {"main", SIGSEGV, "PANIC at signal handler: fatal signal SIGSEGV"},
      {"thread", SIGSEGV, "PANIC at signal handler: fatal signal SIGSEGV"},
      {"worker", SIGSEGV, "PANIC at signal handler: fatal signal SIGSEGV"},
      {"pinned", SIGSEGV, "PANIC at signal handler: fatal signal SIGSEGV"},
      {"blocking", SIGSEGV, "PANIC at signal handler: fatal signal SIGSEGV"},
      {"throw", SIGABRT, "PANIC at thread 'probe': escaped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    TempDir appdata;
    // Each case gets its own APPDATA, so the crash.log it reads holds only this probe's record.
    Subprocess probe({CRASH_PROBE_EXE, c.thread}, {{"APPDATA", appdata.path().string()},
                                                    {"NO_COLOR", "1"},
                                                    {"ASAN_OPTIONS", "detect_stack_use_after_return=0"}});
    // The probe must end killed by the expected signal, given as its negative number: SIGSEGV for
    // each overflow, SIGABRT for the escaped exception.
    EXPECT_EQ(probe.wait(30s), -c.signal) << probe.err();
    // A missing crash.log reads as empty, so the check below then fails and shows the probe's
    // standard error.
    const std::string record = read(appdata / "Tarvelo" / "logs" / "crash.log");
    EXPECT_NE(record.find(c.record), std::string::npos) << record << probe.err();
  }
}

}  // namespace
