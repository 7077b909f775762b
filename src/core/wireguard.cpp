/*
 * Runs the WireGuard engine. `connect` checks and decodes the configuration, then brings up the
 * adapter, its DNS servers, a connected UDP socket, the routes and the protocol state, and hands
 * them to the worker threads. Every step is undone if a later one fails, and the engine is left in
 * the Error state. The record shared with the workers (`Shared`) holds the state, counters, stop
 * flag, peer route and threads under one mutex. `disconnect`, a later `connect` and the destructor
 * each raise the stop flag, take the threads out under the lock and join them after releasing it.
 */
#include "core/wireguard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.hpp"
#include "core/tun.hpp"
#include "core/wireguard_workers.hpp"
#include "platform/ip_helper.hpp"

namespace tarvelo::core {

namespace {
// The log target for every message from this file.
constexpr const char* kTarget = "tarvelo_core::wireguard";

// The system's text for an errno value, used in the socket error messages.
std::string errno_text(int e) { return std::system_category().message(e); }

// A resolved peer address: the raw socket address that `connect` is given, plus its IP text for
// the peer host route and the logs.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string ip;  // dotted IPv4 or IPv6 text

  std::string display() const {
    const auto port = addr.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port)
                                                : ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return addr.ss_family == AF_INET ? fmt::format("{}:{}", ip, port) : fmt::format("[{}]:{}", ip, port);
  }
};

// Copies `len` bytes of the address into the storage, so `len` must not exceed
// sizeof(sockaddr_storage). Any family other than AF_INET is read as IPv6.
Endpoint endpoint_from(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  std::memcpy(&e.addr, sa, len);
  e.len = len;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  e.ip = text;
  return e;
}

// Decimal digits only, with no sign or spaces. At most 5 digits keeps `v` below 100000, so it
// cannot overflow before the range check: "51820" passes, "65536" and "" fail, and "0" passes.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// A socket address literal: "a.b.c.d:port" or "[v6]:port".
std::optional<Endpoint> parse_socket_literal(std::string_view text) {
  // The bracketed form needs "]:" right after the address, as in "[fe80::1]:51820"; the host text
  // between the brackets must parse as IPv6.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    if (!port || inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
    sa.sin6_port = htons(*port);
    return endpoint_from(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = platform::parse_ipv4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, ip->data(), 4);
  sa.sin_port = htons(*port);
  return endpoint_from(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// A literal address needs no lookup. Anything else must still end in a valid ":port" before the
// name is resolved through getaddrinfo.
VpnResult<Endpoint> resolve_endpoint(const std::string& text) {
  if (auto literal = parse_socket_literal(text)) return *literal;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || !parse_port(std::string_view(text).substr(colon + 1)))
    return std::unexpected(
        VpnError::invalid_config(fmt::format("Endpoint resolve failed for '{}': invalid socket address", text)));
  std::string host = text.substr(0, colon);
  // A bracketed name that failed the IPv6 literal parse loses its brackets before the lookup.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // The port text is passed as the service, so the result already carries the port in network
  // order.
  const int rc = getaddrinfo(host.c_str(), text.substr(colon + 1).c_str(), &hints, &res);
  if (rc != 0)
    return std::unexpected(
        VpnError::invalid_config(fmt::format("Endpoint resolve failed for '{}': {}", text, gai_strerror(rc))));
  if (res == nullptr) return std::unexpected(VpnError::invalid_config(fmt::format("No address for '{}'", text)));
  // Only the first result is used, whatever its family; the list is freed after its address has
  // been copied into the endpoint.
  Endpoint e = endpoint_from(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return e;
}

// Whether a DNS server text is a plain IPv4 or IPv6 address; `connect` uses this to keep anything
// else out of command arguments.
bool is_ip_literal(const std::string& s) {
  in6_addr a6{};
  return platform::parse_ipv4(s).has_value() || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Opens the tunnel's UDP socket, which returns the socket together with the data-path options that
// `configure_tunnel_socket` reports for it.
VpnResult<std::pair<std::shared_ptr<UdpSocket>, DataPathOptions>> open_socket(const Endpoint& endpoint) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(VpnError::system(fmt::format("UDP bind failed: {}", errno_text(errno))));
  auto sock = std::make_shared<UdpSocket>(fd);
  // An all-zero address with port 0 lets the system choose the local address and port.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0)
    return std::unexpected(VpnError::system(fmt::format("UDP bind failed: {}", errno_text(errno))));
  // Connecting the datagram socket fixes the peer as the only destination, so sends need no
  // address and only the peer's datagrams are received.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.addr), endpoint.len) < 0)
    return std::unexpected(VpnError::system(fmt::format("UDP connect failed: {}", errno_text(errno))));
  auto options = configure_tunnel_socket(*sock);
  if (!options) return std::unexpected(options.error());
  return std::pair{sock, *options};
}

// The protocol state built with the system clock and random source; used when the platform gives
// no `make_tunnel`.
std::unique_ptr<wireguard::Tunnel> make_system_tunnel(const wireguard::TunnelConfig& config) {
  return std::make_unique<wireguard::Tunnel>(config, std::make_shared<wireguard::SystemClock>(),
                                             std::make_shared<wireguard::SystemRandom>());
}

// Joins every thread that can still be joined and empties the vector, so the same vector can be
// passed again without effect.
void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}
}  // namespace

std::string VpnError::to_string() const {
  // AlreadyConnected and NotConnected ignore `text_`; the other kinds put it after their prefix.
  switch (kind_) {
    case Kind::AlreadyConnected: return "VPN tunnel already connected";
    case Kind::NotConnected: return "VPN tunnel not connected";
    case Kind::InvalidConfig: return fmt::format("Invalid WireGuard configuration: {}", text_);
    case Kind::TunAdapter: return fmt::format("TUN adapter error: {}", text_);
    case Kind::Handshake: return fmt::format("WireGuard handshake failed: {}", text_);
    case Kind::System: return fmt::format("System error: {}", text_);
  }
  // Reached only for a kind value outside the enumeration.
  return text_;
}

// The checks run in a fixed order and the first missing field is reported, so an empty
// configuration gives "private_key is required".
std::optional<std::string> WireGuardConfig::validate() const {
  if (private_key.empty()) return "private_key is required";
  if (address.empty()) return "address is required";
  if (peer.public_key.empty()) return "peer.public_key is required";
  if (peer.endpoint.empty()) return "peer.endpoint is required";
  return std::nullopt;
}

VpnResult<std::array<std::uint8_t, 32>> decode_wg_key(std::string_view text) {
  // Surrounding whitespace is trimmed and trailing '=' padding dropped, so "key=\n" and "key"
  // decode alike.
  const auto ws = " \t\r\n\f\v";
  const auto b = text.find_first_not_of(ws);
  text = b == std::string_view::npos ? std::string_view{} : text.substr(b, text.find_last_not_of(ws) - b + 1);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else {
      // The offending byte shown as the character with that code.
      std::string shown;
      const auto code = static_cast<unsigned char>(c);
      // A byte of 0x80 or above is shown as the two-byte UTF-8 of the code point with that value;
      // for example 0xE9 becomes C3 A9.
      if (code < 0x80) shown = std::string(1, c);
      else {
        shown.push_back(static_cast<char>(0xc0 | (code >> 6)));
        shown.push_back(static_cast<char>(0x80 | (code & 0x3f)));
      }
      return std::unexpected(VpnError::invalid_config(
          fmt::format("Key base64 decode failed: Invalid base64 char: '{}'", shown)));
    }
    // Each character adds 6 bits. Once 8 or more are held, the top 8 become a byte and only the
    // remainder is kept, so `acc` stays below 14 bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A standard 44-character key loses its one '=' and leaves 43 characters, or 258 bits, which
  // gives 32 bytes with 2 bits discarded. Any other byte count is rejected and the count is
  // reported.
  if (out.size() != 32)
    return std::unexpected(VpnError::invalid_config(fmt::format("WireGuard key must be 32 bytes, got {}", out.size())));
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), out.data(), 32);
  // The temporary byte vector held the key, so it is wiped once the key has been copied.
  wireguard::secure_zero(out.data(), out.size());
  return key;
}

VpnResult<std::pair<std::array<std::uint8_t, 4>, std::uint8_t>> parse_adapter_address(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view ip_part = text.substr(0, slash);
  std::string_view prefix_part = "32";
  if (slash != std::string_view::npos) {
    prefix_part = text.substr(slash + 1);
    prefix_part = prefix_part.substr(0, prefix_part.find('/'));
  }
  auto ip = platform::parse_ipv4(ip_part);
  if (!ip)
    return std::unexpected(VpnError::invalid_config(
        fmt::format("Invalid IP in CIDR '{}': invalid IPv4 address syntax", text)));
  auto prefix_error = [&](std::string_view reason) {
    return std::unexpected(VpnError::invalid_config(fmt::format("Invalid prefix in CIDR '{}': {}", text, reason)));
  };
  std::string_view digits = prefix_part;
  // One leading '+' is allowed. An empty prefix and a bare "+" get different messages.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (prefix_part.empty()) return prefix_error("cannot parse integer from empty string");
  if (digits.empty()) return prefix_error("invalid digit found in string");
  unsigned value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return prefix_error("invalid digit found in string");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Values above 255 are held at 256 so that long digit strings cannot overflow `value`. They
    // are reported as too large; 33 to 255 get the "at most 32" message instead.
    if (value > 255) too_large = true, value = 256;
  }
  if (too_large) return prefix_error("number too large to fit in target type");
  // An IPv4 prefix has at most 32 bits; a longer one has no mask.
  if (value > 32) return prefix_error("prefix length must be at most 32");
  return std::pair{*ip, static_cast<std::uint8_t>(value)};
}

// The real platform: the TUN driver loader, plus system tools built on the IP helper.
WireGuardPlatform WireGuardPlatform::system() {
  return {platform::load_tun_driver, platform::make_system_tools(platform::make_ip_helper())};
}

WireGuardCore::WireGuardCore() : WireGuardCore(WireGuardPlatform::system()) {}

// The record is shared-owned because each worker context receives `shared_` as well.
WireGuardCore::WireGuardCore(WireGuardPlatform platform) : shared_(std::make_shared<Shared>()) {
  shared_->platform = std::move(platform);
}

// Raises the stop flag and takes the threads under the lock, then joins them once the lock is
// released.
WireGuardCore::~WireGuardCore() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state.stop_flag) shared_->state.stop_flag->store(true);
    workers = std::move(shared_->workers);
  }
  join_all(workers);
}

VpnResult<void> WireGuardCore::connect(WireGuardConfig config) {
  // The configuration is consumed: its key texts are wiped whatever the outcome.
  struct Wipe {
    WireGuardConfig& c;
    ~Wipe() {
      wireguard::secure_zero(c.private_key.data(), c.private_key.size());
      if (c.peer.preshared_key) wireguard::secure_zero(c.peer.preshared_key->data(), c.peer.preshared_key->size());
    }
  } wipe{config};
  {
    std::lock_guard lock(shared_->mutex);
    const auto k = shared_->state.state.kind;
    // Error, Disconnected and Disconnecting accept a new attempt; Connecting and Connected are
    // refused.
    if (k == TunnelState::Kind::Connecting || k == TunnelState::Kind::Connected)
      return std::unexpected(VpnError::already_connected());
  }
  if (auto missing = config.validate()) return std::unexpected(VpnError::invalid_config(*missing));
  auto private_key = decode_wg_key(config.private_key);
  if (!private_key) return std::unexpected(private_key.error());
  auto public_key = decode_wg_key(config.peer.public_key);
  if (!public_key) return std::unexpected(public_key.error());
  std::optional<std::array<std::uint8_t, 32>> psk;
  if (config.peer.preshared_key) {
    auto k = decode_wg_key(*config.peer.preshared_key);
    if (!k) return std::unexpected(k.error());
    psk = *k;
  }
  std::optional<std::uint16_t> keepalive;
  // A keepalive of 0 means none.
  if (config.peer.persistent_keepalive != 0) keepalive = config.peer.persistent_keepalive;
  auto endpoint = resolve_endpoint(config.peer.endpoint);
  if (!endpoint) return std::unexpected(endpoint.error());
  TLOG_INFO(kTarget, fmt::format("WireGuardCore: connecting to {}", endpoint->display()));

  // A tunnel whose worker failed (Error state) may still have workers and routes: they go first,
  // so that the new adapter does not collide with the old one.
  std::vector<std::thread> old_workers;
  std::optional<std::string> old_peer;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state.state = TunnelState{TunnelState::Kind::Connecting, {}};
    // A stop flag exists only while workers from an earlier attempt may still run. Its peer route,
    // which may be empty, is taken so that routes can be removed below.
    if (auto flag = std::move(shared_->state.stop_flag)) {
      flag->store(true);
      old_peer = shared_->state.peer_route.value_or("");
    }
    shared_->state.stop_flag.reset();
    shared_->state.peer_route.reset();
    old_workers = std::move(shared_->workers);
  }
  // An empty peer text removes only the split routes.
  if (old_peer) remove_wg_routes(*shared_->platform.tools, *old_peer);
  join_all(old_workers);
  // Steps that can fail after this point leave the engine in the error state, with nothing of the
  // attempt left on the system, so that the next connect is accepted.
  auto failed = [&](VpnError e) -> VpnResult<void> {
    std::lock_guard lock(shared_->mutex);
    shared_->state.state = TunnelState::error_state(e.to_string());
    return std::unexpected(std::move(e));
  };

  auto address = parse_adapter_address(config.address);
  if (!address) return failed(address.error());
  const auto& platform = shared_->platform;
  // The configured MTU is passed as it stands; the adapter maps 0 to its default.
  auto adapter = TunAdapter::create(kAdapterName, address->first, address->second, config.mtu, platform);
  if (!adapter) return failed(adapter.error());

  // DNS server texts come from the backend and go into command arguments: only IP literals pass.
  std::vector<std::string> dns;
  for (const auto& server : config.dns) {
    if (is_ip_literal(server)) dns.push_back(server);
    else TLOG_WARN(kTarget, fmt::format("WireGuard: ignoring DNS server that is not an IP address: {:?}", server));
  }
  // DNS is set only if at least one server survived the filter; `set_adapter_dns` must not be
  // given an empty list.
  if (!dns.empty()) set_adapter_dns(*platform.tools, dns);

  auto socket = open_socket(*endpoint);
  if (!socket) return failed(socket.error());

  const std::string tun_address = platform::format_ipv4(address->first);
  for (const auto& allowed : config.peer.allowed_ips) {
    if (allowed.rfind("0.0.0.0/0", 0) == 0) {
      configure_wg_routes(*platform.tools, tun_address, endpoint->ip);
      break;
    }
  }

  // From here on the routes may be in place: a failure takes them out again, and the socket and
  // the adapter go with their last handles.
  auto failed_after_routes = [&](VpnError e) -> VpnResult<void> {
    // Called even when no full route was configured, because route removal never fails towards the
    // caller.
    remove_wg_routes(*platform.tools, endpoint->ip);
    return failed(std::move(e));
  };

  wireguard::TunnelConfig tc;
  tc.private_key = *private_key;
  tc.peer_public_key = *public_key;
  tc.preshared_key = psk;
  tc.persistent_keepalive = keepalive;
  // The decoded keys are wiped as soon as `tc` holds its copies.
  wireguard::secure_zero(private_key->data(), private_key->size());
  if (psk) wireguard::secure_zero(psk->data(), psk->size());
  std::shared_ptr<ProtocolState> protocol;
  try {
    // Exceptions while the protocol state is built become a System error, which also removes the
    // routes.
    protocol = std::make_shared<ProtocolState>(platform.make_tunnel ? platform.make_tunnel(tc) : make_system_tunnel(tc));
  } catch (const std::exception& e) {
    wireguard::secure_zero(tc.private_key.data(), tc.private_key.size());
    return failed_after_routes(VpnError::system(fmt::format("protocol state creation failed: {}", e.what())));
  }
  wireguard::secure_zero(tc.private_key.data(), tc.private_key.size());
  if (tc.preshared_key) wireguard::secure_zero(tc.preshared_key->data(), tc.preshared_key->size());
  // The stop flag and the failure record are shared with every worker; the stop flag is later
  // stored in the state so that `disconnect` can raise it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto failure = std::make_shared<WorkerFailure>();

  WorkerContext packet_ctx{stop, protocol, socket->first, *adapter, shared_, failure, socket->second};
  // A platform setting for crypto workers replaces the value in the socket's options.
  if (platform.crypto_workers) packet_ctx.options.crypto_workers = *platform.crypto_workers;
  std::vector<std::thread> workers;
  try {
    // Thread creation can throw midway; the threads already started are stopped and joined before
    // the routes are removed.
    start_workers(packet_ctx, workers);
  } catch (const std::system_error& e) {
    stop->store(true);
    join_all(workers);
    return failed_after_routes(VpnError::system(fmt::format("worker thread creation failed: {}", e.what())));
  }
  // Connect drops its own adapter handles, so the workers hold the last ones and the adapter is
  // removed when they end.
  adapter->reset();
  packet_ctx.adapter.reset();

  // A worker that failed while the others were still starting has stopped them all: the attempt
  // ends like any other failure after the routes.
  auto worker_failed = [&]() -> std::optional<std::string> {
    // Taken while the state lock is held below, so the lock order is the state mutex first, then
    // the failure mutex.
    std::lock_guard lock(failure->mutex);
    return failure->text;
  };
  {
    std::unique_lock lock(shared_->mutex);
    // Checking under the state lock means the state moves to Connected only if no worker has
    // reported failure by then.
    if (auto text = worker_failed()) {
      lock.unlock();
      stop->store(true);
      join_all(workers);
      return failed_after_routes(VpnError::system(*text));
    }
    shared_->state.state = TunnelState{TunnelState::Kind::Connected, {}};
    shared_->state.rx_bytes = 0;
    shared_->state.tx_bytes = 0;
    // Storing the stop flag and peer route lets `disconnect` or a later `connect` stop these
    // workers and remove the peer host route.
    shared_->state.stop_flag = stop;
    shared_->state.peer_route = endpoint->ip;
    shared_->workers = std::move(workers);
    TLOG_INFO(kTarget, fmt::format("WireGuardCore: connected to {}", endpoint->display()));
  }
  return {};
}

VpnResult<void> WireGuardCore::disconnect() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(shared_->mutex);
    // Only Disconnected is refused, so a tunnel in the Error state can still be cleaned up.
    if (shared_->state.state.kind == TunnelState::Kind::Disconnected)
      return std::unexpected(VpnError::not_connected());
    shared_->state.state = TunnelState{TunnelState::Kind::Disconnecting, {}};
    if (auto flag = std::move(shared_->state.stop_flag)) flag->store(true);
    shared_->state.stop_flag.reset();
    const std::string peer = shared_->state.peer_route.value_or("");
    shared_->state.peer_route.reset();
    // Routes are removed while the state lock is held, before the workers are joined.
    remove_wg_routes(*shared_->platform.tools, peer);
    workers = std::move(shared_->workers);
  }
  // The workers notice the flag within their receive time-out; once they have ended the adapter
  // is gone from the system, so an immediate reconnect can create it again.
  join_all(workers);
  // Counters are zeroed only after the workers have ended.
  std::lock_guard lock(shared_->mutex);
  shared_->state.state = TunnelState{TunnelState::Kind::Disconnected, {}};
  shared_->state.rx_bytes = 0;
  shared_->state.tx_bytes = 0;
  TLOG_INFO(kTarget, "WireGuardCore: disconnected");
  return {};
}

// Returns a copy of the state, taken under the lock.
TunnelState WireGuardCore::status() {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.state;
}

// Returns received bytes then sent bytes. The counters are atomic; the lock orders this read
// against their reset in `connect` and `disconnect`.
std::pair<std::uint64_t, std::uint64_t> WireGuardCore::stats() {
  std::lock_guard lock(shared_->mutex);
  return {shared_->state.rx_bytes.load(std::memory_order_relaxed), shared_->state.tx_bytes.load(std::memory_order_relaxed)};
}

}  // namespace tarvelo::core
