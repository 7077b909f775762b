#include "service/logging.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace tarvelo::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using log::Level;
using tarvelo::testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServiceLogFilter, EnvironmentDirectivesAndTheSixFixedOnes) {
  struct Case {
    std::optional<std::string> env;
    std::string_view target;
    Level expected;
  };
  const Case cases[] = {
      // Unset or useless variable: errors only, except the six fixed targets.
      {std::nullopt, "tarvelo_api::client", Level::Error},
      {std::nullopt, "tarvelo_service::vpn", Level::Info},
      {std::nullopt, "tarvelo_ipc::server", Level::Warn},
      {std::nullopt, "lwip", Level::Warn},
      {"", "tarvelo_api::client", Level::Error},
      {"nonsense=loud", "tarvelo_api::client", Level::Error},
      // A general level reaches every target but the six.
      {"debug", "tarvelo_api::client", Level::Debug},
      {"debug", "tarvelo_service", Level::Info},
      {"debug", "tarvelo_corvanta::client", Level::Warn},
      // The variable cannot change the six themselves...
      {"tarvelo_service=debug", "tarvelo_service::auth", Level::Info},
      // A valid directive replaces the errors-only default: unnamed targets are then off.
      {"tarvelo_service=debug", "tarvelo_api::client", Level::Off},
      // ...but a module below one of them is longer and decides for itself.
      {"tarvelo_service::vpn=trace", "tarvelo_service::vpn", Level::Trace},
      {"tarvelo_service::vpn=trace", "tarvelo_service::auth", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_filter(c.env).max_level(c.target), c.expected)
        << (c.env ? *c.env : "<unset>") << " / " << c.target;
  }
}

TEST(ServiceLogFilter, NoColorOnlyWhenNonEmpty) {
  EXPECT_TRUE(console_colour(std::nullopt));
  EXPECT_TRUE(console_colour(std::string{}));
  EXPECT_FALSE(console_colour(std::string{"1"}));
}

TEST(DailyFileWriter, SwitchesFilesAtMidnightUtcAndAppendsOnRestart) {
  TempDir dir;
  auto now = sys_days{year{2025} / 1 / 31} + 23h + 59min + 59s;
  auto clock = [&now] { return now; };
  {
    auto writer = log::DailyFileWriter::open(dir.path(), "service.log", clock);
    ASSERT_TRUE(writer) << writer.error().message();
    (*writer)->write(now, "before\n");
    now += 1s;  // exactly midnight
    (*writer)->write(now, "after\n");
    EXPECT_EQ((*writer)->current_path(), dir / "service.log.2025-02-01");
  }
  {
    auto writer = log::DailyFileWriter::open(dir.path(), "service.log", clock);
    ASSERT_TRUE(writer);
    (*writer)->write(now, "restart\n");
  }
  EXPECT_EQ(read_file(dir / "service.log.2025-01-31"), "before\n");
  EXPECT_EQ(read_file(dir / "service.log.2025-02-01"), "after\nrestart\n");
}

// Lines anyone outside can cause (droppable) stop going to the day's file once it holds the soft
// limit, with one notice in their place; the service's own lines still go in; a new day starts
// with the full allowance again, and a restart counts what the file already holds.
TEST(DailyFileWriter, SoftLimitStopsDroppableLinesWithOneNotice) {
  TempDir dir;
  auto now = sys_days{year{2025} / 3 / 1} + 23h;
  auto clock = [&now] { return now; };
  auto open = [&] {
    auto writer = log::DailyFileWriter::open(dir.path(), "service.log", clock).value();
    writer->set_soft_limit(20, [](system_clock::time_point) { return std::string("NOTICE\n"); });
    return writer;
  };
  {
    auto writer = open();
    writer->write(now, "client 1\n", true);   // 9 bytes
    writer->write(now, "client 2\n", true);   // 18
    writer->write(now, "own 1\n", false);     // 24: over the limit
    writer->write(now, "client 3\n", true);   // left out: the notice instead
    writer->write(now, "client 4\n", true);   // left out silently
    writer->write(now, "own 2\n", false);
  }
  {
    auto writer = open();  // a restart on the same day: the file is already over the limit
    writer->write(now, "client 5\n", true);
    writer->write(now, "own 3\n", false);
    now += 1h;  // the next day
    writer->write(now, "client 6\n", true);
  }
  EXPECT_EQ(read_file(dir / "service.log.2025-03-01"),
            "client 1\nclient 2\nown 1\nNOTICE\nown 2\nNOTICE\nown 3\n");
  EXPECT_EQ(read_file(dir / "service.log.2025-03-02"), "client 6\n");
}

// Past the ceiling no line goes to the day's file, the service's own neither, with one notice in
// their place (and none for the soft limit any more); a restart on that day finds the file full;
// the next day's file starts afresh, with both limits.
TEST(DailyFileWriter, CeilingStopsEveryLineWithOneNotice) {
  TempDir dir;
  auto now = sys_days{year{2025} / 3 / 1} + 23h;
  auto clock = [&now] { return now; };
  auto open = [&] {
    auto writer = log::DailyFileWriter::open(dir.path(), "service.log", clock).value();
    writer->set_soft_limit(10, [](system_clock::time_point) { return std::string("SOFT\n"); });
    writer->set_ceiling(30, [](system_clock::time_point) { return std::string("FULL\n"); });
    return writer;
  };
  {
    auto writer = open();
    writer->write(now, "client 1\n", true);  // 9 bytes
    writer->write(now, "client 2\n", true);  // 18: over the soft limit
    writer->write(now, "client 3\n", true);  // left out: the soft notice (23)
    writer->write(now, "own 1\n", false);    // 29
    writer->write(now, "own 2\n", false);    // 35: over the ceiling
    for (int i = 0; i < 100; ++i) {
      writer->write(now, "own 3\n", false);  // left out: the first one writes the notice
      writer->write(now, "client 4\n", true);
    }
  }
  {
    auto writer = open();
    writer->write(now, "own 4\n", false);
    now += 1h;  // the next day
    writer->write(now, "client 5\n", true);
    writer->write(now, "own 5\n", false);
    writer->write(now, "client 6\n", true);
  }
  EXPECT_EQ(read_file(dir / "service.log.2025-03-01"), "client 1\nclient 2\nSOFT\nown 1\nown 2\nFULL\nFULL\n");
  EXPECT_EQ(read_file(dir / "service.log.2025-03-02"), "client 5\nown 5\nSOFT\n");
}

// Service mode as the service manager runs it: standard output and error go to one file that
// nobody reads and that earlier runs have filled up to a little below the cap.
void service_mode_run(const fs::path& output, const std::optional<fs::path>& appdata) {
  const int fd = ::open(output.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) std::_Exit(3);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  if (appdata) {
    ::setenv("APPDATA", appdata->c_str(), 1);
  } else {
    ::unsetenv("APPDATA");
  }
  ::setenv("NO_COLOR", "1", 1);
  if (!init_logging()) std::_Exit(4);
  log_as_service();
  for (int i = 0; i < 50; ++i) {
    TLOG_INFO("tarvelo_service::test", fmt::format("own line {}", i));
    log::emit_outside(Level::Warn, "tarvelo_tun::inbound", fmt::format("outside line {}", i));
  }
  TCONSOLE(Info, "[dns_server] Query: console line A");
  std::_Exit(0);
}

// Once the file holds kServiceConsoleCap bytes, one notice says so and log lines stop going to it:
// with a log file every line is still there; without one, only the lines caused by outside input
// are left out. The console lines of the packet path are not written in service mode at all.
TEST(ServiceModeConsole, CappedWithOneNoticeAndTheLinesKeptInTheLogFile) {
  struct Case {
    const char* name;
    bool log_file;
  };
  for (const Case c : {Case{"with a log file", true}, Case{"without a log file", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path output = dir / "output.log";
    { std::ofstream(output) << "earlier\n"; }
    constexpr std::uint64_t kBelow = 300;  // room for a line or two
    fs::resize_file(output, kServiceConsoleCap - kBelow);  // sparse
    std::optional<fs::path> appdata;
    if (c.log_file) appdata = dir / "appdata";
    EXPECT_EXIT(service_mode_run(output, appdata), ::testing::ExitedWithCode(0), "");

    std::ifstream in(output, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kServiceConsoleCap - kBelow));
    const std::string tail((std::istreambuf_iterator<char>(in)), {});
    std::size_t notices = 0;
    for (auto at = tail.find("Standard output has reached"); at != std::string::npos; at = tail.find("Standard output", at + 1)) ++notices;
    EXPECT_EQ(notices, 1u) << tail;
    EXPECT_NE(tail.find("own line 0\n"), std::string::npos) << tail;  // written while below the cap
    EXPECT_EQ(tail.find("outside line 49"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("console line"), std::string::npos) << tail;
    if (c.log_file) {
      EXPECT_EQ(tail.find("own line 49"), std::string::npos) << tail;
      EXPECT_LT(tail.size(), kBelow + 1024);
      std::string log;
      for (const auto& e : fs::directory_iterator(*appdata / "Tarvelo" / "logs")) log += read_file(e.path());
      EXPECT_NE(log.find("own line 49\n"), std::string::npos);
      EXPECT_NE(log.find("outside line 49\n"), std::string::npos);
      EXPECT_EQ(log.find("console line"), std::string::npos);
    } else {
      EXPECT_NE(tail.find("own line 49\n"), std::string::npos) << tail;  // the only record there is
      EXPECT_NE(tail.find("lines caused by outside input are no longer written"), std::string::npos) << tail;
    }
  }
}

TEST(DailyFileWriter, ClientLinesAreThoseOfThePipeServer) {
  for (const char* t : {"tarvelo_ipc::server", "tarvelo_ipc"}) EXPECT_TRUE(is_client_line(t)) << t;
  for (const char* t : {"tarvelo_service", "tarvelo_service::ipc_handler", "tarvelo_core"}) EXPECT_FALSE(is_client_line(t)) << t;
}

TEST(DailyFileWriter, OpenFailsWhenTheFolderIsMissing) {
  TempDir dir;
  auto writer = log::DailyFileWriter::open(dir / "missing", "service.log", [] { return system_clock::now(); });
  EXPECT_FALSE(writer);
}

// --- retention -------------------------------------------------------------------------------

constexpr std::uint64_t MiB = 1048576;

struct LogFile {
  std::string name;
  std::uint64_t size;
  int age_minutes;  // larger is older
};

void make_files(const TempDir& dir, const std::vector<LogFile>& files) {
  const auto base = fs::file_time_type::clock::now();
  for (const auto& f : files) {
    const auto path = dir / f.name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(f.size)), 0);  // sparse: no real disk use
    ::close(fd);
    fs::last_write_time(path, base - std::chrono::minutes(f.age_minutes));
  }
}

std::vector<std::string> remaining(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool refuse_locked(const fs::path& p) {
  if (p.filename() == "locked.log") return false;
  return remove_file(p);
}

TEST(LogRetention, DeletesOldestCountedFilesWhileOverTheLimit) {
  struct Case {
    std::string name;
    std::vector<LogFile> files;
    std::optional<std::string> keep;
    std::vector<std::string> expected;
    RemoveFile remove = remove_file;
  };
  const std::vector<Case> cases = {
      {"older crash log goes first",
       {{"crash.log", 150 * MiB, 20}, {"other.log", 80 * MiB, 10}},
       std::nullopt,
       {"other.log"}},
      {"exactly at the limit keeps everything",
       {{"a.log", 100 * MiB, 20}, {"b.log", 100 * MiB, 10}},
       std::nullopt,
       {"a.log", "b.log"}},
      {"one byte more removes the oldest",
       {{"a.log", 100 * MiB + 1, 20}, {"b.log", 100 * MiB, 10}},
       std::nullopt,
       {"b.log"}},
      {"daily files count and the oldest goes; today's file is never deleted",
       {{"service.log.2025-01-29", 150 * MiB, 30},
        {"service.log.2025-01-30", 150 * MiB, 20},
        {"service.log.2025-01-31", 150 * MiB, 10},
        {"crash.log", 1000, 5}},
       "service.log.2025-01-29",
       {"crash.log", "service.log.2025-01-29"}},
      {"other names and extensions are left alone",
       {{"notes.txt", 500 * MiB, 30}, {"log", 300 * MiB, 20}, {".log", 300 * MiB, 20}, {"x.LOG", 300 * MiB, 20}},
       std::nullopt,
       {".log", "log", "notes.txt", "x.LOG"}},
      {"a file that cannot be deleted is skipped for the next oldest",
       {{"locked.log", 150 * MiB, 30}, {"old.log", 100 * MiB, 20}, {"new.log", 10 * MiB, 10}},
       std::nullopt,
       {"locked.log", "new.log"},
       refuse_locked},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_files(dir, c.files);
    std::optional<fs::path> keep;
    if (c.keep) keep = dir / *c.keep;
    cleanup_logs_in(dir.path(), kLogRetentionLimit, keep, c.remove);
    EXPECT_EQ(remaining(dir), c.expected) << c.name;
  }
}

TEST(LogRetention, MissingFolderIsNotAnError) {
  TempDir dir;
  cleanup_logs_in(dir / "missing", kLogRetentionLimit, std::nullopt);
}

// --- crash log -------------------------------------------------------------------------------

TEST(CrashLog, RecordFormat) {
  const auto record = crash_record(system_clock::now(), "src/x.cpp:1:2", "boom");
  // "[YYYY-MM-DD HH:MM:SS] PANIC at src/x.cpp:1:2: boom\n"
  ASSERT_EQ(record.size(), 22 + std::string_view("PANIC at src/x.cpp:1:2: boom\n").size());
  EXPECT_EQ(record[0], '[');
  EXPECT_EQ(record.substr(20), "] PANIC at src/x.cpp:1:2: boom\n");
}

void crash_in_worker(const fs::path& appdata, bool by_signal) {
  ::setenv("APPDATA", appdata.c_str(), 1);
  if (!init_logging()) std::_Exit(3);
  install_panic_hook();
  std::thread([by_signal] {
    if (by_signal) ::raise(SIGSEGV);
    throw std::runtime_error("worker failed");
  }).join();
}

TEST(CrashLogDeathTest, EscapedExceptionInWorkerThreadIsRecorded) {
  TempDir dir;
  EXPECT_DEATH(crash_in_worker(dir.path(), false), "");
  const auto crash = read_file(dir / "Tarvelo" / "logs" / "crash.log");
  EXPECT_NE(crash.find("] PANIC at "), std::string::npos) << crash;
  EXPECT_NE(crash.find(": worker failed\n"), std::string::npos) << crash;
  // The same panic is also an ERROR line of the daily log.
  bool logged = false;
  for (const auto& e : fs::directory_iterator(dir / "Tarvelo" / "logs")) {
    if (e.path().filename().string().starts_with("service.log.")) {
      const auto text = read_file(e.path());
      logged = text.find("ERROR tarvelo_service: PANIC at ") != std::string::npos &&
               text.find("worker failed") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(CrashLogDeathTest, FatalSignalIsRecorded) {
  TempDir dir;
  EXPECT_DEATH(crash_in_worker(dir.path(), true), "PANIC at");
  const auto crash = read_file(dir / "Tarvelo" / "logs" / "crash.log");
  EXPECT_NE(crash.find("fatal signal SIGSEGV\n"), std::string::npos) << crash;
  EXPECT_EQ(std::count(crash.begin(), crash.end(), '\n'), 1);
}

}  // namespace
}  // namespace tarvelo::service
