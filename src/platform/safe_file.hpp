#pragma once
// Whole-file reads and writes that neither tear nor follow symbolic links.
//
// The service keeps its state in files (credential files, the credential vault, the registry tree,
// the fallback device id, the active profile, the rule-set file cache). These helpers give them one
// safe form:
//  - the folders below a trusted base are opened one component at a time without following a
//    symbolic link, and created with the caller's mode when missing;
//  - a write goes to a fresh temporary file in the same folder (created exclusively, with the final
//    mode), is flushed to disk and renamed over the final name, so a reader sees the old bytes or the
//    new bytes, never an empty or partial file;
//  - the final file is opened without following a symbolic link.
// The base folder itself (a known folder from the environment) is trusted and followed.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvelo::platform {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

template <class T>
using IoResult = std::expected<T, std::error_code>;

// An I/O error as the service logs it: "<system message> (os error <n>)".
std::string io_error_text(const std::error_code& ec);

// Whether the error means "the file or a folder on its path does not exist".
bool is_not_found(const std::error_code& ec);

// Opens the folder base/components[0]/components[1]/... . `base` is followed as given; each of the
// components is opened without following a symbolic link. With `create`, missing components are
// created with `mode` (exactly, whatever the umask) and `base` with its missing ancestors.
IoResult<UniqueFd> open_folder(const std::filesystem::path& base, const std::vector<std::string>& components,
                               bool create, mode_t mode);

// Reads a whole regular file in `dir` without following a symbolic link.
IoResult<std::string> read_file_at(int dir, std::string_view name);

// Replaces `name` in `dir` atomically with `bytes`: a new temporary file beside it (created
// exclusively with `mode`, never through a symbolic link), fsync, rename over `name` (a symbolic
// link standing there is replaced, not followed), fsync of the folder. The temporary file is
// removed again when any step fails.
IoResult<void> write_file_atomic_at(int dir, std::string_view name, std::string_view bytes, mode_t mode);

// Writes the content of a file being replaced to its open temporary file. False ends the
// replacement (the temporary file is removed and the result is `std::errc::operation_canceled`);
// the filler keeps its own account of why.
using FileFiller = std::function<bool(int fd)>;

// The same with the content written by `fill` (a download streamed into place, say).
IoResult<void> write_file_atomic_at(int dir, std::string_view name, const FileFiller& fill, mode_t mode);

// The same for a path: the folder of `target` is created with its missing ancestors (default
// permissions under the umask) and opened as given, like a base folder; then `target`'s file name
// is replaced in it.
IoResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode);
IoResult<void> write_file_atomic(const std::filesystem::path& target, const FileFiller& fill, mode_t mode);

// Creates `name` in `dir` holding `bytes` only when no such name exists yet (temporary file plus a
// link that never replaces). Fails with EEXIST when another writer was first.
IoResult<void> create_file_exclusive_at(int dir, std::string_view name, std::string_view bytes, mode_t mode);

// Removes `name` from `dir` (a symbolic link itself, never its target).
IoResult<void> remove_file_at(int dir, std::string_view name);

}  // namespace tarvelo::platform
