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
// channel), at most `max_sessions` sessions exist at once of which at most `max_connecting` are
// still connecting, the datagrams queued in all sessions together take at most `max_queued_bytes`,
// and a session ends after `idle` without a datagram in either direction. A session counts from its
// connect until both its tasks have ended, also after a newer session of its source replaced it in
// the table (its writer still drains its queue into its stream). At the session cap the session
// idle longest gives way to the new one if it has been idle longer than `idle_floor`; otherwise the
// new one is refused.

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
// At most this many bytes of datagrams wait in the queues of all relay sessions together. Datagrams
// wait while their session connects (a handshake) or while the uplink is slower than the sender;
// 16 MiB is a full queue of 512 datagrams of the adapter's MTU for about twenty sessions at once,
// or more than 100 ms of a 1 Gbit/s uplink. Without it the queues could hold 1024 sessions times
// 512 datagrams of up to 64 KiB.
inline constexpr std::size_t kRelayMaxQueuedBytes = 16 * 1024 * 1024;
// What a queued datagram counts besides its bytes: its buffer's and its queue place's own share.
inline constexpr std::size_t kRelayQueuedOverhead = 64;
// At the session cap a session idle for longer than this gives way to a new source. Flows that
// send every few seconds, and calls or games with a keep-alive of up to 30 s, are never ended so;
// a flood of new sources cannot churn them out.
inline constexpr std::chrono::seconds kRelayIdleFloor{30};

// The bounds of one relay table; tests shorten them.
struct RelayLimits {
  std::size_t max_sessions = kRelayMaxSessions;
  std::size_t max_connecting = kRelayMaxConnecting;
  std::size_t max_queued_bytes = kRelayMaxQueuedBytes;
  rt::Duration idle = kRelayIdle;
  rt::Duration idle_floor = kRelayIdleFloor;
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

// The time of a relay session's last datagram, either way.
class RelayActivity {
 public:
  explicit RelayActivity(rt::Instant now) { touch(now); }
  void touch(rt::Instant now) { last_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
  rt::Instant last() const { return rt::Instant(rt::Duration(last_.load(std::memory_order_relaxed))); }

 private:
  std::atomic<rt::Duration::rep> last_{0};
};

// One relay session, from its connect until both its tasks have ended.
struct RelaySession {
  RelaySession(core::SocketAddress source, std::uint64_t id, rt::Instant now)
      : source(source), id(id), activity(now) {}
  const core::SocketAddress source;
  const std::uint64_t id;
  RelayActivity activity;
  // Bytes of its datagrams queued and not yet written (as the table counts them).
  std::atomic<std::size_t> queued{0};
  // Under the table's mutex: its tasks, once started, and whether it is over (no longer counted).
  bool started = false;
  bool over = false;
  rt::AbortHandle writer;
  rt::AbortHandle reader;
};

struct RelayEntry {
  std::uint64_t id = 0;
  rt::Sender<std::vector<std::uint8_t>> sender;
  std::shared_ptr<RelayDestinations> destinations;
  bool connecting = false;  // its connect is still in flight
  std::shared_ptr<RelaySession> session;
};

// Source address -> that source's relay session.
struct UdpRelayTable {
  RelayLimits limits;                                       // set before the table is shared
  std::function<rt::Instant()> now = [] { return rt::Clock::now(); };  // tests move time on
  std::mutex mutex;
  std::unordered_map<core::SocketAddress, RelayEntry, SocketAddressHash> entries;
  // Every session that counts (under `mutex`): those in `entries` and those replaced there whose
  // tasks still run.
  std::unordered_map<std::uint64_t, std::shared_ptr<RelaySession>> sessions;
  std::uint64_t next_id = 1;
  std::size_t connecting = 0;  // entries whose connect is in flight (under `mutex`)
  // Before this instant no session has been idle past the floor (under `mutex`): activity only
  // moves on and new sessions start active, so a search that found none need not run again sooner.
  rt::Instant none_idle_before{};
  // Bytes queued in all sessions, as their datagrams count (added under `mutex`).
  std::atomic<std::size_t> queued_bytes{0};
  // Datagrams dropped because their source's session, still connecting, had a full channel.
  std::atomic<std::uint64_t> dropped{0};
  // Datagrams dropped because the queues held `max_queued_bytes`.
  std::atomic<std::uint64_t> dropped_queues_full{0};
  // Datagrams of new sources refused at the caps.
  std::atomic<std::uint64_t> refused{0};
  // Sessions ended at the session cap to admit a new one.
  std::atomic<std::uint64_t> ended_at_cap{0};
  std::size_t size() {
    std::lock_guard lock(mutex);
    return entries.size();
  }
  std::size_t session_count() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }
  // Removes the source's entry if it is session `id`.
  void remove_own(const core::SocketAddress& source, std::uint64_t id);
  // The connect of `session` has ended: opened, the entry is marked live (whether it is still in
  // the table is returned); otherwise, or when its entry is gone, it is removed and the session
  // is over.
  bool finish_connect(RelaySession& session, bool opened);
  // `bytes` of the session's queue were written (or dropped by its writer).
  void dequeued(RelaySession& session, std::size_t bytes);
  // Both tasks of the session have ended: it no longer counts, and what it still had queued is
  // given back.
  void session_over(RelaySession& session);
};

// What one queued datagram counts towards `max_queued_bytes`.
inline std::size_t relay_queued_cost(const std::vector<std::uint8_t>& datagram) {
  return datagram.size() + kRelayQueuedOverhead;
}

// A relay session's place in its table, held by the session's two tasks: once both have ended,
// finished or aborted, the session is over.
class RelaySessionLease {
 public:
  RelaySessionLease(std::shared_ptr<UdpRelayTable> table, std::shared_ptr<RelaySession> session)
      : table_(std::move(table)), session_(std::move(session)) {}
  ~RelaySessionLease() { table_->session_over(*session_); }
  RelaySessionLease(const RelaySessionLease&) = delete;
  RelaySessionLease& operator=(const RelaySessionLease&) = delete;
  UdpRelayTable& table() const { return *table_; }
  RelaySession& session() const { return *session_; }

 private:
  std::shared_ptr<UdpRelayTable> table_;
  std::shared_ptr<RelaySession> session_;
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
                                              std::shared_ptr<RelaySessionLease> lease, rt::AbortHandle reader);
boost::asio::awaitable<void> udp_relay_reader(UdpResponseSender responses, core::SocketAddress source,
                                              std::shared_ptr<RelayDestinations> destinations,
                                              std::shared_ptr<core::AsyncStream> stream,
                                              std::shared_ptr<RelaySessionLease> lease);

}  // namespace tarvelo::tun
