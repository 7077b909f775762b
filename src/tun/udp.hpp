#pragma once
// UDP of the TUN inbound: the dispatch of each datagram read from the adapter (drop, a NAT session
// of local sockets, or the relay over the outbound) and the relay sessions, one per client source
// address, that carry UdpRelayDatagrams over the outbound's relay stream.
//
// Relay replies name the address they came from; each is labelled, towards the client, with a
// destination that this source really sent to: the only one, else the most recent one whose port
// is the reply's. Smart-mode destinations go out as domains and replies name real addresses, so
// the match is by port. A reply that matches none is dropped.
//
// Every local process can send datagrams into the adapter, so the relay table is bounded: a source
// has at most one connect in flight (datagrams that arrive meanwhile wait on that session's
// channel), the table holds at most `max_sessions` sessions of which at most `max_connecting` are
// still connecting, and a session ends after `idle` without a datagram in either direction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/outbound/address.hpp"
#include "core/outbound/async_stream.hpp"
#include "core/router/router.hpp"
#include "rt/channel.hpp"
#include "rt/time.hpp"
#include "tun/fake_ip.hpp"
#include "tun/nat.hpp"
#include "tun/net_util.hpp"
#include "tun/response_queue.hpp"
#include "tun/task_set.hpp"

namespace tarvelo::tun {

inline constexpr std::size_t kRelayChannelCapacity = 512;
inline constexpr std::chrono::seconds kRelayCooldown{60};
inline constexpr std::size_t kRelayReadBuffer = 65535;
// A relay session ends after this long without a datagram in either direction. Two minutes is the
// usual floor for the UDP mappings of NATs and firewalls, so a flow that a home router keeps is kept
// here too; the NAT sessions' 10 s / 30 s would cut ordinary flows (a QUIC connection quiet between
// requests, a game or call that sends a keep-alive every 15 to 30 s).
inline constexpr std::chrono::seconds kRelayIdle{120};
// At most this many relay sessions at once. Each holds a gateway stream (a descriptor, its buffers)
// and two tasks; ordinary use (a browser's QUIC connections, calls, games) needs a few dozen to a few
// hundred, and 1024 keeps the worst case to about a thousand descriptors, far inside the raised
// descriptor limit, with room left for flows, the pipe and files.
inline constexpr std::size_t kRelayMaxSessions = 1024;
// At most this many relay connects (gateway handshakes) in flight at once: enough for a burst of new
// flows when a browser opens a page, while a flood of new sources cannot start thousands of
// handshakes; those past it are refused and their clients send again.
inline constexpr std::size_t kRelayMaxConnecting = 64;

// The bounds of one relay table; tests shorten them.
struct RelayLimits {
  std::size_t max_sessions = kRelayMaxSessions;
  std::size_t max_connecting = kRelayMaxConnecting;
  rt::Duration idle = kRelayIdle;
};

// The destinations one source has sent to through its relay session, as the client addressed
// them, most recent last. Bounded: the least recently used goes first.
class RelayDestinations {
 public:
  static constexpr std::size_t kMax = 64;
  void record(const core::SocketAddress& destination);
  // The destination a reply from port `reply_port` is labelled with, or none.
  std::optional<core::SocketAddress> label_for(std::uint16_t reply_port) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<core::SocketAddress> used_;  // most recent last
};

struct RelayEntry {
  std::uint64_t id = 0;
  rt::Sender<std::vector<std::uint8_t>> sender;
  std::shared_ptr<RelayDestinations> destinations;
  bool connecting = false;  // its connect is still in flight
};

// Source address -> that source's relay session.
struct UdpRelayTable {
  RelayLimits limits;  // set before the table is shared
  std::mutex mutex;
  std::unordered_map<core::SocketAddress, RelayEntry, SocketAddressHash> entries;
  std::uint64_t next_id = 1;
  std::size_t connecting = 0;  // entries whose connect is in flight (under `mutex`)
  // Datagrams dropped because their source's session, still connecting, had a full channel.
  std::atomic<std::uint64_t> dropped{0};
  // Datagrams of new sources refused at the caps.
  std::atomic<std::uint64_t> refused{0};
  std::size_t size() {
    std::lock_guard lock(mutex);
    return entries.size();
  }
  // Removes the source's entry if it is session `id`.
  void remove_own(const core::SocketAddress& source, std::uint64_t id);
  // The connect of session `id` has ended: opened, the entry is marked live (whether it is still
  // in the table is returned); otherwise it is removed.
  bool finish_connect(const core::SocketAddress& source, std::uint64_t id, bool opened);
};

// The time of a relay session's last datagram, either way.
class RelayActivity {
 public:
  RelayActivity() { touch(); }
  void touch() { last_.store(rt::Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  rt::Instant last() const { return rt::Instant(rt::Duration(last_.load(std::memory_order_relaxed))); }

 private:
  std::atomic<rt::Duration::rep> last_{0};
};

// The time of the last failed relay connect.
struct RelayCooldown {
  rt::Duration period = kRelayCooldown;
  std::function<rt::Instant()> now = [] { return rt::Clock::now(); };  // tests move time on
  std::mutex mutex;
  std::optional<rt::Instant> failed_at;
};

// What every UDP task of one packet-loop run shares.
struct UdpContext {
  UdpResponseSender responses;
  std::shared_ptr<core::Router> router;
  std::string tag;
  std::shared_ptr<NatManager> nat;
  std::shared_ptr<FakeIpPool> fake_ip_pool;
  std::shared_ptr<UdpRelayTable> relay_table;
  std::shared_ptr<RelayCooldown> relay_cooldown;
  std::shared_ptr<TaskSet> relay_tasks;
};

// One UdpRelayDatagram: address type (1 IPv4, 4 IPv6, 3 domain), address, port, length, payload.
// Empty when a domain is longer than 255 bytes or the payload longer than 65535 bytes.
std::vector<std::uint8_t> encode_udp_relay_packet(const core::Address& destination,
                                                  std::span<const std::uint8_t> payload);

// A reply datagram as the reader takes it: types 1 and 4 only.
struct RelayReply {
  core::SocketAddress from;
  std::span<const std::uint8_t> payload;
};
enum class RelayReplyError { Unparsable, LengthBeyondRead };
std::expected<RelayReply, RelayReplyError> parse_udp_relay_reply(std::span<const std::uint8_t> bytes);

// The flow's destination for the router: the domain behind a fake address, else the address.
core::Address udp_session_destination(const core::SocketAddress& destination, const FakeIpPool& pool);

boost::asio::awaitable<std::expected<void, core::CoreError>> handle_udp_packet(
    const UdpContext& ctx, const core::SocketAddress& source, const core::SocketAddress& destination,
    std::shared_ptr<const std::vector<std::uint8_t>> payload);

// The task of one datagram: handle_udp_packet, its failure logged.
boost::asio::awaitable<void> udp_packet_task(std::shared_ptr<UdpContext> ctx, core::SocketAddress source,
                                             core::SocketAddress destination,
                                             std::shared_ptr<const std::vector<std::uint8_t>> payload);

// The writer also keeps the session's idle time: once nothing went either way for the table's
// `idle`, it ends the session (its entry, and the reader through `reader`). Whenever the writer
// ends it ends the reader too: the session is over.
boost::asio::awaitable<void> udp_relay_writer(core::SocketAddress source, std::shared_ptr<core::AsyncStream> stream,
                                              rt::Receiver<std::vector<std::uint8_t>> channel,
                                              std::shared_ptr<UdpRelayTable> table, std::uint64_t id,
                                              std::shared_ptr<RelayActivity> activity, rt::AbortHandle reader);
boost::asio::awaitable<void> udp_relay_reader(UdpResponseSender responses, core::SocketAddress source,
                                              std::shared_ptr<RelayDestinations> destinations,
                                              std::shared_ptr<core::AsyncStream> stream,
                                              std::shared_ptr<UdpRelayTable> table, std::uint64_t id,
                                              std::shared_ptr<RelayActivity> activity);

}  // namespace tarvelo::tun
