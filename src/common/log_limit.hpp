#pragma once
// A rate limit for log lines that anyone outside the service can make it write at will (a local
// client that connects and disconnects in a loop, for instance): the first `burst` lines of each
// window are written, the others only counted; the count is written afterwards as one summary line.
//
// Pure bookkeeping: the caller passes the time, writes the lines and decides when to write the
// summary (at the latest when the window ends).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tarvelo::log {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimit(std::size_t burst, Clock::duration window) : burst_(burst), window_(window) {}

  struct Verdict {
    bool write = false;             // write this line
    bool first_suppressed = false;  // this line is the first one held back in its window
  };

  // One line at `now`. Thread-safe.
  Verdict admit(Clock::time_point now);

  // Takes the count of lines held back so far (in ended windows or the current one, until taken),
  // for the summary line; the count starts again from zero.
  std::uint64_t take_suppressed();

  // When the current window ends.
  Clock::time_point window_end() const;

 private:
  const std::size_t burst_;
  const Clock::duration window_;
  mutable std::mutex mutex_;
  Clock::time_point window_start_{};
  bool started_ = false;
  std::size_t in_window_ = 0;
  std::uint64_t suppressed_ = 0;
};

}  // namespace tarvelo::log
