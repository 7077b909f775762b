/*
 * Implements the routing helpers: text forms (route splitting, masks, PowerShell quoting, debug
 * and output forms), program runs through the system-tools runner, and IP Helper lookups with
 * PowerShell fallbacks. Every command goes through run_program, which logs it and hands the fixed
 * program name to SystemTools::run. The route and netsh wrappers turn that result into an outcome
 * and log the failures. The lookups try IP Helper first and run PowerShell only when it fails,
 * reading the output through clean_output and then parse_decimal or parse_ipv4. Nothing is kept
 * between calls.
 */
#include "tun/routing/helpers.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/safe_file.hpp"

namespace tarvelo::tun::routing {

namespace {

// A decimal number as Rust's integer parsing reads it: one optional '+', then digits only, no
// overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  // Only one leading '+' is dropped: "+" alone becomes empty and is refused on the next line, and
  // "++5" fails at the second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The bound is checked after every digit, so before each multiply the value is at most T's
    // maximum and, with T up to 32 bits, the 64-bit accumulator cannot wrap. Example for uint8_t:
    // "25" passes, while "256" reaches 256 > 255 and gives none.
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(value);
}

std::string_view program_name(SystemProgram program) {
  switch (program) {
    case SystemProgram::PowerShell: return "powershell";
    case SystemProgram::Netsh: return "netsh";
    case SystemProgram::Route: return "route";
    case SystemProgram::Ipconfig: return "ipconfig";
  }
  // Not reached for the four enumerators; a value outside them yields an empty name.
  return {};
}

}  // namespace

std::optional<RouteParts> split_route(const core::IpNetwork& network) {
  const std::string text = network.to_string();
  const auto slash = text.find('/');
  // Refuses text with no slash or with more than one, so the two substrings below are exactly the
  // address and the prefix.
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return std::nullopt;
  if (!network.address().is_v4()) return std::nullopt;
  RouteParts parts{text.substr(0, slash), parse_decimal<std::uint8_t>(std::string_view(text).substr(slash + 1)).value_or(32)};
  // Only a parsed IPv4 literal goes on into a command line.
  if (!platform::parse_ipv4(parts.address)) return std::nullopt;
  return parts;
}

std::string prefix_mask(std::uint8_t prefix_len) {
  // Clamping keeps the shift count below in the range 0..32.
  const unsigned bits = prefix_len > 32 ? 32u : prefix_len;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff);
}

platform::Ipv4 tun_next_hop(const std::vector<core::IpAddress>& addresses) {
  if (addresses.empty() || !addresses.front().is_v4()) return {198, 18, 0, 2};
  platform::Ipv4 hop = addresses.front().v4_bytes();
  hop[3] = static_cast<std::uint8_t>(hop[3] + 1);
  return hop;
}

std::string ps_quote(std::string_view value) {
  std::string out = "'";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '\'') {
      out += "''";
    } else if (c == 0xe2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
               static_cast<unsigned char>(value[i + 2]) >= 0x98 && static_cast<unsigned char>(value[i + 2]) <= 0x9b) {
      const std::string_view quote = value.substr(i, 3);
      // The quote's three bytes are appended twice and the loop skips its last two. Example: it's
      // becomes 'it''s'.
      out.append(quote).append(quote);
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  out += "'";
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // Example: {"a", "b"} gives ["a", "b"], with each item quoted by debug_quoted; an empty list
  // gives [].
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + debug_quoted(items[i]);
  return out + "]";
}

std::string debug_optional(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string clean_output(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  const auto ws = " \t\r\n\f\v";
  const auto b = text.find_first_not_of(ws);
  // Empty or all-whitespace input returns empty; otherwise find_last_not_of must find a character
  // at or after b.
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

std::string exit_status(std::uint32_t code) {
  // Example: 0xc0000005 prints in hexadecimal, while 1 prints as "exit code: 1".
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

Result<platform::CommandOutput> run_program(platform::SystemTools& tools, SystemProgram program,
                                            const std::vector<std::string>& args) {
  const std::string_view name = program_name(program);
  // Logged before the process starts, so a run that hangs still shows in the log.
  TLOG_DEBUG(kTarget, fmt::format("Running {} {}", name, debug_list(args)));
  return tools.run(name, args);
}

Result<platform::CommandOutput> run_powershell(platform::SystemTools& tools, const std::string& script) {
  // The whole script is one argument after -Command; callers quote embedded values with ps_quote.
  return run_program(tools, SystemProgram::PowerShell, {"-NoProfile", "-NonInteractive", "-Command", script});
}

RunOutcome run_route_add(platform::SystemTools& tools, const std::string& destination, const std::string& mask,
                         const std::string& gateway, std::optional<std::uint32_t> if_index) {
  std::vector<std::string> args = {"ADD", destination, "MASK", mask, gateway, "METRIC", "1"};
  if (if_index) {
    args.emplace_back("IF");
    args.push_back(std::to_string(*if_index));
  }
  auto out = run_program(tools, SystemProgram::Route, args);
  if (!out) {
    TLOG_WARN(kTarget, fmt::format("route ADD {}/{} spawn error: {}", destination, mask, out.error()));
    // NotStarted means the process could not be launched; Failed below means it ran and exited
    // non-zero.
    return RunOutcome::NotStarted;
  }
  if (out->exit_code != 0) {
    TLOG_WARN(kTarget, fmt::format("route ADD {}/{} via {} failed: {} {}", destination, mask, gateway,
                                   clean_output(out->stderr_text), clean_output(out->stdout_text)));
    return RunOutcome::Failed;
  }
  TLOG_DEBUG(kTarget, fmt::format("route ADD {}/{} via {} metric {} if={}", destination, mask, gateway, 1,
                                  debug_optional(if_index)));
  return RunOutcome::Succeeded;
}

RunOutcome run_route_delete(platform::SystemTools& tools, const std::string& destination, const std::string& mask,
                            const std::optional<std::string>& gateway, std::optional<std::uint32_t> if_index) {
  std::vector<std::string> args = {"DELETE", destination, "MASK", mask};
  if (gateway) args.push_back(*gateway);
  if (if_index) {
    args.emplace_back("IF");
    args.push_back(std::to_string(*if_index));
  }
  auto out = run_program(tools, SystemProgram::Route, args);
  if (!out) {
    TLOG_WARN(kTarget, fmt::format("route DELETE {}/{} spawn error: {}", destination, mask, out.error()));
    return RunOutcome::NotStarted;
  }
  if (out->exit_code != 0) {
    // Only stderr is logged here, while the ADD failure also logs stdout.
    TLOG_WARN(kTarget, fmt::format("route DELETE {}/{} failed: {}", destination, mask, clean_output(out->stderr_text)));
    return RunOutcome::Failed;
  }
  TLOG_DEBUG(kTarget, fmt::format("route DELETE {}/{}", destination, mask));
  return RunOutcome::Succeeded;
}

bool run_netsh(platform::SystemTools& tools, const std::vector<std::string>& args) {
  auto out = run_program(tools, SystemProgram::Netsh, args);
  if (!out) {
    TLOG_WARN(kTarget, fmt::format("netsh {} spawn error: {}", debug_list(args), out.error()));
    return false;
  }
  if (out->exit_code != 0) {
    TLOG_WARN(kTarget, fmt::format("netsh {} failed: {} {}", debug_list(args), clean_output(out->stderr_text),
                                   clean_output(out->stdout_text)));
    return false;
  }
  return true;
}

std::optional<std::uint32_t> get_interface_index(platform::IpHelper& ip, platform::SystemTools& tools,
                                                 const std::string& interface_name) {
  // Either IP Helper step failing leads to the PowerShell fallback.
  if (auto luid = ip.alias_to_luid(interface_name)) {
    if (auto index = ip.luid_to_index(*luid)) return *index;
  }
  TLOG_WARN(kTarget, "Win32 API get_interface_index failed, falling back to PowerShell");
  auto out = run_powershell(
      tools, fmt::format("(Get-NetAdapter -Name {} -ErrorAction SilentlyContinue).InterfaceIndex", ps_quote(interface_name)));
  if (!out) return std::nullopt;
  // Example: output " 12\r\n" is trimmed to "12" and read as 12; text that is not a number, or is
  // over the uint32 range, gives none.
  return parse_decimal<std::uint32_t>(clean_output(out->stdout_text));
}

std::optional<std::string> get_default_gateway(platform::IpHelper& ip) {
  auto routes = ip.get_ipv4_routes();
  if (!routes) return std::nullopt;
  const platform::Ipv4Route* best = nullptr;
  for (const auto& r : *routes) {
    if (r.destination != platform::Ipv4{} || r.prefix_len != 0) continue;
    // A default route with no next hop or a zero one is skipped, because it names no gateway to
    // send through.
    if (!r.gateway || *r.gateway == platform::Ipv4{}) continue;
    // The strict < keeps the first of several routes with equal metrics.
    if (best == nullptr || r.metric < best->metric) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return platform::format_ipv4(*best->gateway);
}

std::optional<std::string> default_gateway_fallback(platform::SystemTools& tools) {
  TLOG_WARN(kTarget, "Win32 API get_default_gateway failed, falling back to PowerShell");
  auto out = run_powershell(tools,
                            "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object {$_.RouteMetric + "
                            "$_.InterfaceMetric} | Select-Object -First 1).NextHop");
  if (!out) return std::nullopt;
  const std::string text = clean_output(out->stdout_text);
  if (text.empty() || text == "0.0.0.0") return std::nullopt;
  // The text goes into route commands: only an IPv4 literal is taken.
  auto address = platform::parse_ipv4(text);
  if (!address || *address == platform::Ipv4{}) {
    TLOG_WARN(kTarget, fmt::format("Ignoring default gateway that is not an IPv4 address: {}", debug_quoted(text)));
    return std::nullopt;
  }
  // The result is the parsed address formatted again, not PowerShell's raw text.
  return platform::format_ipv4(*address);
}

std::expected<void, std::uint32_t> api_route_add(platform::IpHelper& ip, platform::Ipv4 destination,
                                                 std::uint8_t prefix_len, std::uint32_t if_index,
                                                 std::uint32_t metric, platform::Ipv4 next_hop) {
  auto luid = ip.index_to_luid(if_index);
  // An index without a LUID is reported as the file-not-found code.
  if (!luid) return std::unexpected(platform::kErrorFileNotFound);
  // On this platform the LUID is the index; the row names the interface by it.
  const platform::Ipv4Route row{destination, prefix_len, next_hop, static_cast<std::uint32_t>(*luid), metric};
  auto created = ip.create_forward_entry(row);
  if (created) return {};
  // Only "already exists" leads to the replace path; any other error is returned unchanged.
  if (created.error().code != platform::kErrorFileExists) return std::unexpected(created.error().code);
  (void)ip.delete_forward_entry(row);
  (void)ip.delete_forward_entry({destination, prefix_len, std::nullopt, row.if_index, 0});
  // Both deletes above ignore their results; whichever one matches the old entry clears it before
  // this retry.
  created = ip.create_forward_entry(row);
  if (created || created.error().code == platform::kErrorFileExists) return {};
  return std::unexpected(created.error().code);
}

}  // namespace tarvelo::tun::routing
