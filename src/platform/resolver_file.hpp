#pragma once
// The resolver configuration file (resolv.conf of the current network namespace), through which
// this platform applies the DNS client's settings.
//
// A write replaces the file atomically: a temporary file in the same folder, flushed and renamed
// over the name. A symbolic link at the name (a resolver manager's) is thereby replaced by our
// file, never followed into its target. The first replacement keeps the original (its bytes and
// mode, the link and its target, or the fact that there was no file) in the state folder, flushed
// to disk before the file is touched; restoring puts exactly that back and forgets it. An original
// therefore survives a crash of the process, and the next process restores it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvelo::platform {

class ResolverFile {
 public:
  ResolverFile(std::filesystem::path file, std::filesystem::path state_dir);

  const std::filesystem::path& path() const { return file_; }
  // The name under which state about this file is kept in the state folder: "resolver-" and 16
  // hexadecimal digits of the SHA-256 of the file's path. The kept original is "<stem>.original".
  const std::string& state_stem() const { return stem_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }

  // The bytes of the file when it is a regular file; none when it is absent, a link or unreadable.
  std::optional<std::string> current() const;

  // Makes the file a regular file holding `text`, keeping the original first when none is kept.
  // A file that already holds exactly `text` is left alone.
  Result<void> replace(std::string_view text);

  // Puts the kept original back and forgets it. False when no original is kept: nothing changes.
  Result<bool> restore();

  bool original_kept() const;

 private:
  Result<void> keep_original();

  std::filesystem::path file_;
  std::filesystem::path state_dir_;
  std::string stem_;
};

}  // namespace tarvelo::platform
