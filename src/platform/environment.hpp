#pragma once
// Process environment, known folders and the executable's path.
//
// The service reads its folders from the environment variables a Windows machine would give it
// (APPDATA, LOCALAPPDATA, PROGRAMDATA); where the system itself would fall back to a built-in
// folder, this platform falls back to a folder under the state root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvelo::platform {

// The value of an environment variable when it is set and valid UTF-8 text (possibly empty).
std::optional<std::string> env_var(const char* name);

// The full path of the running executable.
Result<std::filesystem::path> current_exe();

enum class KnownFolder { RoamingAppData, LocalAppData, ProgramData };

// The environment variable that names a known folder ("APPDATA", "LOCALAPPDATA", "PROGRAMDATA").
std::string_view known_folder_variable(KnownFolder folder);

// The folder as the environment gives it: set and valid text, otherwise none.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// Root of the service's machine-wide state: TARVELO_STATE_ROOT when set and non-empty, otherwise
// /var/lib/tarvelo. Stand-ins for Windows' own folders (the registry, the credential vault, the
// service table, fallback known folders) live below it.
std::filesystem::path state_root();

// The known folder, falling back to "<state root>/<variable name>" when the environment has none
// or an empty one (the place Windows' own default would be).
std::filesystem::path known_folder_or_default(KnownFolder folder);

}  // namespace tarvelo::platform
