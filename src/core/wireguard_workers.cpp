#include "core/wireguard_workers.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "core/net/offload.hpp"
#include "core/net/udp_batch.hpp"

namespace tarvelo::core {

namespace {
constexpr const char* kTarget = "tarvelo_core::wireguard";
using wireguard::TunnResult;
using Kind = wireguard::TunnResult::Kind;

constexpr std::size_t kTunToUdpBuffer = 65567;  // largest IP packet plus 32 bytes of framing
constexpr std::size_t kUdpBuffer = 65535;
constexpr std::size_t kTimerBuffer = 148;       // a handshake initiation
// Datagrams per send call and the arena they are sealed in (at least four of the largest).
constexpr std::size_t kSendBatch = 64;
constexpr std::size_t kSendArena = 256 * 1024;
// Room in the arena beyond a packet: the transport header and tag, padding and alignment.
constexpr std::size_t kSlotRoom = wireguard::kTransportOverhead + 16 + 64;
// Messages per receive call, each up to the largest datagram.
constexpr std::size_t kReceiveSlots = 32;
// Send and receive buffer of the tunnel's socket.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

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
    // A packet (or, with offloads, a super-packet) is read whole; its segments are written into
    // the arena behind room for the transport header and sealed in place, and the datagrams of one
    // batch leave in one system call.
    std::vector<std::uint8_t> packet(kLargestPacket);
    std::vector<std::uint8_t> arena(kSendArena);
    net::UdpSendBatch batch(ctx.socket->fd, kSendBatch, ctx.options.udp_segmentation);
    net::SegmentSplitter splitter;
    std::size_t single = 0;  // a plain packet read but not yet sealed (its size)
    bool failed = false;

    // Seals one IP packet that sits at `slot` + header room and queues its datagram.
    std::size_t pos = 0;
    std::uint64_t queued_bytes = 0;
    auto seal = [&](std::uint8_t* slot, std::size_t size, std::size_t counted) {
      const std::span<const std::uint8_t> ip(slot + wireguard::kTransportHeaderSize, size);
      TunnResult r;
      {
        std::lock_guard lock(ctx.protocol->mutex);
        r = ctx.protocol->tunnel.encapsulate(ip, {slot, arena.size() - pos});
      }
      if (r.kind == Kind::Err) {
        TLOG_WARN(kTarget, fmt::format("encapsulate: {}", wireguard::error_name(r.error)));
      } else if (r.kind == Kind::WriteToNetwork) {
        batch.add({slot, r.size}, static_cast<std::uint32_t>(counted));
        queued_bytes += counted;
        pos += (r.size + 63) & ~std::size_t{63};
      }
    };
    auto flush = [&] {
      if (batch.size() > 0) {
        std::uint64_t unsent = 0;
        batch.flush([&](std::uint32_t counted, int error) {
          TLOG_WARN(kTarget, fmt::format("UDP send failed: {}", errno_text(error)));
          unsent += counted;
        });
        ctx.engine->state.tx_bytes.fetch_add(queued_bytes - unsent, std::memory_order_relaxed);
      }
      pos = 0;
      queued_bytes = 0;
    };

    while (!failed && !ctx.stop->load(std::memory_order_relaxed)) {
      bool idle = true;
      for (;;) {
        if (splitter.remaining() == 0 && single == 0) {
          platform::TunOffload offload;
          auto got = ctx.adapter->try_read_offload(packet, offload);
          if (!got) {
            TLOG_ERROR(kTarget, fmt::format("TUN recv: {}", got.error().to_string()));
            report_failure(ctx, fmt::format("TUN recv: {}", got.error().to_string()));
            failed = true;
            break;
          }
          if (!*got) break;
          idle = false;
          const std::span<std::uint8_t> read(packet.data(), **got);
          if (offload.gso != platform::TunOffload::Gso::None) {
            if (!splitter.start(read, offload)) TLOG_DEBUG(kTarget, "TUN recv: malformed offloaded packet dropped");
            continue;
          }
          if (offload.needs_csum && !net::complete_checksum(read, offload.csum_start, offload.csum_offset)) {
            TLOG_DEBUG(kTarget, "TUN recv: malformed offloaded packet dropped");
            continue;
          }
          single = read.size();
          if (single == 0) continue;
        }
        const std::size_t largest = single != 0 ? single : splitter.max_segment();
        if (batch.full() || arena.size() - pos < largest + kSlotRoom) {
          flush();
          idle = false;
          continue;
        }
        std::uint8_t* slot = arena.data() + pos;
        if (single != 0) {
          std::memcpy(slot + wireguard::kTransportHeaderSize, packet.data(), single);
          seal(slot, single, single);
          single = 0;
        } else {
          const auto segment = splitter.next({slot + wireguard::kTransportHeaderSize, largest});
          seal(slot, segment.size, segment.counted);
        }
      }
      flush();
      // Nothing waiting: wait at most a millisecond for the adapter to signal a packet.
      if (idle && !failed) ctx.adapter->wait_readable(1);
    }
  });
  TLOG_DEBUG(kTarget, "TUN→UDP thread stopped");
}

void udp_to_tun_loop(WorkerContext ctx) {
  guarded(ctx, "UDP→TUN", [&] {
    // Transport data is decrypted in place in the receive buffer; handshake messages are answered
    // from a buffer of their own.
    net::UdpReceiveBatch batch(ctx.socket->fd, kReceiveSlots, kUdpBuffer, ctx.options.udp_coalescing);
    std::vector<std::uint8_t> reply(kUdpBuffer);
    int last_transient = 0;  // 0: none since the last datagram

    // With offloads, consecutive segments of one TCP flow go into the adapter as one packet; the
    // segments stay in the receive buffer until the run is written, at the latest after the batch.
    const bool coalesce = ctx.adapter->offloads();
    net::TcpCoalescer coalescer;
    bool run_open = false;
    auto write_run = [&] {
      if (!run_open) return;
      run_open = false;
      const auto run = coalescer.finish();
      auto w = ctx.adapter->write_offload(run.parts, run.offload);
      if (!w) {
        TLOG_WARN(kTarget, fmt::format("TUN send: {}", w.error().to_string()));
      } else {
        ctx.engine->state.rx_bytes.fetch_add(run.size, std::memory_order_relaxed);
      }
    };

    auto send_reply = [&](TunnResult r) {
      (void)send_datagram(*ctx.socket, reply.data(), r.size);
      // A completed handshake releases the packets that waited for it.
      for (;;) {
        {
          std::lock_guard lock(ctx.protocol->mutex);
          r = ctx.protocol->tunnel.take_queued(reply);
        }
        if (r.kind != Kind::WriteToNetwork) break;
        (void)send_datagram(*ctx.socket, reply.data(), r.size);
      }
    };
    auto handle = [&](std::span<std::uint8_t> datagram) {
      const bool transport = datagram.size() >= wireguard::kMinTransportSize && datagram[0] == wireguard::kTransportData;
      const std::span<std::uint8_t> out =
          transport ? datagram.subspan(wireguard::kTransportHeaderSize) : std::span<std::uint8_t>(reply);
      TunnResult r;
      {
        std::lock_guard lock(ctx.protocol->mutex);
        r = ctx.protocol->tunnel.decapsulate({}, datagram, out);
      }
      switch (r.kind) {
        case Kind::Err:
          TLOG_DEBUG(kTarget, fmt::format("decapsulate: {}", wireguard::error_name(r.error)));
          break;
        case Kind::WriteToNetwork:
          if (transport) std::memcpy(reply.data(), out.data(), r.size);
          send_reply(r);
          break;
        case Kind::WriteToTunnelV4:
        case Kind::WriteToTunnelV6: {
          const auto ip = out.first(r.size);
          if (!coalesce) {
            auto w = ctx.adapter->write_packet(ip);
            if (!w) {
              TLOG_WARN(kTarget, fmt::format("TUN send: {}", w.error().to_string()));
            } else {
              ctx.engine->state.rx_bytes.fetch_add(r.size, std::memory_order_relaxed);
            }
          } else if (!run_open || !coalescer.append(ip)) {
            write_run();
            coalescer.start(ip);
            run_open = true;
          }
          break;
        }
        case Kind::Done:
          break;
      }
    };

    while (!ctx.stop->load(std::memory_order_relaxed)) {
      const int n = batch.receive();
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
      for (int i = 0; i < n; ++i) {
        const auto m = batch.message(static_cast<std::size_t>(i));
        if (m.truncated) {
          TLOG_DEBUG(kTarget, fmt::format("decapsulate: {}", wireguard::error_name(wireguard::WireGuardError::IncorrectPacketLength)));
          continue;
        }
        net::for_each_datagram(m, handle);
      }
      write_run();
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

VpnResult<DataPathOptions> configure_tunnel_socket(const UdpSocket& socket) {
  timeval tv{0, 200'000};
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
    return std::unexpected(VpnError::system(fmt::format("set_read_timeout: {}", errno_text(errno))));
  // Room for a few batches in each direction, so that a burst is not dropped by the socket: the
  // forced forms pass the system's ceiling where the process may, the plain ones are best effort.
  for (auto [forced, plain] : {std::pair{SO_SNDBUFFORCE, SO_SNDBUF}, std::pair{SO_RCVBUFFORCE, SO_RCVBUF}}) {
    const int size = kSocketBuffer;
    if (::setsockopt(socket.fd, SOL_SOCKET, forced, &size, sizeof size) < 0)
      (void)::setsockopt(socket.fd, SOL_SOCKET, plain, &size, sizeof size);
  }
  DataPathOptions options;
  options.udp_coalescing = net::enable_udp_gro(socket.fd);
  return options;
}

}  // namespace tarvelo::core
