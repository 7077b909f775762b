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

namespace detail {
extern std::atomic<std::uint32_t> generation;
// Caches a call site's maximum level for the filter generation it was computed under.
class Callsite {
 public:
  explicit constexpr Callsite(std::string_view target) : target_(target) {}
  bool enabled(Level level) {
    std::uint32_t cached = state_.load(std::memory_order_relaxed);
    const std::uint32_t gen = generation.load(std::memory_order_acquire);
    if ((cached >> 8) != gen) {
      cached = (gen << 8) | static_cast<std::uint32_t>(refresh());
      state_.store(cached, std::memory_order_relaxed);
    }
    return static_cast<std::uint32_t>(level) <= (cached & 0xff);
  }
  std::string_view target() const { return target_; }

 private:
  Level refresh() const;
  std::string_view target_;
  std::atomic<std::uint32_t> state_{0xffffff00u};  // no generation matches
};
}  // namespace detail

}  // namespace tarvelo::log

#define TLOG(LEVEL, TARGET, MESSAGE, ...)                                                         \
  do {                                                                                            \
    static ::tarvelo::log::detail::Callsite tlog_site_(TARGET);                                   \
    if (tlog_site_.enabled(::tarvelo::log::Level::LEVEL))                                         \
      ::tarvelo::log::emit(::tarvelo::log::Level::LEVEL, tlog_site_.target(), (MESSAGE),          \
                           {__VA_ARGS__});                                                        \
  } while (0)

#define TLOG_ERROR(TARGET, MESSAGE, ...) TLOG(Error, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_WARN(TARGET, MESSAGE, ...) TLOG(Warn, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_INFO(TARGET, MESSAGE, ...) TLOG(Info, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_DEBUG(TARGET, MESSAGE, ...) TLOG(Debug, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_TRACE(TARGET, MESSAGE, ...) TLOG(Trace, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
