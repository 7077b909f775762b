/*
 * Wraps one lwIP listening pcb and turns lwIP's accept callbacks into a queue of TcpStream objects
 * that callers drain with try_accept or the awaitable accept. The callback runs inside lwIP under
 * the lwIP lock, queues the stream and wakes the Waker. Consumers take the same lock to pop, and
 * call prepare before releasing it when the queue is empty, so a wake that comes between unlock
 * and wait is not lost. close clears the callback argument before closing the pcb.
 */
#include "lwip/tcp_listener.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "lwip/tcp.h"

namespace tarvelo::lwip {

namespace {
constexpr const char* kTarget = "lwip::tcp_listener_impl";
// Every connection attempt may make one of these lines: through a limit.
log::LineLimit g_accept_lines{"about TCP connections that could not be accepted"};
}

struct TcpListenerCallbacks {
  // Runs from inside lwIP, whose callers hold the lwIP lock, so queue_ is used here without
  // locking again.
  static err_t accept(void* arg, tcp_pcb* newpcb, err_t err) {
    auto* l = static_cast<TcpListener*>(arg);
    // The argument is null only after close has detached the listener from the pcb.
    if (l == nullptr) {
      TLOG_LIMITED(g_accept_lines, Warn, kTarget, "tcp listener has been closed");
      return ERR_CONN;
    }
    if (newpcb == nullptr) {
      TLOG_LIMITED(g_accept_lines, Warn, kTarget, "tcp full");
      return ERR_OK;
    }
    if (err != ERR_OK) {
      TLOG_LIMITED(g_accept_lines, Warn, kTarget, fmt::format("accept tcp failed: {}", static_cast<int>(err)));
      return ERR_OK;
    }
    l->queue_.push_back(TcpStream::create_locked(newpcb));
    l->waker_.wake();
    return ERR_OK;
  }
};

std::expected<std::shared_ptr<TcpListener>, LwipError> TcpListener::create() {
  std::lock_guard lock(lwip_mutex());
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) {
    TLOG_ERROR(kTarget, fmt::format("bind TCP failed: {}", static_cast<int>(ERR_MEM)));
    return std::unexpected(LwipError::lwip(ERR_MEM));
  }
  // Port 0 lets lwIP pick one; the replaced tcp_input points the listener at each segment's
  // destination port, so the bound port does not select traffic.
  err_t err = tcp_bind(pcb, IP_ANY_TYPE, 0);
  if (err != ERR_OK) {
    TLOG_ERROR(kTarget, fmt::format("bind TCP failed: {}", static_cast<int>(err)));
    tcp_abort(pcb);
    return std::unexpected(LwipError::lwip(err));
  }
  err = ERR_OK;
  tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, 255, &err);
  if (lpcb == nullptr) {
    TLOG_ERROR(kTarget, fmt::format("listen TCP failed: {}", static_cast<int>(err)));
    // A failed listen leaves the bound pcb in place, so it is aborted here.
    tcp_abort(pcb);
    return std::unexpected(LwipError::lwip(err));
  }
  // Plain new, since the constructor is private and make_shared cannot reach it.
  std::shared_ptr<TcpListener> l(new TcpListener());
  l->pcb_ = lpcb;
  tcp_arg(lpcb, l.get());
  tcp_accept(lpcb, TcpListenerCallbacks::accept);
  return l;
}

void TcpListener::close() {
  std::deque<std::shared_ptr<TcpStream>> queued;
  {
    std::lock_guard lock(lwip_mutex());
    if (closed_) return;
    closed_ = true;
    if (pcb_ != nullptr) {
      tcp_arg(pcb_, nullptr);
      tcp_accept(pcb_, nullptr);
      tcp_close(pcb_);
      pcb_ = nullptr;
    }
    // Swapped out under the lock so the streams are released after it is dropped.
    queued.swap(queue_);
  }
  // Each stream takes the lwIP lock to reset its connection: release them outside it.
  queued.clear();
  // After closed_ is set, so a woken accept() sees it and returns nullopt.
  waker_.wake();
}

TcpListener::~TcpListener() { close(); }

std::size_t TcpListener::queued() const {
  std::lock_guard lock(lwip_mutex());
  return queue_.size();
}

std::optional<TcpListener::Accepted> TcpListener::try_accept() {
  std::lock_guard lock(lwip_mutex());
  if (queue_.empty()) {
    waker_.prepare();
    return std::nullopt;
  }
  auto s = std::move(queue_.front());
  queue_.pop_front();
  return Accepted{s, s->remote_addr(), s->local_addr()};
}

boost::asio::awaitable<std::optional<TcpListener::Accepted>> TcpListener::accept() {
  for (;;) {
    {
      std::lock_guard lock(lwip_mutex());
      if (closed_) co_return std::nullopt;
      if (!queue_.empty()) {
        auto s = std::move(queue_.front());
        queue_.pop_front();
        co_return Accepted{s, s->remote_addr(), s->local_addr()};
      }
      waker_.prepare();
    }
    co_await waker_.wait(boost::asio::use_awaitable);
  }
}

}  // namespace tarvelo::lwip
