/*
 * Gives the Linux build its view of the process environment: variables as UTF-8 text, the
 * executable path from /proc/self/exe, and Windows known folders taken from their environment
 * variables, falling back to folders under a state root.
 */
#include "platform/environment.hpp"

#include "common/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tarvelo::platform {


// An unset variable and one whose value is not valid UTF-8 both read as absent.
std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot determine the executable's path: {}", ec.message());
  return path;
}

std::string_view known_folder_variable(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData: return "APPDATA";
    case KnownFolder::LocalAppData: return "LOCALAPPDATA";
    case KnownFolder::ProgramData: return "PROGRAMDATA";
  }
  // A value outside the three listed folders gives an empty variable name.
  return "";
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  auto value = env_var(std::string(known_folder_variable(folder)).c_str());
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

// An empty TARVELO_STATE_ROOT counts as unset.
std::filesystem::path state_root() {
  if (auto root = env_var("TARVELO_STATE_ROOT"); root && !root->empty()) return *root;
  return "/var/lib/tarvelo";
}

// With the folder's variable unset or empty, the folder is the state root joined with the
// variable's name, e.g. /var/lib/tarvelo/APPDATA.
std::filesystem::path known_folder_or_default(KnownFolder folder) {
  if (auto path = known_folder(folder); path && !path->empty()) return *path;
  return state_root() / known_folder_variable(folder);
}

}  // namespace tarvelo::platform
