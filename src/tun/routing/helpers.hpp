#pragma once
// Route and command helpers of the adapter's network configuration and its clean-up: the lookups
// of the adapter's interface index and of the default gateway (each with its PowerShell fallback),
// adding an IPv4 route through IP Helper, the "route" and "netsh" runs, and the text forms these
// tools take. No state of their own; they block the calling thread and may run on several threads
// at once.
//
// Programs are run only through the system-tools runner, by their fixed names (never looked up on
// a search path), and each run is logged at DEBUG before it starts. Values put into a PowerShell
// script are quoted with `ps_quote`; every address reaches a command as the text of a parsed IP
// literal.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "core/net/ip.hpp"
#include "platform/ip_helper.hpp"
#include "platform/system_tools.hpp"

namespace tarvelo::tun::routing {

inline constexpr std::string_view kTarget = "tarvelo_tun::routing::windows";

// ---- text forms ----

struct RouteParts {
  std::string address;  // dotted-quad text
  std::uint8_t prefix_len = 0;
};

// An entry of `routes` or `route_exclude` as the route tools take it; none for an IPv6 entry (or a
// text that does not split into an IPv4 address and a prefix). A prefix that does not read as a
// number up to 255 counts as 32.
std::optional<RouteParts> split_route(const core::IpNetwork& network);

// "a.b.c.d" of the mask with the top `prefix_len` bits set (all of them above 32).
std::string prefix_mask(std::uint8_t prefix_len);

// The next hop of every route into the adapter: the first address with its last octet plus one
// (255 wraps to 0) when that address is IPv4, otherwise 198.18.0.2.
platform::Ipv4 tun_next_hop(const std::vector<core::IpAddress>& addresses);

// A PowerShell single-quoted literal holding `value`: every quote character (the apostrophe and the
// typographic quotes U+2018 to U+201B, which PowerShell reads alike) doubled.
std::string ps_quote(std::string_view value);

// Debug forms as the log lines show them (a text as common's debug_quoted gives it): a list as
// ["a", "b"]; an optional number as Some(12) or None.
std::string debug_list(const std::vector<std::string>& items);
std::string debug_optional(const std::optional<std::uint32_t>& value);

// Captured program output: decoded as UTF-8 (invalid sequences replaced) and trimmed of white space.
std::string clean_output(std::string_view bytes);

// "exit code: 1"; a code with its top bit set in hexadecimal ("exit code: 0xc0000005").
std::string exit_status(std::uint32_t code);

// ---- program runs ----

enum class SystemProgram { PowerShell, Netsh, Route, Ipconfig };

// Runs the program with the arguments and waits for it; an error means it could not be started.
Result<platform::CommandOutput> run_program(platform::SystemTools& tools, SystemProgram program,
                                            const std::vector<std::string>& args);

// "powershell" "-NoProfile" "-NonInteractive" "-Command" <script>.
Result<platform::CommandOutput> run_powershell(platform::SystemTools& tools, const std::string& script);

enum class RunOutcome { Succeeded, Failed, NotStarted };

// "route" "ADD" <destination> "MASK" <mask> <gateway> "METRIC" "1" ["IF" <index>]; the outcome is
// logged (DEBUG on success, WARN otherwise) and returned.
RunOutcome run_route_add(platform::SystemTools& tools, const std::string& destination, const std::string& mask,
                         const std::string& gateway, std::optional<std::uint32_t> if_index);

// "route" "DELETE" <destination> "MASK" <mask> [<gateway>] ["IF" <index>]: with a gateway or an
// interface named, only the routes through it go; the outcome is logged and returned.
RunOutcome run_route_delete(platform::SystemTools& tools, const std::string& destination, const std::string& mask,
                            const std::optional<std::string>& gateway = std::nullopt,
                            std::optional<std::uint32_t> if_index = std::nullopt);

// "netsh" with the arguments; true when it succeeded (a failure is logged at WARN).
bool run_netsh(platform::SystemTools& tools, const std::vector<std::string>& args);

// ---- lookups and IP Helper ----

// The adapter's interface index: alias → LUID → index through IP Helper, else PowerShell's
// Get-NetAdapter (its output read as a decimal number, one leading '+' accepted).
std::optional<std::uint32_t> get_interface_index(platform::IpHelper& ip, platform::SystemTools& tools,
                                                 const std::string& interface_name);

// The next hop of the IPv4 default route with the lowest route metric (the earlier one on equal
// metrics); default routes without a next hop are passed over.
std::optional<std::string> get_default_gateway(platform::IpHelper& ip);

// Get-NetRoute's best default route. Its output counts only when it is an IPv4 address other than
// 0.0.0.0; the result is that address in dotted-quad form.
std::optional<std::string> default_gateway_fallback(platform::SystemTools& tools);

// CreateIpForwardEntry2 for a route through the adapter; a route that exists already is deleted
// (with and without its next hop) and made again, and a second "exists" counts as success. The
// failure carries the Windows error code. Logs nothing.
std::expected<void, std::uint32_t> api_route_add(platform::IpHelper& ip, platform::Ipv4 destination,
                                                 std::uint8_t prefix_len, std::uint32_t if_index,
                                                 std::uint32_t metric, platform::Ipv4 next_hop);

}  // namespace tarvelo::tun::routing
