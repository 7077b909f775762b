/*
 * Replaces whole files through a uniquely named temporary file beside the target and a rename. It
 * also turns errno values into the service's error text. replace_file creates the folder, names
 * the temporary file with temporary_sibling, writes it through write_all, then syncs, closes and
 * renames it. On any failed step it removes the temporary file and returns the first error.
 */
#include "service/profiles/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace tarvelo::service {

std::string os_error_text(int errno_value) {
  return fmt::format("{} (os error {})", std::generic_category().message(errno_value), errno_value);
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  // The counter is shared by all threads and keeps names apart within the process. The per-thread
  // random part keeps them apart across processes.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // For example, the target "a/rules.json" in process 42, with the counter at 0, gives
  // "a/.rules.json.42-0-<8 hex digits or fewer>.tmp".
  auto name = fmt::format(".{}.{}-{}-{:x}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1),
                          rng() & 0xffffffffu);
  return target.parent_path() / name;
}

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried, and a short write loops over the bytes that are left.
      if (errno == EINTR) continue;
      return std::unexpected(Error(os_error_text(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(Error(os_error_text(ec.value())));
  }
  const auto temp = temporary_sibling(target);
  // O_EXCL refuses a name that already exists, so a file left behind under that name is never
  // written into.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error(os_error_text(errno)));
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(Error(os_error_text(errno)));
  // close is always attempted. Its error counts only when nothing failed earlier, so the first
  // error is the one returned.
  if (::close(fd) != 0 && written) written = std::unexpected(Error(os_error_text(errno)));
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = std::unexpected(Error(os_error_text(errno)));
  // Any failure, the rename included, leaves the temporary file behind, and it is removed here.
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace tarvelo::service
