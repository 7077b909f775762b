#include "common/log.hpp"

#include <gtest/gtest.h>

#include "common/log_limit.hpp"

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

}  // namespace tarvelo::log
