/*
 * Handles UDP datagrams read from the TUN side: each one is routed, then dropped ("block"), sent
 * through the NAT ("direct"), or relayed over an outbound's UDP stream in a length-prefixed wire
 * format. Relay sessions are kept per source in UdpRelayTable. The first datagram of a source
 * creates an entry whose channel it queues into, and connects; PendingConnect settles the count of
 * connects in flight. Once connected, a writer task drains the channel into the stream and a
 * reader task turns replies into response packets. The table's mutex guards entries, sessions and
 * the connect count, while queued_bytes is an atomic budget shared by all sessions. A failed
 * connect starts a cooldown that drops all relay datagrams for a period.
 */
#include "tun/udp.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "tun/packet.hpp"
#include "tun/log_limits.hpp"

namespace tarvelo::tun {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "tarvelo_tun::inbound";

// Appends `v` in network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads a big-endian 16-bit value; the caller ensures two bytes are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A relay connect in flight: its table entry is removed, the count of connects taken back and the
// session over when it does not end in an opened session, whatever ends it (a failure, the task's
// abort).
class PendingConnect {
 public:
  PendingConnect(std::shared_ptr<UdpRelayTable> table, std::shared_ptr<RelaySession> session)
      : table_(std::move(table)), session_(std::move(session)) {}
  PendingConnect(const PendingConnect&) = delete;
  PendingConnect& operator=(const PendingConnect&) = delete;
  // Runs with table_ still set only when neither opened() nor failed() was called, e.g. when the
  // coroutine is destroyed by an abort during the connect; it reports a failure so the connect
  // count is still taken back.
  ~PendingConnect() {
    if (table_) table_->finish_connect(*session_, false);
  }
  // The session is open: whether its entry is still in the table.
  bool opened() { return std::exchange(table_, nullptr)->finish_connect(*session_, true); }
  // The session will not open.
  void failed() { std::exchange(table_, nullptr)->finish_connect(*session_, false); }

 private:
  std::shared_ptr<UdpRelayTable> table_;
  std::shared_ptr<RelaySession> session_;
};

// Whole milliseconds of a duration, for log messages only.
long long milliseconds(rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// At the session cap: the session idle longest, if idle past the floor, leaves the count and the
// table (the oldest one on a tie; sessions still connecting are not candidates). Its tasks are
// left to the caller to abort, outside the lock. Under the table's mutex.
std::shared_ptr<RelaySession> take_longest_idle(UdpRelayTable& table, rt::Instant now,
                                               rt::Sender<std::vector<std::uint8_t>>& released) {
  // none_idle_before caches the earliest time any session could pass the idle floor; before it, no
  // scan is done. Example: floor 30 s, oldest activity at t=100 s gives none_idle_before=130 s, so
  // calls before then return at once.
  if (now < table.none_idle_before) return nullptr;
  std::shared_ptr<RelaySession> longest;
  rt::Instant earliest = now;  // of all sessions, those connecting too
  for (const auto& [id, session] : table.sessions) {
    const rt::Instant last = session->activity.last();
    earliest = std::min(earliest, last);
    // Connecting sessions still lower `earliest`, since their activity time counts once they
    // start, but they cannot be chosen.
    if (!session->started) continue;
    // Ties on the last activity go to the smaller id, which was created earlier.
    if (!longest || last < longest->activity.last() || (last == longest->activity.last() && id < longest->id)) {
      longest = session;
    }
  }
  // A session must be idle strictly longer than the floor; when none is, the cache is pushed to
  // when the oldest could be.
  if (!longest || now - longest->activity.last() <= table.limits.idle_floor) {
    table.none_idle_before = earliest + table.limits.idle_floor;
    return nullptr;
  }
  table.sessions.erase(longest->id);
  // The entry is removed only if it still belongs to this session, as a newer session of the same
  // source may have replaced it. Its sender moves into `released` so the channel closes when the
  // caller drops it outside the lock.
  if (auto it = table.entries.find(longest->source); it != table.entries.end() && it->second.id == longest->id) {
    released = std::move(it->second.sender);
    table.entries.erase(it);
  }
  return longest;
}

}  // namespace

// --- RelayDestinations ------------------------------------------------------------------------

void RelayDestinations::record(const core::SocketAddress& destination) {
  // Keeps the list unique and newest last: with [A, B], recording A gives [B, A]; recording B
  // again returns at once. At kMax entries the oldest is dropped.
  std::lock_guard lock(mutex_);
  if (!used_.empty() && used_.back() == destination) return;
  std::erase(used_, destination);
  if (used_.size() >= kMax) used_.erase(used_.begin());
  used_.push_back(destination);
}

std::optional<core::SocketAddress> RelayDestinations::label_for(std::uint16_t reply_port) const {
  std::lock_guard lock(mutex_);
  // With one destination, every reply is labelled with it whatever its port, so a reply from
  // another address still reaches the client as from the address it sent to.
  if (used_.size() == 1) return used_.front();
  // Otherwise the newest destination with the reply's port wins; with none, the reader drops the
  // reply.
  for (auto it = used_.rbegin(); it != used_.rend(); ++it) {
    if (it->port == reply_port) return *it;
  }
  return std::nullopt;
}

std::size_t RelayDestinations::size() const {
  std::lock_guard lock(mutex_);
  return used_.size();
}

void UdpRelayTable::remove_own(const core::SocketAddress& source, std::uint64_t id) {
  // Declared before the lock so it is destroyed after the lock_guard: the channel's sending end
  // closes outside the mutex.
  rt::Sender<std::vector<std::uint8_t>> released;
  std::lock_guard lock(mutex);
  auto it = entries.find(source);
  if (it == entries.end() || it->second.id != id) return;
  released = std::move(it->second.sender);
  entries.erase(it);
}

bool UdpRelayTable::finish_connect(RelaySession& session, bool opened) {
  rt::Sender<std::vector<std::uint8_t>> released;
  std::lock_guard lock(mutex);
  // Each connect is counted out here exactly once, whether it opened or not.
  --connecting;
  auto it = entries.find(session.source);
  const bool own = it != entries.end() && it->second.id == session.id;
  // Opened and still owning its entry: the entry stays and stops counting as connecting, so later
  // datagrams that do not fit are no longer dropped as "still connecting".
  if (opened && own) {
    it->second.connecting = false;
    return true;
  }
  if (own) {
    released = std::move(it->second.sender);
    entries.erase(it);
  }
  // No tasks will hold the session: it is over now.
  session.over = true;
  sessions.erase(session.id);
  queued_bytes.fetch_sub(session.queued.exchange(0), std::memory_order_relaxed);
  return false;
}

void UdpRelayTable::dequeued(RelaySession& session, std::size_t bytes) {
  // Takes a written or dropped datagram's cost off both the session's count and the shared budget
  // that handle_udp_packet checks.
  session.queued.fetch_sub(bytes, std::memory_order_relaxed);
  queued_bytes.fetch_sub(bytes, std::memory_order_release);
}

void UdpRelayTable::session_over(RelaySession& session) {
  std::lock_guard lock(mutex);
  // Ends a session whose tasks have finished: marked over, out of the session count, and its
  // remaining queued bytes returned to the budget.
  session.over = true;
  sessions.erase(session.id);
  queued_bytes.fetch_sub(session.queued.exchange(0), std::memory_order_relaxed);
}

// --- Wire format ------------------------------------------------------------------------------

std::vector<std::uint8_t> encode_udp_relay_packet(const core::Address& destination,
                                                  std::span<const std::uint8_t> payload) {
  // The length field has 16 bits; an empty result tells the caller the datagram cannot be encoded.
  if (payload.size() > 0xffff) return {};
  std::vector<std::uint8_t> out;
  // 261 is the largest header: type byte, length byte, 255-byte host, port and length.
  out.reserve(payload.size() + 261);
  if (const auto* d = destination.as_domain()) {
    if (d->host.size() > 255) return {};
    // Domain form: type 3, one length byte, the host bytes, then the port.
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(d->host.size()));
    out.insert(out.end(), d->host.begin(), d->host.end());
    put16(out, d->port);
  } else {
    const auto& s = *destination.as_socket();
    // Type 1 for IPv4 with four address bytes, 4 for IPv6 with sixteen. Example: an IPv4
    // destination with a 10-byte payload encodes to 1+4+2+2+10 = 19 bytes.
    out.push_back(s.ip.is_v4() ? 1 : 4);
    const auto b = s.ip.bytes();
    out.insert(out.end(), b.begin(), b.end());
    put16(out, s.port);
  }
  put16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Replies carry only IP addresses, with no domain form. Each call parses one reply from the start
// of the buffer; bytes after its payload are ignored.
std::expected<RelayReply, RelayReplyError> parse_udp_relay_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(RelayReplyError::Unparsable);
  std::size_t h = 0;
  core::IpAddress ip;
  if (bytes[0] == 4 && bytes.size() >= 21) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), &bytes[1], 16);
    ip = core::IpAddress::v6(a);
    // h is the header length: 1+16+2+2 = 21 for IPv6, 1+4+2+2 = 9 for IPv4; the port sits at h-4
    // and the length at h-2.
    h = 21;
  } else if (bytes[0] == 1 && bytes.size() >= 9) {
    ip = core::IpAddress::v4({bytes[1], bytes[2], bytes[3], bytes[4]});
    h = 9;
  } else {
    return std::unexpected(RelayReplyError::Unparsable);
  }
  const std::uint16_t port = be16(&bytes[h - 4]);
  const std::size_t len = be16(&bytes[h - 2]);
  // Example: a 14-byte IPv4 reply with length 5 has its payload at bytes 9..13; a length of 6
  // would overrun and fail.
  if (h + len > bytes.size()) return std::unexpected(RelayReplyError::LengthBeyondRead);
  // The payload points into `bytes`, so it must be used before the caller's buffer is read into
  // again.
  return RelayReply{{ip, port}, bytes.subspan(h, len)};
}

// --- Dispatch ---------------------------------------------------------------------------------

core::Address udp_session_destination(const core::SocketAddress& destination, const FakeIpPool& pool) {
  // Only fake IPs are mapped back to a domain; an unmapped fake IP falls back to the socket
  // address, with a warning.
  if (!pool.is_fake(destination.ip)) return core::Address(destination);
  if (auto domain = pool.lookup_domain(destination.ip)) {
    TLOG_LIMITED(limits::udp_fake_ip_found, Info, kTarget, fmt::format("UDP FakeIP reverse lookup: {} -> {} (port {})", destination.ip.to_string(), *domain,
                                   destination.port));
    return core::Address::domain(std::move(*domain), destination.port);
  }
  TLOG_LIMITED(limits::udp_fake_ip_unmapped, Warn, kTarget,
            fmt::format("UDP FakeIP {} has no domain mapping, using socket address", destination.ip.to_string()));
  return core::Address(destination);
}

asio::awaitable<std::expected<void, core::CoreError>> handle_udp_packet(
    const UdpContext& ctx, const core::SocketAddress& source, const core::SocketAddress& destination,
    std::shared_ptr<const std::vector<std::uint8_t>> payload) {
  using core::CoreError;
  // The session is what the router decides on, and its destination, a domain for fake IPs, is also
  // what the relay encodes.
  core::Session session;
  session.inbound_tag = ctx.tag;
  session.source = source;
  session.destination = udp_session_destination(destination, *ctx.fake_ip_pool);
  session.created_at = std::chrono::system_clock::now();
  session.kind = core::SessionKind::Udp;

  auto routed = co_await ctx.router->route(session);
  if (!routed) co_return std::unexpected(routed.error());
  const auto& outbound = *routed;
  const std::string tag(outbound->tag());

  // A blocked datagram counts as handled: it is dropped without an error.
  if (tag == "block") {
    TLOG_DEBUG(kTarget, fmt::format("UDP blocked by routing rule: {} -> {}", source.to_string(), destination.to_string()));
    co_return std::expected<void, CoreError>{};
  }
  if (tag == "direct") {
    TLOG_DEBUG(kTarget, fmt::format("UDP direct (by routing rule): {} -> {} via '{}'", source.to_string(),
                                    destination.to_string(), tag));
    rt::Runtime* runtime = rt::Runtime::current();
    if (runtime == nullptr) co_return std::unexpected(CoreError::outbound_not_found("NAT error: not on the runtime"));
    // The NAT session is made on the runtime's executor; a full NAT table is a drop with a
    // warning, while other NAT errors are returned.
    auto nat_session = ctx.nat->get_or_create_session(source, destination, runtime->executor());
    if (!nat_session && nat_session.error().kind() == NatError::Kind::Full) {
      TLOG_LIMITED(limits::udp_nat_refused, Warn, kTarget,
                   fmt::format("UDP direct refused {} -> {}: {}", source.to_string(), destination.to_string(),
                               nat_session.error().to_string()));
      co_return std::expected<void, CoreError>{};
    }
    if (!nat_session) {
      co_return std::unexpected(CoreError::outbound_not_found(fmt::format("NAT error: {}", nat_session.error().to_string())));
    }
    if (auto sent = ctx.nat->send_outbound(*nat_session, *payload); !sent) {
      co_return std::unexpected(CoreError::outbound_not_found(fmt::format("NAT error: {}", sent.error().to_string())));
    }
    // Started after the send, so replies come back through ctx.responses.
    ctx.nat->start_listener(*nat_session, ctx.responses);
    co_return std::expected<void, CoreError>{};
  }
  // An outbound without UDP drops the datagram quietly; the client is left to fall back to TCP.
  if (!outbound->supports_udp()) {
    TLOG_DEBUG(kTarget, fmt::format("Outbound '{}' does not support UDP, dropping {} -> {} (TCP fallback expected)", tag,
                                    source.to_string(), destination.to_string()));
    co_return std::expected<void, CoreError>{};
  }

  // Relay path.
  {
    auto& cooldown = *ctx.relay_cooldown;
    std::lock_guard lock(cooldown.mutex);
    // After a failed relay connect, every relay datagram, from any source, is dropped until the
    // period has passed.
    if (cooldown.failed_at && cooldown.now() - *cooldown.failed_at < cooldown.period) {
      TLOG_TRACE(kTarget, fmt::format("UDP relay in cooldown, dropping {} -> {}", source.to_string(),
                                      destination.to_string()));
      co_return std::expected<void, CoreError>{};
    }
  }
  TLOG_DEBUG(kTarget, fmt::format("UDP relay: {} -> {} via outbound '{}'", source.to_string(), destination.to_string(),
                                  tag));
  // Encoded to session.destination (domain for fake IPs), while `destination` (the socket address)
  // is recorded for labelling replies.
  auto encoded = encode_udp_relay_packet(session.destination, *payload);
  if (encoded.empty()) {
    co_return std::unexpected(CoreError::outbound_not_found("UDP relay datagram cannot be encoded"));
  }
  auto& table = *ctx.relay_table;
  const std::size_t cost = relay_queued_cost(encoded);
  std::shared_ptr<RelaySession> session_state;
  std::optional<rt::Receiver<std::vector<std::uint8_t>>> receiver;
  // Used only if this call creates a session; an existing entry records into its own set.
  auto destinations = std::make_shared<RelayDestinations>();
  destinations->record(destination);
  // A session ended at the cap to make room, and what goes with it outside the lock.
  std::shared_ptr<RelaySession> ended;
  rt::Sender<std::vector<std::uint8_t>> ended_sender;
  rt::Sender<std::vector<std::uint8_t>> replaced_sender;
  {
    std::lock_guard lock(table.mutex);
    // The shared budget is checked before any table work; a datagram over it is dropped and
    // counted.
    if (table.queued_bytes.load(std::memory_order_relaxed) + cost > table.limits.max_queued_bytes) {
      table.dropped_queues_full.fetch_add(1, std::memory_order_relaxed);
      TLOG_LIMITED(limits::udp_relay_queues_full, Warn, kTarget,
                   fmt::format("UDP relay queues hold {} bytes, dropping a datagram {} -> {}",
                               table.queued_bytes.load(std::memory_order_relaxed), source.to_string(),
                               destination.to_string()));
      co_return std::expected<void, CoreError>{};
    }
    auto it = table.entries.find(source);
    // A session marked over but still in the table falls through to the creation of a new one.
    if (it != table.entries.end() && it->second.session && it->second.session->over) {
      // Its tasks have ended and its entry is about to go: as if it were gone.
      TLOG_DEBUG(kTarget, fmt::format("UDP relay session for {} has ended, recreating", source.to_string()));
    } else if (it != table.entries.end()) {
      it->second.destinations->record(destination);
      // Counted before it is queued: its writer may take it at once.
      const auto& current = it->second.session;
      if (current) {
        // When try_send fails, the cost is given back by dequeued.
        table.queued_bytes.fetch_add(cost, std::memory_order_relaxed);
        current->queued.fetch_add(cost, std::memory_order_relaxed);
      }
      // try_send fails on a full channel or one whose writer has gone.
      if (it->second.sender.try_send(encoded)) {
        TLOG_TRACE(kTarget, fmt::format("UDP relay reused session: {} -> {} ({} bytes)", source.to_string(),
                                        destination.to_string(), payload->size()));
        co_return std::expected<void, CoreError>{};
      }
      if (current) table.dequeued(*current, cost);
      if (it->second.connecting) {
        // One connect per source: the datagrams that do not fit while it is in flight are lost,
        // as they would be on a congested path.
        table.dropped.fetch_add(1, std::memory_order_relaxed);
        TLOG_LIMITED(limits::udp_relay_dropped, Warn, kTarget,
                     fmt::format("UDP relay session for {} is still connecting and its queue is full, dropping a datagram to {}",
                                 source.to_string(), destination.to_string()));
        co_return std::expected<void, CoreError>{};
      }
      // Not connecting and not taking datagrams: the writer has ended, so a new session is made.
      TLOG_DEBUG(kTarget, fmt::format("UDP relay session for {} channel error, recreating", source.to_string()));
    }
    // A new session, also when it replaces one of this source: the replaced one counts until its
    // tasks end.
    std::string refused;
    // The connect cap is checked first; at the session cap, the session idle longest past the
    // floor is evicted to make room, else the datagram is refused.
    if (table.connecting >= table.limits.max_connecting) {
      refused = fmt::format("{} relay connects in flight", table.connecting);
    } else if (table.sessions.size() >= table.limits.max_sessions) {
      ended = take_longest_idle(table, table.now(), ended_sender);
      if (!ended) refused = fmt::format("{} relay sessions", table.sessions.size());
    }
    if (!refused.empty()) {
      table.refused.fetch_add(1, std::memory_order_relaxed);
      TLOG_LIMITED(limits::udp_relay_refused, Warn, kTarget,
                   fmt::format("UDP relay refused {} -> {}: already {}", source.to_string(), destination.to_string(),
                               refused));
      co_return std::expected<void, CoreError>{};
    }
    // The entry exists from here on, so that the source's next datagrams queue behind this one
    // instead of starting connects of their own. It replaces an older session of this source,
    // whose channel closes once its writer drained it.
    auto [tx, rx] = rt::channel<std::vector<std::uint8_t>>(kRelayChannelCapacity);
    (void)tx.try_send(std::move(encoded));
    const std::uint64_t id = table.next_id++;
    session_state = std::make_shared<RelaySession>(source, id, table.now());
    session_state->queued.store(cost, std::memory_order_relaxed);
    table.queued_bytes.fetch_add(cost, std::memory_order_relaxed);
    table.sessions.emplace(id, session_state);
    // The replaced entry's sender is moved out and dropped at 574, outside the lock; the old
    // writer drains what is queued, sees the channel closed and ends.
    if (it = table.entries.find(source); it != table.entries.end()) replaced_sender = std::move(it->second.sender);
    // Starts as connecting, so later datagrams that do not fit during the connect are dropped
    // instead of starting another connect.
    table.entries[source] = RelayEntry{id, std::move(tx), destinations, true, session_state};
    ++table.connecting;
    receiver.emplace(std::move(rx));
  }
  replaced_sender.reset();
  // The evicted session's sender is dropped and its tasks aborted outside the table's lock.
  if (ended) {
    table.ended_at_cap.fetch_add(1, std::memory_order_relaxed);
    ended_sender.reset();
    ended->writer.abort();
    ended->reader.abort();
    TLOG_LIMITED(limits::udp_relay_ended_at_cap, Warn, kTarget,
                 fmt::format("UDP relay session for {} ended after {} ms without a datagram: the relay's {} sessions "
                             "are taken and {} -> {} is new",
                             ended->source.to_string(), milliseconds(table.now() - ended->activity.last()),
                             table.limits.max_sessions, source.to_string(), destination.to_string()));
  }
  // From here any exit, including an abort during connect_udp, settles the connect and removes the
  // entry.
  PendingConnect pending(ctx.relay_table, session_state);

  auto connected = co_await outbound->connect_udp(session);
  if (!connected) {
    // Only a failed connect starts the cooldown; an outbound that returns no stream fails without
    // one.
    pending.failed();
    const std::string why = connected.error().to_string();
    TLOG_LIMITED(limits::udp_relay_failed, Error, kTarget, fmt::format("Failed to establish UDP relay via '{}': {} \u2014 suppressing retries for {}s", tag,
                                    why, kRelayCooldown.count()));
    {
      std::lock_guard lock(ctx.relay_cooldown->mutex);
      ctx.relay_cooldown->failed_at = ctx.relay_cooldown->now();
    }
    co_return std::unexpected(CoreError::outbound_not_found(fmt::format("UDP relay connection failed: {}", why)));
  }
  if (!connected->has_value()) {
    pending.failed();
    TLOG_LIMITED(limits::udp_relay_none, Warn, kTarget, fmt::format("Outbound '{}' returned None for connect_udp", tag));
    co_return std::unexpected(CoreError::outbound_not_found(fmt::format("Outbound '{}' connect_udp returned None", tag)));
  }
  std::shared_ptr<core::AsyncStream> stream(std::move((*connected)->stream));
  // False when the entry was taken or replaced during the connect; the stream is dropped when this
  // coroutine returns.
  if (!pending.opened()) {
    // The entry was taken meanwhile (the loop stops): the stream goes with this task.
    co_return std::expected<void, CoreError>{};
  }
  TLOG_LIMITED(limits::udp_relay_created, Info, kTarget, fmt::format("UDP relay session created: {} -> {} via '{}'", source.to_string(),
                                 destination.to_string(), tag));
  // From here the session's tasks hold its place; the lease ends it when both have ended.
  auto lease = std::make_shared<RelaySessionLease>(ctx.relay_table, session_state);
  // The reader is spawned first so the writer can take its abort handle and stop it when the
  // writer ends.
  auto reader = rt::spawn(udp_relay_reader(ctx.responses, source, destinations, stream, lease));
  auto writer = rt::spawn(udp_relay_writer(source, stream, std::move(*receiver), lease, reader.abort_handle()));
  {
    std::lock_guard lock(table.mutex);
    session_state->writer = writer.abort_handle();
    session_state->reader = reader.abort_handle();
    session_state->started = true;
  }
  // From here only the two tasks hold the lease, so the session ends when both have finished.
  lease.reset();
  ctx.relay_tasks->add(std::move(writer));
  ctx.relay_tasks->add(std::move(reader));
  co_return std::expected<void, CoreError>{};
}

asio::awaitable<void> udp_packet_task(std::shared_ptr<UdpContext> ctx, core::SocketAddress source,
                                      core::SocketAddress destination,
                                      std::shared_ptr<const std::vector<std::uint8_t>> payload) {
  // Errors are logged here, rate-limited; the ctx shared_ptr keeps the context alive for the whole
  // coroutine.
  auto result = co_await handle_udp_packet(*ctx, source, destination, std::move(payload));
  if (!result) TLOG_LIMITED(limits::udp_packet_failed, Error, kTarget, fmt::format("Failed to handle UDP packet: {}", result.error().to_string()));
}

// --- Relay tasks ------------------------------------------------------------------------------

asio::awaitable<void> udp_relay_writer(core::SocketAddress source, std::shared_ptr<core::AsyncStream> stream,
                                       rt::Receiver<std::vector<std::uint8_t>> channel,
                                       std::shared_ptr<RelaySessionLease> lease, rt::AbortHandle reader) {
  auto& table = lease->table();
  auto& session = lease->session();
  const rt::Duration idle = table.limits.idle;
  for (;;) {
    std::optional<std::vector<std::uint8_t>> datagram;
    // Idle time is measured from the last activity of either task. Example: idle 60 s, last
    // activity 45 s ago, so the wait lasts 15 s.
    const rt::Duration quiet = table.now() - session.activity.last();
    if (quiet < idle) {
      auto next = co_await rt::timeout(idle - quiet, channel.recv());
      // A timeout re-measures; if the reader touched the activity meanwhile, the wait goes on,
      // else the next pass finds the session idle.
      if (!next) continue;  // the reader may have seen a reply meanwhile
      // An empty receive means the channel is closed: every sender is gone because the entry was
      // removed or replaced.
      if (!*next) break;    // the session's entry is gone
      datagram = std::move(*next);
    } else {
      // What was queued before the idle time ran out still goes.
      auto queued = channel.try_recv();
      // An empty queue ends an idle session with a log line; a closed channel ends it without one.
      if (!queued) {
        if (queued.error() == rt::TryRecvError::Empty) {
          TLOG_DEBUG(kTarget, fmt::format("UDP relay session for {} idle for {} ms, ending", source.to_string(),
                                          milliseconds(quiet)));
        }
        break;
      }
      datagram = std::move(*queued);
    }
    auto written = co_await core::write_all(*stream, *datagram);
    // Only a successful write counts as activity, but the cost is given back either way so the
    // budget does not leak.
    if (written) session.activity.touch(table.now());
    table.dequeued(session, relay_queued_cost(*datagram));
    if (!written) {
      TLOG_DEBUG(kTarget, fmt::format("UDP relay write error for {}: {}", source.to_string(),
                                      written.error().to_string()));
      break;
    }
  }
  // Removes the entry only if it is still this session's, closing its channel, then stops the
  // reader.
  table.remove_own(source, session.id);
  reader.abort();
  TLOG_DEBUG(kTarget, fmt::format("UDP relay writer stopped for {}", source.to_string()));
}

asio::awaitable<void> udp_relay_reader(UdpResponseSender responses, core::SocketAddress source,
                                       std::shared_ptr<RelayDestinations> destinations,
                                       std::shared_ptr<core::AsyncStream> stream,
                                       std::shared_ptr<RelaySessionLease> lease) {
  auto& table = lease->table();
  auto& session = lease->session();
  // Each read is taken as one whole reply; bytes after the first reply in a read are not parsed.
  std::vector<std::uint8_t> buffer(kRelayReadBuffer);
  for (;;) {
    auto n = co_await stream->read(buffer);
    if (!n) {
      TLOG_DEBUG(kTarget, fmt::format("UDP relay read error for {}: {}", source.to_string(), n.error().to_string()));
      break;
    }
    if (*n == 0) {
      TLOG_DEBUG(kTarget, fmt::format("UDP relay stream closed for {}", source.to_string()));
      break;
    }
    // Any bytes from the relay, even unparsable ones, keep the session from going idle.
    session.activity.touch(table.now());
    auto reply = parse_udp_relay_reply({buffer.data(), *n});
    if (!reply) {
      // A length beyond the read is dropped without a warning; only unparsable replies are logged.
      if (reply.error() == RelayReplyError::Unparsable) {
        TLOG_LIMITED(limits::udp_relay_unparsable, Warn, kTarget, fmt::format("Failed to parse UDP relay response ({} bytes)", *n));
      }
      continue;
    }
    auto label = destinations->label_for(reply->from.port);
    if (!label) {
      TLOG_DEBUG(kTarget, fmt::format("UDP relay response from {} matches no destination of {}, dropped",
                                      reply->from.to_string(), source.to_string()));
      continue;
    }
    TLOG_DEBUG(kTarget, fmt::format("UDP relay response: {} bytes from {} (mapped to {}) for {}", reply->payload.size(),
                                    reply->from.to_string(), label->to_string(), source.to_string()));
    // The response packet appears to come from the recorded destination and goes to the source.
    auto packet = build_udp_response_packet(*label, source, reply->payload);
    if (packet.empty()) {
      TLOG_LIMITED(limits::udp_response_unbuildable, Error, kTarget, "Failed to build UDP response packet");
      continue;
    }
    if (!responses->send(std::move(packet))) {
      TLOG_DEBUG(kTarget, "Response channel closed, stopping UDP relay");
      break;
    }
  }
  // Removing the entry closes the channel, so the writer ends too once it has drained what is
  // queued.
  table.remove_own(source, session.id);
  TLOG_DEBUG(kTarget, fmt::format("UDP relay reader stopped for {}", source.to_string()));
}

}  // namespace tarvelo::tun
