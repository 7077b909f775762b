#pragma once
// The resolver configuration file (resolv.conf of the current network namespace), through which
// this platform applies the DNS client's settings.
//
// A write replaces the file atomically: a temporary file in the same folder, flushed and renamed
// over the name. A symbolic link at the name (a resolver manager's) is thereby replaced by our
// file, never followed into its target. A file that is a mount point (a bind mount, as `ip netns
// exec` and container runtimes make) cannot be replaced by a rename: it is written in place, the
// new bytes over the old and the rest cut off, and so is its original when it comes back.
//
// The first replacement keeps the original (its bytes and mode, the link and its target, or the
// fact that there was no file) in the state folder, flushed to disk before the file is touched,
// together with a digest of each text written since that may stand in the file; a write in place
// cut short by a kill or a power loss (the new text followed by the old file's tail) included. Restoring puts the
// original back and forgets it, but only while the file still holds what was written: a file that
// another program has rewritten meanwhile is newer than the original and stays as it is (logged at
// WARN, target tarvelo_platform::resolver_file). Likewise a replacement that finds the file
// rewritten by another program keeps that content as the original. An original therefore survives
// a crash of the process, and the next process restores it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // What a restore did.
  enum class Restored {
    Nothing,           // no original was kept: nothing changed
    Original,          // the kept original is back
    NewerContentKept,  // another program had rewritten the file: its content stays
  };
  // Puts the kept original back when the file still holds what was written, and forgets it.
  Result<Restored> restore();

  bool original_kept() const;

  // For tests: called by every write in place after the new bytes are written and before the file
  // is cut to their length. When it returns false the write ends there with an error, leaving the
  // file as a process killed at that moment would.
  using InPlaceWriteHook = bool (*)();
  static void set_in_place_write_hook(InPlaceWriteHook hook);

 private:
  struct Original;
  // The kept original; none when none is kept.
  Result<std::optional<Original>> load_original() const;
  // The file as it stands now, as an original to keep.
  Result<Original> capture() const;
  Result<void> store_original(const Original& original) const;
  Result<void> forget_original() const;
  static void note_cut_short(Original& original, std::string_view text, std::string_view before);

  std::filesystem::path file_;
  std::filesystem::path state_dir_;
  std::string stem_;
};

}  // namespace tarvelo::platform
