/*
 * Implements the logging core declared in the header: a process-wide filter and destination held
 * behind atomics, line formatting that escapes and cuts every value, and the per-call-site line
 * budget. A TLOG call asks its Callsite whether the level passes the cached filter level, then
 * whether the site's budget admits it, and only then calls emit, which hands the line to the
 * installed Destination. The default Destination formats with format_line and writes one line to
 * standard error. install swaps the filter pointer and bumps detail::generation so every Callsite
 * recomputes its cached level on its next call.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <ctime>
#include <mutex>

namespace tarvelo::log {

namespace detail {
std::atomic<std::uint32_t> generation{0};
std::atomic<std::int64_t> limits_offset_ns{0};
std::atomic<std::int64_t> limits_held_at_ns{0};
}

namespace {

// Compares byte by byte after tolower, so only ASCII letters fold; equal length is checked first
// so std::equal never reads past b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A target may hold only ASCII letters, digits and "_:-.", so "net::tcp" passes and "a b" or an
// empty string does not.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

class StderrDestination final : public Destination {
 public:
  // Always writes without colour to descriptor 2, as one write_all of the whole formatted line.
  void write(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) override {
    write_all(2, format_line(std::chrono::system_clock::now(), level, target, message, fields, false));
  }
};

struct State {
  std::mutex mutex;
  // Old filters are never freed, because a thread may still be calling max_level on a pointer it
  // loaded before the last install.
  std::vector<std::unique_ptr<Filter>> filters;  // every filter ever installed stays alive
  std::atomic<const Filter*> filter{nullptr};
  std::atomic<Destination*> destination{nullptr};
};

State& state() {
  // The State is leaked on purpose of the code's shape: it is never destroyed, so logging from
  // static destructors or late threads still finds it. Until install runs, the filter lets Error
  // through for every target and lines go to standard error.
  static State* s = [] {
    auto* st = new State;
    auto f = std::make_unique<Filter>();
    f->add({"", Level::Error});
    st->filter.store(f.get());
    st->filters.push_back(std::move(f));
    static StderrDestination fallback;
    st->destination.store(&fallback);
    return st;
  }();
  return *s;
}

// The length of the valid UTF-8 sequence that starts at `text[i]` (a byte of 0x80 or more), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  std::size_t n = 0;
  // Narrowed ranges for E0, ED, F0 and F4 reject overlong forms, UTF-16 surrogates and code points
  // above U+10FFFF; C0, C1 and F5 and up fall to the else branch and return 0.
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, so each of its bytes is written
  // as \x.. by the caller.
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return n;
}

// Control characters (and, with `quote`, quotes and backslashes) escaped; see the header.
void append_clean(std::string& out, std::string_view text, bool quote) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain printable ASCII go out as they are.
    std::size_t j = i;
    while (j < text.size()) {
      const auto c = static_cast<unsigned char>(text[j]);
      // Without quote, '"' and '\\' stay in the plain run, so the switch below only ever sees them
      // when quote is set.
      if (c < 0x20 || c >= 0x7f || (quote && (c == '"' || c == '\\'))) break;
      ++j;
    }
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
      ++i;
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // C1: U+0080 to U+009F.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(text[i + 1]) & 0xffu);
      i += 2;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
}

void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  append_clean(out, text, true);
  out.push_back('"');
}

// The catch-all of every output line: control characters escaped, then cut.
void append_line_value(std::string& line, std::string_view text) {
  std::string clean;
  std::string_view value = text;
  // Fast path: an all-printable-ASCII value needs no escaping and is appended without the
  // temporary copy.
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f;
  });
  if (!plain) {
    clean.reserve(text.size() + 16);
    append_clean(clean, text, false);
    value = clean;
  }
  // The cut is applied after escaping, so escapes count towards kMaxLineValue and the marker is
  // added on top of it.
  if (value.size() > kMaxLineValue) {
    line += cut(value, kMaxLineValue);
  } else {
    line += value;
  }
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    default: return "";
  }
}

}  // namespace

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A short write only advances data; EINTR retries the same bytes; any other error drops
    // whatever is left.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: return "OFF";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  // Off is tried first, so "off" or "OFF" parses to Level::Off; any text that matches no name
  // yields nullopt.
  for (Level l : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (iequals(text, level_name(l))) return l;
  }
  return std::nullopt;
}

Field kv(std::string_view name, std::string_view text) {
  Field f{name, {}};
  // Cutting before escaping bounds the work; the marker that cut appends is valid UTF-8 and passes
  // through escaping unchanged.
  if (text.size() > kMaxFieldText) {
    append_escaped(f.value, cut(text, kMaxFieldText));
    return f;
  }
  f.value.reserve(text.size() + 2);
  append_escaped(f.value, text);
  return f;
}

std::string cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t end = max;
  // A multi-byte sequence that the cut would split goes whole.
  std::size_t k = end;
  while (k > 0 && end - k < 3 && (byte(k) & 0xc0) == 0x80) --k;
  if (k != end && byte(k) >= 0xc0) end = k;
  return fmt::format("{}\u2026(cut from {} bytes)", text.substr(0, end), text.size());
}

void append_without_controls(std::string& out, std::string_view text) { append_clean(out, text, false); }

Field kv(std::string_view name, bool value) { return Field{name, value ? "true" : "false"}; }

Filter Filter::parse(std::string_view text, std::vector<std::string>* bad) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // After the last comma, text becomes empty so the loop ends; empty items such as those in
    // "a,,b" are skipped.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    std::optional<Directive> d;
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        d = Directive{"", *level};
      } else if (valid_target(item)) {
        // The same item is tried as a level name first, so a target literally called "info" can
        // only be given as "info=trace".
        d = Directive{std::string(item), Level::Trace};  // a bare target enables everything for it
      }
    } else {
      const auto target = trim(item.substr(0, eq));
      const auto level = parse_level(trim(item.substr(eq + 1)));
      if (level && valid_target(target)) d = Directive{std::string(target), *level};
    }
    if (d) {
      // add replaces an earlier directive with the same target, so in "warn,debug" the later debug
      // wins.
      filter.add(std::move(*d));
    } else if (bad != nullptr) {
      bad->emplace_back(item);
    }
  }
  return filter;
}

void Filter::add(Directive directive) {
  for (auto& d : directives_) {
    if (d.target == directive.target) {
      d.level = directive.level;
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

Level Filter::max_level(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The match is a plain string prefix: "net" also matches "network", and the empty target
    // matches everything. Among matches the longest target wins; with no match the result is Off.
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() > best->target.size()) best = &d;
  }
  return best ? best->level : Level::Off;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool color) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  // Floors the division so that times before the epoch keep frac in 0..999999: micros -1 gives
  // secs -1 and frac 999999.
  const std::time_t secs = static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
  const auto frac = micros - static_cast<long long>(secs) * 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);

  std::string line;
  line.reserve(64 + target.size() + message.size());
  const auto dim_on = color ? "\x1b[2m" : "";
  const auto reset = color ? "\x1b[0m" : "";
  fmt::format_to(std::back_inserter(line), "{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z{} ", dim_on,
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, reset);
  if (color) line += level_color(level);
  // Right-aligned to five characters so "INFO" and "WARN" line up with "ERROR".
  fmt::format_to(std::back_inserter(line), "{:>5}", level_name(level));
  line += reset;
  line.push_back(' ');
  line += dim_on;
  line += target;
  line += ":";
  line += reset;
  line.push_back(' ');
  append_line_value(line, message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line += f.name;
    line.push_back('=');
    append_line_value(line, f.value);
  }
  line.push_back('\n');
  return line;
}

void install(Filter filter, Destination* destination) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  // The new filter is published with release only after it is fully built, pairing with the
  // acquire loads in enabled and refresh.
  st.filters.push_back(std::make_unique<Filter>(std::move(filter)));
  st.filter.store(st.filters.back().get(), std::memory_order_release);
  // A null destination keeps the current one, so a caller can change only the filter.
  if (destination != nullptr) st.destination.store(destination, std::memory_order_release);
  // Bumping the generation invalidates every Callsite's cached level, since each compares its
  // stored generation with this counter.
  detail::generation.fetch_add(1, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) {
  return level != Level::Off &&
         level <= state().filter.load(std::memory_order_acquire)->max_level(target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  state().destination.load(std::memory_order_acquire)->write(level, target, message, fields);
}

void emit_outside(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields) {
  state().destination.load(std::memory_order_acquire)->write_outside(level, target, message, fields);
}

namespace {
std::atomic<bool> g_console_lines{true};
}

// Relaxed is enough: the flag guards no other data.
void set_console_lines(bool on) { g_console_lines.store(on, std::memory_order_relaxed); }
bool console_lines_on() { return g_console_lines.load(std::memory_order_relaxed); }

// Built into one string so the line reaches standard error in a single write_all rather than
// several.
void write_console_line(Level level, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 16);
  line += '[';
  line += level_name(level);
  line += "] ";
  append_line_value(line, message);
  line += '\n';
  write_all(2, line);
}

bool detail::Callsite::start_window(std::uint64_t& budget, std::uint64_t window, Level level) {
  // Loops only while the stored window is older; a failed CAS reloads budget, and if another
  // thread already moved the window on, the loop ends with false. The new state is window << 32 |
  // 1, counting this line.
  while ((budget >> 32) < window) {
    if (budget_.compare_exchange_weak(budget, (window << 32) | 1, std::memory_order_relaxed)) {
      // The window before has ended with this line: the lines it held back that no summary has
      // taken yet are counted in its budget, which nothing else can take now.
      const std::uint64_t counted = budget & 0xffffffffu;
      // With 130 lines counted in the ended window, the first 100 were written and the summary
      // reports 30.
      if (counted > kSiteBurst) emit(level, target_, summary(counted - kSiteBurst));
      return true;
    }
  }
  return false;
}

std::uint64_t detail::Callsite::take_held(std::uint64_t before) {
  std::uint64_t budget = budget_.load(std::memory_order_relaxed);
  // Only a window older than before with lines beyond the burst has a count to take; the CAS keeps
  // the window index and resets the count to exactly kSiteBurst.
  while ((budget >> 32) < before && (budget & 0xffffffffu) > kSiteBurst) {
    if (budget_.compare_exchange_weak(budget, (budget & ~std::uint64_t{0xffffffffu}) | kSiteBurst,
                                      std::memory_order_relaxed)) {
      // Returns the count from the value that won the CAS, so two takers cannot both report the
      // same held lines.
      return (budget & 0xffffffffu) - kSiteBurst;
    }
  }
  return 0;
}

std::string detail::Callsite::summary(std::uint64_t count) const {
  std::string_view file(file_);
  // Only the part after the last slash is kept, so "src/net/x.cpp" is reported as "x.cpp".
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{} more lines from {}:{} were not logged", count, file, line_);
}

Level detail::Callsite::refresh() const {
  // Called from Callsite::enabled when the cached generation is stale; the level returned here is
  // packed into the low byte of state_.
  return state().filter.load(std::memory_order_acquire)->max_level(target_);
}

}  // namespace tarvelo::log
