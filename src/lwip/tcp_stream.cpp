#include "lwip/tcp_stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"

namespace tarvelo::lwip {

namespace {
constexpr const char* kTarget = "lwip::tcp_stream_impl";
}

struct TcpStreamCallbacks {
  static err_t recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* s = static_cast<TcpStream*>(arg);
    if (s == nullptr) {
      TLOG_WARN(kTarget, "tcp connection has been closed");
      return ERR_CONN;
    }
    if (p == nullptr) {
      TLOG_TRACE(kTarget, fmt::format("netstack tcp eof {}", s->remote_));
      s->chunks_.emplace_back();
      s->read_waker_.wake();
      return ERR_OK;
    }
    if (p->tot_len > 0) {
      std::vector<std::uint8_t> chunk(p->tot_len);
      pbuf_copy_partial(p, chunk.data(), p->tot_len, 0);
      s->chunks_.push_back(std::move(chunk));
      s->read_waker_.wake();
    }
    pbuf_free(p);
    return ERR_OK;
  }

  static err_t sent(void* arg, tcp_pcb*, u16_t len) {
    auto* s = static_cast<TcpStream*>(arg);
    if (s == nullptr) return ERR_OK;
    TLOG_TRACE(kTarget, fmt::format("[lwIP] tcp_sent_cb: len={} addr={}", len, s->remote_));
    s->write_waker_.wake();
    return ERR_OK;
  }

  static err_t poll(void* arg, tcp_pcb*) {
    auto* s = static_cast<TcpStream*>(arg);
    if (s == nullptr) return ERR_OK;
    TLOG_TRACE(kTarget, fmt::format("[lwIP] tcp_poll_cb: addr={}", s->remote_));
    s->write_waker_.wake();
    return ERR_OK;
  }

  // lwIP has freed the pcb: it must not be touched again.
  static void err(void* arg, err_t code) {
    auto* s = static_cast<TcpStream*>(arg);
    if (s == nullptr) return;
    TLOG_TRACE(kTarget, fmt::format("netstack tcp err {} {}", static_cast<int>(code), s->remote_));
    s->pcb_ = nullptr;
    s->errored_ = true;
    s->read_waker_.wake();
    s->write_waker_.wake();
  }
};

std::shared_ptr<TcpStream> TcpStream::create_locked(tcp_pcb* pcb) {
  std::shared_ptr<TcpStream> s(new TcpStream());
  s->pcb_ = pcb;
  s->remote_ = socket_addr_from_lwip(&pcb->remote_ip, pcb->remote_port);
  s->local_ = socket_addr_from_lwip(&pcb->local_ip, pcb->local_port);
  tcp_arg(pcb, s.get());
  tcp_recv(pcb, TcpStreamCallbacks::recv);
  tcp_sent(pcb, TcpStreamCallbacks::sent);
  tcp_err(pcb, TcpStreamCallbacks::err);
  tcp_poll(pcb, TcpStreamCallbacks::poll, 8);
  tcp_nagle_disable(pcb);
  TLOG_TRACE(kTarget, fmt::format("netstack tcp new {}", s->remote_));
  return s;
}

TcpStream::~TcpStream() {
  std::lock_guard lock(lwip_mutex());
  TLOG_TRACE(kTarget, fmt::format("netstack tcp drop {}", remote_));
  if (pcb_ != nullptr) {
    tcp_pcb* pcb = pcb_;
    detach_locked();
    tcp_abort(pcb);
  }
}

void TcpStream::detach_locked() {
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  tcp_poll(pcb_, nullptr, 0);
  pcb_ = nullptr;
}

bool TcpStream::errored() const {
  std::lock_guard lock(lwip_mutex());
  return errored_;
}

void TcpStream::close() {
  std::lock_guard lock(lwip_mutex());
  if (closed_) return;
  closed_ = true;
  if (pcb_ != nullptr) {
    tcp_pcb* pcb = pcb_;
    // Data received and not read counts as taken, so that lwIP does not answer the close with a
    // reset for unread data.
    std::size_t unread = 0;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      if (i == 0 && front_offset_ > 0) continue;  // already acknowledged when its read began
      unread += chunks_[i].size();
    }
    while (unread > 0) {
      const auto n = static_cast<u16_t>(std::min<std::size_t>(unread, 0xFFFF));
      tcp_recved(pcb, n);
      unread -= n;
    }
    detach_locked();
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);  // no memory for the FIN: reset instead
  }
  chunks_.clear();
  read_waker_.wake();
  write_waker_.wake();
}

void TcpStream::abort() {
  std::lock_guard lock(lwip_mutex());
  if (closed_) return;
  closed_ = true;
  if (pcb_ != nullptr) {
    tcp_pcb* pcb = pcb_;
    detach_locked();
    tcp_abort(pcb);
  }
  chunks_.clear();
  read_waker_.wake();
  write_waker_.wake();
}

std::optional<std::expected<std::size_t, IoError>> TcpStream::try_read(std::span<std::uint8_t> out) {
  std::lock_guard lock(lwip_mutex());
  if (errored_ || closed_) return std::unexpected(IoError::broken_pipe());
  std::size_t copied = 0;
  while (!chunks_.empty() && copied < out.size()) {
    auto& chunk = chunks_.front();
    if (chunk.empty()) {  // the peer's FIN
      if (copied > 0) break;  // reported by the next read
      return std::size_t{0};
    }
    if (front_offset_ == 0 && pcb_ != nullptr) tcp_recved(pcb_, static_cast<u16_t>(chunk.size()));
    const std::size_t n = std::min(chunk.size() - front_offset_, out.size() - copied);
    std::memcpy(out.data() + copied, chunk.data() + front_offset_, n);
    copied += n;
    front_offset_ += n;
    if (front_offset_ == chunk.size()) {
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  if (copied > 0 || out.empty()) return copied;
  read_waker_.prepare();
  return std::nullopt;
}

std::optional<std::expected<std::size_t, IoError>> TcpStream::try_write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(lwip_mutex());
  if (errored_ || closed_ || pcb_ == nullptr) return std::unexpected(IoError::broken_pipe());
  const std::size_t n = std::min<std::size_t>({tcp_sndbuf(pcb_), data.size(), 0xFFFF});
  if (n == 0) {
    TLOG_TRACE(kTarget, fmt::format("netstack tcp write pending snd_buf=0 buf={} {}", data.size(), remote_));
    write_waker_.prepare();
    return std::nullopt;
  }
  const err_t err = tcp_write(pcb_, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
  if (err == ERR_OK) {
    const err_t out = tcp_output(pcb_);
    if (out != ERR_OK) {
      return std::unexpected(
          IoError{IoError::Kind::Interrupted, fmt::format("netstack tcp_output error {}", static_cast<int>(out))});
    }
    return n;
  }
  if (err == ERR_MEM) {
    TLOG_TRACE(kTarget, fmt::format("netstack tcp write pending ERR_MEM snd_buf={} buf={} to_write={} {}",
                                    tcp_sndbuf(pcb_), data.size(), n, remote_));
    write_waker_.prepare();
    return std::nullopt;
  }
  return std::unexpected(
      IoError{IoError::Kind::Interrupted, fmt::format("netstack tcp_write error {}", static_cast<int>(err))});
}

boost::asio::awaitable<std::expected<std::size_t, IoError>> TcpStream::read(std::span<std::uint8_t> out) {
  for (;;) {
    if (auto r = try_read(out)) co_return std::move(*r);
    co_await read_waker_.wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<std::expected<std::size_t, IoError>> TcpStream::write(std::span<const std::uint8_t> data) {
  for (;;) {
    if (auto r = try_write(data)) co_return std::move(*r);
    co_await write_waker_.wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<std::expected<void, IoError>> TcpStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return std::expected<void, IoError>{};
}

}  // namespace tarvelo::lwip
