/*
 * Sets up the service's logging and crash reporting. init_logging builds the filter from the
 * environment and installs one process-lifetime destination. That destination writes each line to
 * standard output, optionally coloured, and plainly to a daily file when a log folder exists.
 * log_as_service later caps standard output, dropping lines once the cap is hit. A detached thread
 * periodically deletes the oldest log files over a size limit, always sparing the active file.
 * Terminate, panic and fatal-signal paths each append one record to a crash file, but only when
 * init_logging has stored that file's path.
 */
#include "service/logging.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>
#include <typeinfo>

#include "common/panic.hpp"
#include "common/thread.hpp"
#include "platform/environment.hpp"

namespace tarvelo::service {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kTarget = "tarvelo_service";

using log::write_all;

// Console (standard output) plus, when there is a log folder, the daily file without colour.
class ServiceDestination final : public log::Destination {
 public:
  ServiceDestination(bool colour, std::unique_ptr<log::DailyFileWriter> file, log::WallClock clock)
      : colour_(colour), file_(std::move(file)), clock_(std::move(clock)) {}

  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field> fields) override {
    // A line counts as droppable by its target; write_outside marks every line droppable.
    line(level, target, message, fields, is_client_line(target));
  }
  void write_outside(log::Level level, std::string_view target, std::string_view message,
                     std::initializer_list<log::Field> fields) override {
    line(level, target, message, fields, true);
  }

  const log::DailyFileWriter* file() const { return file_.get(); }

  // From now on standard output holds at most `cap` bytes, `already` of which it holds now.
  void cap_console(std::uint64_t cap, std::uint64_t already) {
    console_size_.store(already);
    console_cap_.store(cap);
  }

 private:
  void line(log::Level level, std::string_view target, std::string_view message,
            std::initializer_list<log::Field> fields, bool droppable) {
    const auto now = clock_();
    // Formatted once without colour for the file, and a second time with colour only when the
    // console uses colour.
    const auto plain = log::format_line(now, level, target, message, fields, false);
    console(now, colour_ ? log::format_line(now, level, target, message, fields, true) : plain, droppable);
    if (file_) file_->write(now, plain, droppable);
  }

  void console(system_clock::time_point now, const std::string& text, bool droppable) {
    const std::uint64_t cap = console_cap_.load(std::memory_order_relaxed);
    // UINT64_MAX means no cap, the state until cap_console is called. At the cap, every line is
    // dropped when a file holds them; otherwise only droppable lines are, and the rest keep being
    // written and counted.
    if (cap != UINT64_MAX && (file_ || droppable) && console_size_.load(std::memory_order_relaxed) >= cap) {
      // Only the first line dropped writes the notice; the exchange makes later drops return
      // silently.
      if (console_full_.exchange(true)) return;
      const auto notice = log::format_line(
          now, log::Level::Warn, kTarget,
          fmt::format("Standard output has reached {} bytes: {} no longer written to it", cap,
                      file_ ? "log lines are (the log file has them)" : "lines caused by outside input are"),
          {}, false);
      write_all(1, notice);
      console_size_.fetch_add(notice.size(), std::memory_order_relaxed);
      return;
    }
    write_all(1, text);
    if (cap != UINT64_MAX) console_size_.fetch_add(text.size(), std::memory_order_relaxed);
  }

  bool colour_;
  std::unique_ptr<log::DailyFileWriter> file_;
  log::WallClock clock_;
  std::atomic<std::uint64_t> console_cap_{UINT64_MAX};
  std::atomic<std::uint64_t> console_size_{0};
  std::atomic<bool> console_full_{false};
};

// Published by init_logging and read by log_as_service and active_log_file; null until logging is
// initialised. The object is never freed.
std::atomic<ServiceDestination*> g_destination{nullptr};

bool has_log_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // A leading dot is no extension, so ".log" is not matched; the comparison is case-sensitive, so
  // "a.LOG" is not either.
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "log") == 0;
}

bool is_daily_log(const std::string& name) {
  const std::string prefix = std::string(kDailyLogPrefix) + ".";
  // The prefix, a dot, then exactly ten characters shaped dddd-dd-dd, with dashes at positions 4
  // and 7 and digits everywhere else.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 10) return false;
  const std::string_view date(name.data() + prefix.size(), 10);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !std::isdigit(static_cast<unsigned char>(date[i]))) return false;
  }
  return true;
}

// --- crash log -----------------------------------------------------------------------------

// Prepared at install time so that the signal handler only makes async-signal-safe calls.
char g_crash_path[4096] = {0};
long g_utc_offset_seconds = 0;
// Set by the first terminate or fatal signal, so only that one writes a record.
std::atomic<bool> g_panicking{false};
std::terminate_handler g_previous_terminate = nullptr;

void append_crash_record(std::string_view record) {
  if (g_crash_path[0] == 0) return;
  const int fd = ::open(g_crash_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, record);
  ::close(fd);
}

// A panic that ends one task: the line and the record, and the process goes on.
void record_panic(std::string_view location, std::string_view message) {
  TLOG_ERROR(kTarget, fmt::format("PANIC at {}: {}", location, message));
  append_crash_record(crash_record(system_clock::now(), location, message));
}

void on_terminate() {
  if (!g_panicking.exchange(true)) record_panic(current_thread_location(), current_exception_text());
  // abort follows in case the previous handler returns.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Async-signal-safe formatting helpers.
char* put_text(char* p, char* end, const char* s) {
  while (*s && p < end) *p++ = *s++;
  return p;
}
// Digits are collected in reverse order and zero-padded up to width, at most 20. put_number(p,
// end, 7, 2) writes 07. Negating through unsigned long keeps the most negative value in range.
char* put_number(char* p, char* end, long value, int width) {
  char digits[24];
  int n = 0;
  unsigned long v = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 20);
  while (n < width && n < 20) digits[n++] = '0';
  if (value < 0 && p < end) *p++ = '-';
  while (n > 0 && p < end) *p++ = digits[--n];
  return p;
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  if (!g_panicking.exchange(true)) {
    // Local civil time from the epoch, without any call that may take a lock.
    long t = static_cast<long>(::time(nullptr)) + g_utc_offset_seconds;
    // Floor division, so a time before the epoch still gets secs between 0 and 86399. With t =
    // 86399, days is 0 and secs is 86399, printed as 23:59:59.
    long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long secs = t - days * 86400;
    // Counts days from a year that starts in March, so the leap day falls at the end of a year.
    // Traced through, day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which comes out
    // as year 1970, month 1, day 1.
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = days - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long day = doy - (153 * mp + 2) / 5 + 1;
    const long month = mp < 10 ? mp + 3 : mp - 9;
    const long year = yoe + era * 400 + (month <= 2);

    const char* name = sigabbrev_np(sig);
    char record[256];
    char* p = record;
    // One byte is kept back, and every put stops at end, so a long signal name is cut off rather
    // than overrunning.
    char* end = record + sizeof record - 1;
    p = put_text(p, end, "[");
    p = put_number(p, end, year, 4);
    p = put_text(p, end, "-");
    p = put_number(p, end, month, 2);
    p = put_text(p, end, "-");
    p = put_number(p, end, day, 2);
    p = put_text(p, end, " ");
    p = put_number(p, end, secs / 3600, 2);
    p = put_text(p, end, ":");
    p = put_number(p, end, secs / 60 % 60, 2);
    p = put_text(p, end, ":");
    p = put_number(p, end, secs % 60, 2);
    p = put_text(p, end, "] PANIC at ");
    char* body = p;
    p = put_text(p, end, "signal handler: fatal signal SIG");
    p = put_text(p, end, name ? name : "?");
    p = put_text(p, end, "\n");
    append_crash_record(std::string_view(record, static_cast<std::size_t>(p - record)));
    write_all(2, "PANIC at ");
    // Standard error gets the same body without the time stamp.
    write_all(2, std::string_view(body, static_cast<std::size_t>(p - body)));
  }
  // Hand the signal to the default action (core dump or termination).
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

log::Filter build_filter(const std::optional<std::string>& env_value, std::vector<std::string>* bad) {
  log::Filter filter = env_value ? log::Filter::parse(*env_value, bad) : log::Filter{};
  // With no usable directives, every target logs errors only. The service's own targets are then
  // added at their listed levels.
  if (filter.empty()) filter.add({"", log::Level::Error});
  for (const auto& [target, level] : {std::pair{"tarvelo_service", log::Level::Info},
                                      {"tarvelo_ipc", log::Level::Warn},
                                      {"tarvelo_core", log::Level::Warn},
                                      {"tarvelo_tun", log::Level::Warn},
                                      {"tarvelo_corvanta", log::Level::Warn},
                                      {"lwip", log::Level::Warn}}) {
    filter.add({target, level});
  }
  return filter;
}

// Colour is off only when NO_COLOR is set to something non-empty.
bool console_colour(const std::optional<std::string>& no_color) { return !no_color || no_color->empty(); }

std::optional<fs::path> log_dir() {
  auto appdata = platform::known_folder(platform::KnownFolder::RoamingAppData);
  if (!appdata) return std::nullopt;
  return *appdata / "Tarvelo" / "logs";
}

Result<void> init_logging(log::WallClock clock) {
  std::vector<std::string> bad;
  auto filter = build_filter(platform::env_var(kLogFilterVariable), &bad);
  for (const auto& directive : bad) {
    write_all(2, fmt::format("ignoring invalid log filter directive '{}' in {}\n", directive, kLogFilterVariable));
  }
  const bool colour = console_colour(platform::env_var("NO_COLOR"));

  std::unique_ptr<log::DailyFileWriter> file;
  if (auto dir = log_dir()) {
    std::error_code ec;
    fs::create_directories(*dir, ec);  // a failure shows when the file is opened
    auto opened = log::DailyFileWriter::open(*dir, kDailyLogPrefix, clock);
    // A file that cannot be opened fails initialisation, and no destination is installed.
    if (!opened) return std::unexpected(opened.error().context("initializing rolling file appender failed"));
    file = std::move(*opened);
    file->set_soft_limit(kDailyLogOutsideLineCap, [](system_clock::time_point now) {
      return log::format_line(now, log::Level::Warn, kTarget,
                              fmt::format("Today's log file has reached {} bytes: lines caused by outside input "
                                          "(packets, datagrams, flows, pipe clients) are no longer written to it "
                                          "until tomorrow",
                                          kDailyLogOutsideLineCap),
                              {}, false);
    });
    file->set_ceiling(kDailyLogCeiling, [](system_clock::time_point now) {
      return log::format_line(now, log::Level::Warn, kTarget,
                              fmt::format("Today's log file has reached {} bytes: no more lines are written to it "
                                          "until tomorrow",
                                          kDailyLogCeiling),
                              {}, false);
    });
    const auto crash = (*dir / kCrashLogName).string();
    // Copied only when it fits with its terminating NUL; otherwise the crash path stays empty and
    // crash records are dropped.
    if (crash.size() < sizeof g_crash_path) std::memcpy(g_crash_path, crash.c_str(), crash.size() + 1);
  }
  auto* destination = new ServiceDestination(colour, std::move(file), std::move(clock));  // lives for the process
  g_destination.store(destination);
  log::install(std::move(filter), destination);
  return {};
}

void log_as_service() {
  log::set_console_lines(false);
  auto* destination = g_destination.load();
  if (destination == nullptr) return;
  struct stat st {};
  // When standard output is redirected to a regular file, its current size counts toward the cap;
  // for anything else, counting starts at zero.
  const std::uint64_t already = ::fstat(1, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  destination->cap_console(kServiceConsoleCap, already);
}

std::optional<fs::path> active_log_file() {
  const auto* destination = g_destination.load();
  if (destination == nullptr || destination->file() == nullptr) return std::nullopt;
  return destination->file()->current_path();
}

bool remove_file(const fs::path& path) {
  std::error_code ec;
  // True only when a file was actually removed: a missing file returns false.
  return fs::remove(path, ec) && !ec;
}

void cleanup_logs_in(const fs::path& folder, std::uint64_t limit, const std::optional<fs::path>& keep,
                     RemoveFile remove) {
  struct Entry {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type mtime;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const auto name = entry.path().filename().string();
    if (!has_log_extension(name) && !is_daily_log(name)) continue;
    std::error_code e1, e2;
    if (!entry.is_regular_file(e1)) continue;
    const auto size = entry.file_size(e1);
    const auto mtime = entry.last_write_time(e2);
    if (e1 || e2) continue;
    total += size;
    // The active file still adds to the total, so it can push older files out.
    if (keep && entry.path() == *keep) continue;  // counted, never deleted
    entries.push_back({entry.path(), size, mtime});
  }
  if (total <= limit) return;
  // Oldest first; the stable sort keeps the directory order for equal times. With limit 100 and
  // files of 60 (oldest), 50 and 30 (active), the total 140 falls to 80 after the 60 goes.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  for (const auto& entry : entries) {
    if (total <= limit) break;
    // A failed removal leaves the total as it was, so the next file is tried.
    if (remove(entry.path)) total -= std::min(total, entry.size);
  }
}

void cleanup_old_logs() {
  if (auto dir = log_dir()) cleanup_logs_in(*dir, kLogRetentionLimit, active_log_file());
}

void log_retention_loop() {
  for (;;) {
    // Sleeps first, so the first clean-up comes one interval after start-up; the loop never ends.
    std::this_thread::sleep_for(kLogRetentionInterval);
    cleanup_old_logs();
  }
}

Result<void> start_log_retention() {
  try {
    start_thread("log-retention", log_retention_loop).detach();
  } catch (const std::system_error& e) {
    return fail("spawn log retention thread: {}", e.what());
  }
  return {};
}

bool is_client_line(std::string_view target) { return target.starts_with("tarvelo_ipc"); }

std::string crash_record(system_clock::time_point time, std::string_view location, std::string_view message) {
  const std::time_t t = system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}] PANIC at {}: {}\n", stamp, location, message);
}

void install_panic_hook() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The offset is fixed at install time, so the signal handler's stamp keeps using it even if the
  // local offset changes later.
  g_utc_offset_seconds = tm.tm_gmtoff;

  g_previous_terminate = std::set_terminate(on_terminate);
  set_panic_reporter(record_panic);

  // An alternate stack lets the handler run after a stack overflow: this one for the main thread,
  // kept for the life of the process; every other thread brings its own (common/thread.hpp).
  static AltSignalStack main_thread_stack;
  struct sigaction sa{};
  sa.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK runs the handler on the alternate stack. SA_RESETHAND restores the default action
  // on entry, so a second fault inside the handler ends the process.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace tarvelo::service
