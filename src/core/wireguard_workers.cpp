#include "core/wireguard_workers.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace tarvelo::core {

namespace {
constexpr const char* kTarget = "tarvelo_core::wireguard";
using wireguard::TunnResult;
using Kind = wireguard::TunnResult::Kind;

constexpr std::size_t kTunToUdpBuffer = 65567;  // largest IP packet plus 32 bytes of framing
constexpr std::size_t kUdpBuffer = 65535;
constexpr std::size_t kTimerBuffer = 148;       // a handshake initiation

std::string errno_text(int e) { return std::system_category().message(e); }

// Sends a datagram on the connected socket; the errno on failure.
std::optional<int> send_datagram(const UdpSocket& s, const std::uint8_t* data, std::size_t size) {
  for (;;) {
    if (::send(s.fd, data, size, MSG_NOSIGNAL) >= 0) return std::nullopt;
    if (errno != EINTR) return errno;
  }
}

// A worker that can no longer run reports the tunnel as failed (unless it is being stopped).
void report_failure(const WorkerContext& ctx, const std::string& text) {
  if (!ctx.engine || ctx.stop->load()) return;
  std::lock_guard lock(ctx.engine->mutex);
  if (ctx.engine->state.state.kind == TunnelState::Kind::Connected && ctx.engine->state.stop_flag == ctx.stop)
    ctx.engine->state.state = TunnelState::error_state(text);
}

// Runs a worker's loop. An exception (a failed random draw, a failed seal) must not end the
// process: it fails the tunnel with its text and stops every worker of this connection.
template <class Body>
void guarded(const WorkerContext& ctx, std::string_view thread, Body&& body) {
  std::string text;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    text = fmt::format("{} thread failed: {}", thread, e.what());
  } catch (...) {
    text = fmt::format("{} thread failed: unknown exception", thread);
  }
  TLOG_ERROR(kTarget, text);
  if (ctx.failure) {
    std::lock_guard lock(ctx.failure->mutex);
    if (!ctx.failure->text) ctx.failure->text = text;
  }
  report_failure(ctx, text);
  ctx.stop->store(true);
}
}  // namespace

UdpSocket::~UdpSocket() {
  if (fd >= 0) ::close(fd);
}

bool is_transient_receive_error(int e) {
  switch (e) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void tun_to_udp_loop(WorkerContext ctx) {
  guarded(ctx, "TUN→UDP", [&] {
    std::vector<std::uint8_t> in(kLargestPacket), out(kTunToUdpBuffer);
    while (!ctx.stop->load(std::memory_order_relaxed)) {
      auto packet = ctx.adapter->try_read_packet_into(in);
      if (!packet) {
        TLOG_ERROR(kTarget, fmt::format("TUN recv: {}", packet.error().to_string()));
        report_failure(ctx, fmt::format("TUN recv: {}", packet.error().to_string()));
        break;
      }
      if (!*packet) {
        // Nothing waiting: wait at most a millisecond for the adapter to signal a packet.
        ctx.adapter->wait_readable(1);
        continue;
      }
      const std::span<const std::uint8_t> ip(in.data(), **packet);
      TunnResult r;
      {
        std::lock_guard lock(ctx.protocol->mutex);
        r = ctx.protocol->tunnel.encapsulate(ip, out);
      }
      if (r.kind == Kind::Err) {
        TLOG_WARN(kTarget, fmt::format("encapsulate: {}", wireguard::error_name(r.error)));
      } else if (r.kind == Kind::WriteToNetwork) {
        if (auto e = send_datagram(*ctx.socket, out.data(), r.size)) {
          TLOG_WARN(kTarget, fmt::format("UDP send failed: {}", errno_text(*e)));
        } else {
          ctx.engine->state.tx_bytes.fetch_add(ip.size(), std::memory_order_relaxed);
        }
      }
    }
  });
  TLOG_DEBUG(kTarget, "TUN→UDP thread stopped");
}

void udp_to_tun_loop(WorkerContext ctx) {
  guarded(ctx, "UDP→TUN", [&] {
    std::vector<std::uint8_t> in(kUdpBuffer), out(kUdpBuffer);
    int last_transient = 0;  // 0: none since the last datagram
    while (!ctx.stop->load(std::memory_order_relaxed)) {
      const ssize_t n = ::recv(ctx.socket->fd, in.data(), in.size(), 0);
      if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) continue;
        if (is_transient_receive_error(e)) {
          // An ICMP error for an earlier datagram (peer not listening yet, route flapping): keep
          // receiving, and log each kind once until datagrams arrive again.
          if (last_transient != e) TLOG_WARN(kTarget, fmt::format("UDP recv: {}", errno_text(e)));
          last_transient = e;
          continue;
        }
        TLOG_ERROR(kTarget, fmt::format("UDP recv: {}", errno_text(e)));
        report_failure(ctx, fmt::format("UDP recv: {}", errno_text(e)));
        break;
      }
      last_transient = 0;
      TunnResult r;
      {
        std::lock_guard lock(ctx.protocol->mutex);
        r = ctx.protocol->tunnel.decapsulate({}, std::span<const std::uint8_t>(in.data(), static_cast<std::size_t>(n)), out);
      }
      switch (r.kind) {
        case Kind::Err:
          TLOG_DEBUG(kTarget, fmt::format("decapsulate: {}", wireguard::error_name(r.error)));
          break;
        case Kind::WriteToNetwork:
          (void)send_datagram(*ctx.socket, out.data(), r.size);
          // A completed handshake releases the packets that waited for it.
          for (;;) {
            {
              std::lock_guard lock(ctx.protocol->mutex);
              r = ctx.protocol->tunnel.take_queued(out);
            }
            if (r.kind != Kind::WriteToNetwork) break;
            (void)send_datagram(*ctx.socket, out.data(), r.size);
          }
          break;
        case Kind::WriteToTunnelV4:
        case Kind::WriteToTunnelV6: {
          auto w = ctx.adapter->write_packet(std::span<const std::uint8_t>(out.data(), r.size));
          if (!w) {
            TLOG_WARN(kTarget, fmt::format("TUN send: {}", w.error().to_string()));
          } else {
            ctx.engine->state.rx_bytes.fetch_add(r.size, std::memory_order_relaxed);
          }
          break;
        }
        case Kind::Done:
          break;
      }
    }
  });
  TLOG_DEBUG(kTarget, "UDP→TUN thread stopped");
}

void timer_loop(WorkerContext ctx) {
  guarded(ctx, "timer", [&] {
    std::vector<std::uint8_t> out(kTimerBuffer);
    // A lasting timer error is logged once when it starts, not on every turn.
    bool error_logged = false;
    auto logged = wireguard::WireGuardError::InvalidPacket;
    while (!ctx.stop->load(std::memory_order_relaxed)) {
      TunnResult r;
      {
        std::lock_guard lock(ctx.protocol->mutex);
        r = ctx.protocol->tunnel.update_timers(out);
      }
      if (r.kind == Kind::Err) {
        if (!error_logged || logged != r.error)
          TLOG_WARN(kTarget, fmt::format("timer: update_timers error: {}", wireguard::error_name(r.error)));
        error_logged = true;
        logged = r.error;
      } else {
        error_logged = false;
        if (r.kind == Kind::WriteToNetwork) {
          if (auto e = send_datagram(*ctx.socket, out.data(), r.size))
            TLOG_WARN(kTarget, fmt::format("timer: UDP send failed: {}", errno_text(*e)));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  TLOG_DEBUG(kTarget, "timer thread stopped");
}

void start_workers(const WorkerContext& ctx, std::vector<std::thread>& started) {
  WorkerContext timer_ctx = ctx;
  timer_ctx.adapter.reset();
  started.emplace_back(tun_to_udp_loop, ctx);
  started.emplace_back(udp_to_tun_loop, ctx);
  started.emplace_back(timer_loop, timer_ctx);
}

VpnResult<void> configure_tunnel_socket(const UdpSocket& socket) {
  timeval tv{0, 200'000};
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
    return std::unexpected(VpnError::system(fmt::format("set_read_timeout: {}", errno_text(errno))));
  return {};
}

}  // namespace tarvelo::core
