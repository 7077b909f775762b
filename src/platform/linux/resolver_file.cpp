#include "platform/resolver_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/safe_file.hpp"

namespace tarvelo::platform {

namespace {

constexpr std::string_view kTarget = "tarvelo_platform::resolver_file";

// Digest of a text written into the file: SHA-256, 64 lower-case hexadecimal digits.
std::string digest(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

bool is_digest(std::string_view s) {
  return s.size() == 2 * SHA256_DIGEST_LENGTH &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string io_text(const std::error_code& ec) { return io_error_text(ec); }
std::error_code last_error() { return {errno, std::generic_category()}; }

std::string temp_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return fmt::format(".{}.tmp.{}.{}", name, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
}

std::string stem_for(const std::filesystem::path& file) {
  const std::string text = file.string();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out = "resolver-";
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The folder that holds the resolver file; trusted as configured (it is /etc or a test's folder).
IoResult<UniqueFd> parent_folder(const std::filesystem::path& file) {
  const auto parent = file.parent_path();
  return open_folder(parent.empty() ? std::filesystem::path(".") : parent, {}, false, 0);
}

// Whether `name` in `dir` is the root of a mount: a file mounted over the name, which no rename can
// replace. The kernel says so directly where it can; otherwise the mount ids of the file and its
// folder tell. Unknown counts as no (the rename's EBUSY then tells).
bool is_mount_point(int dir, const std::string& name) {
  struct statx file {};
  if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &file) != 0) return false;
  if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct statx folder {};
  if ((file.stx_mask & STATX_MNT_ID) == 0 || ::statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) != 0 ||
      (folder.stx_mask & STATX_MNT_ID) == 0) {
    return false;
  }
  return file.stx_mnt_id != folder.stx_mnt_id;
}

std::atomic<ResolverFile::InPlaceWriteHook> g_in_place_write_hook{nullptr};

// Writes `bytes` into the regular file `name` itself: over its old bytes from the start, then cut
// to their length, so that a reader meanwhile never finds it empty; flushed to disk. The file keeps
// its identity, owner and mode.
IoResult<void> write_in_place(int dir, const std::string& name, std::string_view bytes) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  off_t at = 0;
  while (static_cast<std::size_t>(at) < bytes.size()) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data() + at, bytes.size() - static_cast<std::size_t>(at), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    at += n;
  }
  if (const auto hook = g_in_place_write_hook.load(); hook != nullptr && !hook()) {
    return std::unexpected(std::make_error_code(std::errc::interrupted));
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd.get()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// Makes `name` in `dir` a regular file holding `bytes`: replaced atomically, or written in place
// when it is a mount point.
IoResult<void> write_resolver(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
  if (is_mount_point(dir, name)) return write_in_place(dir, name, bytes);
  auto written = write_file_atomic_at(dir, name, bytes, mode);
  if (!written && written.error() == std::errc::device_or_resource_busy) return write_in_place(dir, name, bytes);
  return written;
}

}  // namespace

// The kept original: a first line naming its kind ("file <octal mode>", "link" or "absent"),
// followed by " written=" and the digests of the texts written since, separated by commas (a record
// of an earlier version has none); a second line with the resolver file's path (for whoever reads
// the state folder); then the file's bytes or the link's target.
struct ResolverFile::Original {
  enum class Kind { File, Link, Absent } kind = Kind::Absent;
  mode_t mode = 0644;
  std::string payload;
  std::vector<std::string> written;

  std::string encode(const std::filesystem::path& file) const {
    std::string head;
    switch (kind) {
      case Kind::File: head = fmt::format("file {:o}", static_cast<unsigned>(mode)); break;
      case Kind::Link: head = "link"; break;
      case Kind::Absent: head = "absent"; break;
    }
    for (std::size_t i = 0; i < written.size(); ++i) head += (i == 0 ? " written=" : ",") + written[i];
    return fmt::format("{}\n{}\n", head, file.string()) + payload;
  }

  static std::optional<Original> decode(std::string_view bytes) {
    const auto first = bytes.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = bytes.find('\n', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view head = bytes.substr(0, first);
    Original o;
    o.payload = std::string(bytes.substr(second + 1));
    if (const auto at = head.find(" written="); at != std::string_view::npos) {
      std::string_view list = head.substr(at + 9);
      head = head.substr(0, at);
      while (!list.empty()) {
        const auto comma = std::min(list.find(','), list.size());
        if (!is_digest(list.substr(0, comma))) return std::nullopt;
        o.written.emplace_back(list.substr(0, comma));
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
      if (o.written.empty()) return std::nullopt;
    }
    if (head == "link") {
      o.kind = Kind::Link;
    } else if (head == "absent") {
      o.kind = Kind::Absent;
    } else if (head.starts_with("file ") && head.size() > 5 && head.size() <= 9) {
      unsigned mode = 0;
      for (char c : head.substr(5)) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<unsigned>(c - '0');
      }
      o.kind = Kind::File;
      o.mode = static_cast<mode_t>(mode & 07777);
    } else {
      return std::nullopt;
    }
    return o;
  }

  bool wrote(std::string_view text) const {
    return std::find(written.begin(), written.end(), digest(text)) != written.end();
  }
};

void ResolverFile::set_in_place_write_hook(InPlaceWriteHook hook) { g_in_place_write_hook.store(hook); }

// A write in place that is cut short (a kill or a power loss between the new bytes and the cut to
// their length) leaves `text` followed by the tail of what the file held: its digest is noted too.
// (A replacement by rename leaves the old file or the new one, never a mix; noting it costs nothing.)
void ResolverFile::note_cut_short(Original& o, std::string_view text, std::string_view before) {
  if (before.size() <= text.size()) return;
  std::string mix(text);
  mix += before.substr(text.size());
  if (!o.wrote(mix)) o.written.push_back(digest(mix));
}

ResolverFile::ResolverFile(std::filesystem::path file, std::filesystem::path state_dir)
    : file_(std::move(file)), state_dir_(std::move(state_dir)), stem_(stem_for(file_)) {}

std::optional<std::string> ResolverFile::current() const {
  auto dir = parent_folder(file_);
  if (!dir) return std::nullopt;
  auto bytes = read_file_at(dir->get(), file_.filename().string());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool ResolverFile::original_kept() const {
  auto state = open_folder(state_dir_, {}, false, 0);
  if (!state) return false;
  struct stat st {};
  return ::fstatat(state->get(), (stem_ + ".original").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::optional<ResolverFile::Original>> ResolverFile::load_original() const {
  auto state = open_folder(state_dir_, {}, false, 0);
  if (!state) return std::nullopt;
  auto bytes = read_file_at(state->get(), stem_ + ".original");
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::nullopt;
    return fail("kept original of {}: {}", file_.string(), io_text(bytes.error()));
  }
  auto original = Original::decode(*bytes);
  if (!original) return fail("kept original of {} is damaged", file_.string());
  return original;
}

Result<ResolverFile::Original> ResolverFile::capture() const {
  auto dir = parent_folder(file_);
  if (!dir) return fail("resolver folder {}: {}", file_.parent_path().string(), io_text(dir.error()));
  const std::string name = file_.filename().string();
  Original o;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail("resolver file {}: {}", file_.string(), io_text(last_error()));
    o.kind = Original::Kind::Absent;
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(dir->get(), name.c_str(), target.data(), target.size());
    if (n < 0) return fail("resolver link {}: {}", file_.string(), io_text(last_error()));
    target.resize(static_cast<std::size_t>(n));
    o.kind = Original::Kind::Link;
    o.payload = std::move(target);
  } else if (S_ISREG(st.st_mode)) {
    auto bytes = read_file_at(dir->get(), name);
    if (!bytes) return fail("resolver file {}: {}", file_.string(), io_text(bytes.error()));
    o.kind = Original::Kind::File;
    o.mode = st.st_mode & 07777;
    o.payload = std::move(*bytes);
  } else {
    return fail("resolver file {} is neither a file nor a link", file_.string());
  }
  return o;
}

Result<void> ResolverFile::store_original(const Original& original) const {
  auto state = open_folder(state_dir_, {}, true, 0700);
  if (!state) return fail("state folder {}: {}", state_dir_.string(), io_text(state.error()));
  if (auto w = write_file_atomic_at(state->get(), stem_ + ".original", original.encode(file_), 0600); !w)
    return fail("keeping the resolver file's original: {}", io_text(w.error()));
  return {};
}

Result<void> ResolverFile::forget_original() const {
  auto state = open_folder(state_dir_, {}, false, 0);
  if (!state) return {};
  if (auto r = remove_file_at(state->get(), stem_ + ".original"); !r && !is_not_found(r.error()))
    return fail("kept original of {} could not be removed: {}", file_.string(), io_text(r.error()));
  return {};
}

Result<void> ResolverFile::replace(std::string_view text) {
  const auto now = current();
  if (now && *now == text) return {};
  auto kept = load_original();
  if (!kept) return std::unexpected(kept.error());
  Original o;
  if (*kept && (*kept)->written.empty()) {
    // Kept by an earlier version, which noted nothing of what it wrote: what stands there counts.
    o = std::move(**kept);
    if (now) o.written.push_back(digest(*now));
  } else if (*kept && now && (*kept)->wrote(*now)) {
    // The file holds what was written last (or, after a crash between the two writes, before).
    o = std::move(**kept);
    o.written = {digest(*now)};
  } else {
    if (*kept) {
      TLOG_WARN(kTarget, fmt::format("resolver file {} was changed by another program during the session; its content "
                                     "is kept as the original",
                                     file_.string()));
    }
    auto captured = capture();
    if (!captured) return std::unexpected(captured.error());
    o = std::move(*captured);
  }
  o.written.insert(o.written.begin(), digest(text));
  if (now) note_cut_short(o, text, *now);
  // Noted before the file changes: whatever happens next, the record names every text the file may
  // hold of ours.
  if (auto r = store_original(o); !r) return r;
  auto dir = parent_folder(file_);
  if (!dir) return fail("resolver folder {}: {}", file_.parent_path().string(), io_text(dir.error()));
  if (auto w = write_resolver(dir->get(), file_.filename().string(), text, 0644); !w)
    return fail("resolver file {} could not be written: {}", file_.string(), io_text(w.error()));
  return {};
}

Result<ResolverFile::Restored> ResolverFile::restore() {
  auto kept = load_original();
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) return Restored::Nothing;
  const Original& original = **kept;
  const auto now = current();
  if (original.kind == Original::Kind::File && now && *now == original.payload) {
    // Back already, by whatever means: nothing to write.
    if (auto r = forget_original(); !r) return std::unexpected(r.error());
    return Restored::Original;
  }
  if (!original.written.empty() && !(now && original.wrote(*now))) {
    if (auto r = forget_original(); !r) return std::unexpected(r.error());
    TLOG_WARN(kTarget, fmt::format("resolver file {} was changed by another program during the session; its content is "
                                   "kept",
                                   file_.string()));
    return Restored::NewerContentKept;
  }
  auto dir = parent_folder(file_);
  if (!dir) return fail("resolver folder {}: {}", file_.parent_path().string(), io_text(dir.error()));
  const std::string name = file_.filename().string();
  switch (original.kind) {
    case Original::Kind::File:
      if (now) {
        // What the file holds now is ours (or counts as ours), and so is what a write cut short
        // leaves of it: noted before the file changes, as for a replacement.
        Original noted = original;
        if (!noted.wrote(*now)) noted.written.push_back(digest(*now));
        note_cut_short(noted, noted.payload, *now);
        if (noted.written != original.written) {
          if (auto r = store_original(noted); !r) return std::unexpected(r.error());
        }
      }
      if (auto w = write_resolver(dir->get(), name, original.payload, original.mode); !w)
        return fail("resolver file {} could not be restored: {}", file_.string(), io_text(w.error()));
      break;
    case Original::Kind::Link: {
      const std::string tmp = temp_name(name);
      if (::symlinkat(original.payload.c_str(), dir->get(), tmp.c_str()) != 0)
        return fail("resolver link {} could not be restored: {}", file_.string(), io_text(last_error()));
      if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) {
        const auto ec = last_error();
        ::unlinkat(dir->get(), tmp.c_str(), 0);
        return fail("resolver link {} could not be restored: {}", file_.string(), io_text(ec));
      }
      ::fsync(dir->get());
      break;
    }
    case Original::Kind::Absent:
      if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return fail("resolver file {} could not be removed: {}", file_.string(), io_text(last_error()));
      break;
  }
  if (auto r = forget_original(); !r) return std::unexpected(r.error());
  return Restored::Original;
}

}  // namespace tarvelo::platform
