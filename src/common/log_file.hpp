#pragma once
// A log file that starts anew at every midnight UTC: "<prefix>.YYYY-MM-DD" in one folder.
//
// Each line is written with one write() in append mode, by the thread that logs; there is no
// buffering thread and nothing to flush. The switch to the next day's file is made by whichever
// thread logs first at or after midnight, under the exclusive side of a read-write lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvelo::log {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class DailyFileWriter {
 public:
  // Opens (or creates) the file of the current UTC date; fails when it cannot.
  static Result<std::unique_ptr<DailyFileWriter>> open(std::filesystem::path folder, std::string prefix,
                                                       WallClock clock);
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Writes one complete line stamped at `now` (switching files first when `now` is past midnight).
  // A `droppable` line is left out once the day's file has reached the soft limit; every line is
  // left out once it has reached the ceiling.
  void write(std::chrono::system_clock::time_point now, std::string_view line, bool droppable = false);

  // Sets the soft limit in bytes (none by default) and the notice written, once a day, in place of
  // the first droppable line left out: `notice(now)` gives the whole line.
  using NoticeLine = std::function<std::string(std::chrono::system_clock::time_point now)>;
  void set_soft_limit(std::uint64_t bytes, NoticeLine notice);
  // Sets the ceiling in bytes (none by default) and the notice written, once a day, in place of the
  // first line left out because of it. Both limits are set before the writer is shared.
  void set_ceiling(std::uint64_t bytes, NoticeLine notice);

  // The file lines currently go to.
  std::filesystem::path current_path() const;

  // "<prefix>.YYYY-MM-DD" for the UTC date of `time`.
  static std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

 private:
  DailyFileWriter(std::filesystem::path folder, std::string prefix, WallClock clock);
  Result<void> open_for(std::chrono::system_clock::time_point time);
  void append(std::chrono::system_clock::time_point now, std::string_view line, bool droppable);
  void append_notice(std::chrono::system_clock::time_point now, const NoticeLine& notice);

  std::filesystem::path folder_;
  std::string prefix_;
  WallClock clock_;
  mutable std::shared_mutex mutex_;
  int fd_ = -1;
  std::filesystem::path path_;
  std::chrono::system_clock::time_point next_midnight_;
  // Bytes in the current file (its size when opened plus what was written since).
  std::atomic<std::uint64_t> size_{0};
  std::uint64_t soft_limit_ = UINT64_MAX;  // set before the writer is shared
  NoticeLine notice_;
  std::atomic<bool> dropping_{false};
  std::uint64_t ceiling_ = UINT64_MAX;  // set before the writer is shared
  NoticeLine ceiling_notice_;
  std::atomic<bool> full_{false};
};

}  // namespace tarvelo::log
