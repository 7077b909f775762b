/*
 * A test log destination that records each log call as one "level target: message" line.
 * Constructing it installs itself behind a filter parsed from the given text. Destroying it
 * installs an "off" filter with no destination.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace tarvelo::testing {

// Keeps every log line (level, target and message) for assertions.
class LogCapture final : public log::Destination {
 public:
  explicit LogCapture(std::string_view filter = "debug") { log::install(log::Filter::parse(filter), this); }
  ~LogCapture() override { log::install(log::Filter::parse("off"), nullptr); }
  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field>) override {
    std::lock_guard lock(mutex_);
    // Structured fields are dropped, so assertions can only match level, target and message text.
    lines_.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // This returns a copy, so callers scan the lines without holding the lock while writes go on.
    return lines_;
  }
  int count_containing(std::string_view text) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool contains(std::string_view text) { return count_containing(text) > 0; }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tarvelo::testing
