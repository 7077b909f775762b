#include "common/log.hpp"

#include <gtest/gtest.h>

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
}  // namespace tarvelo::log
