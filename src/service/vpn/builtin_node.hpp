#pragma once
// The built-in node: a Corvanta server that can be chosen by a fixed id without asking the backend.
//
// Its server address, user UUID and password are deployment values, never part of the program:
// they come from the settings file "builtin-node.toml" under the state root,
//
//     server_address = "192.0.2.10"
//     uuid = "0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e"
//     password = "..."
//
// which must be a regular file owned by the service's user and readable by nobody else (it holds
// the password). Without a usable file the built-in node is absent, and choosing its id fails with
// an error of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::service {

inline constexpr std::string_view kBuiltinNodeGuid = "2b50f283-e966-1193-bd6e-aadfba923e10";
inline constexpr std::string_view kBuiltinNodeName = "ygkrq-ijqzhlhz";
inline constexpr std::string_view kBuiltinNodeFile = "builtin-node.toml";
inline constexpr std::uint16_t kBuiltinNodePort = 64001;
inline constexpr std::uint16_t kBuiltinNodeMtu = 1420;

// The deployment values.
struct BuiltinNodeSettings {
  std::string server_address;  // an IP address
  std::string uuid;
  std::string password;
};

// What a connect to the built-in node uses; a fresh record for each match.
struct BuiltinNodeConfig {
  std::string server_address;
  std::string uuid;
  std::string password;
  std::vector<std::string> dns_servers{"8.8.8.8", "1.1.1.1"};
  std::uint16_t server_port = kBuiltinNodePort;
  std::uint16_t mtu = kBuiltinNodeMtu;
};

// Whether the id is one of the built-in node's two ids, byte for byte.
bool is_builtin_node_id(std::string_view node_id);

// The built-in node's configuration when `node_id` is one of its ids and the settings exist.
std::optional<BuiltinNodeConfig> builtin_node_config(std::string_view node_id,
                                                     const std::optional<BuiltinNodeSettings>& settings);

// Reads "<state_root>/builtin-node.toml". Absent without the file (nothing logged), and absent with
// a WARN line when the file is unsafe (not a regular file of the service's user, or open to other
// users) or unusable (not TOML, a value missing, an address that is not an IP address, a UUID that
// does not parse, an empty password).
std::optional<BuiltinNodeSettings> load_builtin_node_settings(const std::filesystem::path& state_root);

}  // namespace tarvelo::service
