#pragma once
// The network world of the VPN session's system tests: a client namespace, where the service (or
// the session under test) runs, and a gateway namespace standing for everything beyond the
// client's router, joined by a veth pair.
//
//   client  vc0 10.78.0.1/24, default route via 10.78.0.2
//   gateway vg0 10.78.0.2 (the router), 10.78.0.11 and 10.78.0.12 (two gateway nodes);
//           lo 203.0.113.80 ("web.test", reached only through a gateway) and
//           192.0.2.7 (a server the user's direct rules keep outside the tunnel)
//
// The Corvanta test gateway runs as a process in the gateway namespace, on every address; small
// HTTP servers there answer with the address their client came from. The client namespace has a
// resolver file of its own, /etc/netns/<client>/resolv.conf, which the service is pointed at and
// which every program started with "ip netns exec" reads. Everything is removed when the world
// goes, in every path.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netns/netns.hpp"

namespace tarvelo::testing {

inline constexpr const char* kClientIp = "10.78.0.1";
inline constexpr const char* kRouterIp = "10.78.0.2";
inline constexpr const char* kNodeAIp = "10.78.0.11";
inline constexpr const char* kNodeBIp = "10.78.0.12";
inline constexpr const char* kWebIp = "203.0.113.80";
inline constexpr const char* kWebName = "web.test";
inline constexpr const char* kDirectIp = "192.0.2.7";
inline constexpr const char* kCorvantaUuid = "3d1f6a52-7c0b-4e9d-8a21-5b6c7d8e9f10";
inline constexpr const char* kCorvantaPassword = "vpn-session-system-test";
inline constexpr const char* kOriginalResolv = "# the client's own resolver\nnameserver 192.0.2.53\n";

// A minimal HTTP/1.0 server: "GET /peer" answers the client's address, "GET /bytes/N" N bytes;
// every connection is closed after one answer. Runs on threads of its own inside a namespace.
class PeerHttpServer {
 public:
  PeerHttpServer(const Netns& ns, std::string ip, std::uint16_t port = 80);
  ~PeerHttpServer();
  PeerHttpServer(const PeerHttpServer&) = delete;
  PeerHttpServer& operator=(const PeerHttpServer&) = delete;
  bool ok() const { return listen_fd_ >= 0; }
  std::size_t served() const { return served_.load(); }

 private:
  void serve(int fd);
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> served_{0};
  std::thread thread_;
};

class VpnWorld {
 public:
  VpnWorld();
  ~VpnWorld();
  VpnWorld(const VpnWorld&) = delete;
  VpnWorld& operator=(const VpnWorld&) = delete;

  // False when the world could not be built (not root, a tool missing); `why` says what failed.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  const Netns& client() const { return *client_; }
  const Netns& gateway() const { return *gateway_; }
  // A temporary folder for state roots, logs and keys.
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& resolv() const { return resolv_; }
  std::string resolv_text() const;

  // The Corvanta test gateway, on every address of the gateway namespace; a restart keeps the port.
  bool start_corvanta();
  void kill_corvanta();
  std::uint16_t corvanta_port() const { return corvanta_port_; }

  // A shell command run in the client namespace (with its resolver file): its standard output.
  std::string client_out(const std::string& command) const;
  bool client_ok(const std::string& command) const;
  // What curl fetches from the client namespace (empty on a failure).
  std::string fetch(const std::string& url, int max_seconds = 5) const;
  // The first A answer dig gets for a name from the client namespace's resolver (empty: none).
  std::string lookup(const std::string& name) const;

  // The client namespace's IPv4 routes of all tables and its policy rules, as ip prints them.
  std::string routes() const;
  // TUN devices in the client namespace.
  int tun_devices() const;

  // Runs `body` on a thread inside the client namespace (threads it starts stay there) and waits.
  void in_client(const std::function<void()>& body) const;
  void in_gateway(const std::function<void()>& body) const;

  // wireguard-go in the gateway namespace with the address 10.66.0.1/24 and one peer; the
  // interface's name carries the process id. False when it did not come up.
  struct WireGuardPeer {
    std::string private_key, public_key;  // of the gateway
    std::string client_private_key, client_public_key;
  };
  bool start_wireguard(WireGuardPeer& keys);
  const std::string& wireguard_log() const { return wg_log_; }

 private:
  bool build();
  std::unique_ptr<Netns> client_;
  std::unique_ptr<Netns> gateway_;
  std::filesystem::path dir_, etc_client_, etc_gateway_, resolv_, fifo_;
  int corvanta_stdin_ = -1;
  pid_t corvanta_pid_ = -1;
  pid_t wg_pid_ = -1;
  std::string wg_if_, wg_log_;
  std::uint16_t corvanta_port_ = 0;
  bool ok_ = false;
  std::string why_;
};

// Counts of what a process holds: threads and open descriptors. Counted apart: the runtime's pool
// threads (for blocking work and for callers blocked in the synchronous bridge), which start on
// demand and stay, up to a bound; and the neighbour-cache flush threads of the smart-mode network
// set-up, which end at their next wake-up (5 seconds apart) after their session has gone.
struct ProcessFigures {
  int threads = 0;
  int pool_threads = 0;
  int flush_threads = 0;
  int fds = 0;
  int own_threads() const { return threads - pool_threads - flush_threads; }
};
ProcessFigures process_figures(pid_t pid);  // 0: this process

}  // namespace tarvelo::testing
