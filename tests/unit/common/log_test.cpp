#include "common/log.hpp"

#include <gtest/gtest.h>

#include "common/log_limit.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tarvelo::log {
namespace {

using namespace std::chrono;

TEST(LogFilter, LongestMatchingTargetDecides) {
  Filter f = Filter::parse("debug,tarvelo_service=info,tarvelo_service::vpn=trace");
  struct Case {
    std::string_view target;
    Level expected;
  };
  const Case cases[] = {
      {"tarvelo_api::client", Level::Debug},
      {"tarvelo_service", Level::Info},
      {"tarvelo_service::tuning", Level::Info},
      {"tarvelo_service::vpn", Level::Trace},
  };
  for (const auto& c : cases) EXPECT_EQ(f.max_level(c.target), c.expected) << c.target;
}

TEST(LogFilter, UnparsableDirectivesAreSkippedAndReported) {
  std::vector<std::string> bad;
  Filter f = Filter::parse("a=loud, b=warn ,=info,,c=", &bad);
  ASSERT_EQ(f.directives().size(), 1u);
  EXPECT_EQ(f.directives()[0].target, "b");
  EXPECT_EQ(bad, (std::vector<std::string>{"a=loud", "=info", "c="}));
}

TEST(LogFormat, LineLayoutPlainAndColoured) {
  const auto t = sys_days{year{2025} / 1 / 31} + 12h + 34min + 56s + 123456us;
  EXPECT_EQ(format_line(t, Level::Info, "tarvelo_service::tuning", "Loaded tuning.toml",
                        {kv("path", "C:\\x\"y"), kv("n", 5), kv("ok", true), display("error", "no file")}, false),
            "2025-01-31T12:34:56.123456Z  INFO tarvelo_service::tuning: Loaded tuning.toml "
            "path=\"C:\\\\x\\\"y\" n=5 ok=true error=no file\n");
  const auto coloured = format_line(t, Level::Error, "x", "m", {}, true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_EQ(format_line(t, Level::Warn, "x", "m", {}, false).substr(28, 6), " WARN ");
}

}  // namespace
// A few lines a window pass; the rest are counted once each, and the count is taken once.
TEST(LogRateLimit, BurstPerWindowThenCounted) {
  using namespace std::chrono_literals;
  log::RateLimit limit(3, 1s);
  const auto t0 = log::RateLimit::Clock::time_point{} + 100s;
  struct Step {
    std::chrono::milliseconds at;
    bool write;
    bool first_suppressed;
  };
  const Step steps[] = {
      {0ms, true, false},     {10ms, true, false},    {20ms, true, false},
      {30ms, false, true},    {40ms, false, false},   {999ms, false, false},
      {1000ms, true, false},  // a new window
      {1001ms, true, false},  {1002ms, true, false},  {1003ms, false, true},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    const auto v = limit.admit(t0 + s.at);
    EXPECT_EQ(v.write, s.write);
    EXPECT_EQ(v.first_suppressed, s.first_suppressed);
  }
  EXPECT_EQ(limit.window_end(), t0 + 2000ms);
  EXPECT_EQ(limit.take_suppressed(), 4u);
  EXPECT_EQ(limit.take_suppressed(), 0u);
}


// Lines that go out through the process's destination, each marked with how it was written.
class Recorder final : public log::Destination {
 public:
  Recorder() { log::install(log::Filter::parse("info"), this); }
  ~Recorder() override { log::install(log::Filter::parse("error"), nullptr); }
  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field>) override {
    add(fmt::format("{} {}: {}", log::level_name(level), target, message));
  }
  void write_outside(log::Level level, std::string_view target, std::string_view message,
                     std::initializer_list<log::Field>) override {
    add(fmt::format("outside {} {}: {}", log::level_name(level), target, message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits (with a generous limit: the summary comes from a thread of its own) for `n` lines.
  bool wait_for_lines(std::size_t n) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    grew_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<std::string> lines_;
};

// Each kind of line has a budget of its own: a flood of one kind lets the first few through as
// lines from outside and holds back the rest; another kind is not silenced meanwhile; a line the
// filter rejects costs no budget; and a summary still pending when its limit goes is written then.
TEST(LogLineLimit, EachKindIsLimitedOnItsOwn) {
  using namespace std::chrono_literals;
  Recorder recorder;
  {
    log::LineLimit noisy("about test packets", 3, 1h);
    log::LineLimit quiet("about test clients", 3, 1h);
    TLOG_LIMITED(noisy, Debug, "tarvelo_test::noisy", "below the filter");
    for (int i = 0; i < 1000; ++i) TLOG_LIMITED(noisy, Warn, "tarvelo_test::noisy", fmt::format("packet {}", i));
    TLOG_LIMITED(quiet, Info, "tarvelo_test::quiet", "client 0");
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                    "outside WARN tarvelo_test::noisy: packet 0",
                                    "outside WARN tarvelo_test::noisy: packet 1",
                                    "outside WARN tarvelo_test::noisy: packet 2",
                                    "outside INFO tarvelo_test::quiet: client 0",
                                }));
  }
  EXPECT_EQ(recorder.lines().back(),
            "outside WARN tarvelo_test::noisy: 997 more lines about test packets were not logged");
  EXPECT_EQ(recorder.lines().size(), 5u);
}

// The count of the lines held back is written by itself when their window ends, at the level and
// target of the lines it stands for.
TEST(LogLineLimit, TheSummaryIsWrittenWhenTheWindowEnds) {
  using namespace std::chrono_literals;
  Recorder recorder;
  log::LineLimit limit("about test flows", 1, 100ms);
  std::size_t attempts = 0;
  do {  // until one is held back, however slowly this runs
    TLOG_LIMITED(limit, Info, "tarvelo_test::flows", "flow");
    ++attempts;
  } while (recorder.lines().size() == attempts);
  const auto written = recorder.lines().size();
  ASSERT_TRUE(recorder.wait_for_lines(written + 1));
  EXPECT_EQ(recorder.lines().back(), "outside INFO tarvelo_test::flows: 1 more lines about test flows were not logged");
}

}  // namespace tarvelo::log
