#pragma once
// The WireGuard engine: `WireGuardCore`, the one implementation of the tunnel interface
// `VpnTunnel`, with its configuration, state and error types.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "platform/system_tools.hpp"
#include "platform/tun_device.hpp"

namespace tarvelo::wireguard {
class Tunnel;
struct TunnelConfig;
}  // namespace tarvelo::wireguard

namespace tarvelo::core {

class VpnError {
 public:
  enum class Kind : std::uint8_t { AlreadyConnected, NotConnected, InvalidConfig, TunAdapter, Handshake, System };

  static VpnError already_connected() { return VpnError(Kind::AlreadyConnected, {}); }
  static VpnError not_connected() { return VpnError(Kind::NotConnected, {}); }
  static VpnError invalid_config(std::string text) { return VpnError(Kind::InvalidConfig, std::move(text)); }
  static VpnError tun_adapter(std::string text) { return VpnError(Kind::TunAdapter, std::move(text)); }
  static VpnError handshake(std::string text) { return VpnError(Kind::Handshake, std::move(text)); }
  static VpnError system(std::string text) { return VpnError(Kind::System, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The display text ("Invalid WireGuard configuration: private_key is required").
  std::string to_string() const;
  operator Error() const { return Error(to_string()); }
  friend bool operator==(const VpnError&, const VpnError&) = default;

 private:
  VpnError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using VpnResult = std::expected<T, VpnError>;

struct TunnelState {
  enum class Kind : std::uint8_t { Disconnected, Connecting, Connected, Disconnecting, Error };
  Kind kind = Kind::Disconnected;
  std::string error;  // the text of Error

  static TunnelState error_state(std::string text) { return {Kind::Error, std::move(text)}; }
  friend bool operator==(const TunnelState&, const TunnelState&) = default;
};

struct PeerConfig {
  std::string public_key;                    // base64
  std::string endpoint;                      // "host:port"
  std::vector<std::string> allowed_ips;
  std::optional<std::string> preshared_key;  // base64
  std::uint16_t persistent_keepalive = 0;    // seconds, 0 = none
};

struct WireGuardConfig {
  std::string private_key;  // base64
  std::string address;      // "a.b.c.d[/len]"
  std::vector<std::string> dns;
  PeerConfig peer;
  std::uint32_t mtu = 1420;  // the adapter's MTU (0: 1420)

  // Nothing when complete, else the text of the first missing field.
  std::optional<std::string> validate() const;
};

// A base64 WireGuard key (both alphabets, padding optional) as its 32 bytes.
VpnResult<std::array<std::uint8_t, 32>> decode_wg_key(std::string_view text);

// The adapter address "a.b.c.d[/len]": address and prefix length (at most 32).
VpnResult<std::pair<std::array<std::uint8_t, 4>, std::uint8_t>> parse_adapter_address(std::string_view text);

class VpnTunnel {
 public:
  virtual ~VpnTunnel() = default;
  virtual VpnResult<void> connect(WireGuardConfig config) = 0;
  virtual VpnResult<void> disconnect() = 0;
  virtual TunnelState status() = 0;
  // (received bytes, sent bytes)
  virtual std::pair<std::uint64_t, std::uint64_t> stats() = 0;
};

// What the engine needs of the platform; `system()` gives the real one.
struct WireGuardPlatform {
  std::function<Result<std::shared_ptr<platform::TunDriver>>()> load_driver;
  std::shared_ptr<platform::SystemTools> tools;
  // Builds the protocol state of the one peer (empty: the system clock and random generator).
  std::function<std::unique_ptr<wireguard::Tunnel>(const wireguard::TunnelConfig&)> make_tunnel;
  // Threads that seal and open packets beside the packet threads (empty: as many as the machine
  // has cores to spare; 0: the packet threads do it themselves).
  std::optional<std::size_t> crypto_workers;
  static WireGuardPlatform system();
};

struct WireGuardState {
  std::optional<std::string> peer_route;
  TunnelState state;
  // Added to by the packet workers without the state lock; reset under it.
  std::atomic<std::uint64_t> rx_bytes = 0;
  std::atomic<std::uint64_t> tx_bytes = 0;
  std::shared_ptr<std::atomic<bool>> stop_flag;
};

class WireGuardCore final : public VpnTunnel {
 public:
  WireGuardCore();
  explicit WireGuardCore(WireGuardPlatform platform);
  ~WireGuardCore() override;
  WireGuardCore(const WireGuardCore&) = delete;
  WireGuardCore& operator=(const WireGuardCore&) = delete;

  VpnResult<void> connect(WireGuardConfig config) override;
  VpnResult<void> disconnect() override;
  TunnelState status() override;
  std::pair<std::uint64_t, std::uint64_t> stats() override;

  // The engine record the workers share (state lock, state and counters).
  struct Shared {
    std::mutex mutex;
    WireGuardState state;
    WireGuardPlatform platform;
    std::vector<std::thread> workers;  // guarded by `mutex`
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvelo::core
