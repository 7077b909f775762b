/*
 * Implements IpHelper on rtnetlink through libmnl. Each operation builds one request in a stack
 * buffer, and exchange opens a fresh socket for it, sends it, and passes every reply message to a
 * callback until the dump ends or the ack arrives. Routes are read and written only in the main
 * IPv4 table, and interface LUIDs here are simply kernel interface indexes. The forward-entry
 * calls turn the kernel's errno into Windows error codes, while the other calls return text
 * errors.
 */
#include "platform/ip_helper.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>

namespace tarvelo::platform {

namespace {

std::string errno_text(int e) { return std::system_category().message(e); }

using Callback = std::function<void(const nlmsghdr*)>;

// Size of every request buffer; replies are read into a buffer four times as large.
constexpr std::size_t kBufferSize = 8192;

// First attribute after a message's fixed header, which is `offset` bytes long.
const nlattr* first_attr(const nlmsghdr* m, std::size_t offset) {
  return static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, offset));
}
// Measures what is left from the attribute to the payload's end so mnl_attr_ok can tell whether a
// whole attribute still fits; the attribute loops stop at the first one that does not.
bool attr_ok(const nlmsghdr* m, const nlattr* attr) {
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  return mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)));
}

// Trampoline for mnl_cb_run: `data` is the Callback it was given, and returning MNL_CB_OK lets it
// go on to the next message.
int dispatch(const nlmsghdr* nlh, void* data) {
  (*static_cast<Callback*>(data))(nlh);
  return MNL_CB_OK;
}

// Keeps the errno beside the text so the forward-entry calls can map it to a Windows code.
struct NetlinkFailure {
  int error = 0;  // errno value
  std::string text;
};

// Sends one request and runs `cb` on every answer message until the dump ends or the ack arrives.
std::expected<void, NetlinkFailure> exchange(nlmsghdr* nlh, const Callback& cb = {}) {
  // errno is read at once, before formatting can change it. An empty `what` gives the bare system
  // message, used when mnl_cb_run reports the kernel's own error reply.
  auto failure = [](std::string_view what) {
    const int e = errno;
    return std::unexpected(NetlinkFailure{e, what.empty() ? errno_text(e) : fmt::format("{}: {}", what, errno_text(e))});
  };
  // A new socket for every request; Closer closes it on every return below.
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return failure("netlink");
  struct Closer {
    mnl_socket* s;
    ~Closer() { mnl_socket_close(s); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return failure("netlink bind");
  const unsigned portid = mnl_socket_get_portid(nl);
  // The sequence number is the current time in seconds. mnl_cb_run checks it and the port id
  // against each reply, so replies meant for another request are rejected.
  const unsigned seq = static_cast<unsigned>(time(nullptr));
  nlh->nlmsg_seq = seq;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return failure("netlink send");
  std::vector<char> buf(kBufferSize * 4);
  // Without a callback the replies are still walked, only to find the end.
  Callback local = cb ? cb : Callback([](const nlmsghdr*) {});
  for (;;) {
    // A dump can take several reads. mnl_cb_run returns MNL_CB_OK while more is due, and
    // MNL_CB_STOP at the dump's end or at an ack that carries no error.
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return failure("netlink receive");
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, dispatch, &local);
    if (rc == MNL_CB_ERROR) return failure("");
    if (rc == MNL_CB_STOP) return {};
  }
}

// The errno is dropped here and only the text is kept.
Result<void> transact(nlmsghdr* nlh, const Callback& cb = {}) {
  auto r = exchange(nlh, cb);
  if (!r) return std::unexpected(Error(std::move(r.error().text)));
  return {};
}

// The Windows error code IP Helper reports for what the kernel answered.
Win32Error win32_from_errno(int e) {
  // Any errno not listed becomes a generic failure. For example, EEXIST from a duplicate route
  // becomes kErrorFileExists.
  switch (e) {
    case EEXIST: return {kErrorFileExists};
    case ESRCH:
    case ENOENT:
    case ENODEV: return {kErrorNotFound};
    case EINVAL:
    case ERANGE: return {kErrorInvalidParameter};
    case EPERM:
    case EACCES: return {kErrorAccessDenied};
    case ENETUNREACH: return {kErrorNetworkUnreachable};
    default: return {kErrorGenFailure};
  }
}

// Ipv4 holds its bytes in network order, so copying them into a u32 gives the big-endian value
// netlink carries; from_be does the reverse.
std::uint32_t to_be(const Ipv4& a) {
  std::uint32_t v;
  std::memcpy(&v, a.data(), 4);
  return v;
}
Ipv4 from_be(const void* p) {
  Ipv4 a;
  std::memcpy(a.data(), p, 4);
  return a;
}

// Builds a request for a static unicast route in the main table. The ack flag makes the kernel
// answer even on success, which is how exchange knows the request is done.
nlmsghdr* route_message(char* buf, std::uint16_t type, std::uint16_t flags, const Ipv4Route& r) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = r.prefix_len;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  // With a gateway the route is global, and without one it is link-scope (directly reachable). A
  // delete uses RT_SCOPE_NOWHERE, which the kernel takes as matching any scope.
  rtm->rtm_scope = (r.gateway || type == RTM_DELROUTE) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  if (type == RTM_DELROUTE) rtm->rtm_scope = RT_SCOPE_NOWHERE;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(nlh, RTA_DST, to_be(r.destination));
  if (r.gateway) mnl_attr_put_u32(nlh, RTA_GATEWAY, to_be(*r.gateway));
  if (r.if_index) mnl_attr_put_u32(nlh, RTA_OIF, *r.if_index);
  // A new route always carries its metric, even 0, while a delete names a metric only when it is
  // non-zero.
  if (type == RTM_NEWROUTE || r.metric != 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, r.metric);
  return nlh;
}

class LinuxIpHelper final : public IpHelper {
 public:
  // Dumps all IPv4 routes. Attributes absent from a message leave those fields as Ipv4Route
  // constructs them; for example, a default route has no RTA_DST.
  Result<std::vector<Ipv4Route>> get_ipv4_routes() override {
    char buf[kBufferSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    std::vector<Ipv4Route> routes;
    auto r = transact(nlh, [&](const nlmsghdr* m) {
      const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
      // Local, broadcast and other non-unicast routes, and routes of other tables, are left out,
      // matching what route_message writes.
      if (rt->rtm_family != AF_INET || rt->rtm_table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST) return;
      Ipv4Route route;
      route.prefix_len = rt->rtm_dst_len;
      const nlattr* attr;
      for (attr = first_attr(m, sizeof(rtmsg)); attr_ok(m, attr); attr = mnl_attr_next(attr)) {
        switch (mnl_attr_get_type(attr)) {
          case RTA_DST: route.destination = from_be(mnl_attr_get_payload(attr)); break;
          case RTA_GATEWAY: route.gateway = from_be(mnl_attr_get_payload(attr)); break;
          case RTA_OIF: route.if_index = mnl_attr_get_u32(attr); break;
          case RTA_PRIORITY: route.metric = mnl_attr_get_u32(attr); break;
          default: break;
        }
      }
      routes.push_back(route);
    });
    if (!r) return std::unexpected(r.error());
    return routes;
  }

  // NLM_F_EXCL makes the kernel refuse a route that already exists, with its text error.
  Result<void> create_route(const Ipv4Route& route) override {
    char buf[kBufferSize];
    return transact(route_message(buf, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route));
  }

  Result<void> delete_route(const Ipv4Route& route) override {
    char buf[kBufferSize];
    return transact(route_message(buf, RTM_DELROUTE, 0, route));
  }

  std::expected<void, Win32Error> create_forward_entry(const Ipv4Route& route) override {
    // The kernel tells routes apart by destination, prefix and metric; Windows by destination,
    // prefix, interface and next hop. Look for Windows' identity first, then let the kernel add the
    // route beside others of its destination (no NLM_F_EXCL): it still refuses an identical one.
    auto routes = get_ipv4_routes();
    // A failed listing has no errno kept, so it maps to generic failure.
    if (!routes) return std::unexpected(Win32Error{kErrorGenFailure});
    // A clash needs the same destination, prefix and gateway. The interface counts only when the
    // request names one, so a request without an interface clashes with a matching route on any
    // interface.
    for (const auto& r : *routes) {
      if (r.destination == route.destination && r.prefix_len == route.prefix_len && r.gateway == route.gateway &&
          (!route.if_index || r.if_index == route.if_index))
        return std::unexpected(Win32Error{kErrorFileExists});
    }
    char buf[kBufferSize];
    // exchange rather than transact, so the errno survives for win32_from_errno.
    auto r = exchange(route_message(buf, RTM_NEWROUTE, NLM_F_CREATE, route));
    if (!r) return std::unexpected(win32_from_errno(r.error().error));
    return {};
  }

  // Removal goes by the same route_message fields, and the kernel's errno becomes a Windows code;
  // for example, ESRCH for no such route becomes kErrorNotFound.
  std::expected<void, Win32Error> delete_forward_entry(const Ipv4Route& route) override {
    char buf[kBufferSize];
    auto r = exchange(route_message(buf, RTM_DELROUTE, 0, route));
    if (!r) return std::unexpected(win32_from_errno(r.error().error));
    return {};
  }

  // The LUID of an interface is its index; if_nametoindex gives 0 for an unknown name.
  Result<std::uint64_t> alias_to_luid(const std::string& alias) override {
    const unsigned index = ::if_nametoindex(alias.c_str());
    if (index == 0) return fail("no interface named '{}'", alias);
    return index;
  }
  // Accepts only values that are non-zero, fit in 32 bits and name an existing interface. For
  // example, LUID 3 gives index 3 when interface 3 exists.
  Result<std::uint32_t> luid_to_index(std::uint64_t luid) override {
    char name[IF_NAMESIZE];
    if (luid == 0 || luid > 0xffffffffu || ::if_indextoname(static_cast<unsigned>(luid), name) == nullptr)
      return fail("no interface with LUID {}", luid);
    return static_cast<std::uint32_t>(luid);
  }
  // Any index that names an existing interface is returned unchanged as its LUID.
  Result<std::uint64_t> index_to_luid(std::uint32_t index) override {
    char name[IF_NAMESIZE];
    if (::if_indextoname(index, name) == nullptr) return fail("no interface with index {}", index);
    return index;
  }

  // Dumps the IPv4 addresses of all interfaces. A message without IFA_LOCAL leaves the address all
  // zero.
  Result<std::vector<Ipv4Address>> get_ipv4_addresses() override {
    char buf[kBufferSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETADDR;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    std::vector<Ipv4Address> out;
    auto r = transact(nlh, [&](const nlmsghdr* m) {
      const auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
      if (a->ifa_family != AF_INET) return;
      Ipv4Address addr{a->ifa_index, {}, a->ifa_prefixlen};
      const nlattr* attr;
      for (attr = first_attr(m, sizeof(ifaddrmsg)); attr_ok(m, attr); attr = mnl_attr_next(attr)) {
        if (mnl_attr_get_type(attr) == IFA_LOCAL) addr.address = from_be(mnl_attr_get_payload(attr));
      }
      out.push_back(addr);
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  // Replaces all of the interface's IPv4 addresses by deleting each existing one, then adding the
  // new one. A failed delete returns at once, leaving the earlier ones removed and the new one not
  // added.
  Result<void> set_ipv4_address(const Ipv4Address& address) override {
    auto existing = get_ipv4_addresses();
    if (!existing) return std::unexpected(existing.error());
    for (const auto& a : *existing) {
      if (a.if_index != address.if_index) continue;
      if (auto r = address_request(RTM_DELADDR, 0, a); !r) return r;
    }
    return address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, address);
  }

  // NLM_F_EXCL refuses an address the interface already has.
  Result<void> add_ipv4_address(const Ipv4Address& address) override {
    return address_request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, address);
  }

  // The metric becomes the priority of each address's prefix route: every IPv4 address of the
  // interface is sent again with NLM_F_REPLACE and IFA_RT_PRIORITY. An interface with no IPv4
  // address succeeds with nothing changed, and a metric of 0 sends no priority at all.
  Result<void> set_interface_metric(std::uint32_t if_index, std::uint32_t metric) override {
    char name[IF_NAMESIZE];
    if (::if_indextoname(if_index, name) == nullptr) return fail("no interface with index {}", if_index);
    auto existing = get_ipv4_addresses();
    if (!existing) return std::unexpected(existing.error());
    for (const auto& a : *existing) {
      if (a.if_index != if_index) continue;
      if (auto r = address_request(RTM_NEWADDR, NLM_F_REPLACE, a, metric); !r) return r;
    }
    return {};
  }

  // Collects the destinations of the interface's IPv4 neighbour entries first, then deletes each
  // with its own request once the dump has ended. Entries marked NOARP or permanent are kept.
  Result<void> flush_neighbours(std::uint32_t if_index) override {
    char buf[kBufferSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETNEIGH;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* nd = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    nd->ndm_family = AF_INET;
    std::vector<Ipv4> entries;
    auto r = transact(nlh, [&](const nlmsghdr* m) {
      const auto* n = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(m));
      // ndm_ifindex is a signed int, so it is cast before being compared with the unsigned index.
      if (n->ndm_family != AF_INET || static_cast<std::uint32_t>(n->ndm_ifindex) != if_index) return;
      if (n->ndm_state & (NUD_NOARP | NUD_PERMANENT)) return;
      const nlattr* attr;
      for (attr = first_attr(m, sizeof(ndmsg)); attr_ok(m, attr); attr = mnl_attr_next(attr)) {
        if (mnl_attr_get_type(attr) == NDA_DST) entries.push_back(from_be(mnl_attr_get_payload(attr)));
      }
    });
    if (!r) return r;
    for (const auto& dst : entries) {
      char b2[kBufferSize];
      nlmsghdr* del = mnl_nlmsg_put_header(b2);
      del->nlmsg_type = RTM_DELNEIGH;
      del->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
      auto* d = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(del, sizeof(ndmsg)));
      d->ndm_family = AF_INET;
      d->ndm_ifindex = static_cast<int>(if_index);
      mnl_attr_put_u32(del, NDA_DST, to_be(dst));
      (void)transact(del);  // an entry that vanished meanwhile is fine
    }
    return {};
  }

  // Asks for one link by its index, which is its LUID, and takes its IFLA_STATS64 block. A block
  // shorter than rtnl_link_stats64 leaves the remaining counters at zero, and a longer one is cut
  // to fit.
  Result<InterfaceCounters> interface_counters(std::uint64_t luid) override {
    char buf[kBufferSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    // A single-link request gets no dump end, so the ack is asked for to stop the exchange.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;  // the ack ends the exchange
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(luid);
    std::optional<InterfaceCounters> counters;
    auto r = transact(nlh, [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWLINK) return;
      const nlattr* attr;
      for (attr = first_attr(m, sizeof(ifinfomsg)); attr_ok(m, attr); attr = mnl_attr_next(attr)) {
        if (mnl_attr_get_type(attr) != IFLA_STATS64) continue;
        rtnl_link_stats64 s{};
        std::memcpy(&s, mnl_attr_get_payload(attr), std::min<std::size_t>(sizeof(s), mnl_attr_get_payload_len(attr)));
        counters = InterfaceCounters{s.rx_bytes, s.tx_bytes, s.rx_packets, s.tx_packets};
      }
    });
    if (!r) return std::unexpected(r.error());
    // A link that answered without a stats block is an error, not a set of zero counters.
    if (!counters) return fail("no counters for interface {}", luid);
    return *counters;
  }

 private:
  // IFA_LOCAL and IFA_ADDRESS both carry the same address, as for an interface that is not
  // point-to-point. A route_metric of 0 sends no priority.
  static Result<void> address_request(std::uint16_t type, std::uint16_t flags, const Ipv4Address& a,
                                      std::uint32_t route_metric = 0) {
    char buf[kBufferSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = a.prefix_len;
    ifa->ifa_index = a.if_index;
    mnl_attr_put_u32(nlh, IFA_LOCAL, to_be(a.address));
    mnl_attr_put_u32(nlh, IFA_ADDRESS, to_be(a.address));
    if (route_metric != 0) mnl_attr_put_u32(nlh, IFA_RT_PRIORITY, route_metric);
    return transact(nlh);
  }
};

}  // namespace

std::shared_ptr<IpHelper> make_ip_helper() { return std::make_shared<LinuxIpHelper>(); }

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
      value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
    if (pos == start || value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::string format_ipv4(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// IPv4 as parse_ipv4 reads it, otherwise IPv6 as inet_pton reads it. An empty text, one longer
// than INET6_ADDRSTRLEN, or one with an embedded NUL is turned away first, since c_str would cut
// it short.
bool is_ip_literal(std::string_view text) {
  if (parse_ipv4(text)) return true;
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  in6_addr a6{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &a6) == 1;
}

}  // namespace tarvelo::platform
