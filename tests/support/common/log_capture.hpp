#pragma once
// Collects the log lines of a test: installs itself as the process's log destination with the
// given filter for as long as it lives, then restores a quiet default. It starts by restarting
// every line limit (log::restart_limits), so that the lines a test reads do not depend on what the
// tests before it in the same process wrote.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace tarvelo::testing {

class LogCapture final : public log::Destination {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture() override;

  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field> fields) override;
  void write_outside(log::Level level, std::string_view target, std::string_view message,
                     std::initializer_list<log::Field> fields) override;

  // Each line as "LEVEL target: message field=value ...", without time stamp.
  std::vector<std::string> lines() const;
  // The lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const;
  bool contains(std::string_view needle) const { return !matching(needle).empty(); }
  // Of those, the lines written as caused by outside input (log::emit_outside).
  std::vector<std::string> outside_matching(std::string_view needle) const;
  // The lines held back by a limit, as its summary lines count them: the sum of N over the lines
  // "N more lines {about} were not logged" (a named limit's "about ...", or a call site's
  // "from file.cpp:123").
  std::uint64_t held_back(std::string_view about) const;
  void clear();

 private:
  void add(std::string line, bool outside);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> outside_;
};

// Holds the clock of the log's limits for as long as it lives (log::hold_limits_clock): every line
// a test causes meanwhile falls into the window it began in, however slowly the test runs.
class HeldLimitsClock {
 public:
  HeldLimitsClock() { log::hold_limits_clock(true); }
  ~HeldLimitsClock() { log::hold_limits_clock(false); }
  HeldLimitsClock(const HeldLimitsClock&) = delete;
  HeldLimitsClock& operator=(const HeldLimitsClock&) = delete;
};

}  // namespace tarvelo::testing
