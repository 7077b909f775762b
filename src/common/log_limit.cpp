#include "common/log_limit.hpp"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <utility>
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
  }
  if (in_window_ < burst_) {
    ++in_window_;
    verdict.write = true;
    return verdict;
  }
  verdict.first_suppressed = in_window_ == burst_;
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

RateLimit::Clock::time_point RateLimit::window_end() const {
  std::lock_guard lock(mutex_);
  return window_start_ + window_;
}

void RateLimit::restart() {
  std::lock_guard lock(mutex_);
  started_ = false;
}

// Writes the summaries when their windows end. One thread, started when a summary is due and
// ending when none is left, so a service that nobody floods has none.
class SummaryWriter {
 public:
  static SummaryWriter& instance() {
    static auto* writer = new SummaryWriter;  // lives for the process: limits may outlive statics
    return *writer;
  }

  void schedule(LineLimit& limit, RateLimit::Clock::time_point due, Level level, std::string_view target,
                bool console) {
    std::lock_guard lock(mutex_);
    limit.summary_level_ = level;
    limit.summary_target_.assign(target);
    limit.summary_console_ = console;
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.limit == &limit; });
    if (it != pending_.end()) {
      it->due = std::max(it->due, due);
    } else {
      pending_.push_back({&limit, due});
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

  // Called by a limit that goes: a summary still pending for it is written now.
  void forget(LineLimit& limit) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.limit == &limit; });
    if (it == pending_.end()) return;
    pending_.erase(it);
    write_summary(limit);
  }

 private:
  struct Pending {
    LineLimit* limit;
    RateLimit::Clock::time_point due;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (!pending_.empty()) {
      const auto next = std::min_element(pending_.begin(), pending_.end(),
                                         [](const Pending& a, const Pending& b) { return a.due < b.due; });
      if (RateLimit::Clock::now() < next->due) {
        wake_.wait_until(lock, next->due);
        continue;
      }
      LineLimit& limit = *next->limit;
      pending_.erase(next);
      write_summary(limit);  // under the lock: a limit cannot go while its summary is written
    }
    running_ = false;
  }

  static void write_summary(LineLimit& limit) {
    const auto n = limit.limit_.take_suppressed();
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
};

LineLimit::LineLimit(std::string about, std::size_t burst, RateLimit::Clock::duration window)
    : limit_(burst, window), about_(std::move(about)) {}

LineLimit::~LineLimit() { SummaryWriter::instance().forget(*this); }

bool LineLimit::admit(Level level, std::string_view target) {
  const auto verdict = limit_.admit(RateLimit::Clock::now());
  if (verdict.first_suppressed) SummaryWriter::instance().schedule(*this, limit_.window_end(), level, target, false);
  return verdict.write;
}

bool LineLimit::admit_console(Level level) {
  const auto verdict = limit_.admit(RateLimit::Clock::now());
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
