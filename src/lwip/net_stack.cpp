#include "lwip/net_stack.hpp"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcp_listener.hpp"
#include "lwip/sys.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "lwip/udp_socket.hpp"

namespace tarvelo::lwip {

namespace {

constexpr const char* kTarget = "lwip::stack_impl";
// A fast flow may fill the output channel: one line per dropped segment, through a limit.
log::LineLimit g_full_lines{"about TCP segments dropped on a full output channel"};
// How often the timer task reports the output channel's depth.
constexpr u32_t kDepthReportMs = 5000;

// The NetStack that lwIP's output goes to (OUTPUT); read and written under the lwIP lock.
std::atomic<NetStack*> g_output{nullptr};
std::once_flag g_init_once;

}  // namespace

struct NetStack::Shared {
  explicit Shared(const boost::asio::any_io_executor& ex) : strand(task_strand(ex)), timer(strand) {}
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> depth{0};
  // The timer task runs on `strand`; its timer is cancelled there to wake it early.
  boost::asio::any_io_executor strand;
  boost::asio::steady_timer timer;
  // lwIP time (sys_now) of the timer task's next run, or none while it runs; under the lwIP lock.
  bool sleeping = false;
  u32_t wake_at = 0;
};

namespace {

// Every injected packet is followed in its buffer by zeroed bytes, outside the pbuf's length: in a
// few places lwIP's parsers read a length byte before they check that it lies within the packet
// (TCP options, IPv6 extension headers), and such a read then stays inside the buffer and ends the
// parse. lwIP trims a packet to its IP length without giving memory back (its heap is the process
// allocator, whose blocks it does not shrink), so the slack stays where it is.
static_assert(MEM_LIBC_MALLOC, "input buffers rely on lwIP not shrinking their memory");
constexpr std::size_t kInputSlack = 16;

struct InputBuffer {
  pbuf_custom custom;  // first: the pbuf's address is the buffer's
  alignas(MEM_ALIGNMENT) std::uint8_t data[kInputSlack];  // runs on for the packet's length
};

void free_input(pbuf* p) { std::free(p); }

pbuf* alloc_input(std::size_t size) {
  void* mem = std::malloc(offsetof(InputBuffer, data) + size + kInputSlack);
  if (mem == nullptr) return nullptr;
  auto* buffer = new (mem) InputBuffer;
  buffer->custom.custom_free_function = free_input;
  auto* data = static_cast<std::uint8_t*>(mem) + offsetof(InputBuffer, data);
  std::memset(data + size, 0, kInputSlack);
  return pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(size), PBUF_RAM, &buffer->custom, data,
                             static_cast<u16_t>(size));
}

}  // namespace

struct NetStackAccess {
  static void send(NetStack* stack, Packet packet) { stack->output_send(std::move(packet)); }
};

namespace {

err_t netif_output_common(pbuf* p) {
  NetStack* stack = g_output.load(std::memory_order_acquire);
  if (stack == nullptr) return ERR_ABRT;
  Packet packet;
  packet.reserve(p->tot_len);
  for (const pbuf* q = p; q != nullptr && packet.size() < p->tot_len; q = q->next) {
    const auto* bytes = static_cast<const std::uint8_t*>(q->payload);
    packet.insert(packet.end(), bytes, bytes + std::min<std::size_t>(q->len, p->tot_len - packet.size()));
  }
  NetStackAccess::send(stack, std::move(packet));
  return ERR_OK;
}

extern "C" err_t netif_output4(netif*, pbuf* p, const ip4_addr_t*) { return netif_output_common(p); }
extern "C" err_t netif_output6(netif*, pbuf* p, const ip6_addr_t*) { return netif_output_common(p); }

}  // namespace

NetStack::NetStack() {
  auto [tx, rx] = rt::channel<Packet>(kOutputCapacity);
  out_tx_ = std::move(tx);
  out_rx_ = std::move(rx);
}

std::size_t NetStack::depth() const { return shared_->depth.load(std::memory_order_relaxed); }

std::expected<NetStack::Parts, LwipError> NetStack::create(boost::asio::any_io_executor executor, std::size_t,
                                                           std::size_t udp_buffer_size, std::uint16_t mtu) {
  std::unique_ptr<NetStack> stack(new NetStack());
  stack->init(std::move(executor), mtu);
  auto listener = TcpListener::create();
  if (!listener) return std::unexpected(listener.error());
  auto udp = UdpSocket::create(udp_buffer_size);
  if (!udp) return std::unexpected(udp.error());
  return Parts{std::move(stack), std::move(*listener), std::move(*udp)};
}

void NetStack::init(boost::asio::any_io_executor executor, std::uint16_t mtu) {
  shared_ = std::make_shared<Shared>(executor);
  {
    std::lock_guard lock(lwip_mutex());
    std::call_once(g_init_once, [] { lwip_init(); });
    netif* nif = netif_list;
    nif->output = netif_output4;
    nif->output_ip6 = netif_output6;
    nif->mtu = mtu == 0 ? 1500 : mtu;
    NETIF_SET_CHECKSUM_CTRL(nif, NETIF_CHECKSUM_ENABLE_ALL);
#if LWIP_ND6_ALLOW_RA_UPDATES
    nif->mtu6 = nif->mtu;
#endif
    g_output.store(this, std::memory_order_release);
  }
  boost::asio::co_spawn(shared_->strand, timer_task(shared_), boost::asio::detached);
}

NetStack::~NetStack() {
  TLOG_TRACE(kTarget, "drop netstack");
  shared_->stop.store(true);
  poke_timer(shared_);
  {
    std::lock_guard lock(lwip_mutex());
    NetStack* self = this;
    g_output.compare_exchange_strong(self, nullptr);
    // Connections that no stream holds any more (closed with their FIN still running, or half-open
    // ones that no listener will take) can no longer send anything: free them now rather than let
    // them linger with the timers stopped.
    for (bool again = true; again;) {
      again = false;
      for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->callback_arg == nullptr || pcb->errf == nullptr) {
          tcp_abort(pcb);
          again = true;
          break;
        }
      }
    }
    while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  }
}

void NetStack::start_send(Packet packet) { pending_ = std::move(packet); }

std::expected<bool, IoError> NetStack::poll_flush() {
  if (!pending_) return true;
  return input();
}

std::expected<void, IoError> NetStack::feed(Packet packet) {
  (void)poll_ready();
  start_send(std::move(packet));
  auto r = poll_flush();
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<bool, IoError> NetStack::input() {
  if (!pending_) return true;
  Packet packet = std::move(*pending_);
  pending_.reset();
  return inject_impl(packet, [](void*, std::span<std::uint8_t>) { return true; }, nullptr);
}

std::expected<bool, IoError> NetStack::inject_impl(std::span<const std::uint8_t> packet,
                                                   bool (*rewrite)(void*, std::span<std::uint8_t>), void* context) {
  // Nothing to feed; no IP packet is longer than 64 KiB (pbuf lengths are 16-bit).
  if (packet.empty() || packet.size() > 0xFFFF) return true;
  std::lock_guard lock(lwip_mutex());
  pbuf* p = alloc_input(packet.size());
  if (p == nullptr) {
    TLOG_TRACE(kTarget, "pbuf_alloc null alloc");
    return false;
  }
  // One piece: the packet is rewritten where lwIP will read it.
  std::memcpy(p->payload, packet.data(), packet.size());
  if (!rewrite(context, std::span(static_cast<std::uint8_t*>(p->payload), packet.size()))) {
    pbuf_free(p);
    return true;
  }
  netif* nif = netif_list;
  if (nif->input == nullptr) {
    pbuf_free(p);
    return std::unexpected(IoError{IoError::Kind::Interrupted, "input fn not set"});
  }
  const err_t err = nif->input(p, nif);
  check_timer_locked();
  if (err != ERR_OK) {
    pbuf_free(p);
    return std::unexpected(IoError{IoError::Kind::Interrupted, fmt::format("input error: {}", static_cast<int>(err))});
  }
  return true;
}

void NetStack::check_timer_locked() {
  Shared& s = *shared_;
  if (!s.sleeping) return;
  const u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  const u32_t due = sys_now() + sleep;
  if (static_cast<s32_t>(due - s.wake_at) >= 0) return;
  s.wake_at = due;
  poke_timer(shared_);
}

void NetStack::poke_timer(const std::shared_ptr<Shared>& shared) {
  boost::asio::post(shared->strand, [shared] { shared->timer.cancel(); });
}

void NetStack::output_send(Packet packet) {
  // Never waits: this runs inside lwIP under its lock. A dropped TCP segment is sent again by
  // lwIP's retransmission.
  auto r = out_tx_.try_send(std::move(packet));
  if (r) {
    shared_->depth.fetch_add(1, std::memory_order_relaxed);
    if (output_signal_) output_signal_->notify();
  } else if (r.error() == rt::TrySendError::Full) {
    TLOG_LIMITED(g_full_lines, Error, kTarget, fmt::format("[lwIP] output channel FULL (cap={}, depth\u2248{}) \u2014 dropping TCP segment! "
                                    "Main loop TUN drain is stalled.",
                                    kOutputCapacity, shared_->depth.load()));
  }
}

void NetStack::set_tcp_checksums(bool generate) {
  std::lock_guard lock(lwip_mutex());
  NETIF_SET_CHECKSUM_CTRL(netif_list, generate ? NETIF_CHECKSUM_ENABLE_ALL
                                               : (NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP));
}

void NetStack::set_output_signal(std::shared_ptr<WakeSignal> signal) {
  std::lock_guard lock(lwip_mutex());
  output_signal_ = std::move(signal);
}

std::optional<Packet> NetStack::try_next() {
  auto r = out_rx_.try_recv();
  if (!r) return std::nullopt;
  shared_->depth.fetch_sub(1, std::memory_order_relaxed);
  return std::move(*r);
}

boost::asio::awaitable<std::optional<Packet>> NetStack::next() {
  auto p = co_await out_rx_.recv();
  if (p) shared_->depth.fetch_sub(1, std::memory_order_relaxed);
  co_return p;
}

int NetStack::depth_report_level(std::size_t d) {
  if (d == 0) return 0;
  if (d <= 1000) return 4;
  if (d <= 10000) return 2;
  return 1;
}

boost::asio::awaitable<void> NetStack::timer_task(std::shared_ptr<Shared> shared) {
  u32_t last_report = 0;
  bool reported_once = false;
  for (;;) {
    if (shared->stop.load()) {
      TLOG_TRACE(kTarget, "lwip sys_check_timeouts timer task stopped");
      co_return;
    }
    u32_t sleep = 0;
    u32_t now = 0;
    {
      std::lock_guard lock(lwip_mutex());
      sys_check_timeouts();
      sleep = sys_timeouts_sleeptime();
      now = sys_now();
      // Idle, lwIP's own cyclic timers bound the sleep; the depth report wants a look now and then.
      sleep = std::min<u32_t>(sleep, kDepthReportMs);
      shared->wake_at = now + sleep;
      shared->sleeping = true;
    }
    if (!reported_once || now - last_report >= kDepthReportMs) {
      reported_once = true;
      last_report = now;
      const std::size_t d = shared->depth.load(std::memory_order_relaxed);
      switch (depth_report_level(d)) {
        case 4:
          TLOG_DEBUG(kTarget, fmt::format("[lwIP] output channel depth={}", d));
          break;
        case 2:
          TLOG_WARN(kTarget, fmt::format("[lwIP] output channel depth={} \u2014 elevated, possible drain slowdown", d));
          break;
        case 1:
          TLOG_ERROR(kTarget, fmt::format("[lwIP] output channel depth={} \u2014 drain stall detected, TUN writes cannot "
                                          "keep up with lwIP output",
                                          d));
          break;
        default:
          break;
      }
    }
    // A wake-up moved earlier (new connections start lwIP's TCP timer) cancels the wait.
    shared->timer.expires_after(std::chrono::milliseconds(sleep));
    co_await shared->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    {
      std::lock_guard lock(lwip_mutex());
      shared->sleeping = false;
    }
  }
}

boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(executor);
}

PcbCounts pcb_counts() {
  std::lock_guard lock(lwip_mutex());
  PcbCounts c;
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) ++c.active;
  for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) ++c.time_wait;
  for (tcp_pcb_listen* p = tcp_listen_pcbs.listen_pcbs; p != nullptr; p = p->next) ++c.listen;
  for (udp_pcb* p = udp_pcbs; p != nullptr; p = p->next) ++c.udp;
  return c;
}

bool local_port_active_locked(std::uint16_t port) {
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if (p->local_port == port) return true;
  }
  return false;
}

bool local_port_in_use_locked(std::uint16_t port) {
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if (p->local_port == port) return true;
  }
  for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) {
    if (p->local_port == port) return true;
  }
  return false;
}

}  // namespace tarvelo::lwip
