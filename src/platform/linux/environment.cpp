#include "platform/environment.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tarvelo::platform {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!valid_utf8(text)) return std::nullopt;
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
  return "";
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  auto value = env_var(std::string(known_folder_variable(folder)).c_str());
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

std::filesystem::path state_root() {
  if (auto root = env_var("TARVELO_STATE_ROOT"); root && !root->empty()) return *root;
  return "/var/lib/tarvelo";
}

std::filesystem::path known_folder_or_default(KnownFolder folder) {
  if (auto path = known_folder(folder); path && !path->empty()) return *path;
  return state_root() / known_folder_variable(folder);
}

}  // namespace tarvelo::platform
