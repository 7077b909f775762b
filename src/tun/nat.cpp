/*
 * Keeps the table of UDP NAT sessions, keyed by the pair of client and destination address, each
 * with its own ephemeral socket, and runs the tasks that age sessions out and relay replies. A
 * datagram's path runs through get_or_create_session, then send_outbound, then start_listener,
 * whose nat_response_listener turns replies into IP packets for the response channel. sessions_
 * and ports_ change together, under sessions_lock_ and then ports_lock_. Copies of a session share
 * one socket, listener and time stamp, so a touch through any copy renews them all. A listener
 * that stops on its own removes only its own session, matched by id.
 */
#include "tun/nat.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "tun/packet.hpp"
#include "tun/log_limits.hpp"

namespace tarvelo::tun {

namespace asio = boost::asio;

namespace {
constexpr const char* kNatTarget = "tarvelo_tun::nat";
constexpr const char* kInboundTarget = "tarvelo_tun::inbound";
}  // namespace

// Full carries the session count as its detail, so full(1024) reads "Session limit reached (1024
// sessions)".
std::string NatError::to_string() const {
  switch (kind_) {
    case Kind::BindFailed: return fmt::format("Failed to bind port: {}", detail_);
    case Kind::SessionNotFound: return "Session not found";
    case Kind::Io: return fmt::format("IO error: {}", detail_);
    case Kind::Full: return fmt::format("Session limit reached ({} sessions)", detail_);
  }
  // Reached only for a kind value outside the four enumerators, and then gives an empty string.
  return {};
}

std::expected<NatSession, NatError> NatManager::get_or_create_session(const core::SocketAddress& source,
                                                                      const core::SocketAddress& destination,
                                                                      const asio::any_io_executor& executor) {
  const Key key{source, destination};
  // One clock reading serves the lookup, the cap check, the new time stamp and the idle test, so
  // they all agree.
  const auto now = now_();
  {
    // Fast path under a shared lock: an existing pair only renews its atomic time stamp, so
    // concurrent lookups don't block each other.
    std::shared_lock lock(sessions_lock_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      it->second.touch(now);
      return it->second;
    }
    // Refuses early, before a socket is bound, while a recent full search has shown no session
    // idle past the floor. Example: with kIdleFloor at 5 s and the idlest session last used at 100
    // s, a refusal at 103 s stores 105 s, so every new pair before 105 s is refused here; from
    // then on the full search runs again.
    if (sessions_.size() >= max_sessions_ && now.time_since_epoch().count() < none_idle_before_.load()) {
      refused_.fetch_add(1);
      return std::unexpected(NatError::full(sessions_.size()));
    }
  }
  // The socket is opened and bound outside any lock, so binding doesn't stall other lookups; two
  // racing datagrams of one new pair can both get here, which the second lookup settles.
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free ephemeral port, and the family follows the client's source
  // address.
  const auto bind_to = source.ip.is_v4() ? asio::ip::udp::endpoint(asio::ip::udp::v4(), 0)
                                         : asio::ip::udp::endpoint(asio::ip::udp::v6(), 0);
  socket->open(bind_to.protocol(), ec);
  if (!ec) socket->bind(bind_to, ec);
  if (ec) return std::unexpected(NatError::bind_failed(fmt::format("Failed to bind ephemeral port: {}", ec.message())));
  // The chosen port is read back because it keys ports_; on failure the socket is closed before
  // returning.
  const auto local = socket->local_endpoint(ec);
  if (ec) {
    socket->close(ec);
    return std::unexpected(NatError::bind_failed(fmt::format("Failed to get local port: {}", ec.message())));
  }
  NatSession session;
  // Ids start at 1 and only grow, which lets remove_session tell this session apart from a later
  // one of the same pair.
  session.id = next_id_.fetch_add(1);
  // Heap-held so that every copy of the session, the listener's included, renews and reads the
  // same stamp.
  session.last_used = std::make_shared<std::atomic<Clock::rep>>(now.time_since_epoch().count());
  session.source = source;
  session.destination = destination;
  session.socket = std::move(socket);
  session.listener = std::make_shared<NatListener>();
  session.local_port = local.port();
  std::optional<NatSession> ended;  // the session that gave way at the cap
  {
    std::unique_lock sessions(sessions_lock_);
    // Looked up again under the exclusive lock, since another caller may have inserted the pair
    // after the shared lock was dropped.
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      // Two datagrams of a new pair both made a socket: the first session made stays the only one.
      NatSession existing = it->second;
      existing.touch(now);
      // The lock is released before the spare socket is closed, so the close happens outside it.
      sessions.unlock();
      session.socket->close(ec);
      return existing;
    }
    if (sessions_.size() >= max_sessions_) {
      // The session idle longest (the oldest on a tie), if idle past the floor.
      auto longest = sessions_.end();
      // A linear scan over all sessions, run only at the cap; a tie on the stamp goes to the
      // lower, older id, so the choice doesn't depend on hash order.
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (longest == sessions_.end() || it->second.last_used->load() < longest->second.last_used->load() ||
            (it->second.last_used->load() == longest->second.last_used->load() && it->second.id < longest->second.id)) {
          longest = it;
        }
      }
      // The map is empty here only when max_sessions_ is 0; then last equals now, the idle time is
      // 0 and the pair is refused.
      const auto last = longest == sessions_.end()
                            ? now
                            : Clock::time_point(Clock::duration(longest->second.last_used->load()));
      // An idle time exactly at the floor is still refused; only a session idle strictly longer
      // than kIdleFloor gives way.
      if (now - last <= kIdleFloor) {
        // Records when the idlest session could first pass the floor; since stamps only move
        // forward, no session can pass it earlier, which the shared-lock check at the top relies
        // on.
        none_idle_before_.store((last + kIdleFloor).time_since_epoch().count());
        const std::size_t n = sessions_.size();
        sessions.unlock();
        session.socket->close(ec);
        refused_.fetch_add(1);
        return std::unexpected(NatError::full(n));
      }
      // Moved out before the erase so that its listener can be ended after the locks are released.
      ended = std::move(longest->second);
      sessions_.erase(longest);
    }
    // Taken after sessions_lock_, as the lock order requires, so ports_ changes in the same step
    // as sessions_.
    std::unique_lock ports(ports_lock_);
    // The ended session's port entry is dropped, so ports_ keeps no entry for a pair that is gone.
    if (ended) ports_.erase(ended->local_port);
    sessions_.emplace(key, session);
    ports_[session.local_port] = key;
  }
  if (ended) {
    // Its listener ends at once; the socket closes as its last holder goes.
    ended->listener->end();
    ended_at_cap_.fetch_add(1);
    // Used only for the log: how long the ended session had been idle, in the same ticks as now.
    const auto last = Clock::time_point(Clock::duration(ended->last_used->load()));
    TLOG_LIMITED(limits::udp_nat_ended_at_cap, Warn, kNatTarget,
                 fmt::format("NAT session {} -> {} (port {}) ended after {} ms without a datagram: the {} NAT sessions "
                             "are taken and {} -> {} is new",
                             ended->source.to_string(), ended->destination.to_string(), ended->local_port,
                             std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count(), max_sessions_,
                             source.to_string(), destination.to_string()));
  }
  TLOG_DEBUG(kNatTarget, fmt::format("Created NAT session: {} -> {} via local port {}", source.to_string(),
                                     destination.to_string(), session.local_port));
  return session;
}

std::expected<void, NatError> NatManager::send_outbound(const NatSession& session,
                                                        std::span<const std::uint8_t> payload) {
  boost::system::error_code ec;
  // A send_to with an error code, so a failure comes back as NatError::Kind::Io instead of as an
  // exception.
  session.socket->send_to(asio::buffer(payload.data(), payload.size()), to_udp_endpoint(session.destination), 0, ec);
  if (ec) return std::unexpected(NatError::io(core::IoError::os(ec)));
  // Only a successful send renews the stamp, so a pair whose sends keep failing still ages out.
  session.touch(now_());
  TLOG_DEBUG(kNatTarget, fmt::format("NAT outbound with session: {} -> {} ({} bytes) via port {}",
                                     session.source.to_string(), session.destination.to_string(), payload.size(),
                                     session.local_port));
  return {};
}

void NatManager::remove_session(const core::SocketAddress& source, const core::SocketAddress& destination,
                                std::optional<std::uint64_t> id) {
  std::optional<NatSession> removed;
  {
    std::unique_lock sessions(sessions_lock_);
    auto it = sessions_.find(Key{source, destination});
    // With an id, any other session of the pair is left alone, so a late listener of an ended
    // session never removes its successor; a pair that isn't present is a no-op.
    if (it == sessions_.end() || (id && it->second.id != *id)) return;
    removed = std::move(it->second);
    sessions_.erase(it);
    std::unique_lock ports(ports_lock_);
    ports_.erase(removed->local_port);
  }
  TLOG_DEBUG(kNatTarget, fmt::format("NAT session removed: {} -> {} (port {})", source.to_string(),
                                     destination.to_string(), removed->local_port));
}

void NatManager::cleanup_expired(Clock::time_point now) {
  // Expired sessions are gathered under the locks, and their listeners are ended only after both
  // locks are released.
  std::vector<NatSession> expired;
  {
    std::unique_lock sessions(sessions_lock_);
    std::unique_lock ports(ports_lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto last = Clock::time_point(Clock::duration(it->second.last_used->load()));
      // A stamp later than now, which happens when a touch used a later clock reading than this
      // call's now, counts as age 0 instead of a negative age.
      const auto age = now > last ? now - last : Clock::duration::zero();
      // Strictly older than timeout_: with a 60 s timeout, a session last used exactly 60 s ago
      // stays for another round.
      if (age > timeout_) {
        TLOG_DEBUG(kNatTarget, fmt::format("Removing expired NAT session: {} -> {} (port {})",
                                           it->second.source.to_string(), it->second.destination.to_string(),
                                           it->second.local_port));
        ports_.erase(it->second.local_port);
        expired.push_back(std::move(it->second));
        // erase returns the next iterator, which keeps the loop valid while it removes entries.
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The sockets close as their last holders go; a listener of an expired session ends at once.
  for (auto& s : expired) s.listener->end();
}

std::size_t NatManager::session_count() const {
  std::shared_lock lock(sessions_lock_);
  return sessions_.size();
}

void NatManager::clear() {
  listeners_.abort_all();
  // Sessions are moved out under the locks and released when this vector leaves scope after the
  // locks are dropped, so a socket whose last holder is here closes outside them.
  std::vector<NatSession> all;
  {
    std::unique_lock sessions(sessions_lock_);
    std::unique_lock ports(ports_lock_);
    for (auto& [key, s] : sessions_) all.push_back(std::move(s));
    sessions_.clear();
    ports_.clear();
  }
}

rt::JoinHandle<void> NatManager::start_cleanup_task() {
  // The task holds a shared_ptr to the manager, which keeps the manager alive while the task runs;
  // shared_from_this requires the manager to be owned by a std::shared_ptr.
  auto body = [](std::shared_ptr<NatManager> nat) -> asio::awaitable<void> {
    auto ticks = rt::interval(kCleanupInterval);
    for (;;) {
      co_await ticks.tick();
      // Uses the manager's own clock rather than Clock::now(), so tests that move time on also
      // move expiry.
      nat->cleanup_expired(nat->now());
      if (const std::size_t n = nat->session_count(); n > 0) {
        TLOG_DEBUG(kNatTarget, fmt::format("NAT cleanup completed, {} active sessions", n));
      }
    }
  };
  return rt::spawn(body(shared_from_this()));
}

bool NatManager::start_listener(const NatSession& session, UdpResponseSender responses) {
  // claim lets only the first caller through, so concurrent datagrams of one session spawn a
  // single listener.
  if (!session.listener->claim()) return false;
  listeners_.prune();
  auto task = rt::spawn(nat_response_listener(std::move(responses), session, shared_from_this()));
  // The abort handle is handed over only after the spawn; if the session ended in between, started
  // aborts the task at once.
  session.listener->started(task.abort_handle());
  listeners_.add(std::move(task));
  return true;
}

asio::awaitable<void> nat_response_listener(UdpResponseSender responses, NatSession session,
                                            std::shared_ptr<NatManager> nat) {
  const auto& s = session.source;
  const auto& d = session.destination;
  // 65535 bytes, enough for any UDP payload, so a datagram isn't cut short.
  std::vector<std::uint8_t> buffer(NatManager::kListenerBuffer);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto receive = session.socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    // An empty result means kListenerIdle (10 s) passed without a datagram.
    auto got = co_await rt::timeout(NatManager::kListenerIdle, std::move(receive));
    if (!got) {
      TLOG_DEBUG(kInboundTarget, fmt::format("NAT listener idle timeout for {} -> {}, releasing socket",
                                             s.to_string(), d.to_string()));
      break;
    }
    auto [ec, n] = *got;
    if (ec) {
      TLOG_DEBUG(kInboundTarget, fmt::format("NAT socket recv error: {}", ec.message()));
      break;
    }
    // Only the address is compared below, so any port of the destination's host may answer, and
    // that port becomes the reply's source port.
    const auto sender = from_endpoint(from);
    // The socket takes datagrams from anyone; only the destination this session sends to may
    // answer through it.
    if (sender.ip != d.ip) {
      TLOG_DEBUG(kInboundTarget, fmt::format("NAT dropped datagram from {} for {} -> {} (not the destination)",
                                             sender.to_string(), s.to_string(), d.to_string()));
      continue;
    }
    // Only accepted datagrams renew the stamp; datagrams dropped from other hosts don't keep the
    // session from expiring.
    session.touch(nat->now());
    TLOG_DEBUG(kInboundTarget, fmt::format("NAT received response: {} bytes from {} for {} -> {}", n,
                                           sender.to_string(), d.to_string(), s.to_string()));
    // The packet goes from the replying host back to the client: its source is the destination's
    // address with the port it sent from, and its destination is the session's source.
    auto packet = build_udp_response_packet({d.ip, sender.port}, s, {buffer.data(), n});
    // An empty packet means the builder refused it (a length too large for its header fields, or
    // mixed families); that datagram is dropped and the listener goes on.
    if (packet.empty()) {
      TLOG_LIMITED(limits::udp_response_unbuildable, Error, kInboundTarget, "Failed to build UDP response packet");
      continue;
    }
    // send returns false once the channel is closed, and the listener then stops.
    if (!responses->send(std::move(packet))) {
      TLOG_DEBUG(kInboundTarget, "Response channel closed, stopping listener");
      break;
    }
  }
  // Every exit from the loop reaches this line; the id keeps it from removing a newer session of
  // the same pair.
  nat->remove_session(s, d, session.id);
}

}  // namespace tarvelo::tun
