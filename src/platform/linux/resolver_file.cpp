#include "platform/resolver_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/safe_file.hpp"

namespace tarvelo::platform {

namespace {

// The kept original: a first line naming its kind ("file <octal mode>", "link" or "absent"), a
// second line with the resolver file's path (for whoever reads the state folder), then the
// file's bytes or the link's target.
struct Original {
  enum class Kind { File, Link, Absent } kind = Kind::Absent;
  mode_t mode = 0644;
  std::string payload;
};

std::string encode(const Original& o, const std::filesystem::path& file) {
  std::string head;
  switch (o.kind) {
    case Original::Kind::File: head = fmt::format("file {:o}", static_cast<unsigned>(o.mode)); break;
    case Original::Kind::Link: head = "link"; break;
    case Original::Kind::Absent: head = "absent"; break;
  }
  return fmt::format("{}\n{}\n", head, file.string()) + o.payload;
}

std::optional<Original> decode(std::string_view bytes) {
  const auto first = bytes.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = bytes.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view head = bytes.substr(0, first);
  Original o;
  o.payload = std::string(bytes.substr(second + 1));
  if (head == "link") {
    o.kind = Original::Kind::Link;
  } else if (head == "absent") {
    o.kind = Original::Kind::Absent;
  } else if (head.starts_with("file ") && head.size() > 5 && head.size() <= 9) {
    unsigned mode = 0;
    for (char c : head.substr(5)) {
      if (c < '0' || c > '7') return std::nullopt;
      mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    o.kind = Original::Kind::File;
    o.mode = static_cast<mode_t>(mode & 07777);
  } else {
    return std::nullopt;
  }
  return o;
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

}  // namespace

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

Result<void> ResolverFile::keep_original() {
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
  auto state = open_folder(state_dir_, {}, true, 0700);
  if (!state) return fail("state folder {}: {}", state_dir_.string(), io_text(state.error()));
  if (auto w = write_file_atomic_at(state->get(), stem_ + ".original", encode(o, file_), 0600); !w)
    return fail("keeping the resolver file's original: {}", io_text(w.error()));
  return {};
}

Result<void> ResolverFile::replace(std::string_view text) {
  if (auto now = current(); now && *now == text) return {};
  if (!original_kept()) {
    if (auto r = keep_original(); !r) return r;
  }
  auto dir = parent_folder(file_);
  if (!dir) return fail("resolver folder {}: {}", file_.parent_path().string(), io_text(dir.error()));
  if (auto w = write_file_atomic_at(dir->get(), file_.filename().string(), text, 0644); !w)
    return fail("resolver file {} could not be written: {}", file_.string(), io_text(w.error()));
  return {};
}

Result<bool> ResolverFile::restore() {
  auto state = open_folder(state_dir_, {}, false, 0);
  if (!state) return false;
  const std::string record = stem_ + ".original";
  auto bytes = read_file_at(state->get(), record);
  if (!bytes) {
    if (is_not_found(bytes.error())) return false;
    return fail("kept original of {}: {}", file_.string(), io_text(bytes.error()));
  }
  auto original = decode(*bytes);
  if (!original) return fail("kept original of {} is damaged", file_.string());
  auto dir = parent_folder(file_);
  if (!dir) return fail("resolver folder {}: {}", file_.parent_path().string(), io_text(dir.error()));
  const std::string name = file_.filename().string();
  switch (original->kind) {
    case Original::Kind::File:
      if (auto w = write_file_atomic_at(dir->get(), name, original->payload, original->mode); !w)
        return fail("resolver file {} could not be restored: {}", file_.string(), io_text(w.error()));
      break;
    case Original::Kind::Link: {
      const std::string tmp = temp_name(name);
      if (::symlinkat(original->payload.c_str(), dir->get(), tmp.c_str()) != 0)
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
  if (auto r = remove_file_at(state->get(), record); !r && !is_not_found(r.error()))
    return fail("kept original of {} could not be removed: {}", file_.string(), io_text(r.error()));
  return true;
}

}  // namespace tarvelo::platform
