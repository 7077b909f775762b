#include "common/log_limit.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/thread.hpp"

namespace tarvelo::log {

RateLimit::Verdict RateLimit::admit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Verdict verdict;
  if (!started_ || now - window_start_ >= window_) {
    started_ = true;
    window_start_ = now;
    in_window_ = 0;
    verdict.ended_suppressed = std::exchange(suppressed_, 0);
  }
  if (in_window_ < burst_) {
    ++in_window_;
    verdict.write = true;
    return verdict;
  }
  verdict.first_suppressed = suppressed_ == 0;
  ++in_window_;
  ++suppressed_;
  return verdict;
}

std::uint64_t RateLimit::take_suppressed() {
  std::lock_guard lock(mutex_);
  const auto n = suppressed_;
  suppressed_ = 0;
  return n;
}

std::uint64_t RateLimit::take_suppressed_ended(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (started_ && now - window_start_ < window_) return 0;
  return std::exchange(suppressed_, 0);
}

RateLimit::Clock::time_point RateLimit::window_end() const {
  std::lock_guard lock(mutex_);
  return window_start_ + window_;
}

void RateLimit::restart() {
  std::lock_guard lock(mutex_);
  started_ = false;
}

// Writes the summaries when their windows end, for the named limits and the call sites alike, when
// no later line of theirs has written them. One thread, started when a summary is due and ending
// when none is left, so a service that nobody floods has none.
class SummaryWriter {
 public:
  static SummaryWriter& instance() {
    static auto* writer = new SummaryWriter;  // lives for the process: limits may outlive statics
    return *writer;
  }

  void schedule(LineLimit& limit, RateLimit::Clock::time_point due, Level level, std::string_view target,
                bool console) {
    std::lock_guard lock(mutex_);
    limit.summary_set_ = true;
    limit.summary_level_ = level;
    limit.summary_target_.assign(target);
    limit.summary_console_ = console;
    add_locked(Source{&limit}, due, level);
  }

  void schedule(detail::Callsite& site, RateLimit::Clock::time_point due, Level level) {
    std::lock_guard lock(mutex_);
    add_locked(Source{&site}, due, level);
  }

  // The summary of a window of `limit` that has ended, written now by the line that began the next
  // one: at the level and target its schedule gave, or, when that has not come yet, the line's own.
  void write_ended(LineLimit& limit, std::uint64_t count, Level level, std::string_view target, bool console) {
    std::lock_guard lock(mutex_);
    if (!limit.summary_set_) {
      limit.summary_level_ = level;
      limit.summary_target_.assign(target);
      limit.summary_console_ = console;
    }
    write_line(limit, count);
  }

  // Called by a limit that goes: a summary still pending for it is written now.
  void forget(LineLimit& limit) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.source == Source{&limit}; });
    if (it == pending_.end()) return;
    const Pending pending = *it;
    pending_.erase(it);
    write_summary(pending, std::nullopt);
  }

  // Writes every summary pending now, on the calling thread, whether its window has ended or not.
  void flush() {
    std::lock_guard lock(mutex_);
    for (const auto& pending : pending_) write_summary(pending, std::nullopt);
    pending_.clear();
    wake_.notify_one();
  }

  // Has the thread look at the clock of the limits again.
  void wake() {
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  }

  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    wake_.notify_one();
  }

 private:
  using Source = std::variant<LineLimit*, detail::Callsite*>;
  struct Pending {
    Source source;
    RateLimit::Clock::time_point due;
    Level level;  // a call site's summary: the level of its lines
  };

  void add_locked(Source source, RateLimit::Clock::time_point due, Level level) {
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.source == source; });
    if (it != pending_.end()) {
      it->due = std::max(it->due, due);
    } else {
      pending_.push_back({source, due, level});
    }
    if (!running_) {
      try {
        start_thread("log-summaries", [this] { run(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        // No thread now: the next line held back tries again, and the count is kept meanwhile.
        return;
      }
    }
    wake_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!pending_.empty()) {
      if (held_) {
        wake_.wait(lock);
        continue;
      }
      const auto next = std::min_element(pending_.begin(), pending_.end(),
                                         [](const Pending& a, const Pending& b) { return a.due < b.due; });
      const auto now = detail::limits_now();
      if (now < next->due) {
        wake_.wait_for(lock, next->due - now);
        continue;
      }
      const Pending pending = *next;
      pending_.erase(next);
      write_summary(pending, now);  // under the lock: a limit cannot go while its summary is written
    }
    running_ = false;
  }

  // The summary of what `pending` counts: of the window that has ended at `now`, when given (a
  // window still current has its summary scheduled by its own first line held back); otherwise of
  // every line held back so far.
  static void write_summary(const Pending& pending, std::optional<RateLimit::Clock::time_point> now) {
    if (auto* const* site = std::get_if<detail::Callsite*>(&pending.source)) {
      const auto window = now ? static_cast<std::uint64_t>(now->time_since_epoch() / kSiteWindow) : UINT64_MAX;
      const auto n = (*site)->take_held(window);
      if (n != 0) emit(pending.level, (*site)->target(), (*site)->summary(n));
      return;
    }
    LineLimit& limit = *std::get<LineLimit*>(pending.source);
    write_line(limit, now ? limit.limit_.take_suppressed_ended(*now) : limit.limit_.take_suppressed());
  }

  static void write_line(const LineLimit& limit, std::uint64_t n) {
    if (n == 0) return;
    if (!limit.summary_console_) {
      emit_outside(limit.summary_level_, limit.summary_target_, limit.summary(n));
    } else if (console_lines_on()) {
      write_console_line(limit.summary_level_, limit.summary(n));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Pending> pending_;
  bool running_ = false;
  bool held_ = false;  // hold_summary_thread
};

namespace {
void move_limits_clock(std::chrono::nanoseconds by) {
  detail::limits_offset_ns.fetch_add(by.count(), std::memory_order_relaxed);
  auto held = detail::limits_held_at_ns.load(std::memory_order_relaxed);
  while (held != 0 && !detail::limits_held_at_ns.compare_exchange_weak(held, held + by.count())) {
  }
}
}  // namespace

void detail::Callsite::schedule_summary(Level level, std::uint64_t window) {
  const RateLimit::Clock::time_point due{
      std::chrono::duration_cast<RateLimit::Clock::duration>(static_cast<std::int64_t>(window + 1) * kSiteWindow)};
  SummaryWriter::instance().schedule(*this, due, level);
}

void write_summaries_now() { SummaryWriter::instance().flush(); }

void restart_limits() {
  // A day on, and on to the start of a site window: every window of every limit has ended, and the
  // sites' next one is a newer one, whole.
  using namespace std::chrono;
  const auto now = detail::limits_now().time_since_epoch();
  const auto into_window = duration_cast<nanoseconds>(now % kSiteWindow);
  move_limits_clock(duration_cast<nanoseconds>(hours(24) + kSiteWindow) - into_window);
  write_summaries_now();
}

void step_limits_clock(std::chrono::nanoseconds by) {
  move_limits_clock(by);
  SummaryWriter::instance().wake();
}

void hold_summary_thread(bool held) { SummaryWriter::instance().hold(held); }

void hold_limits_clock(bool held) {
  using namespace std::chrono;
  const std::int64_t at = held ? duration_cast<nanoseconds>(detail::limits_now().time_since_epoch()).count() : 0;
  detail::limits_held_at_ns.store(at, std::memory_order_relaxed);
}

LineLimit::LineLimit(std::string about, std::size_t burst, RateLimit::Clock::duration window)
    : limit_(burst, window), about_(std::move(about)) {}

LineLimit::~LineLimit() { SummaryWriter::instance().forget(*this); }

bool LineLimit::admit(Level level, std::string_view target) {
  const auto verdict = limit_.admit(detail::limits_now());
  if (verdict.ended_suppressed != 0) {
    SummaryWriter::instance().write_ended(*this, verdict.ended_suppressed, level, target, false);
  }
  if (verdict.first_suppressed) SummaryWriter::instance().schedule(*this, limit_.window_end(), level, target, false);
  return verdict.write;
}

bool LineLimit::admit_console(Level level) {
  const auto verdict = limit_.admit(detail::limits_now());
  if (verdict.ended_suppressed != 0) {
    SummaryWriter::instance().write_ended(*this, verdict.ended_suppressed, level, {}, true);
  }
  if (verdict.first_suppressed) SummaryWriter::instance().schedule(*this, limit_.window_end(), level, {}, true);
  return verdict.write;
}

std::string LineLimit::summary(std::uint64_t count) const {
  return fmt::format("{} more lines {} were not logged", count, about_);
}

namespace {
thread_local int t_for_client = 0;
}  // namespace

bool running_for_client() { return t_for_client > 0; }

detail::ForClientMark::ForClientMark() { ++t_for_client; }
detail::ForClientMark::~ForClientMark() { --t_for_client; }

}  // namespace tarvelo::log
