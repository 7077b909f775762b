/*
 * Carries out Windows command lines on Linux: netsh, route, ipconfig /flushdns and a fixed set of
 * PowerShell statements. It returns exit codes and texts shaped like those of the Windows tools.
 * run picks a handler by program name, case-insensitively. Each handler checks arguments by
 * position and by key=value options, then applies routes, addresses and metrics through the shared
 * IpHelper, or DNS settings through a DnsClient built afresh for each call from the options. A
 * PowerShell script runs only if every statement in it matches one of the known literal forms. A
 * single mutex serializes all commands and adapter removals, and firewall, neighbor and most
 * interface settings are at most checked, then reported as successful.
 */
#include "platform/system_tools.hpp"

#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/log.hpp"
#include "platform/environment.hpp"
#include "platform/linux/dns_client.hpp"

namespace tarvelo::platform {

namespace {

constexpr const char* kTarget = "tarvelo_platform::system_tools";

// Exit code 0 with the given stdout and empty stderr; failed gives exit code 1, empty stdout and
// the message plus a newline on stderr.
CommandOutput ok(std::string out = {}) { return {0, std::move(out), {}}; }
CommandOutput failed(std::string message) { return {1, {}, std::move(message) + "\n"}; }

// True only for 1 to max_len ASCII digits, so callers can hand the text to std::stoi or std::stoul
// without overflow; for example max_len 9 keeps a value below 10^9, inside 32 bits.
bool all_digits(std::string_view s, std::size_t max_len) {
  return !s.empty() && s.size() <= max_len && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A contiguous dotted mask ("255.255.255.0") as a prefix length.
std::optional<std::uint8_t> mask_prefix(const std::string& text) {
  auto m = parse_ipv4(text);
  if (!m) return std::nullopt;
  const std::uint32_t v = (std::uint32_t{(*m)[0]} << 24) | (std::uint32_t{(*m)[1]} << 16) |
                          (std::uint32_t{(*m)[2]} << 8) | (*m)[3];
  const std::uint32_t inverted = ~v;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  std::uint8_t n = 0;
  // Counts the leading one bits: 24 for 0xFFFFFF00 and 32 for 255.255.255.255.
  for (std::uint32_t b = v; b & 0x80000000u; b <<= 1) ++n;
  return n;
}

// "a.b.c.d/n"
std::optional<std::pair<Ipv4, std::uint8_t>> parse_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = parse_ipv4(text.substr(0, slash));
  const auto len_text = text.substr(slash + 1);
  if (!a || !all_digits(len_text, 2)) return std::nullopt;
  const int len = std::stoi(std::string(len_text));
  if (len > 32) return std::nullopt;
  return std::pair{*a, static_cast<std::uint8_t>(len)};
}

// Returns the value of the first argument at or after index `from` that starts with "key=",
// compared case-sensitively. "prefix=" alone yields an empty string, and a bare "prefix" yields
// nothing.
std::optional<std::string> option(const std::vector<std::string>& args, std::size_t from, std::string_view key) {
  for (std::size_t i = from; i < args.size(); ++i) {
    if (args[i].size() > key.size() && args[i].compare(0, key.size(), key) == 0 && args[i][key.size()] == '=')
      return args[i].substr(key.size() + 1);
  }
  return std::nullopt;
}

// Equal length plus a per-character std::tolower comparison, so "NETSH" equals "netsh".
bool lower_eq(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// ---- PowerShell scripts ----

enum class Statement {
  AdapterIndex,
  DefaultNextHop,
  DisableIpv6Binding,
  RemoveFirewallRule,
  NewFirewallRule,
  AddNrptRule,
  RemoveNrptRules,
  ResetDnsServers,
  ClearDnsCache,
};

// The statement forms the service writes; "'@'" stands for one PowerShell single-quoted literal.
struct StatementForm {
  // Which ParsedStatement kind a match of this form yields.
  Statement statement;
  // The literal statement text. Everything outside a '@' placeholder must match byte for byte,
  // including case and spaces.
  std::string_view text;
};
// parse_script tries these forms in this order and takes the first one that matches.
constexpr StatementForm kStatementForms[] = {
    {Statement::AdapterIndex, "(Get-NetAdapter -Name '@' -ErrorAction SilentlyContinue).InterfaceIndex"},
    {Statement::DefaultNextHop,
     "(Get-NetRoute -DestinationPrefix '@' | Sort-Object {$_.RouteMetric + $_.InterfaceMetric} | "
     "Select-Object -First 1).NextHop"},
    {Statement::DisableIpv6Binding, "Disable-NetAdapterBinding -Name '@' -ComponentId ms_tcpip6 -ErrorAction SilentlyContinue"},
    {Statement::RemoveFirewallRule, "Remove-NetFirewallRule -DisplayName '@' -ErrorAction SilentlyContinue"},
    {Statement::NewFirewallRule,
     "New-NetFirewallRule -DisplayName '@' -InterfaceAlias '@' -Direction Inbound -Action Allow -Profile Any "
     "-ErrorAction SilentlyContinue"},
    {Statement::AddNrptRule, "Add-DnsClientNrptRule -Namespace '@' -NameServers '@' -Comment '@'"},
    {Statement::RemoveNrptRules,
     "Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object {$_.Comment -eq '@'} | "
     "Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue"},
    {Statement::ResetDnsServers, "Set-DnsClientServerAddress -InterfaceAlias '@' -ResetServerAddresses -ErrorAction SilentlyContinue"},
    {Statement::ClearDnsCache, "Clear-DnsClientCache"},
};

struct ParsedStatement {
  // The placeholder values in the order they appear in the form, so for AddNrptRule values[0] is
  // the namespace, [1] the name server and [2] the comment.
  Statement statement;
  std::vector<std::string> values;
};

// PowerShell takes the apostrophe and the typographic single quotes U+2018 to U+201B alike as the
// quote of a single-quoted literal. The length of the one at s[i], 0 when there is none.
std::size_t quote_length(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '\'') return 1;
  // In UTF-8 the quotes U+2018 to U+201B are E2 80 98 to E2 80 9B, three bytes each.
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x98 && c <= 0x9b) return 3;
  }
  return 0;
}

// A single-quoted literal at s[pos]: inside it two quotes in a row stand for the second one.
std::optional<std::string> read_quoted(std::string_view s, std::size_t& pos) {
  // Works on a copy of pos, so the caller's position moves only when a closing quote is found.
  std::size_t p = pos;
  const std::size_t open = quote_length(s, p);
  if (open == 0) return std::nullopt;
  p += open;
  std::string out;
  while (p < s.size()) {
    if (const std::size_t q = quote_length(s, p); q != 0) {
      // A quote directly followed by another one is an escaped quote, and the second one is kept
      // as written, for example 'it''s' reads as it's. The two quotes may be of different kinds.
      if (const std::size_t q2 = quote_length(s, p + q); q2 != 0) {
        out.append(s.substr(p + q, q2));
        p += q + q2;
        continue;
      }
      pos = p + q;
      return out;
    }
    out.push_back(s[p++]);
  }
  return std::nullopt;  // not terminated
}

// Walks the form text and the script side by side, reading a quoted literal wherever the form has
// '@'. pos moves past the statement only on a full match, and any mismatch leaves it untouched.
std::optional<ParsedStatement> match_form(std::string_view script, std::size_t& pos, const StatementForm& form) {
  std::size_t p = pos;
  ParsedStatement out{form.statement, {}};
  for (std::size_t t = 0; t < form.text.size();) {
    if (form.text.substr(t, 3) == "'@'") {
      auto value = read_quoted(script, p);
      if (!value) return std::nullopt;
      out.values.push_back(std::move(*value));
      t += 3;
    } else if (p < script.size() && script[p] == form.text[t]) {
      ++p;
      ++t;
    } else {
      return std::nullopt;
    }
  }
  pos = p;
  return out;
}

// Splits a script into a list of known statements, or gives nothing if any part is not recognized.
// An empty script, text before the first statement, a space before ';' and a trailing ';' all
// fail, because each of them leaves a spot where no form matches.
std::optional<std::vector<ParsedStatement>> parse_script(std::string_view script) {
  std::vector<ParsedStatement> out;
  std::size_t pos = 0;
  for (;;) {
    std::optional<ParsedStatement> st;
    for (const auto& form : kStatementForms) {
      std::size_t p = pos;
      if ((st = match_form(script, p, form))) {
        pos = p;
        break;
      }
    }
    if (!st) return std::nullopt;
    out.push_back(std::move(*st));
    if (pos == script.size()) return out;
    // Statements are joined by ';' followed by any number of spaces.
    if (script[pos] != ';') return std::nullopt;
    ++pos;
    while (pos < script.size() && script[pos] == ' ') ++pos;
  }
}

// Implements SystemTools by translating Windows command lines into IpHelper calls and DNS client
// changes. Every public entry point holds mutex_.
class LinuxSystemTools final : public SystemTools {
 public:
  LinuxSystemTools(std::shared_ptr<IpHelper> ip, SystemToolsOptions options)
      : ip_(std::move(ip)), options_(std::move(options)) {}

  // Program names are compared case-insensitively. ipconfig is accepted only as exactly
  // "/flushdns", and any other program or form returns exit code 1 with a message instead of an
  // error Result.
  Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    CommandOutput out;
    if (lower_eq(program, "netsh")) {
      out = netsh(args);
    } else if (lower_eq(program, "route")) {
      out = route(args);
    } else if (lower_eq(program, "ipconfig")) {
      out = (args.size() == 1 && lower_eq(args[0], "/flushdns")) ? flush_dns() : unsupported(program, args);
    } else if (lower_eq(program, "powershell")) {
      out = powershell(args);
    } else {
      out = unsupported(program, args);
    }
    TLOG_DEBUG(kTarget, "command carried out", log::kv("program", program),
               log::kv("args", fmt::format("{}", fmt::join(args, " "))), log::kv("exit", out.exit_code));
    return out;
  }

  // A failure here is only logged, so the removal of the adapter goes on regardless.
  void adapter_removed(std::string_view adapter_name) override {
    std::lock_guard lock(mutex_);
    if (auto r = dns_client().reset_adapter(adapter_name); !r)
      TLOG_WARN(kTarget, fmt::format("DNS settings of adapter {} not dropped: {}", adapter_name, r.error()));
  }

 private:
  static CommandOutput unsupported(std::string_view program, const std::vector<std::string>& args) {
    return failed(fmt::format("unsupported command form on this platform: {} {}", program, fmt::join(args, " ")));
  }

  // Builds a new client for each call from the resolver file path and a state directory, so this
  // object keeps no DNS state between calls. When no state directory is configured,
  // state_root()/"dns" is used.
  DnsClient dns_client() const {
    const auto state_dir = options_.state_dir.empty() ? state_root() / "dns" : options_.state_dir;
    return DnsClient(ResolverFile(options_.resolv_conf, state_dir), options_.registry);
  }

  // Turns a Result<void> into exit code 0 with the success text, or exit code 1 with the error
  // message.
  static CommandOutput from(const Result<void>& r, std::string success = {}) {
    return r ? ok(std::move(success)) : failed(r.error().message());
  }

  CommandOutput flush_dns() {
    // The DNS client reads its settings anew when its cache is flushed.
    auto r = dns_client().apply();
    return r ? ok("Successfully flushed the DNS Resolver Cache.\n") : failed(r.error().message());
  }

  // ---- netsh ----

  CommandOutput netsh(const std::vector<std::string>& a) {
    // advfirewall is accepted with any arguments before the length check, so "netsh advfirewall"
    // alone succeeds.
    if (a.size() >= 1 && lower_eq(a[0], "advfirewall")) return ok("Ok.\n");  // no firewall to configure
    // The arguments are positional after "interface ip|ipv4 <verb> <object>": a[4] is normally the
    // adapter name.
    if (a.size() < 4 || !lower_eq(a[0], "interface")) return unsupported("netsh", a);
    if (lower_eq(a[1], "ipv6")) return ok("Ok.\n");  // IPv6 settings have no meaning on this adapter
    if (!lower_eq(a[1], "ip") && !lower_eq(a[1], "ipv4")) return unsupported("netsh", a);
    const std::string& verb = a[2];
    const std::string& object = a[3];
    if (lower_eq(verb, "set") && lower_eq(object, "address") && a.size() == 8 && lower_eq(a[5], "static"))
      return set_address(a[4], a[6], a[7], false);
    if (lower_eq(verb, "add") && lower_eq(object, "address") && a.size() == 7) return set_address(a[4], a[5], a[6], true);
    // "set dns <name> static <server> …" ignores the arguments after the server and passes no
    // index.
    if (lower_eq(verb, "set") && lower_eq(object, "dns") && a.size() >= 7 && lower_eq(a[5], "static"))
      return set_dns(a[4], a[6], std::nullopt);
    if (lower_eq(verb, "add") && lower_eq(object, "dns") && a.size() >= 6) {
      std::optional<std::size_t> index;
      // The index is limited to three digits. When it is absent, SIZE_MAX is passed on.
      if (auto i = option(a, 6, "index")) {
        if (!all_digits(*i, 3)) return failed(fmt::format("invalid index '{}'", *i));
        index = std::stoul(*i);
      }
      return set_dns(a[4], a[5], index.value_or(SIZE_MAX));
    }
    if (lower_eq(verb, "set") && lower_eq(object, "interface") && a.size() >= 6) return set_interface(a);
    if ((lower_eq(verb, "add") || lower_eq(verb, "delete")) && lower_eq(object, "neighbors")) return neighbors(a);
    // Routes given as prefix=, interface= and metric= options have no gateway, so they are created
    // on-link on the named interface.
    if ((lower_eq(verb, "add") || lower_eq(verb, "delete")) && lower_eq(object, "route")) {
      auto prefix = option(a, 4, "prefix");
      auto iface = option(a, 4, "interface");
      if (!prefix || !iface) return unsupported("netsh", a);
      auto p = parse_prefix(*prefix);
      if (!p) return failed(fmt::format("invalid prefix '{}'", *prefix));
      // An index of 0 is treated as "adapter not found" throughout this class.
      const unsigned index = interface_index(*iface);
      if (index == 0) return failed("Element not found.");
      Ipv4Route r{p->first, p->second, std::nullopt, index, 0};
      if (lower_eq(verb, "add")) {
        // The metric is read only for add. Deletion keeps metric 0.
        if (auto m = option(a, 4, "metric")) {
          if (!all_digits(*m, 9)) return failed(fmt::format("invalid metric '{}'", *m));
          r.metric = static_cast<std::uint32_t>(std::stoul(*m));
        }
        auto res = ip_->create_route(r);
        return res ? ok("Ok.\n") : failed(fmt::format("The object already exists or could not be created: {}", res.error()));
      }
      auto res = ip_->delete_route(r);
      return res ? ok("Ok.\n") : failed(fmt::format("Element not found. ({})", res.error()));
    }
    return unsupported("netsh", a);
  }

  CommandOutput set_address(const std::string& name, const std::string& addr, const std::string& mask, bool add) {
    auto a = parse_ipv4(addr);
    auto prefix = mask_prefix(mask);
    if (!a || !prefix) return failed(fmt::format("invalid address or mask: {} {}", addr, mask));
    const unsigned index = interface_index(name);
    if (index == 0) return failed(fmt::format("The interface {} was not found.", name));
    auto r = add ? ip_->add_ipv4_address({index, *a, *prefix}) : ip_->set_ipv4_address({index, *a, *prefix});
    return r ? ok() : failed(fmt::format("address could not be set: {}", r.error()));
  }

  CommandOutput set_dns(const std::string& name, const std::string& server, std::optional<std::size_t> index) {
    // The server is checked before the adapter, so a bad server with an unknown adapter reports
    // the server.
    if (!is_ip_literal(server)) return failed(fmt::format("The specified DNS server is not a valid address: {}", server));
    if (interface_index(name) == 0) return failed(fmt::format("The interface {} was not found.", name));
    return from(dns_client().set_adapter_server(name, server, index));
  }

  // "interface ipv4 set interface <name> key=value ...": the metric is carried out, the other
  // settings are recorded.
  CommandOutput set_interface(const std::vector<std::string>& a) {
    // Every setting is checked before anything is applied, so one bad setting fails the whole
    // command and the metric stays unchanged. If the metric is repeated, the last value wins.
    const unsigned index = interface_index(a[4]);
    if (index == 0) return failed("Element not found.");
    std::optional<std::uint32_t> metric;
    for (std::size_t i = 5; i < a.size(); ++i) {
      const auto eq = a[i].find('=');
      if (eq == std::string::npos) return failed(fmt::format("invalid setting '{}'", a[i]));
      const std::string key = a[i].substr(0, eq);
      const std::string value = a[i].substr(eq + 1);
      const bool switch_value = lower_eq(value, "enabled") || lower_eq(value, "disabled");
      // Only the metric has an effect. dadtransmits, routerdiscovery and weakhostsend/recv are
      // checked for a valid value and then dropped.
      if (lower_eq(key, "metric") && all_digits(value, 9)) {
        metric = static_cast<std::uint32_t>(std::stoul(value));
      } else if (lower_eq(key, "dadtransmits") && all_digits(value, 2)) {
      } else if (lower_eq(key, "routerdiscovery") && (switch_value || lower_eq(value, "dhcp"))) {
      } else if ((lower_eq(key, "weakhostsend") || lower_eq(key, "weakhostrecv")) && switch_value) {
      } else {
        return failed(fmt::format("invalid setting '{}'", a[i]));
      }
    }
    if (metric) {
      if (auto r = ip_->set_interface_metric(index, *metric); !r)
        return failed(fmt::format("interface metric could not be set: {}", r.error()));
    }
    return ok("Ok.\n");
  }

  // "interface ipv4 add|delete neighbors <name> <address> [<link-layer address>]": recorded.
  CommandOutput neighbors(const std::vector<std::string>& a) {
    const bool add = lower_eq(a[2], "add");
    // add takes seven arguments including the link-layer address, and delete takes six.
    if (a.size() != (add ? 7u : 6u) || !parse_ipv4(a[5])) return failed("The parameter is incorrect.");
    if (interface_index(a[4]) == 0) return failed("Element not found.");
    if (add) {
      const std::string& mac = a[6];
      bool valid = mac.size() == 17;
      // The link-layer address must have the form xx-xx-xx-xx-xx-xx: 17 characters with '-' at
      // positions 2, 5, 8, 11 and 14 and hex digits elsewhere.
      for (std::size_t i = 0; valid && i < mac.size(); ++i)
        valid = (i % 3 == 2) ? mac[i] == '-' : std::isxdigit(static_cast<unsigned char>(mac[i])) != 0;
      if (!valid) return failed("The parameter is incorrect.");
    }
    return ok("Ok.\n");
  }

  // ---- route ----

  CommandOutput route(const std::vector<std::string>& a) {
    if (a.empty()) return unsupported("route", a);
    if (lower_eq(a[0], "print")) return route_print(a);
    if (lower_eq(a[0], "add") && a.size() >= 5 && lower_eq(a[2], "mask")) return route_add(a);
    if (lower_eq(a[0], "delete") && a.size() >= 2) return route_delete(a);
    return unsupported("route", a);
  }

  // The options after the gateway: METRIC <n> and IF <index>, each at most once.
  static bool route_options(const std::vector<std::string>& a, std::size_t from, Ipv4Route& r) {
    bool metric_seen = false;
    for (std::size_t i = from; i < a.size(); i += 2) {
      if (i + 1 >= a.size() || !all_digits(a[i + 1], 9)) return false;
      const auto value = static_cast<std::uint32_t>(std::stoul(a[i + 1]));
      if (lower_eq(a[i], "metric") && !metric_seen) {
        r.metric = value;
        metric_seen = true;
      } else if (lower_eq(a[i], "if") && !r.if_index) {
        r.if_index = value;
      } else {
        return false;
      }
    }
    return true;
  }

  // Windows identifies a route by destination, prefix, interface and gateway.
  bool route_exists(const Ipv4Route& r) {
    auto routes = ip_->get_ipv4_routes();
    if (!routes) return false;
    return std::any_of(routes->begin(), routes->end(), [&](const Ipv4Route& x) {
      return x.destination == r.destination && x.prefix_len == r.prefix_len && x.gateway == r.gateway &&
             (!r.if_index || x.if_index == r.if_index);
    });
  }

  CommandOutput route_add(const std::vector<std::string>& a) {
    auto dest = parse_ipv4(a[1]);
    auto prefix = mask_prefix(a[3]);
    auto gw = parse_ipv4(a[4]);
    if (!dest || !prefix || !gw) return failed("The route addition failed: The parameter is incorrect.");
    Ipv4Route r{*dest, *prefix, *gw, std::nullopt, 0};
    if (!route_options(a, 5, r)) return failed("The route addition failed: The parameter is incorrect.");
    // A named interface index must exist on this system before anything is created.
    if (r.if_index) {
      char name[IF_NAMESIZE];
      if (::if_indextoname(*r.if_index, name) == nullptr)
        return failed("The route addition failed: The system cannot find the file specified.");
    }
    if (route_exists(r)) return failed("The route addition failed: The object already exists.");
    auto res = ip_->create_route(r);
    return res ? ok(" OK!\n") : failed(fmt::format("The route addition failed: {}", res.error()));
  }

  CommandOutput route_delete(const std::vector<std::string>& a) {
    auto dest = parse_ipv4(a[1]);
    if (!dest) return failed("The route deletion failed: The parameter is incorrect.");
    // Without a mask the deletion targets a host route, with prefix length 32.
    Ipv4Route r{*dest, 32, std::nullopt, std::nullopt, 0};
    std::size_t next = 2;
    if (a.size() >= 4 && lower_eq(a[2], "mask")) {
      auto p = mask_prefix(a[3]);
      if (!p) return failed("The route deletion failed: The parameter is incorrect.");
      r.prefix_len = *p;
      next = 4;
    }
    if (next < a.size() && !lower_eq(a[next], "metric") && !lower_eq(a[next], "if")) {
      r.gateway = parse_ipv4(a[next]);
      if (!r.gateway) return failed("The route deletion failed: The parameter is incorrect.");
      ++next;
    }
    if (!route_options(a, next, r)) return failed("The route deletion failed: The parameter is incorrect.");
    r.metric = 0;  // a metric never narrows a deletion
    // Every route that matches goes: with a gateway or an interface named, only those through it.
    int deleted = 0;
    // delete_route is called repeatedly until it fails, so up to 64 matching routes are removed. A
    // single removal is enough for success.
    for (int i = 0; i < 64 && ip_->delete_route(r); ++i) ++deleted;
    return deleted > 0 ? ok(" OK!\n") : failed("The route deletion failed: Element not found.");
  }

  CommandOutput route_print(const std::vector<std::string>& a) {
    std::optional<Ipv4> filter;
    // An optional second argument filters by exact destination address. Anything that is not an
    // IPv4 address makes the whole command unsupported.
    if (a.size() >= 2) {
      filter = parse_ipv4(a[1]);
      if (!filter) return unsupported("route", a);
    }
    auto routes = ip_->get_ipv4_routes();
    if (!routes) return failed(fmt::format("route table unavailable: {}", routes.error()));
    auto addresses = ip_->get_ipv4_addresses();
    std::string out =
        "===========================================================================\n"
        "IPv4 Route Table\n"
        "===========================================================================\n"
        "Active Routes:\n"
        "Network Destination        Netmask          Gateway       Interface  Metric\n";
    for (const auto& r : *routes) {
      if (filter && r.destination != *filter) continue;
      Ipv4 mask{};
      // Sets the first prefix_len bits high, most significant first. Prefix 20 gives bytes 255,
      // 255, 240, 0.
      for (int i = 0; i < r.prefix_len; ++i) mask[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      std::string iface = "0.0.0.0";
      if (addresses && r.if_index) {
        // Shows the first address found on the route's interface.
        for (const auto& addr : *addresses)
          if (addr.if_index == *r.if_index) {
            iface = format_ipv4(addr.address);
            break;
          }
      }
      out += fmt::format("{:>17} {:>16} {:>16} {:>15} {:>6}\n", format_ipv4(r.destination), format_ipv4(mask),
                         r.gateway ? format_ipv4(*r.gateway) : std::string("On-link"), iface, r.metric);
    }
    out += "===========================================================================\n";
    return ok(std::move(out));
  }

  // ---- powershell ----

  CommandOutput powershell(const std::vector<std::string>& a) {
    // Accepts exactly "-NoProfile -NonInteractive -Command <script>", with the switches matched
    // case-insensitively.
    if (a.size() != 4 || !lower_eq(a[0], "-NoProfile") || !lower_eq(a[1], "-NonInteractive") ||
        !lower_eq(a[2], "-Command"))
      return unsupported("powershell", a);
    // The whole script is parsed before any statement runs, so one unknown statement means nothing
    // is carried out.
    auto script = parse_script(a[3]);
    if (!script) return unsupported("powershell", a);
    CommandOutput out;
    // Every statement runs even after a failure. The output texts are concatenated, and the exit
    // code is that of the last failing statement.
    for (const auto& st : *script) {
      CommandOutput one = statement(st);
      out.stdout_text += one.stdout_text;
      out.stderr_text += one.stderr_text;
      if (one.exit_code != 0) out.exit_code = one.exit_code;
    }
    return out;
  }

  CommandOutput statement(const ParsedStatement& st) {
    const auto& v = st.values;
    switch (st.statement) {
      case Statement::AdapterIndex: {
        const unsigned index = interface_index(v[0]);
        // An unknown adapter prints nothing but still succeeds, matching -ErrorAction
        // SilentlyContinue in that form.
        return ok(index == 0 ? std::string() : fmt::format("{}\n", index));
      }
      case Statement::DefaultNextHop: return default_next_hop(v[0]);
      case Statement::DisableIpv6Binding: return disable_ipv6(v[0]);
      case Statement::RemoveFirewallRule:
      case Statement::NewFirewallRule: return ok();  // recorded: no firewall here
      case Statement::AddNrptRule: {
        // The namespace must be non-empty and the name server an IP literal. The third value is
        // the comment stored with the rule.
        if (v[0].empty() || !is_ip_literal(v[1])) return failed(fmt::format("invalid name server '{}'", v[1]));
        return from(dns_client().add_policy_rule(v[0], {v[1]}, v[2]));
      }
      case Statement::RemoveNrptRules: {
        // Removes the rules that carry the given comment.
        auto r = dns_client().remove_policy_rules(v[0]);
        return r ? ok() : failed(r.error().message());
      }
      case Statement::ResetDnsServers: return from(dns_client().reset_adapter(v[0]));
      case Statement::ClearDnsCache: return from(dns_client().apply());
    }
    return failed("unknown statement");
  }

  CommandOutput default_next_hop(const std::string& prefix) {
    if (prefix != "0.0.0.0/0") return failed(fmt::format("unsupported destination prefix '{}'", prefix));
    auto routes = ip_->get_ipv4_routes();
    if (!routes) return failed(fmt::format("route table unavailable: {}", routes.error()));
    std::vector<Ipv4Route> defaults;
    for (const auto& r : *routes)
      if (r.prefix_len == 0 && r.destination == Ipv4{}) defaults.push_back(r);
    // The order is by the route's own metric. stable_sort keeps table order among equal metrics,
    // so the earlier route wins a tie.
    std::stable_sort(defaults.begin(), defaults.end(), [](const Ipv4Route& x, const Ipv4Route& y) { return x.metric < y.metric; });
    if (defaults.empty()) return failed("No matching MSFT_NetRoute objects found");
    // An on-link default route, which has no gateway, prints as 0.0.0.0.
    return ok(format_ipv4(defaults.front().gateway.value_or(Ipv4{})) + "\n");
  }

  static CommandOutput disable_ipv6(const std::string& name) {
    // The adapter name becomes a directory under /proc/sys/net/ipv6/conf, for example
    // /proc/sys/net/ipv6/conf/tun0/disable_ipv6.
    if (interface_index(name) == 0) return ok();  // no such adapter; the error is silenced
    const std::filesystem::path setting = std::filesystem::path("/proc/sys/net/ipv6/conf") / name / "disable_ipv6";
    struct stat st {};
    // A missing file is reported as success, as it is for an unknown adapter.
    if (::stat(setting.c_str(), &st) != 0) return ok();  // IPv6 is off on this system
    std::ofstream out(setting);
    out << "1\n";
    // The flush makes a failed write show up in the stream state before the check below.
    out.flush();
    if (!out) return failed(fmt::format("IPv6 binding of {} could not be switched off", name));
    return ok();
  }

  // Held for the whole of run and adapter_removed, so commands never overlap with each other or
  // with a removal.
  std::mutex mutex_;
  std::shared_ptr<IpHelper> ip_;
  SystemToolsOptions options_;
};

}  // namespace

std::filesystem::path default_resolv_conf() {
  // A non-empty TARVELO_RESOLV_CONF overrides the standard path, and an empty value is ignored.
  if (auto v = env_var("TARVELO_RESOLV_CONF"); v && !v->empty()) return *v;
  return "/etc/resolv.conf";
}

std::shared_ptr<SystemTools> make_system_tools(std::shared_ptr<IpHelper> ip_helper, SystemToolsOptions options) {
  return std::make_shared<LinuxSystemTools>(std::move(ip_helper), std::move(options));
}

}  // namespace tarvelo::platform
