#pragma once
// Small value types shared by the IPC command and event records.

#include <cstdint>
#include <string_view>

namespace tarvelo::ipc {

// The action of a user routing rule.
enum class RuleAction : std::uint8_t { Proxy, Direct, Block };
std::string_view wire_name(RuleAction a);  // "proxy", "direct", "block"
std::string_view log_name(RuleAction a);   // "Proxy", "Direct", "Block"
bool parse_wire_name(std::string_view text, RuleAction& out);

// The origin of a routing rule.
enum class RuleSource : std::uint8_t { User, System };
std::string_view wire_name(RuleSource s);  // "user", "system"
std::string_view log_name(RuleSource s);

// The VPN state as the user interface sees it.
enum class VpnStatus : std::uint8_t { Disconnected, Connecting, Connected, Disconnecting, Reconnecting, Error };
std::string_view wire_name(VpnStatus s);  // "disconnected", ..., "error"
std::string_view log_name(VpnStatus s);   // "Disconnected", ...

}  // namespace tarvelo::ipc
