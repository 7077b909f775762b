#include "common/log.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/log_limit.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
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

// Whatever a value holds, a line stays one line of text: control characters and bytes that are not
// UTF-8 are escaped in the message, in kv fields and in display fields alike; text stays as it is.
TEST(LogFormat, ControlCharactersAreEscapedEverywhere) {
  const auto t = sys_days{year{2025} / 1 / 31};
  const std::string prefix = "2025-01-31T00:00:00.000000Z  INFO x: ";
  const std::string text = "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xc2\xa0 \xe4\xb8\xad";
  struct Case {
    const char* name;
    std::string raw;
    std::string shown;
  };
  const Case cases[] = {
      {"LF and CR", "a\nb\rc", "a\\nb\\rc"},
      {"tab", "a\tb", "a\\tb"},
      {"ESC", "\x1b[2J", "\\u{1b}[2J"},
      {"NUL and BEL", std::string("a\0b\x07", 4), "a\\u{0}b\\u{7}"},
      {"DEL", "a\x7f", "a\\u{7f}"},
      {"C1 CSI", "a\xc2\x9b" "31m", "a\\u{9b}31m"},
      {"C1 NEL", "\xc2\x85", "\\u{85}"},
      {"a lone C1 byte", "a\x9b" "31m", "a\\x9b31m"},
      {"a cut sequence", "a\xe2\x82", "a\\xe2\\x82"},
      {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"UTF-8 text", text, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(t, Level::Info, "x", c.raw, {}, false), prefix + c.shown + "\n");
    EXPECT_EQ(format_line(t, Level::Info, "x", "m", {kv("v", c.raw)}, false), prefix + "m v=\"" + c.shown + "\"\n");
    EXPECT_EQ(format_line(t, Level::Info, "x", "m", {display("v", c.raw)}, false), prefix + "m v=" + c.shown + "\n");
  }
}

// A long value is cut where it is formatted, never inside a UTF-8 sequence, with a marker that says
// how long it was; every message and field is cut on its way out whatever its size.
TEST(LogFormat, LongValuesAreCutWithAMarker) {
  EXPECT_EQ(cut("short"), "short");
  EXPECT_EQ(cut(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(cut(std::string(300, 'a')), std::string(256, 'a') + "\u2026(cut from 300 bytes)");
  EXPECT_EQ(cut(std::string(10, 'a'), 4), "aaaa\u2026(cut from 10 bytes)");
  EXPECT_EQ(cut(std::string(255, 'a') + "\xc3\xa9" + "bbb"), std::string(255, 'a') + "\u2026(cut from 260 bytes)");
  EXPECT_EQ(cut(std::string(254, 'a') + "\xf0\x9f\x98\x80" + "b"), std::string(254, 'a') + "\u2026(cut from 259 bytes)");
  EXPECT_EQ(cut(std::string(256, 'a') + "\xc3\xa9"), std::string(256, 'a') + "\u2026(cut from 258 bytes)");

  // A node id of a mebibyte that tries to forge a line and clear the screen: one short line.
  const std::string id = "\r\n2025-01-31T00:00:00.000000Z ERROR forged: \x1b[2J" + std::string(1 << 20, 'x');
  const auto t = sys_days{year{2025} / 1 / 31};
  const auto line = format_line(t, Level::Info, "x", fmt::format("Connect: node={} mode=smart", cut(id)), {}, false);
  EXPECT_LT(line.size(), 400u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_NE(line.find(fmt::format("(cut from {} bytes) mode=smart\n", id.size())), std::string::npos) << line;

  // The catch-all: the message and each field are cut whatever made them.
  const std::string big(1 << 20, 'm');
  const auto huge = format_line(t, Level::Info, "x", big, {kv("k", big), display("d", big)}, false);
  EXPECT_LT(huge.size(), 3 * kMaxLineValue);
  std::size_t marks = 0;
  for (auto at = huge.find("(cut from 1048576 bytes)"); at != std::string::npos; at = huge.find("(cut", at + 1)) ++marks;
  EXPECT_EQ(marks, 3u);
  EXPECT_NE(huge.find("(cut from 1048576 bytes)\" d="), std::string::npos);  // the kv field keeps its quotes
}

// What the console lines of the packet path write to standard error while `body` runs.
template <class F>
std::string standard_error_of(F&& body) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* capture = std::tmpfile();
  ::dup2(::fileno(capture), 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  std::rewind(capture);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) out.append(buf, n);
  std::fclose(capture);
  return out;
}

// Console lines carry names as received: they are escaped like log lines, each kind goes through
// its limit (the count of those held back is a console line too), and none is written while the
// process runs as a service.
TEST(ConsoleLines, EscapedLimitedAndOffWithoutAConsole) {
  const auto out = standard_error_of([] {
    log::LineLimit queries("about test queries", 3, std::chrono::hours(1));
    TCONSOLE_LIMITED(queries, Info, "[dns_server] Query: evil\r\n[ERROR] forged\x1b[31m A");
    for (int i = 0; i < 100; ++i) TCONSOLE_LIMITED(queries, Info, fmt::format("[dns_server] Query: q{} A", i));
    TCONSOLE(Error, "[TCP] Failed to parse IPv4 packet");
    log::set_console_lines(false);
    log::LineLimit other("about other test lines", 3, std::chrono::hours(1));
    TCONSOLE(Info, "not written");
    for (int i = 0; i < 10; ++i) TCONSOLE_LIMITED(other, Info, "not written either");
    log::set_console_lines(true);
  });
  EXPECT_EQ(out,
            "[INFO] [dns_server] Query: evil\\r\\n[ERROR] forged\\u{1b}[31m A\n"
            "[INFO] [dns_server] Query: q0 A\n"
            "[INFO] [dns_server] Query: q1 A\n"
            "[ERROR] [TCP] Failed to parse IPv4 packet\n"
            "[INFO] 98 more lines about test queries were not logged\n");
}

}  // namespace
// A few lines a window pass; the rest are counted once each. The first line of a window hands on
// the count of the window before, whose summary it writes; a count is taken once, and the summary
// thread takes it only from a window that has ended. A line held back after the count was taken
// (one that read the clock before) is the first of a count of its own, with a summary due again.
TEST(LogRateLimit, BurstPerWindowThenCounted) {
  using namespace std::chrono_literals;
  log::RateLimit limit(3, 1s);
  const auto t0 = log::RateLimit::Clock::time_point{} + 100s;
  struct Step {
    std::chrono::milliseconds at;
    bool write;
    bool first_suppressed;
    std::uint64_t ended_suppressed;
  };
  const Step steps[] = {
      {0ms, true, false, 0},     {10ms, true, false, 0},    {20ms, true, false, 0},
      {30ms, false, true, 0},    {40ms, false, false, 0},   {999ms, false, false, 0},
      {1000ms, true, false, 3},  // a new window: the count of the one before
      {1001ms, true, false, 0},  {1002ms, true, false, 0},  {1003ms, false, true, 0},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    const auto v = limit.admit(t0 + s.at);
    EXPECT_EQ(v.write, s.write);
    EXPECT_EQ(v.first_suppressed, s.first_suppressed);
    EXPECT_EQ(v.ended_suppressed, s.ended_suppressed);
  }
  EXPECT_EQ(limit.window_end(), t0 + 2000ms);
  EXPECT_EQ(limit.take_suppressed_ended(t0 + 1999ms), 0u);  // the window goes on
  EXPECT_EQ(limit.take_suppressed_ended(t0 + 2000ms), 1u);
  EXPECT_EQ(limit.take_suppressed(), 0u);

  const auto late = limit.admit(t0 + 1500ms);
  EXPECT_FALSE(late.write);
  EXPECT_TRUE(late.first_suppressed);
  EXPECT_EQ(limit.take_suppressed(), 1u);
  EXPECT_EQ(limit.take_suppressed(), 0u);
}


// Lines that go out through the process's destination, each marked with how it was written.
class Recorder final : public log::Destination {
 public:
  explicit Recorder(std::string_view filter = "info") { log::install(log::Filter::parse(filter), this); }
  ~Recorder() override {
    // Lines written after the recorder has gone (by the summary thread, say) go nowhere.
    struct Nowhere final : log::Destination {
      void write(log::Level, std::string_view, std::string_view, std::initializer_list<log::Field>) override {}
    };
    static Nowhere nowhere;
    log::install(log::Filter::parse("error"), &nowhere);
    std::lock_guard lock(mutex_);  // a line under way is done
  }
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

// Lines of one call site, `n` of them, at `level`: one site per level.
void lines_from_one_site(log::Level level, int n) {
  for (int i = 0; i < n; ++i) {
    switch (level) {
      case log::Level::Error: TLOG_ERROR("tarvelo_test::site", fmt::format("line {}", i)); break;
      case log::Level::Warn: TLOG_WARN("tarvelo_test::site", fmt::format("line {}", i)); break;
      case log::Level::Info: TLOG_INFO("tarvelo_test::site", fmt::format("line {}", i)); break;
      case log::Level::Debug: TLOG_DEBUG("tarvelo_test::site", fmt::format("line {}", i)); break;
      case log::Level::Trace: TLOG_TRACE("tarvelo_test::site", fmt::format("line {}", i)); break;
      case log::Level::Off: break;
    }
  }
}

// The clock of the limits held for as long as it lives (log::hold_limits_clock): every line falls
// into the window it began in, however slowly the test runs.
class HeldClock {
 public:
  HeldClock() { log::hold_limits_clock(true); }
  ~HeldClock() { log::hold_limits_clock(false); }
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;
};

// Every call site has a budget of its own at every level, whatever the line: in a loop, the first
// lines of the window are written and the rest are counted into one line at the site's level and
// target, which names the site. A flooded site silences no other, a line the filter rejects costs
// nothing, and the next window has the whole budget again.
TEST(LogSiteLimit, EachSiteWritesItsBurstAndCountsTheRestAtEveryLevel) {
  const int burst = static_cast<int>(log::kSiteBurst);
  HeldClock held;
  for (const auto level : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug, log::Level::Trace}) {
    SCOPED_TRACE(log::level_name(level));
    Recorder recorder("trace");
    log::restart_limits();  // a whole window for what follows
    lines_from_one_site(level, 3 * burst);
    TLOG_INFO("tarvelo_test::other", "another site");
    auto lines = recorder.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(burst) + 1);
    for (int i = 0; i < burst; ++i) {
      EXPECT_EQ(lines[i], fmt::format("{} tarvelo_test::site: line {}", log::level_name(level), i));
    }
    EXPECT_EQ(lines.back(), "INFO tarvelo_test::other: another site");

    log::restart_limits();  // the window ends: its count is written
    lines = recorder.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(burst) + 2);
    const std::string summary = fmt::format("{} tarvelo_test::site: {} more lines from log_test.cpp:", log::level_name(level), 2 * burst);
    EXPECT_EQ(lines.back().substr(0, summary.size()), summary) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" were not logged")) << lines.back();

    lines_from_one_site(level, 1);  // a new window
    EXPECT_EQ(recorder.lines().back(), fmt::format("{} tarvelo_test::site: line 0", log::level_name(level)));
  }

  Recorder recorder;  // info and above
  log::restart_limits();
  lines_from_one_site(log::Level::Debug, 10 * burst);
  lines_from_one_site(log::Level::Info, 1);
  log::restart_limits();
  EXPECT_EQ(recorder.lines(), std::vector<std::string>{"INFO tarvelo_test::site: line 0"});
}

// The count of a site's lines held back is written by itself when the window ends (the clock held
// while the lines are caused, so that they fall into one window, then let run to its end).
TEST(LogSiteLimit, TheSummaryIsWrittenWhenTheWindowEnds) {
  Recorder recorder;
  log::restart_limits();
  const int n = static_cast<int>(log::kSiteBurst) + 7;
  {
    HeldClock held;
    lines_from_one_site(log::Level::Warn, n);
  }
  ASSERT_TRUE(recorder.wait_for_lines(log::kSiteBurst + 1));
  EXPECT_TRUE(recorder.lines().back().starts_with("WARN tarvelo_test::site: 7 more lines from log_test.cpp:"))
      << recorder.lines().back();
}

// The clock of the limits held, and the thread that writes summaries held back, for as long as it
// lives; the clock moves only when the test steps it. Made before the test's recorder: what earlier
// tests held back is written to the destination before it.
class SlowSummaryThread {
 public:
  SlowSummaryThread() {
    log::restart_limits();  // a whole window for what follows (the held clock moves on with it)
    log::hold_summary_thread(true);
  }
  ~SlowSummaryThread() { log::hold_summary_thread(false); }
  SlowSummaryThread(const SlowSummaryThread&) = delete;
  SlowSummaryThread& operator=(const SlowSummaryThread&) = delete;

 private:
  HeldClock held_;
};

// The counts of the summaries among `lines` written at `level_target` ("LEVEL target: N more lines
// {about}... were not logged"), in the order they were written.
std::vector<std::uint64_t> summary_counts(const std::vector<std::string>& lines, std::string_view level_target,
                                          std::string_view about) {
  std::vector<std::uint64_t> counts;
  const std::string head = fmt::format("{}: ", level_target);
  const std::string tail = fmt::format(" more lines {}", about);
  for (const auto& line : lines) {
    if (!line.starts_with(head) || !line.ends_with(" were not logged")) continue;
    const auto at = line.find(tail, head.size());
    if (at != std::string::npos) counts.push_back(std::stoull(line.substr(head.size(), at - head.size())));
  }
  return counts;
}

// The Warn site of lines_from_one_site and the kind of the tests below, as the recorder writes them.
constexpr std::string_view kSite = "WARN tarvelo_test::site";
constexpr std::string_view kKind = "outside INFO tarvelo_test::kind";

std::size_t count_holding(const std::vector<std::string>& lines, std::string_view needle) {
  const auto holds = [&](const std::string& l) { return l.find(needle) != std::string::npos; };
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), holds));
}

// However late the thread that writes summaries runs, every window in which a call site or a named
// limit held lines back has a summary of its own, with that window's count: several threads write
// the lines of one site and of one kind across several windows, while that thread is held back
// past each next window's first lines. The summary of each window but the last is written by the
// first line of the next; the last one's by that thread once it runs, the window over.
TEST(LogSiteLimit, EachWindowHasItsSummaryHoweverLateTheSummaryThreadRuns) {
  constexpr int kWindows = 4, kThreads = 4, kLinesEach = 60;
  constexpr std::size_t kKindBurst = 5;
  const std::uint64_t site_held = kThreads * kLinesEach - log::kSiteBurst;
  const std::uint64_t kind_held = kThreads * kLinesEach - kKindBurst;
  SlowSummaryThread slow;
  Recorder recorder;
  log::LineLimit kind("about test windows", kKindBurst, log::kSiteWindow);
  for (int w = 0; w < kWindows; ++w) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kLinesEach; ++i) {
          lines_from_one_site(log::Level::Warn, 1);
          TLOG_LIMITED(kind, Info, "tarvelo_test::kind", "kind");
        }
      });
    }
    for (auto& t : threads) t.join();
    log::step_limits_clock(log::kSiteWindow);  // the window ends: the summary thread is not let run
  }
  log::hold_summary_thread(false);
  const std::size_t written = kWindows * (log::kSiteBurst + kKindBurst);
  ASSERT_TRUE(recorder.wait_for_lines(written + 2 * kWindows))
      << recorder.lines().size() << " lines; the site's summaries "
      << fmt::format("{}", fmt::join(summary_counts(recorder.lines(), kSite, "from log_test.cpp:"), ", ")) << ", the kind's "
      << fmt::format("{}", fmt::join(summary_counts(recorder.lines(), kKind, "about test windows"), ", "));
  const auto lines = recorder.lines();
  EXPECT_EQ(count_holding(lines, "WARN tarvelo_test::site: line 0"), kWindows * log::kSiteBurst);
  EXPECT_EQ(count_holding(lines, "outside INFO tarvelo_test::kind: kind"), kWindows * kKindBurst);
  EXPECT_EQ(summary_counts(lines, kSite, "from log_test.cpp:"), std::vector<std::uint64_t>(kWindows, site_held));
  EXPECT_EQ(summary_counts(lines, kKind, "about test windows"), std::vector<std::uint64_t>(kWindows, kind_held));
  EXPECT_EQ(lines.size(), written + 2 * kWindows);
}

// A line that read the clock of the limits before its window's summary took the count, and was
// held back after, is counted in a summary of its own, written like any other: the summary thread
// writes a window's count once the window is over, then a line comes that read the clock before
// it ended (the clock stepped back to stand for it).
TEST(LogSiteLimit, ALineHeldBackAfterItsWindowsSummaryHasASummaryOfItsOwn) {
  constexpr std::size_t kKindBurst = 5;
  SlowSummaryThread slow;
  Recorder recorder;
  log::LineLimit kind("about late test lines", kKindBurst, log::kSiteWindow);
  const auto lines = [&](int n) {
    for (int i = 0; i < n; ++i) {
      lines_from_one_site(log::Level::Warn, 1);
      TLOG_LIMITED(kind, Info, "tarvelo_test::kind", "kind");
    }
  };
  lines(log::kSiteBurst + 10);
  log::step_limits_clock(log::kSiteWindow);
  log::hold_summary_thread(false);
  const std::size_t written = log::kSiteBurst + kKindBurst;
  ASSERT_TRUE(recorder.wait_for_lines(written + 2));
  log::hold_summary_thread(true);
  log::step_limits_clock(-log::kSiteWindow);  // a line that read the clock before the window ended
  lines(1);
  log::step_limits_clock(log::kSiteWindow);
  log::hold_summary_thread(false);
  ASSERT_TRUE(recorder.wait_for_lines(written + 4))
      << recorder.lines().size() << " lines; the site's summaries "
      << fmt::format("{}", fmt::join(summary_counts(recorder.lines(), kSite, "from log_test.cpp:"), ", ")) << ", the kind's "
      << fmt::format("{}", fmt::join(summary_counts(recorder.lines(), kKind, "about late test lines"), ", "));
  EXPECT_EQ(summary_counts(recorder.lines(), kSite, "from log_test.cpp:"), (std::vector<std::uint64_t>{10, 1}));
  EXPECT_EQ(summary_counts(recorder.lines(), kKind, "about late test lines"),
            (std::vector<std::uint64_t>{log::kSiteBurst + 10 - kKindBurst, 1}));
}

// Code that the service also runs for itself writes its lines as ordinary ones, every one, when it
// runs for the service; run for a pipe client's command (inside `for_client`, nested calls
// included), the same lines pass through their kind's limit as lines from outside. The mark is
// the calling thread's alone and ends with the call.
TEST(LogLineLimit, LinesOfCodeRunForAClientAreLimitedAsLinesFromOutside) {
  using namespace std::chrono_literals;
  Recorder recorder;
  {
    log::LineLimit kind("about test fingerprints", 2, 1h);
    const auto compute = [&](int i) {
      TLOG_CLIENT_LIMITED(kind, Info, "tarvelo_test::shared", fmt::format("computed {}", i));
      TLOG_CLIENT_LIMITED(kind, Debug, "tarvelo_test::shared", "below the filter");
      return i;
    };
    for (int i = 0; i < 3; ++i) compute(i);
    EXPECT_FALSE(log::running_for_client());
    EXPECT_EQ(log::for_client([&] { return compute(3) + compute(4); }), 7);
    log::for_client([&] {
      log::for_client([&] { compute(5); });
      EXPECT_TRUE(log::running_for_client());
      compute(6);
      std::thread([&] {
        EXPECT_FALSE(log::running_for_client());
        compute(7);
      }).join();
    });
    EXPECT_FALSE(log::running_for_client());
    compute(8);
  }
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                  "INFO tarvelo_test::shared: computed 0",
                                  "INFO tarvelo_test::shared: computed 1",
                                  "INFO tarvelo_test::shared: computed 2",
                                  "outside INFO tarvelo_test::shared: computed 3",
                                  "outside INFO tarvelo_test::shared: computed 4",
                                  "INFO tarvelo_test::shared: computed 7",
                                  "INFO tarvelo_test::shared: computed 8",
                                  "outside INFO tarvelo_test::shared: 2 more lines about test fingerprints were not logged",
                              }));
}

}  // namespace tarvelo::log
