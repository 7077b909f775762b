#pragma once
// Small file helpers of the profile service: a temporary name beside a target, and a whole-file
// replacement through such a temporary file and a rename.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvelo::service {

// A fresh name in the target's folder, "<.name>.<pid>-<n>-<random>.tmp": hidden, never with the
// target's extension, unique within the process and unlikely across processes.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Creates the folder of `target` with its missing ancestors, writes `bytes` to a temporary file
// beside it and renames that over `target`; removes the temporary file on any failure. The error
// text is the system's text of the step that failed ("Permission denied (os error 13)").
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// The system's text for an errno value, in the form "Permission denied (os error 13)".
std::string os_error_text(int errno_value);

}  // namespace tarvelo::service
