/*
 * Opens one lwIP UDP pcb bound to the any address with port 0, and queues every datagram it
 * receives, with its source and destination, for try_recv to take. The receive callback copies
 * each pbuf into an owned vector and frees it before taking the socket's own mutex to append, so
 * the queue holds no lwIP buffers. The destructor clears the callback and its argument under the
 * lwIP lock before removing the pcb.
 */
#include "lwip/udp_socket.hpp"

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "lwip/pbuf.h"
#include "lwip/udp.h"
#include "tarvelo_lwip_udp.h"

namespace tarvelo::lwip {

namespace {
constexpr const char* kTarget = "lwip::udp";
// A datagram for a socket that has gone makes this line: through a limit.
log::LineLimit g_closed_lines{"about datagrams for closed UDP sockets"};
}

struct UdpSocketCallbacks {
  static void recv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* src, u16_t src_port, const ip_addr_t* dst,
                   u16_t dst_port) {
    auto* s = static_cast<UdpSocket*>(arg);
    // A null argument means no socket is attached; the pbuf is still freed so it is not leaked.
    if (s == nullptr) {
      TLOG_LIMITED(g_closed_lines, Warn, kTarget, "udp socket has been closed");
      pbuf_free(p);
      return;
    }
    UdpDatagram d{std::vector<std::uint8_t>(p->tot_len), socket_addr_from_lwip(src, src_port),
                  socket_addr_from_lwip(dst, dst_port)};
    if (p->tot_len > 0) pbuf_copy_partial(p, d.payload.data(), p->tot_len, 0);  // an empty datagram has no buffer
    pbuf_free(p);
    // The queue has its own mutex rather than the lwIP lock, so try_recv can drain it without
    // touching lwIP.
    std::lock_guard lock(s->mu_);
    // Past capacity the new datagram is dropped and the older ones are kept.
    if (s->queue_.size() < s->capacity_) s->queue_.push_back(std::move(d));
  }
};

std::expected<std::unique_ptr<UdpSocket>, LwipError> UdpSocket::create(std::size_t capacity) {
  std::unique_ptr<UdpSocket> s(new UdpSocket(capacity));
  std::lock_guard lock(lwip_mutex());
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) {
    TLOG_ERROR(kTarget, fmt::format("bind UDP failed: {}", static_cast<int>(ERR_MEM)));
    return std::unexpected(LwipError::lwip(ERR_MEM));
  }
  const err_t err = udp_bind(pcb, IP_ANY_TYPE, 0);
  if (err != ERR_OK) {
    TLOG_ERROR(kTarget, fmt::format("bind UDP failed: {}", static_cast<int>(err)));
    // A pcb that failed to bind is removed here, since no socket will own it.
    udp_remove(pcb);
    return std::unexpected(LwipError::lwip(err));
  }
  s->pcb_ = pcb;
  tarvelo_udp_recv(pcb, UdpSocketCallbacks::recv, s.get());
  return s;
}

UdpSocket::~UdpSocket() {
  std::lock_guard lock(lwip_mutex());
  if (pcb_ != nullptr) {
    tarvelo_udp_recv(pcb_, nullptr, nullptr);
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
}

std::optional<UdpDatagram> UdpSocket::try_recv() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  UdpDatagram d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

}  // namespace tarvelo::lwip
