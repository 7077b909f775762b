/*
 * Creates and drives a TUN adapter and sets up addressing, DNS and routes for the tunnel by
 * running netsh and route. TunAdapter::create loads the driver, creates the adapter, sets its
 * address and MTU and starts a packet session. The read and write methods move packets through
 * that session until destruction releases it. The route helpers add a peer host route via the
 * current gateway plus two half-space routes into the TUN, and remove them; command failures there
 * are only logged.
 */
#include "core/tun.hpp"

#include <poll.h>

#include <sstream>

#include "common/log.hpp"
#include "platform/ip_helper.hpp"

namespace tarvelo::core {

namespace {
constexpr const char* kTunTarget = "tarvelo_core::tun";
constexpr const char* kWgTarget = "tarvelo_core::wireguard";

std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  // A string of only whitespace gives an empty result.
  return std::string(s.substr(b, e - b + 1));
}

std::string exit_status(std::uint32_t code) {
  // Codes with the top bit set print in hex, for example 0x80000001 as "exit code: 0x80000001";
  // all others print in decimal.
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

// Together the two halves cover all of IPv4. Being /1 routes, they are more specific than the /0
// default route, so they pull traffic into the TUN while that route stays in place.
const std::string kSplitRoutes[] = {"0.0.0.0/1", "128.0.0.0/1"};
}  // namespace

std::string prefix_to_mask(std::uint8_t prefix_len) {
  if (prefix_len > 32) prefix_len = 32;  // callers refuse longer prefixes first
  const std::uint32_t mask = prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff);
}

VpnResult<std::shared_ptr<TunAdapter>> TunAdapter::create(const std::string& name, std::array<std::uint8_t, 4> address,
                                                          std::uint8_t prefix_len, std::uint32_t mtu,
                                                          const WireGuardPlatform& platform) {
  const std::string addr_text = platform::format_ipv4(address);
  TLOG_INFO(kTunTarget, fmt::format("TunAdapter::create name={} addr={}/{}", name, addr_text, prefix_len));
  // Checked before anything is created, so a bad prefix leaves no adapter behind.
  if (prefix_len > 32) return std::unexpected(VpnError::tun_adapter(fmt::format("invalid prefix length {}", prefix_len)));

  auto driver = platform.load_driver();
  if (!driver) return std::unexpected(VpnError::tun_adapter(fmt::format("Failed to load wintun.dll: {}", driver.error())));
  // Where the system can, the adapter moves TCP and UDP in super-packets of up to 64 KiB.
  auto handle = (*driver)->create_offload_adapter(name, kTunnelType);
  if (!handle) return std::unexpected(VpnError::tun_adapter(fmt::format("Adapter create failed: {}", handle.error())));
  std::shared_ptr<platform::TunAdapterHandle> adapter(std::move(*handle));

  const std::string mask = prefix_to_mask(prefix_len);
  // The address is set through netsh with the dotted mask; both a failure to run it and a nonzero
  // exit abort creation.
  auto out = platform.tools->run("netsh", {"interface", "ip", "set", "address", name, "static", addr_text, mask});
  if (!out) return std::unexpected(VpnError::tun_adapter(fmt::format("netsh failed: {}", out.error())));
  if (out->exit_code != 0)
    return std::unexpected(VpnError::tun_adapter(fmt::format("netsh ip set address failed: {}", out->stderr_text)));

  // Without it the adapter keeps the system's 1500 and every full-size inner packet leaves as
  // two outer fragments.
  if (mtu == 0) mtu = kDefaultMtu;
  if (auto r = adapter->set_mtu(mtu); !r)
    return std::unexpected(VpnError::tun_adapter(fmt::format("Set MTU {} failed: {}", mtu, r.error())));

  auto session = adapter->start_session(kRingCapacity);
  if (!session) return std::unexpected(VpnError::tun_adapter(fmt::format("Session start failed: {}", session.error())));

  std::shared_ptr<TunAdapter> result(new TunAdapter());
  result->name_ = name;
  result->adapter_ = std::move(adapter);
  result->session_ = std::move(*session);
  result->tools_ = platform.tools;
  result->address_ = address;
  result->prefix_len_ = prefix_len;
  // The scratch buffer holds the largest packet try_read_packet can receive.
  result->scratch_.resize(kLargestPacket);
  return result;
}

TunAdapter::~TunAdapter() {
  TLOG_INFO(kTunTarget, fmt::format("TunAdapter::drop name={}", name_));
  // The session is released before the adapter it was started from, and only then are the tools
  // told the adapter is gone.
  session_.reset();
  adapter_.reset();
  if (tools_) tools_->adapter_removed(name_);
}

VpnResult<void> TunAdapter::write_packet(std::span<const std::uint8_t> packet) {
  // Oversized packets are refused here, before the session is asked to send, with the size in the
  // message.
  if (packet.size() > kLargestPacket)
    return std::unexpected(VpnError::tun_adapter(fmt::format("Allocate send packet failed: packet of {} bytes", packet.size())));
  auto r = session_->send(packet);
  if (!r) return std::unexpected(VpnError::tun_adapter(fmt::format("Allocate send packet failed: {}", r.error())));
  return {};
}

VpnResult<std::optional<std::vector<std::uint8_t>>> TunAdapter::try_read_packet() {
  auto r = session_->try_receive(scratch_);
  if (!r) return std::unexpected(VpnError::tun_adapter(fmt::format("Receive packet failed: {}", r.error())));
  // When no packet is waiting, the result is an empty optional rather than an error.
  if (!*r) return std::optional<std::vector<std::uint8_t>>();
  // Copies just the received length out of the reused scratch buffer into a new vector.
  return std::optional<std::vector<std::uint8_t>>(std::in_place, scratch_.begin(), scratch_.begin() + static_cast<long>(**r));
}

VpnResult<std::optional<std::size_t>> TunAdapter::try_read_packet_into(std::span<std::uint8_t> buffer) {
  auto r = session_->try_receive(buffer);
  if (!r) return std::unexpected(VpnError::tun_adapter(fmt::format("Receive packet failed: {}", r.error())));
  // Reads straight into the caller's buffer with no scratch copy; an empty optional again means no
  // packet was waiting.
  return *r;
}

VpnResult<std::optional<std::size_t>> TunAdapter::try_read_offload(std::span<std::uint8_t> buffer,
                                                                   platform::TunOffload& offload) {
  auto r = session_->try_receive_offload(buffer, offload);
  if (!r) return std::unexpected(VpnError::tun_adapter(fmt::format("Receive packet failed: {}", r.error())));
  return *r;
}

VpnResult<void> TunAdapter::write_offload(std::span<const std::span<const std::uint8_t>> parts,
                                          const platform::TunOffload& offload) {
  auto r = session_->send_offload(parts, offload);
  if (!r) return std::unexpected(VpnError::tun_adapter(fmt::format("Allocate send packet failed: {}", r.error())));
  return {};
}

void TunAdapter::wait_readable(int timeout_ms) {
  // Waits at most timeout_ms for the session's read handle. The poll result is ignored, so a
  // return means only that the wait ended.
  pollfd p{session_->read_wait_handle(), POLLIN, 0};
  // Without a waitable handle the reader simply sleeps for the time-out.
  (void)::poll(&p, p.fd < 0 ? 0 : 1, timeout_ms);
}

void run_cmd(platform::SystemTools& tools, const std::string& label, const std::string& program,
             const std::vector<std::string>& args) {
  // Failures are logged and never returned, so callers go on with their next command.
  auto out = tools.run(program, args);
  if (!out) {
    TLOG_WARN(kWgTarget, fmt::format("cmd error [{}]: {}", label, out.error()));
    return;
  }
  if (out->exit_code != 0) {
    TLOG_WARN(kWgTarget, fmt::format("cmd failed [{}] ({}): {} | {}", label, exit_status(out->exit_code),
                                     trim(out->stdout_text), trim(out->stderr_text)));
    return;
  }
  TLOG_DEBUG(kWgTarget, fmt::format("cmd ok [{}]: {} {}", label, program, fmt::join(args, " ")));
}

void set_adapter_dns(platform::SystemTools& tools, const std::vector<std::string>& servers) {
  // With three servers, for example, the first replaces the adapter's list as a static entry, the
  // second is added at index=2 and the third at index=3. Command results are ignored.
  if (servers.empty()) return;
  (void)tools.run("netsh", {"interface", "ip", "set", "dns", kAdapterName, "static", servers[0]});
  for (std::size_t n = 2; n <= servers.size(); ++n)
    (void)tools.run("netsh", {"interface", "ip", "add", "dns", kAdapterName, servers[n - 1], fmt::format("index={}", n)});
  std::string list = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", servers[i]);
  list += "]";
  TLOG_INFO(kWgTarget, fmt::format("WireGuard: DNS set to {}", list));
}

std::optional<std::string> parse_default_gateway(std::string_view output) {
  std::size_t start = 0;
  // Each line is checked, including a last one without a newline; start passes the end only after
  // that line.
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::istringstream line{std::string(output.substr(start, end - start))};
    std::vector<std::string> tokens;
    for (std::string t; line >> t;) tokens.push_back(t);
    if (tokens.size() >= 3 && tokens[0] == "0.0.0.0" && tokens[1] == "0.0.0.0" && tokens[2] != "On-link")
      return tokens[2];
    start = end + 1;
  }
  return std::nullopt;
}

void configure_wg_routes(platform::SystemTools& tools, const std::string& tun_address, const std::string& peer_address) {
  std::optional<std::string> gateway;
  // If route print cannot be run, there is no gateway and the peer route is skipped.
  if (auto out = tools.run("route", {"print", "0.0.0.0"})) gateway = parse_default_gateway(out->stdout_text);
  // The gateway text goes into a command line: only an IPv4 literal is taken.
  if (gateway && !platform::parse_ipv4(*gateway)) {
    TLOG_WARN(kWgTarget, fmt::format("WireGuard: ignoring default gateway that is not an IPv4 address: {}", *gateway));
    gateway.reset();
  }
  if (gateway) {
    // This /32 route to the peer through the old gateway is more specific than the /1 routes, so
    // tunnel packets to the peer do not loop back into the TUN.
    run_cmd(tools, "peer-route", "route", {"add", peer_address, "mask", "255.255.255.255", *gateway});
    TLOG_INFO(kWgTarget, fmt::format("WireGuard: peer host route {} → gateway {}", peer_address, *gateway));
  } else {
    TLOG_WARN(kWgTarget, "WireGuard: could not determine default gateway; peer host route not set — handshake may fail");
  }
  // The half-space routes are added even without a peer route, and each is kept only for the
  // active session (store=active).
  for (const auto& p : kSplitRoutes)
    run_cmd(tools, "tun-route " + p, "netsh",
            {"interface", "ipv4", "add", "route", "prefix=" + p, "interface=tarvelo", "metric=1", "store=active"});
  TLOG_INFO(kWgTarget, fmt::format("WireGuard: global routing via TUN {} (peer direct: {})", tun_address, peer_address));
}

void remove_wg_routes(platform::SystemTools& tools, const std::string& peer_address) {
  for (const auto& p : kSplitRoutes)
    run_cmd(tools, "del-tun-route " + p, "netsh",
            {"interface", "ipv4", "delete", "route", "prefix=" + p, "interface=tarvelo"});
  // An empty peer address means there is no peer route to delete.
  if (!peer_address.empty())
    run_cmd(tools, "del-peer-route", "route", {"delete", peer_address, "mask", "255.255.255.255"});
  TLOG_INFO(kWgTarget, "WireGuard: global routing removed");
}

}  // namespace tarvelo::core
