#pragma once
// The scripted backend of the demo and the system scenarios: device registration, e-mail
// one-time-code login, token refresh, logout, profile, the gateway list and each gateway's
// connection settings, plans, subscription and version, with answers a real backend would give.
// Fault switches (5xx, down, stalled, delayed answers, expired access tokens, a revoked session,
// refreshes refused)
// are set at run time through a plain-HTTP control endpoint on loopback.
//
// Secrets (device keys, tokens, codes, the gateways' keys and passwords) never reach the log; the
// one-time code is written to a file of mode 0600, standing in for the user's mailbox.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_backend/test_backend.hpp"

namespace tarvelo::demo {

struct GatewaySpec {
  std::string id;
  std::string name;
  std::string type;  // "combo" (Corvanta) or "wireguard"
  std::string public_ip;
  std::uint16_t port = 0;
  std::string country;
  std::string city;
  // Corvanta settings (type "combo").
  std::string corvanta_uuid;
  std::string corvanta_password;
  // WireGuard settings (type "wireguard"): the client's key, the gateway's public key.
  std::string wg_private_key;
  std::string wg_public_key;
  std::string wg_address;  // the client's tunnel address, CIDR
  std::vector<std::string> wg_allowed_ips;
  std::uint32_t wg_keepalive = 25;
};

struct DemoConfig {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path ca_file;    // the test CA's certificate is written here
  std::filesystem::path code_file;  // "<email> <code>" of the last one-time code sent
  std::string control_listen = "127.0.0.1";
  std::uint16_t control_port = 0;
  std::vector<std::string> dns_servers;
  std::uint32_t mtu = 1420;
  std::chrono::seconds token_lifetime{3600};
  std::vector<GatewaySpec> gateways;
};

// Reads the TOML file that scripts/lib/road.sh writes (see that file for its keys); secrets are
// read from the files it names. Returns an error text on failure.
std::optional<std::string> load_config(const std::filesystem::path& file, DemoConfig& out);

// Every API answer normal, 503, refused, never; or 401 (every route but the token refresh).
enum class Fault : std::uint8_t { None, ServerError, Down, Stall, Unauthorized };

// The backend's state and answers. Thread-safe: the API and control servers call it from their
// own threads.
class DemoApi {
 public:
  explicit DemoApi(DemoConfig config);

  // Installs every API route on `server` (done again each time the API comes back up).
  void install(testing::TestBackend& server);
  // Installs the control routes. `set_down(true)` closes the API listener, `false` reopens it.
  void install_control(testing::TestBackend& server, std::function<void(bool)> set_down);

  const DemoConfig& config() const { return config_; }

 private:
  struct Device {
    std::string fingerprint;
    std::string account;  // email of the account the key belongs to; empty for a guest device
    std::string id;
  };
  struct Session {
    std::string account;
    std::string device_key;
  };
  struct PendingCode {
    std::string code;
    std::chrono::steady_clock::time_point expires;
  };

  using Request = testing::RecordedRequest;
  using Reply = testing::Reply;
  using Handler = std::function<Reply(const Request&)>;

  // Wraps a handler with the request log, the counters and the fault switches.
  Handler wrap(std::string route, Handler inner);
  // The device behind the request's headers and, when it carries a bearer token, the session's
  // account; an error reply when either is refused.
  struct Caller {
    std::string device_key;
    Device device;
    std::optional<std::string> user;  // the bearer's account
  };
  std::optional<Reply> authenticate(const Request& r, Caller& out);

  Reply register_device(const Request& r);
  Reply send_otp(const Request& r);
  Reply verify_otp(const Request& r);
  Reply refresh(const Request& r);
  Reply logout(const Request& r);
  Reply profile(const Request& r);
  Reply gateways(const Request& r);
  Reply gateway_config(const GatewaySpec& g, const Request& r);
  Reply subscription(const Request& r);
  Reply control_stats();

  std::string new_device(std::string fingerprint, std::string account);
  std::pair<std::string, std::string> new_session(const std::string& account, const std::string& device_key);
  std::string expiry_text() const;

  DemoConfig config_;
  std::mutex mutex_;  // guards everything below
  std::map<std::string, Device> devices_;    // by device key
  std::map<std::string, Session> access_;    // by access token
  std::map<std::string, Session> refresh_;   // by refresh token
  std::map<std::string, PendingCode> codes_;  // by email
  std::map<std::string, std::uint64_t> counts_;  // "<verb> <route>" -> requests
  std::vector<std::string> issued_;  // every secret handed out or configured, for log scans
  std::uint64_t unauthorized_ = 0;
  std::uint64_t device_counter_ = 0;
  Fault fault_ = Fault::None;
  bool refresh_refused_ = false;  // token refreshes answered 503 (the other routes as they are)
  std::chrono::milliseconds delay_{0};
};

}  // namespace tarvelo::demo
