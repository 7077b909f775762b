#include "common/log_limit.hpp"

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

}  // namespace tarvelo::log
