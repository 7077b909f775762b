#pragma once
// Rate limits for log lines that anyone outside the service can make it write at will: a local
// process sending datagrams to the DNS server or packets into the adapter, a flow, a pipe client
// that connects and disconnects in a loop.
//
// Every call site of the logging macros has a budget of its own already (log.hpp's kSiteBurst); a
// kind of line named here has a stricter one, shared by its sites, and marks its lines as lines
// from outside.
//
// `RateLimit` is the bookkeeping: the first `burst` lines of each window are written, the others
// only counted. `LineLimit` is one kind of such line: it owns a RateLimit and writes the count of
// the lines it held back as one summary line when their window ends. Each kind has a limit of its
// own, so that one noisy kind cannot silence another:
//
//   log::LineLimit g_parse_errors{"about malformed DNS queries"};
//   TLOG_LIMITED(g_parse_errors, Warn, kTarget, fmt::format("Local DNS parse error from {}", peer));
//
// Lines let through (and the summaries) go out as lines from outside (Destination::write_outside),
// which a capped log file leaves out first. A limit may also stand for a kind of console line
// (log.hpp's write_console_line), with TCONSOLE_LIMITED; its summary is then a console line too.
//
// Some code runs both for the service itself and for a pipe client's command (the credential store,
// the device fingerprint, the VPN controller's disconnect, the DNS clean-up). Its lines are logged
// with TLOG_CLIENT_LIMITED: an ordinary line when the service runs the code for itself; a line let
// through the kind's limit, as a line from outside, when a client's command does. The command says
// so where it calls such code, through `for_client`, which marks the calling thread while the call
// runs (the mark belongs to the thread: the call must not suspend):
//
//   const std::string fp = log::for_client([] { return fingerprint::get_device_fingerprint(); });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.hpp"

namespace tarvelo::log {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimit(std::size_t burst, Clock::duration window) : burst_(burst), window_(window) {}

  struct Verdict {
    bool write = false;  // write this line
    // This line is the first one held back since the count was last taken: the summary is due when
    // its window ends.
    bool first_suppressed = false;
    // This line began a new window: the count of the lines held back before it that no summary
    // has taken, for a summary now (the count starts again from zero).
    std::uint64_t ended_suppressed = 0;
  };

  // One line at `now` (on the clock of the limits: log::detail::limits_now()). Thread-safe.
  Verdict admit(Clock::time_point now);

  // Takes the count of lines held back so far (until taken, or handed on by the line that begins
  // the next window), for the summary line; the count starts again from zero.
  std::uint64_t take_suppressed();
  // The same once the current window has ended at `now`; before then none is taken.
  std::uint64_t take_suppressed_ended(Clock::time_point now);

  // When the current window ends.
  Clock::time_point window_end() const;

  // The next line starts a new window (lines held back so far stay counted). For tests that need
  // a kind's lines written whatever other tests of the process wrote before.
  void restart();

 private:
  const std::size_t burst_;
  const Clock::duration window_;
  mutable std::mutex mutex_;
  Clock::time_point window_start_{};
  bool started_ = false;
  std::size_t in_window_ = 0;
  std::uint64_t suppressed_ = 0;
};

// One kind of line caused by outside input. Usually a namespace-scope object beside the code that
// logs; an object that owns one may also hold it as a member: a summary still pending when it goes
// is written by its destructor.
class LineLimit {
 public:
  // Five lines every two seconds: well within a call site's own budget (log.hpp's kSiteBurst), so
  // that a client sending every kind of command at once still makes the service write little.
  static constexpr std::size_t kDefaultBurst = 5;
  static constexpr RateLimit::Clock::duration kDefaultWindow = std::chrono::seconds(2);

  // `about` completes the summary line: "{n} more lines {about} were not logged".
  explicit LineLimit(std::string about, std::size_t burst = kDefaultBurst,
                     RateLimit::Clock::duration window = kDefaultWindow);
  ~LineLimit();
  LineLimit(const LineLimit&) = delete;
  LineLimit& operator=(const LineLimit&) = delete;

  // Whether a line of `level` for `target` may be written now. The first line held back in a
  // window has the summary written at the window's end, at that line's level and target: by the
  // first line of the next window, or by the thread that writes summaries when none comes.
  bool admit(Level level, std::string_view target);
  // The same for a console line (log.hpp's write_console_line): its summary is a console line too.
  bool admit_console(Level level);

  // The summary line's text for `count` lines held back.
  std::string summary(std::uint64_t count) const;

  // See RateLimit::restart. (log::restart_limits restarts every limit at once.)
  void restart() { limit_.restart(); }

 private:
  friend class SummaryWriter;
  RateLimit limit_;
  const std::string about_;
  // Set with the schedule, under the summary writer's lock.
  bool summary_set_ = false;
  Level summary_level_ = Level::Warn;
  std::string summary_target_;
  bool summary_console_ = false;
};

// Whether the calling thread runs code for a pipe client's command now (inside `for_client`).
bool running_for_client();

namespace detail {
class ForClientMark {
 public:
  ForClientMark();
  ~ForClientMark();
  ForClientMark(const ForClientMark&) = delete;
  ForClientMark& operator=(const ForClientMark&) = delete;
};
}  // namespace detail

// Calls `f` on this thread, marked as running for a pipe client's command; gives its result.
template <class F>
decltype(auto) for_client(F&& f) {
  detail::ForClientMark mark;
  return std::forward<F>(f)();
}

}  // namespace tarvelo::log

// Like TCONSOLE, for a console line whose cause is outside input: let through `LIMIT`.
#define TCONSOLE_LIMITED(LIMIT, LEVEL, MESSAGE)                                                   \
  do {                                                                                            \
    if (::tarvelo::log::console_lines_on() && (LIMIT).admit_console(::tarvelo::log::Level::LEVEL)) \
      ::tarvelo::log::write_console_line(::tarvelo::log::Level::LEVEL, (MESSAGE));                \
  } while (0)

// Like TLOG, for a line whose cause is outside input: filtered first, then let through `LIMIT`,
// whose budget (shared by every site of its kind, and stricter than a site's own) stands in for the
// site's.
#define TLOG_LIMITED(LIMIT, LEVEL, TARGET, MESSAGE, ...)                                          \
  do {                                                                                            \
    static constinit ::tarvelo::log::detail::Callsite tlog_site_(TARGET, __FILE__, __LINE__);     \
    if (tlog_site_.enabled(::tarvelo::log::Level::LEVEL) &&                                       \
        (LIMIT).admit(::tarvelo::log::Level::LEVEL, tlog_site_.target()))                         \
      ::tarvelo::log::emit_outside(::tarvelo::log::Level::LEVEL, tlog_site_.target(), (MESSAGE),  \
                                   {__VA_ARGS__});                                                \
  } while (0)

// Like TLOG in code that the service also runs for itself: for a pipe client's command (inside
// `log::for_client`) like TLOG_LIMITED, otherwise an ordinary line within the site's budget.
#define TLOG_CLIENT_LIMITED(LIMIT, LEVEL, TARGET, MESSAGE, ...)                                    \
  do {                                                                                            \
    static constinit ::tarvelo::log::detail::Callsite tlog_site_(TARGET, __FILE__, __LINE__);     \
    if (tlog_site_.enabled(::tarvelo::log::Level::LEVEL)) {                                       \
      if (!::tarvelo::log::running_for_client()) {                                                \
        if (tlog_site_.admit(::tarvelo::log::Level::LEVEL))                                       \
          ::tarvelo::log::emit(::tarvelo::log::Level::LEVEL, tlog_site_.target(), (MESSAGE),      \
                               {__VA_ARGS__});                                                    \
      } else if ((LIMIT).admit(::tarvelo::log::Level::LEVEL, tlog_site_.target())) {              \
        ::tarvelo::log::emit_outside(::tarvelo::log::Level::LEVEL, tlog_site_.target(), (MESSAGE), \
                                     {__VA_ARGS__});                                              \
      }                                                                                           \
    }                                                                                             \
  } while (0)
