/*
 * Loads the built-in node's settings from a file that must be a small regular file of the
 * service's user, closed to other users. It checks the three values and keeps them as settings.
 * builtin_node_config then turns those settings into a fresh connect record when a node id
 * matches.
 */
#include "service/vpn/builtin_node.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <toml++/toml.h>

#include "common/log.hpp"
#include "platform/safe_file.hpp"
#include "service/vpn/corvanta_uuid.hpp"
#include "service/vpn/endpoint.hpp"

namespace tarvelo::service {

namespace {

constexpr std::string_view kTarget = "tarvelo_service::vpn";
constexpr off_t kMaxFileBytes = 64 * 1024;

std::optional<std::string> read_private_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open of a
  // FIFO from blocking until the fstat check rejects it. All later checks run on this descriptor,
  // so the file checked is the file read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // A missing file is the normal absent case and logs nothing.
    if (errno != ENOENT) {
      TLOG_WARN(kTarget, fmt::format("Built-in node settings ignored: cannot open {}: {}", path.string(),
                                     std::strerror(errno)));
    }
    return std::nullopt;
  }
  struct stat st{};
  // Any group or other permission bit fails: mode 0600 passes and 0640 is refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    TLOG_WARN(kTarget, fmt::format("Built-in node settings ignored: {} must be a regular file of the service's user "
                                   "that no other user can read or write",
                                   path.string()));
    return std::nullopt;
  }
  // Checked before the buffer is allocated at the file's size.
  if (st.st_size > kMaxFileBytes) {
    TLOG_WARN(kTarget, fmt::format("Built-in node settings ignored: {} is too large", path.string()));
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // An interrupted read is retried; end of file or an error stops the loop, and the text is cut to
  // the bytes read.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

bool is_builtin_node_id(std::string_view node_id) { return node_id == kBuiltinNodeGuid || node_id == kBuiltinNodeName; }

std::optional<BuiltinNodeConfig> builtin_node_config(std::string_view node_id,
                                                     const std::optional<BuiltinNodeSettings>& settings) {
  // Both the settings and a matching id are needed; DNS servers, port and MTU come from the
  // record's defaults.
  if (!settings || !is_builtin_node_id(node_id)) return std::nullopt;
  BuiltinNodeConfig config;
  config.server_address = settings->server_address;
  config.uuid = settings->uuid;
  config.password = settings->password;
  return config;
}

std::optional<BuiltinNodeSettings> load_builtin_node_settings(const std::filesystem::path& state_root) {
  const auto path = state_root / kBuiltinNodeFile;
  auto text = read_private_file(path);
  if (!text) return std::nullopt;

  auto unusable = [&](std::string_view why) -> std::optional<BuiltinNodeSettings> {
    TLOG_WARN(kTarget, fmt::format("Built-in node settings ignored: {}: {}", path.string(), why));
    return std::nullopt;
  };
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    return unusable(fmt::format("not valid TOML ({})", e.description()));
  }
  BuiltinNodeSettings s;
  const auto server = doc["server_address"].value<std::string>();
  const auto uuid = doc["uuid"].value<std::string>();
  const auto password = doc["password"].value<std::string>();
  // Each value must be present as a TOML string.
  if (!server || !uuid || !password) return unusable("server_address, uuid and password are required texts");
  if (!ip_literal(*server)) return unusable("server_address is not an IP address");
  // The UUID is parsed only to check it; the text as written is what is stored.
  if (auto parsed = parse_uuid_text(*uuid); !parsed) return unusable(fmt::format("uuid: {}", parsed.error()));
  if (password->empty()) return unusable("password is empty");
  s.server_address = std::string(unbracketed(*server));
  s.uuid = *uuid;
  s.password = *password;
  return s;
}

}  // namespace tarvelo::service
