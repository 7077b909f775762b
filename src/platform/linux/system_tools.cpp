#include "platform/system_tools.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/log.hpp"

namespace tarvelo::platform {

namespace {

constexpr const char* kTarget = "tarvelo_platform::system_tools";

CommandOutput ok(std::string out = {}) { return {0, std::move(out), {}}; }
CommandOutput failed(std::string message) { return {1, {}, std::move(message) + "\n"}; }

bool is_ip_literal(const std::string& s) {
  in6_addr a6{};
  return parse_ipv4(s).has_value() || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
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
  for (std::uint32_t b = v; b & 0x80000000u; b <<= 1) ++n;
  return n;
}

// "a.b.c.d/n"
std::optional<std::pair<Ipv4, std::uint8_t>> parse_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = parse_ipv4(text.substr(0, slash));
  const auto len_text = text.substr(slash + 1);
  if (!a || len_text.empty() || len_text.size() > 2 ||
      !std::all_of(len_text.begin(), len_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int len = std::stoi(std::string(len_text));
  if (len > 32) return std::nullopt;
  return std::pair{*a, static_cast<std::uint8_t>(len)};
}

std::optional<std::string> option(const std::vector<std::string>& args, std::size_t from, std::string_view key) {
  for (std::size_t i = from; i < args.size(); ++i) {
    if (args[i].size() > key.size() && args[i].compare(0, key.size(), key) == 0 && args[i][key.size()] == '=')
      return args[i].substr(key.size() + 1);
  }
  return std::nullopt;
}

bool lower_eq(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

class LinuxSystemTools final : public SystemTools {
 public:
  LinuxSystemTools(std::shared_ptr<IpHelper> ip, SystemToolsOptions options)
      : ip_(std::move(ip)), options_(std::move(options)) {}

  Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    CommandOutput out;
    if (lower_eq(program, "netsh")) {
      out = netsh(args);
    } else if (lower_eq(program, "route")) {
      out = route(args);
    } else if (lower_eq(program, "ipconfig")) {
      out = (args.size() == 1 && lower_eq(args[0], "/flushdns"))
                ? ok("Successfully flushed the DNS Resolver Cache.\n")
                : unsupported(program, args);
    } else {
      out = unsupported(program, args);
    }
    TLOG_DEBUG(kTarget, "command carried out", log::kv("program", program),
               log::kv("args", fmt::format("{}", fmt::join(args, " "))), log::kv("exit", out.exit_code));
    return out;
  }

  void adapter_removed(std::string_view adapter_name) override {
    std::lock_guard lock(mutex_);
    if (!dns_owner_ || *dns_owner_ != adapter_name) return;
    if (original_resolv_) write_file(options_.resolv_conf, *original_resolv_);
    dns_owner_.reset();
    dns_servers_.clear();
    original_resolv_.reset();
  }

 private:
  static CommandOutput unsupported(std::string_view program, const std::vector<std::string>& args) {
    return failed(fmt::format("unsupported command form on this platform: {} {}", program, fmt::join(args, " ")));
  }

  CommandOutput netsh(const std::vector<std::string>& a) {
    if (a.size() >= 1 && lower_eq(a[0], "advfirewall")) return ok("Ok.\n");  // no firewall to configure
    if (a.size() < 4 || !lower_eq(a[0], "interface")) return unsupported("netsh", a);
    if (lower_eq(a[1], "ipv6")) return ok("Ok.\n");  // IPv6 settings have no meaning on this adapter
    if (!lower_eq(a[1], "ip") && !lower_eq(a[1], "ipv4")) return unsupported("netsh", a);
    const std::string& verb = a[2];
    const std::string& object = a[3];
    if (lower_eq(verb, "set") && lower_eq(object, "address") && a.size() >= 8 && lower_eq(a[5], "static"))
      return set_address(a[4], a[6], a[7]);
    if (lower_eq(verb, "set") && lower_eq(object, "dns") && a.size() >= 7 && lower_eq(a[5], "static"))
      return set_dns(a[4], a[6], std::nullopt);
    if (lower_eq(verb, "add") && lower_eq(object, "dns") && a.size() >= 6) {
      std::optional<std::size_t> index;
      if (auto i = option(a, 6, "index")) {
        if (i->empty() || i->size() > 3 || !std::all_of(i->begin(), i->end(), ::isdigit))
          return failed(fmt::format("invalid index '{}'", *i));
        index = std::stoul(*i);
      }
      return set_dns(a[4], a[5], index.value_or(SIZE_MAX));
    }
    if ((lower_eq(verb, "add") || lower_eq(verb, "delete")) && lower_eq(object, "route")) {
      auto prefix = option(a, 4, "prefix");
      auto iface = option(a, 4, "interface");
      if (!prefix || !iface) return unsupported("netsh", a);
      auto p = parse_prefix(*prefix);
      if (!p) return failed(fmt::format("invalid prefix '{}'", *prefix));
      const unsigned index = if_nametoindex(iface->c_str());
      if (index == 0) return failed("Element not found.");
      Ipv4Route r{p->first, p->second, std::nullopt, index, 0};
      if (lower_eq(verb, "add")) {
        if (auto m = option(a, 4, "metric")) {
          if (m->empty() || m->size() > 9 || !std::all_of(m->begin(), m->end(), ::isdigit))
            return failed(fmt::format("invalid metric '{}'", *m));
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

  CommandOutput set_address(const std::string& name, const std::string& addr, const std::string& mask) {
    auto a = parse_ipv4(addr);
    auto prefix = mask_prefix(mask);
    if (!a || !prefix) return failed(fmt::format("invalid address or mask: {} {}", addr, mask));
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) return failed(fmt::format("The interface {} was not found.", name));
    auto r = ip_->set_ipv4_address({index, *a, *prefix});
    return r ? ok() : failed(fmt::format("address could not be set: {}", r.error()));
  }

  CommandOutput set_dns(const std::string& name, const std::string& server, std::optional<std::size_t> index) {
    if (!is_ip_literal(server)) return failed(fmt::format("The specified DNS server is not a valid address: {}", server));
    if (if_nametoindex(name.c_str()) == 0) return failed(fmt::format("The interface {} was not found.", name));
    if (dns_owner_ && *dns_owner_ != name) return failed("the resolver is configured by another adapter");
    if (!original_resolv_) {
      std::ifstream in(options_.resolv_conf, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      original_resolv_ = ss.str();
    }
    dns_owner_ = name;
    if (!index) {
      dns_servers_ = {server};
    } else {
      const std::size_t pos = std::min(*index == 0 ? 0 : *index - 1, dns_servers_.size());
      dns_servers_.insert(dns_servers_.begin() + static_cast<long>(pos), server);
    }
    std::string text = fmt::format("# DNS servers of adapter {}\n", name);
    for (const auto& s : dns_servers_) text += "nameserver " + s + "\n";
    if (!write_file(options_.resolv_conf, text)) return failed("the resolver configuration could not be written");
    return ok();
  }

  CommandOutput route(const std::vector<std::string>& a) {
    if (a.empty()) return unsupported("route", a);
    if (lower_eq(a[0], "print")) return route_print(a);
    if (lower_eq(a[0], "add") && a.size() >= 5 && lower_eq(a[2], "mask")) {
      auto dest = parse_ipv4(a[1]);
      auto prefix = mask_prefix(a[3]);
      auto gw = parse_ipv4(a[4]);
      if (!dest || !prefix || !gw) return failed("The route addition failed: The parameter is incorrect.");
      Ipv4Route r{*dest, *prefix, *gw, std::nullopt, 0};
      if (a.size() >= 7 && lower_eq(a[5], "metric")) {
        if (a[6].empty() || a[6].size() > 9 || !std::all_of(a[6].begin(), a[6].end(), ::isdigit))
          return failed("The route addition failed: The parameter is incorrect.");
        r.metric = static_cast<std::uint32_t>(std::stoul(a[6]));
      }
      auto res = ip_->create_route(r);
      return res ? ok(" OK!\n") : failed(fmt::format("The route addition failed: {}", res.error()));
    }
    if (lower_eq(a[0], "delete") && a.size() >= 2) {
      auto dest = parse_ipv4(a[1]);
      std::uint8_t prefix = 32;
      if (a.size() >= 4 && lower_eq(a[2], "mask")) {
        auto p = mask_prefix(a[3]);
        if (!p) return failed("The route deletion failed: The parameter is incorrect.");
        prefix = *p;
      }
      if (!dest) return failed("The route deletion failed: The parameter is incorrect.");
      // Every matching route goes, as on the original system.
      int deleted = 0;
      for (int i = 0; i < 64 && ip_->delete_route({*dest, prefix, std::nullopt, std::nullopt, 0}); ++i) ++deleted;
      return deleted > 0 ? ok(" OK!\n") : failed("The route deletion failed: Element not found.");
    }
    return unsupported("route", a);
  }

  CommandOutput route_print(const std::vector<std::string>& a) {
    std::optional<Ipv4> filter;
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
      for (int i = 0; i < r.prefix_len; ++i) mask[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      std::string iface = "0.0.0.0";
      if (addresses && r.if_index) {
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

  static bool write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
  }

  std::mutex mutex_;
  std::shared_ptr<IpHelper> ip_;
  SystemToolsOptions options_;
  std::optional<std::string> dns_owner_;
  std::vector<std::string> dns_servers_;
  std::optional<std::string> original_resolv_;
};

}  // namespace

std::shared_ptr<SystemTools> make_system_tools(std::shared_ptr<IpHelper> ip_helper, SystemToolsOptions options) {
  return std::make_shared<LinuxSystemTools>(std::move(ip_helper), std::move(options));
}

}  // namespace tarvelo::platform
