/*
 * Provides file primitives that work relative to directory descriptors: opening a chain of folders
 * without following symlinks, reading a regular file, replacing a file atomically and creating one
 * exclusively. Both writers first fill a hidden temporary file in the target directory through a
 * caller's FileFiller, set its exact mode and fsync it. They then publish it under the final name,
 * by renameat to replace or by linkat to create exclusively, and fsync the directory. The string
 * overloads wrap the bytes in a filler that keeps the write's own error, so callers get that error
 * rather than a generic cancellation. UniqueFd owns one descriptor and closes it on destruction or
 * reassignment.
 */
#include "platform/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tarvelo::platform {

namespace {

// Reads errno at once, so it must be called before any other libc call that could overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Hidden, never with the final name's extension, unique within the process and not guessable from
// outside it (a name planted in advance only makes the exclusive create fail).
std::string temp_name(std::string_view name) {
  // Shared by all threads; relaxed ordering is enough because only the uniqueness of each fetched
  // value matters.
  static std::atomic<unsigned> counter{0};
  // One generator per thread, seeded once from random_device, so no locking is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Name "a.json" in pid 42 at counter 3 gives ".a.json.tmp.42.3." plus eight hex digits: the
  // leading dot hides it and the suffix keeps ".json" off the end.
  return fmt::format(".{}.tmp.{}.{}.{:08x}", name, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed),
                     rng() & 0xffffffffu);
}

// Loops because write may accept fewer bytes than asked; EINTR retries the same remainder.
IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A short write advances the view by the accepted count, and the next pass sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a new temporary file in `dir` through `fill`, flushed to disk; returns its name.
IoResult<std::string> write_temp(int dir, std::string_view name, const FileFiller& fill, mode_t mode) {
  const std::string tmp = temp_name(name);
  // O_EXCL makes an existing name fail instead of being reused, and O_NOFOLLOW refuses a symlink
  // planted at that name.
  UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  // The umask may have narrowed the mode; it never widens it, so set it exactly.
  IoResult<void> r;
  // r starts as success and each later step runs only while it still holds, so the first failure
  // is the one reported.
  if (::fchmod(fd.get(), mode) != 0) r = std::unexpected(last_error());
  // A filler that returns false is reported as operation_canceled; the string overloads keep the
  // filler's real error separately.
  if (r && !fill(fd.get())) r = std::unexpected(std::make_error_code(std::errc::operation_canceled));
  if (r && ::fsync(fd.get()) != 0) r = std::unexpected(last_error());
  // release() hands the descriptor to close so its result can be checked and the destructor does
  // not close it a second time.
  if (r && ::close(fd.release()) != 0) r = std::unexpected(last_error());
  // On any failure the temporary is unlinked so no hidden file is left behind.
  if (!r) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(r.error());
  }
  return tmp;
}

// The lambda holds the view and a reference to outcome, so both must outlive every call of the
// returned filler.
FileFiller bytes_filler(std::string_view bytes, IoResult<void>& outcome) {
  return [bytes, &outcome](int fd) {
    outcome = write_all(fd, bytes);
    return outcome.has_value();
  };
}

}  // namespace

// Self-assignment is skipped; otherwise the held descriptor would be closed and then adopted
// again.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string io_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Only a generic-category ENOENT counts; another category's error with the same number does not.
bool is_not_found(const std::error_code& ec) {
  return ec.category() == std::generic_category() && ec.value() == ENOENT;
}

// The base is opened with ordinary path lookup, then each component is opened relative to the
// previous one with O_NOFOLLOW, so no component may be a symlink. With create, the base chain is
// made by create_directories and each missing component by mkdirat.
IoResult<UniqueFd> open_folder(const std::filesystem::path& base, const std::vector<std::string>& components,
                               bool create, mode_t mode) {
  if (create && !base.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return std::unexpected(ec);
  }
  // An empty base means the current directory.
  const std::string start = base.empty() ? std::string(".") : base.string();
  UniqueFd dir(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(last_error());
  for (const auto& component : components) {
    // Checked per component, so {"a", "..", "b"} opens "a" and then fails at ".." with
    // invalid_argument before any lookup of it.
    if (component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string::npos || component.find('\0') != std::string::npos) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    int fd = ::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only ENOENT leads to creation; any other error, such as ENOTDIR, falls through to the check
    // below.
    if (fd < 0 && errno == ENOENT && create) {
      bool created = true;
      if (::mkdirat(dir.get(), component.c_str(), mode) != 0) {
        // EEXIST means another process made the folder between the lookup and mkdirat; it is then
        // opened, but its mode is left as that process set it.
        if (errno != EEXIST) return std::unexpected(last_error());
        created = false;
      }
      fd = ::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // mkdirat applies the umask; give a folder made here exactly the mode asked for.
      if (fd >= 0 && created) ::fchmod(fd, mode);
    }
    // errno still holds the error of the last failing openat.
    if (fd < 0) return std::unexpected(last_error());
    // Move-assigning closes the parent's descriptor, so only the deepest folder stays open.
    dir = UniqueFd(fd);
  }
  return dir;
}

IoResult<std::string> read_file_at(int dir, std::string_view name) {
  const std::string n(name);
  // O_NOFOLLOW refuses a symlink, and fstat on the opened descriptor checks the very file that is
  // then read.
  UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // A FIFO, device or directory gives invalid_argument instead of being read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string out;
  char buf[4096];
  // Reads 4096-byte chunks until read returns zero at end of file, retrying on EINTR.
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// renameat replaces any existing name in one step, so readers see the old content or the new,
// whole; on failure the temporary is unlinked and the rename's errno, captured first, is returned.
IoResult<void> write_file_atomic_at(int dir, std::string_view name, const FileFiller& fill, mode_t mode) {
  auto tmp = write_temp(dir, name, fill, mode);
  if (!tmp) return std::unexpected(tmp.error());
  const std::string n(name);
  if (::renameat(dir, tmp->c_str(), dir, n.c_str()) != 0) {
    const auto ec = last_error();
    ::unlinkat(dir, tmp->c_str(), 0);
    return std::unexpected(ec);
  }
  ::fsync(dir);
  return {};
}

// When the write itself failed, written holds its errno, which is returned in place of r's
// operation_canceled.
IoResult<void> write_file_atomic_at(int dir, std::string_view name, std::string_view bytes, mode_t mode) {
  IoResult<void> written;
  auto r = write_file_atomic_at(dir, name, bytes_filler(bytes, written), mode);
  if (!written) return written;
  return r;
}

// A target such as "dir/" has an empty filename and gives invalid_argument; otherwise the parent
// chain is created and the write runs relative to it.
IoResult<void> write_file_atomic(const std::filesystem::path& target, const FileFiller& fill, mode_t mode) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec);
  }
  // The parent is resolved by ordinary path lookup, symlinks included; only the final name is
  // handled relative to the descriptor.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(last_error());
  return write_file_atomic_at(dir.get(), name, fill, mode);
}

IoResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  IoResult<void> written;
  auto r = write_file_atomic(target, bytes_filler(bytes, written), mode);
  if (!written) return written;
  return r;
}

// The content is written and synced under a temporary name, then hard-linked to the final name, so
// it appears whole or not at all; linkat fails with EEXIST when the name exists.
IoResult<void> create_file_exclusive_at(int dir, std::string_view name, std::string_view bytes, mode_t mode) {
  IoResult<void> written;
  auto tmp = write_temp(dir, name, bytes_filler(bytes, written), mode);
  // The filler's own write error comes before the temporary file's error.
  if (!written) return written;
  if (!tmp) return std::unexpected(tmp.error());
  const std::string n(name);
  // linkat never replaces an existing name, so of two racing creators exactly one wins.
  const int rc = ::linkat(dir, tmp->c_str(), dir, n.c_str(), 0);
  // errno is captured before unlinkat can change it; the temporary is removed whether or not the
  // link succeeded, leaving one link on success.
  const auto ec = rc != 0 ? last_error() : std::error_code{};
  ::unlinkat(dir, tmp->c_str(), 0);
  if (rc != 0) return std::unexpected(ec);
  ::fsync(dir);
  return {};
}

IoResult<void> remove_file_at(int dir, std::string_view name) {
  const std::string n(name);
  if (::unlinkat(dir, n.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace tarvelo::platform
