#pragma once
// Levelled, structured log events with a module path as target.
//
//   TLOG_INFO("tarvelo_service::tuning", "Loaded tuning.toml", log::kv("path", p), log::kv("n", 5));
//   TLOG_WARN("tarvelo_service", fmt::format("Device registration failed: {}", err));
//
// The message expression and the fields are evaluated only when the target's filter lets the level
// through, so formatting costs nothing for rejected events. Lines look like
//   2025-01-31T12:34:56.123456Z  INFO tarvelo_service::tuning: Loaded tuning.toml path="/x" n=5
// Text fields made with `kv` are quoted and escaped; `display` writes a value as it formats.
//
// Whatever a line carries, it stays one line that a terminal shows as text: control characters in
// the message and in every field (CR, LF, ESC, the rest of C0, DEL, C1) are written as escapes
// (\n, \r, \t, \u{1b}), bytes that are not UTF-8 as \x9b, and a message or field longer than
// kMaxLineValue is cut with a marker. A value from outside (a pipe client, the backend, a packet)
// is cut much shorter where it is formatted, with `cut`:
//   TLOG_INFO(kTarget, fmt::format("Connect: node={}", log::cut(node)));

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace tarvelo::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);        // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text);  // case-insensitive; "off" included

struct Field {
  std::string_view name;
  std::string value;  // already rendered (quoted text or plain value)
};

// A value from outside is cut to this many bytes by default where it is formatted.
inline constexpr std::size_t kMaxOutsideValue = 256;
// A `kv` text is cut to this many bytes before it is escaped.
inline constexpr std::size_t kMaxFieldText = 8192;
// The catch-all: a message or rendered field is cut to this many bytes on its way out.
inline constexpr std::size_t kMaxLineValue = 65536;

// `text` itself when it holds at most `max` bytes; otherwise its first bytes (never ending inside a
// UTF-8 sequence) followed by the marker "…(cut from N bytes)".
std::string cut(std::string_view text, std::size_t max = kMaxOutsideValue);

// Appends `text` with its control characters escaped, as every output line has it: LF, CR and tab
// as \n, \r, \t; the other C0 characters, DEL and the C1 characters (U+0080 to U+009F) as
// \u{..}; every byte that is not part of a valid UTF-8 sequence as \x..; everything else as it is.
void append_without_controls(std::string& out, std::string_view text);

// A text field: written in double quotes with backslashes and quotes escaped.
Field kv(std::string_view name, std::string_view text);
inline Field kv(std::string_view name, const std::string& text) { return kv(name, std::string_view(text)); }
inline Field kv(std::string_view name, const char* text) { return kv(name, std::string_view(text)); }
Field kv(std::string_view name, bool value);
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
Field kv(std::string_view name, T value) {
  return Field{name, fmt::format("{}", value)};
}
// A field written as its display text, without quotes.
template <class T>
Field display(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

// The process-wide level filter: directives "target=level" or a bare "level"; the directive with
// the longest target that is a prefix of the event's target decides.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  // Parses comma-separated directives; unparsable ones are reported through `bad` and skipped.
  static Filter parse(std::string_view text, std::vector<std::string>* bad = nullptr);
  // Adds a directive, replacing one with the same target.
  void add(Directive directive);
  bool empty() const { return directives_.empty(); }
  Level max_level(std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Where formatted lines go. Implementations write each line with one write per output.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields) = 0;
  // A line that input from outside the service caused (a packet, a datagram, a flow, a pipe
  // client), already let through its kind's rate limit (common/log_limit.hpp): the first to be
  // left out of an output that has a size cap. By default written like any other line.
  virtual void write_outside(Level level, std::string_view target, std::string_view message,
                             std::initializer_list<Field> fields) {
    write(level, target, message, fields);
  }
};

// Writes all of `data` to a descriptor, retrying short writes; a failure drops the rest (outputs
// never stop the thread that logs).
void write_all(int fd, std::string_view data);

// Formats one line (with its line feed). `color` adds ANSI escapes for a terminal.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool color);

// Installs the filter and destination used by every thread from now on. The first call is made by
// the process entry; tests may install their own. Objects replaced by a later call stay alive.
void install(Filter filter, Destination* destination);

// Whether an event of `level` for `target` passes the installed filter (slow path: no caching).
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// Emits a line caused by outside input (Destination::write_outside).
void emit_outside(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {});

// Lines for the process's console that are not log lines: "[INFO] {}" and "[ERROR] {}" on standard
// error, written by a few parts of the packet path. A service has no console: service mode turns
// them off for the rest of the process. On by default.
void set_console_lines(bool on);
bool console_lines_on();
// Writes "[LEVEL] message" and a line feed to standard error in one write, the message's control
// characters escaped and a long one cut as on every log line.
void write_console_line(Level level, std::string_view message);

// Every call site of the TLOG macros keeps a budget of its own, whatever its level: of the lines
// that pass the filter, the first kSiteBurst of each kSiteWindow are written and the others only
// counted; when their window ends, one line at the site's level and target gives their count
// ("{n} more lines from {file}:{line} were not logged"). Each such window has its own: the site's
// first line of a later window writes it, or, when none comes, the thread that writes summaries
// (however late that thread runs, two windows' counts are not put off into one). A line that
// nobody thought could be repeated at will is bounded too. Kinds of line that need a stricter
// budget, or the mark of lines from outside, have a named limit as well (common/log_limit.hpp).
inline constexpr std::uint32_t kSiteBurst = 100;
inline constexpr std::chrono::seconds kSiteWindow{5};

// Writes now, on the calling thread, the counts of every line held back so far, in ended windows and
// current ones alike (to the destination installed now). For the end of the process: the service
// calls it as it stops, once the threads that log have ended. A line held back later in the same
// window is counted for a summary of its own.
void write_summaries_now();

// Ends the current window of every limit now, the per-site budgets and the named limits alike: the
// counts of the lines held back so far are written before it returns (write_summaries_now), and the
// next line of each site or kind starts a new window (for the sites, one that begins now). For
// tests that read lines, whatever other tests of the process wrote before.
void restart_limits();

// For tests: while held, the clock of the limits stands still, so that every line falls into the
// window it is in however slowly the test runs (restart_limits still ends that window).
void hold_limits_clock(bool held);
// For tests: moves the clock of the limits (held or not) on by `by`, or back (to stand for a line
// that read the clock earlier), and has the thread that writes summaries look at it again.
void step_limits_clock(std::chrono::nanoseconds by);
// For tests: while held, the thread that writes summaries writes none (as if it were slow to be
// scheduled); the summaries that lines write, write_summaries_now and restart_limits still write.
void hold_summary_thread(bool held);

namespace detail {
extern std::atomic<std::uint32_t> generation;
// Moved on by restart_limits: added to the steady clock wherever limits read the time.
extern std::atomic<std::int64_t> limits_offset_ns;
// While the clock of the limits is held (hold_limits_clock), the time it stands at; otherwise 0.
extern std::atomic<std::int64_t> limits_held_at_ns;

// The clock of every line limit: the steady clock plus the offset that restart_limits moves on.
inline std::chrono::steady_clock::time_point limits_now() {
  using namespace std::chrono;
  if (const auto held = limits_held_at_ns.load(std::memory_order_relaxed); held != 0) {
    return steady_clock::time_point(nanoseconds(held));
  }
  return steady_clock::now() + nanoseconds(limits_offset_ns.load(std::memory_order_relaxed));
}

// One call site: its maximum level, cached for the filter generation it was computed under, and its
// budget of lines. Constant-initialized and trivially destructible: a site costs no guard and
// outlives every thread that logs.
class Callsite {
 public:
  constexpr Callsite(std::string_view target, const char* file, int line)
      : target_(target), file_(file), line_(line) {}

  bool enabled(Level level) {
    std::uint32_t cached = state_.load(std::memory_order_relaxed);
    const std::uint32_t gen = generation.load(std::memory_order_acquire);
    if ((cached >> 8) != gen) {
      cached = (gen << 8) | static_cast<std::uint32_t>(refresh());
      state_.store(cached, std::memory_order_relaxed);
    }
    return static_cast<std::uint32_t>(level) <= (cached & 0xff);
  }

  // Whether a line of `level` that passed the filter is within the site's budget: one atomic step
  // for a line of the current window. A line held back is counted in the window's budget, and the
  // lines it counts beyond the burst are the window's summary.
  bool admit(Level level) {
    const std::uint64_t window = static_cast<std::uint64_t>(limits_now().time_since_epoch() / kSiteWindow);
    std::uint64_t budget = budget_.load(std::memory_order_relaxed);
    if ((budget >> 32) < window && start_window(budget, window, level)) return true;
    budget = budget_.fetch_add(1, std::memory_order_relaxed);
    if ((budget & 0xffffffffu) < kSiteBurst) return true;
    if ((budget & 0xffffffffu) == kSiteBurst) schedule_summary(level, budget >> 32);
    return false;
  }

  std::string_view target() const { return target_; }
  // The summary line for `count` lines held back.
  std::string summary(std::uint64_t count) const;
  // Takes the count of the lines held back in the window the budget is in, when that window is older
  // than `before` (a window index; by default any window). The window goes on with its burst used
  // up: the next line held back in it has a summary scheduled again.
  std::uint64_t take_held(std::uint64_t before = UINT64_MAX);

 private:
  Level refresh() const;
  // The first line of a window newer than the one `budget` (as last read) holds: true when this
  // line started it (and is written), having first written the summary of the lines the window
  // before held back; false when another line did first.
  bool start_window(std::uint64_t& budget, std::uint64_t window, Level level);
  // The first line held back in `window`: the window's summary is due when it ends.
  void schedule_summary(Level level, std::uint64_t window);

  std::string_view target_;
  const char* file_;
  int line_;
  std::atomic<std::uint32_t> state_{0xffffff00u};  // no generation matches
  std::atomic<std::uint64_t> budget_{0};           // window index << 32 | lines counted in it
};
}  // namespace detail

}  // namespace tarvelo::log

#define TLOG(LEVEL, TARGET, MESSAGE, ...)                                                         \
  do {                                                                                            \
    static constinit ::tarvelo::log::detail::Callsite tlog_site_(TARGET, __FILE__, __LINE__);     \
    if (tlog_site_.enabled(::tarvelo::log::Level::LEVEL) &&                                       \
        tlog_site_.admit(::tarvelo::log::Level::LEVEL))                                           \
      ::tarvelo::log::emit(::tarvelo::log::Level::LEVEL, tlog_site_.target(), (MESSAGE),          \
                           {__VA_ARGS__});                                                        \
  } while (0)

// A console line (see write_console_line); the message is evaluated only when one is written.
#define TCONSOLE(LEVEL, MESSAGE)                                                                  \
  do {                                                                                            \
    if (::tarvelo::log::console_lines_on())                                                      \
      ::tarvelo::log::write_console_line(::tarvelo::log::Level::LEVEL, (MESSAGE));                \
  } while (0)

#define TLOG_ERROR(TARGET, MESSAGE, ...) TLOG(Error, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_WARN(TARGET, MESSAGE, ...) TLOG(Warn, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_INFO(TARGET, MESSAGE, ...) TLOG(Info, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_DEBUG(TARGET, MESSAGE, ...) TLOG(Debug, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_TRACE(TARGET, MESSAGE, ...) TLOG(Trace, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
