/*
 * Appends log lines to one file per UTC day in a folder, and opens the next day's file when a
 * write's timestamp reaches the stored next midnight. open builds the writer and opens the file
 * for the clock's current time. write holds the shared lock in the common case and takes the
 * exclusive lock only to switch files. append checks the ceiling and soft limit against a byte
 * count that starts from the file's size at open. Each limit's notice is written once per file,
 * because open_for clears both flags.
 */
#include "common/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tarvelo::log {

namespace {
using namespace std::chrono;

// floor<days> gives the UTC start of the day, so 13:00 maps to the next day's 00:00, and a time
// exactly at midnight maps to the following midnight, not itself.
system_clock::time_point next_midnight_after(system_clock::time_point t) {
  return floor<days>(t) + days{1};
}
}  // namespace

std::string DailyFileWriter::file_name(std::string_view prefix, system_clock::time_point time) {
  const year_month_day ymd{floor<days>(time)};
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

DailyFileWriter::DailyFileWriter(std::filesystem::path folder, std::string prefix, WallClock clock)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), clock_(std::move(clock)) {}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<DailyFileWriter>> DailyFileWriter::open(std::filesystem::path folder, std::string prefix,
                                                               WallClock clock) {
  std::unique_ptr<DailyFileWriter> writer(new DailyFileWriter(std::move(folder), std::move(prefix), std::move(clock)));
  if (auto opened = writer->open_for(writer->clock_()); !opened) return std::unexpected(opened.error());
  return writer;
}

Result<void> DailyFileWriter::open_for(system_clock::time_point time) {
  const auto path = folder_ / file_name(prefix_, time);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("{}: {}", path.string(), std::strerror(errno));
  struct stat st {};
  // If fstat fails, the count starts at zero and the limits measure only bytes written from now
  // on.
  const std::uint64_t existing = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The new descriptor is opened before the old one is closed, so a failed open leaves the
  // previous file in use.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  next_midnight_ = next_midnight_after(time);
  size_.store(existing);
  dropping_.store(false);
  full_.store(false);
  return {};
}

void DailyFileWriter::set_soft_limit(std::uint64_t bytes, NoticeLine notice) {
  soft_limit_ = bytes;
  notice_ = std::move(notice);
}

void DailyFileWriter::set_ceiling(std::uint64_t bytes, NoticeLine notice) {
  ceiling_ = bytes;
  ceiling_notice_ = std::move(notice);
}

void DailyFileWriter::append(system_clock::time_point now, std::string_view line, bool droppable) {
  const std::uint64_t size = size_.load(std::memory_order_relaxed);
  // Only the first line left out for a limit writes its notice.
  if (size >= ceiling_) {
    // exchange lets only one thread write the notice when several reach the ceiling at once; the
    // notice bypasses both limits but still adds to size_.
    if (!full_.exchange(true)) append_notice(now, ceiling_notice_);
    return;
  }
  if (droppable && size >= soft_limit_) {
    if (!dropping_.exchange(true)) append_notice(now, notice_);
    return;
  }
  const ssize_t n = ::write(fd_, line.data(), line.size());
  // A failed write (-1) adds nothing, and a short write adds only the bytes it wrote.
  if (n > 0) size_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
}

void DailyFileWriter::append_notice(system_clock::time_point now, const NoticeLine& notice) {
  if (!notice) return;
  const std::string text = notice(now);
  if (::write(fd_, text.data(), text.size()) > 0) size_.fetch_add(text.size(), std::memory_order_relaxed);
}

void DailyFileWriter::write(system_clock::time_point now, std::string_view line, bool droppable) {
  {
    std::shared_lock lock(mutex_);
    if (now < next_midnight_) {
      append(now, line, droppable);
      return;
    }
  }
  std::unique_lock lock(mutex_);
  // Checked again because another thread may have switched files while this one waited for the
  // exclusive lock.
  if (now >= next_midnight_) {
    // On failure fd_ is unchanged, so lines keep going to the previous day's file.
    if (auto opened = open_for(now); !opened) {
      const auto msg = fmt::format("Couldn't create writer for logs: {}\n", opened.error().message());
      (void)!::write(2, msg.data(), msg.size());
      next_midnight_ = next_midnight_after(now);  // try again at the following midnight
    }
  }
  append(now, line, droppable);
}

std::filesystem::path DailyFileWriter::current_path() const {
  std::shared_lock lock(mutex_);
  return path_;
}

}  // namespace tarvelo::log
