#include "lwip/net_stack.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcp_listener.hpp"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "lwip/udp_socket.hpp"

namespace tarvelo::lwip {

namespace {

constexpr const char* kTarget = "lwip::stack_impl";

// The NetStack that lwIP's output goes to (OUTPUT); read and written under the lwIP lock.
std::atomic<NetStack*> g_output{nullptr};
std::once_flag g_init_once;

}  // namespace

struct NetStackAccess {
  static void send(NetStack* stack, Packet packet) { stack->output_send(std::move(packet)); }
};

namespace {

err_t netif_output_common(pbuf* p) {
  Packet packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  NetStack* stack = g_output.load(std::memory_order_acquire);
  if (stack == nullptr) return ERR_ABRT;
  NetStackAccess::send(stack, std::move(packet));
  return ERR_OK;
}

extern "C" err_t netif_output4(netif*, pbuf* p, const ip4_addr_t*) { return netif_output_common(p); }
extern "C" err_t netif_output6(netif*, pbuf* p, const ip6_addr_t*) { return netif_output_common(p); }

}  // namespace

NetStack::NetStack() : shared_(std::make_shared<Shared>()) {
  auto [tx, rx] = rt::channel<Packet>(kOutputCapacity);
  out_tx_ = std::move(tx);
  out_rx_ = std::move(rx);
}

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
  {
    std::lock_guard lock(lwip_mutex());
    std::call_once(g_init_once, [] { lwip_init(); });
    netif* nif = netif_list;
    nif->output = netif_output4;
    nif->output_ip6 = netif_output6;
    nif->mtu = mtu == 0 ? 1500 : mtu;
#if LWIP_ND6_ALLOW_RA_UPDATES
    nif->mtu6 = nif->mtu;
#endif
    g_output.store(this, std::memory_order_release);
  }
  boost::asio::co_spawn(executor, timer_task(shared_), boost::asio::detached);
}

NetStack::~NetStack() {
  TLOG_TRACE(kTarget, "drop netstack");
  shared_->stop.store(true);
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
  if (packet.empty()) return true;
  if (packet.size() > 0xFFFF) return true;  // no IP packet is longer; pbuf lengths are 16-bit
  std::lock_guard lock(lwip_mutex());
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) {
    TLOG_TRACE(kTarget, "pbuf_alloc null alloc");
    return false;
  }
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  netif* nif = netif_list;
  if (nif->input == nullptr) {
    pbuf_free(p);
    return std::unexpected(IoError{IoError::Kind::Interrupted, "input fn not set"});
  }
  const err_t err = nif->input(p, nif);
  if (err != ERR_OK) {
    pbuf_free(p);
    return std::unexpected(IoError{IoError::Kind::Interrupted, fmt::format("input error: {}", static_cast<int>(err))});
  }
  return true;
}

void NetStack::output_send(Packet packet) {
  // Never waits: this runs inside lwIP under its lock. A dropped TCP segment is sent again by
  // lwIP's retransmission.
  auto r = out_tx_.try_send(std::move(packet));
  if (r) {
    shared_->depth.fetch_add(1, std::memory_order_relaxed);
  } else if (r.error() == rt::TrySendError::Full) {
    TLOG_ERROR(kTarget, fmt::format("[lwIP] output channel FULL (cap={}, depth\u2248{}) \u2014 dropping TCP segment! "
                                    "Main loop TUN drain is stalled.",
                                    kOutputCapacity, shared_->depth.load()));
  }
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
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  unsigned ticks = 0;
  for (;;) {
    if (shared->stop.load()) {
      TLOG_TRACE(kTarget, "lwip sys_check_timeouts timer task stopped");
      co_return;
    }
    {
      std::lock_guard lock(lwip_mutex());
      sys_check_timeouts();
    }
    if (++ticks == 100) {
      ticks = 0;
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
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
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
