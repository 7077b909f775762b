#include "log_capture.hpp"

#include <cstdlib>

namespace tarvelo::testing {

namespace {
// Destinations must outlive every thread that may still log; test captures are short-lived, so
// after a capture ends lines go to this sink.
class NullDestination final : public log::Destination {
 public:
  void write(log::Level, std::string_view, std::string_view, std::initializer_list<log::Field>) override {}
};
}  // namespace

LogCapture::LogCapture(std::string_view filter) {
  // What earlier tests of the process wrote counts against no budget of this one's.
  log::restart_limits();
  log::install(log::Filter::parse(filter), this);
}

LogCapture::~LogCapture() {
  static NullDestination null;
  log::install(log::Filter::parse("error"), &null);
  // A line that another thread (the writer of held-back line counts, say) added before is done.
  std::lock_guard lock(mutex_);
}

namespace {
std::string line_of(log::Level level, std::string_view target, std::string_view message,
                    std::initializer_list<log::Field> fields) {
  std::string line = fmt::format("{} {}: {}", log::level_name(level), target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  return line;
}
}  // namespace

void LogCapture::write(log::Level level, std::string_view target, std::string_view message,
                       std::initializer_list<log::Field> fields) {
  add(line_of(level, target, message, fields), false);
}

void LogCapture::write_outside(log::Level level, std::string_view target, std::string_view message,
                               std::initializer_list<log::Field> fields) {
  add(line_of(level, target, message, fields), true);
}

void LogCapture::add(std::string line, bool outside) {
  std::lock_guard lock(mutex_);
  if (outside) outside_.push_back(line);
  lines_.push_back(std::move(line));
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

namespace {
std::vector<std::string> holding(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}
}  // namespace

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return holding(lines_, needle);
}

std::vector<std::string> LogCapture::outside_matching(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return holding(outside_, needle);
}

std::uint64_t LogCapture::held_back(std::string_view about) const {
  const std::string tail = fmt::format(" more lines {} were not logged", about);
  std::uint64_t held = 0;
  for (const auto& line : matching(tail)) {
    // "LEVEL target: N more lines ..."
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    held += std::strtoull(line.c_str() + colon + 2, nullptr, 10);
  }
  return held;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  outside_.clear();
}

}  // namespace tarvelo::testing
