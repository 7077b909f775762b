#include "platform/safe_file.hpp"

#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarvelo::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::string temp_name(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  return fmt::format(".{}.tmp.{}.{}", name, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a new temporary file in `dir`, flushed to disk; returns its name.
IoResult<std::string> write_temp(int dir, std::string_view name, std::string_view bytes, mode_t mode) {
  const std::string tmp = temp_name(name);
  UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  // The umask may have narrowed the mode; it never widens it, so set it exactly.
  IoResult<void> r;
  if (::fchmod(fd.get(), mode) != 0) r = std::unexpected(last_error());
  if (r) r = write_all(fd.get(), bytes);
  if (r && ::fsync(fd.get()) != 0) r = std::unexpected(last_error());
  if (!r) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(r.error());
  }
  return tmp;
}

}  // namespace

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

bool is_not_found(const std::error_code& ec) {
  return ec.category() == std::generic_category() && ec.value() == ENOENT;
}

IoResult<UniqueFd> open_folder(const std::filesystem::path& base, const std::vector<std::string>& components,
                               bool create, mode_t mode) {
  if (create && !base.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return std::unexpected(ec);
  }
  const std::string start = base.empty() ? std::string(".") : base.string();
  UniqueFd dir(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(last_error());
  for (const auto& component : components) {
    if (component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string::npos || component.find('\0') != std::string::npos) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    int fd = ::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      bool created = true;
      if (::mkdirat(dir.get(), component.c_str(), mode) != 0) {
        if (errno != EEXIST) return std::unexpected(last_error());
        created = false;
      }
      fd = ::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // mkdirat applies the umask; give a folder made here exactly the mode asked for.
      if (fd >= 0 && created) ::fchmod(fd, mode);
    }
    if (fd < 0) return std::unexpected(last_error());
    dir = UniqueFd(fd);
  }
  return dir;
}

IoResult<std::string> read_file_at(int dir, std::string_view name) {
  const std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string out;
  char buf[4096];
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

IoResult<void> write_file_atomic_at(int dir, std::string_view name, std::string_view bytes, mode_t mode) {
  auto tmp = write_temp(dir, name, bytes, mode);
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

IoResult<void> create_file_exclusive_at(int dir, std::string_view name, std::string_view bytes, mode_t mode) {
  auto tmp = write_temp(dir, name, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  const std::string n(name);
  // linkat never replaces an existing name, so of two racing creators exactly one wins.
  const int rc = ::linkat(dir, tmp->c_str(), dir, n.c_str(), 0);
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

namespace {

using tarvelo::utf8_sequence_length;

// Length of the longest prefix of an invalid sequence at s[i] that a decoder replaces as one
// unit (the maximal subpart of a well-formed sequence), at least 1.
std::size_t invalid_unit(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xc0) != 0x80) break;
  }
  return k;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_unit(bytes, i);
    }
  }
  return out;
}

}  // namespace tarvelo::platform
