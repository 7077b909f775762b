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

// The shared send budget, from the size of lwIP's heap: half of it for the send queues of all
// connections, a quarter more for connections that are still below their guaranteed share, and the
// last quarter always left to received packets, reassembly and out-of-order segments.
constexpr std::size_t kBudgetLimit = MEM_SIZE / 2;
constexpr std::size_t kBudgetCeiling = MEM_SIZE / 4 * 3;
constexpr std::size_t kGuaranteeSegments = 4;
// A parked writer is woken for every this many bytes of room that come free.
constexpr std::size_t kWakeStep = 64 * 1024;

// All of it under the lwIP lock.
struct BudgetState {
  std::size_t queued = 0;
  bool have_id = false;
  u8_t ext_id = 0;
  std::deque<TcpStream*> waiters;  // writers that wait for memory, first come first served
};
BudgetState g_budget;

// Bytes a connection has in lwIP's send queues: written and not yet acknowledged by the peer. (A
// FIN that lwIP sets on the last queued segment takes a sequence number that snd_lbb does not
// count, so the acknowledgement can pass snd_lbb by one.)
std::size_t pcb_queued(const tcp_pcb* pcb) {
  const auto d = static_cast<s32_t>(pcb->snd_lbb - pcb->lastack);
  return d > 0 ? static_cast<std::size_t>(d) : 0;
}

std::size_t recorded(const tcp_pcb* pcb) {
  return reinterpret_cast<std::uintptr_t>(tcp_ext_arg_get(pcb, g_budget.ext_id));
}

void wake_budget_waiters();

// The connection's share of the budget is kept in the pcb itself, so that it is given back when
// lwIP frees the pcb, whether the connection was closed, aborted or reset.
void budget_destroyed(u8_t, void* data) {
  g_budget.queued -= reinterpret_cast<std::uintptr_t>(data);
  wake_budget_waiters();
}

const tcp_ext_arg_callbacks kBudgetCallbacks = {budget_destroyed, nullptr};

void budget_track(tcp_pcb* pcb) {
  if (!g_budget.have_id) {
    g_budget.ext_id = tcp_ext_arg_alloc_id();
    g_budget.have_id = true;
  }
  // Accepted, the connection has written nothing yet (lwIP takes the acknowledgement of its SYN
  // into account only after the accept).
  tcp_ext_arg_set(pcb, g_budget.ext_id, nullptr);
  tcp_ext_arg_set_callbacks(pcb, g_budget.ext_id, &kBudgetCallbacks);
}

// Brings the connection's share up to date (after a write or an acknowledgement).
void budget_update(tcp_pcb* pcb) {
  const std::size_t before = recorded(pcb);
  const std::size_t now = pcb_queued(pcb);
  if (now == before) return;
  g_budget.queued = g_budget.queued - before + now;
  tcp_ext_arg_set(pcb, g_budget.ext_id, reinterpret_cast<void*>(now));
  if (now < before) wake_budget_waiters();
}

}  // namespace

struct TcpStreamCallbacks {
  static void park_on_budget(TcpStream* s) {
    s->write_waker_.prepare();
    if (!s->waits_for_budget_) {
      s->waits_for_budget_ = true;
      g_budget.waiters.push_back(s);
    }
  }
  static void leave_budget(TcpStream* s) {
    if (!s->waits_for_budget_) return;
    s->waits_for_budget_ = false;
    auto& w = g_budget.waiters;
    w.erase(std::remove(w.begin(), w.end(), s), w.end());
  }
  static void wake_from_budget(TcpStream* s) {
    s->waits_for_budget_ = false;
    s->write_waker_.wake();
  }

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
      std::vector<std::uint8_t> chunk;
      chunk.reserve(p->tot_len);
      for (const pbuf* q = p; q != nullptr && chunk.size() < p->tot_len; q = q->next) {
        const auto* bytes = static_cast<const std::uint8_t*>(q->payload);
        chunk.insert(chunk.end(), bytes, bytes + std::min<std::size_t>(q->len, p->tot_len - chunk.size()));
      }
      s->unacknowledged_ += chunk.size();
      s->chunks_.push_back(std::move(chunk));
      s->read_waker_.wake();
    }
    pbuf_free(p);
    return ERR_OK;
  }

  static err_t sent(void* arg, tcp_pcb* pcb, u16_t len) {
    budget_update(pcb);
    auto* s = static_cast<TcpStream*>(arg);
    if (s == nullptr) return ERR_OK;  // closed here, lwIP still delivering: only the budget counts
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
    leave_budget(s);
    s->read_waker_.wake();
    s->write_waker_.wake();
  }
};

namespace {

void wake_budget_waiters() {
  auto& b = g_budget;
  if (b.waiters.empty()) return;
  const std::size_t room = b.queued < kBudgetLimit ? kBudgetLimit - b.queued : 0;
  // Enough writers for the room that came free (at least one, who may be within its guarantee);
  // the others stay parked rather than all waking for one acknowledgement.
  std::size_t n = std::max<std::size_t>(1, (room + kWakeStep - 1) / kWakeStep);
  while (n-- > 0 && !b.waiters.empty()) {
    TcpStream* s = b.waiters.front();
    b.waiters.pop_front();
    TcpStreamCallbacks::wake_from_budget(s);
  }
}

}  // namespace

SendBudget send_budget() {
  std::lock_guard lock(lwip_mutex());
  return {g_budget.queued, kBudgetLimit, kBudgetCeiling, kGuaranteeSegments};
}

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
  budget_track(pcb);
  TLOG_TRACE(kTarget, fmt::format("netstack tcp new {}", s->remote_));
  return s;
}

TcpStream::~TcpStream() {
  std::lock_guard lock(lwip_mutex());
  TLOG_TRACE(kTarget, fmt::format("netstack tcp drop {}", remote_));
  TcpStreamCallbacks::leave_budget(this);
  if (pcb_ != nullptr) {
    tcp_pcb* pcb = pcb_;
    detach_locked();
    tcp_abort(pcb);
  }
}

// The stream lets go of the pcb. The sent callback stays, without the stream, so that the
// connection's share of the send budget shrinks as lwIP delivers what is left.
void TcpStream::detach_locked() {
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  tcp_poll(pcb_, nullptr, 0);
  pcb_ = nullptr;
}

bool TcpStream::errored() const {
  std::lock_guard lock(lwip_mutex());
  return errored_;
}

void TcpStream::acknowledge_locked(std::size_t n) {
  n = std::min(n, unacknowledged_);
  unacknowledged_ -= n;
  if (n == 0 || pcb_ == nullptr) return;
  // lwIP announces a reopened window at once only past TCP_WND_UPDATE_THRESHOLD; a peer that saw
  // the window (nearly) closed would otherwise wait for its own window probe.
  const bool was_closed = pcb_->rcv_ann_wnd < tcp_mss(pcb_);
  while (n > 0) {
    const auto k = static_cast<u16_t>(std::min<std::size_t>(n, 0xFFFF));
    tcp_recved(pcb_, k);
    n -= k;
  }
  if (was_closed && pcb_->rcv_ann_wnd >= tcp_mss(pcb_)) {
    tcp_set_flags(pcb_, TF_ACK_NOW);
    tcp_output(pcb_);
  }
}

void TcpStream::acknowledge(std::size_t n) {
  std::lock_guard lock(lwip_mutex());
  acknowledge_locked(n);
}

void TcpStream::close() {
  std::lock_guard lock(lwip_mutex());
  if (closed_) return;
  closed_ = true;
  TcpStreamCallbacks::leave_budget(this);
  if (pcb_ != nullptr) {
    tcp_pcb* pcb = pcb_;
    // Data received and not delivered counts as taken, so that lwIP does not answer the close with
    // a reset for unread data.
    acknowledge_locked(unacknowledged_);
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
  TcpStreamCallbacks::leave_budget(this);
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
    const std::size_t n = std::min(chunk.size() - front_offset_, out.size() - copied);
    std::memcpy(out.data() + copied, chunk.data() + front_offset_, n);
    copied += n;
    front_offset_ += n;
    if (front_offset_ == chunk.size()) {
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  acknowledge_locked(copied);
  if (copied > 0 || out.empty()) return copied;
  read_waker_.prepare();
  return std::nullopt;
}

std::optional<std::expected<std::vector<std::uint8_t>, IoError>> TcpStream::try_read_chunk(
    std::size_t max, std::size_t acknowledge_first) {
  std::lock_guard lock(lwip_mutex());
  acknowledge_locked(acknowledge_first);
  if (errored_ || closed_) return std::unexpected(IoError::broken_pipe());
  if (chunks_.empty()) {
    read_waker_.prepare();
    return std::nullopt;
  }
  max = std::max<std::size_t>(max, 1);
  auto& front = chunks_.front();
  if (front.empty()) return std::vector<std::uint8_t>{};  // the peer's FIN (stays for later reads)
  // A chunk that is large enough on its own, or that nothing could join, is handed over as it is;
  // small ones are gathered into one buffer.
  const bool next_joins = chunks_.size() > 1 && !chunks_[1].empty() && front.size() + chunks_[1].size() <= max;
  if (front_offset_ == 0 && front.size() <= max && (front.size() >= max / 2 || !next_joins)) {
    std::vector<std::uint8_t> out = std::move(front);
    chunks_.pop_front();
    return out;
  }
  std::vector<std::uint8_t> out;
  std::size_t available = 0;
  for (const auto& c : chunks_) {
    if (c.empty() || available >= max) break;
    available += c.size();
  }
  out.reserve(std::min(max, available - front_offset_));
  while (!chunks_.empty() && out.size() < max && !chunks_.front().empty()) {
    auto& chunk = chunks_.front();
    const std::size_t n = std::min(chunk.size() - front_offset_, max - out.size());
    out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(front_offset_),
               chunk.begin() + static_cast<std::ptrdiff_t>(front_offset_ + n));
    front_offset_ += n;
    if (front_offset_ == chunk.size()) {
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  return out;
}

std::optional<std::expected<std::size_t, IoError>> TcpStream::try_write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(lwip_mutex());
  if (errored_ || closed_ || pcb_ == nullptr) return std::unexpected(IoError::broken_pipe());
  std::size_t n = std::min<std::size_t>({tcp_sndbuf(pcb_), data.size(), 0xFFFF});
  if (n == 0) {
    TLOG_TRACE(kTarget, fmt::format("netstack tcp write pending snd_buf=0 buf={} {}", data.size(), remote_));
    write_waker_.prepare();
    return std::nullopt;
  }
  const std::size_t mss = std::max<std::size_t>(tcp_mss(pcb_), 1);
  auto& b = g_budget;
  if (b.queued + n > kBudgetLimit) {
    // Past the shared limit a connection may still fill its guaranteed share, up to the ceiling.
    const std::size_t own = recorded(pcb_);
    const std::size_t guarantee = kGuaranteeSegments * mss;
    const std::size_t below_limit = b.queued < kBudgetLimit ? kBudgetLimit - b.queued : 0;
    const std::size_t below_ceiling = b.queued < kBudgetCeiling ? kBudgetCeiling - b.queued : 0;
    const std::size_t share = own < guarantee ? std::min(guarantee - own, below_ceiling) : 0;
    const std::size_t allowed = std::max(below_limit, share);
    if (allowed < std::min(n, mss)) {
      TLOG_TRACE(kTarget, fmt::format("netstack tcp write pending budget queued={} own={} buf={} {}", b.queued, own,
                                      data.size(), remote_));
      TcpStreamCallbacks::park_on_budget(this);
      return std::nullopt;
    }
    n = std::min(n, allowed);
  }
  for (;;) {
    const err_t err = tcp_write(pcb_, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    if (err == ERR_OK) break;
    if (err == ERR_MEM && n > mss) {
      // lwIP takes a write whole or not at all: try a smaller one, down to one segment.
      n = std::max(mss, n / 2);
      continue;
    }
    if (err == ERR_MEM) {
      TLOG_TRACE(kTarget, fmt::format("netstack tcp write pending ERR_MEM snd_buf={} buf={} to_write={} {}",
                                      tcp_sndbuf(pcb_), data.size(), n, remote_));
      TcpStreamCallbacks::park_on_budget(this);
      return std::nullopt;
    }
    return std::unexpected(
        IoError{IoError::Kind::Interrupted, fmt::format("netstack tcp_write error {}", static_cast<int>(err))});
  }
  budget_update(pcb_);
  const err_t out = tcp_output(pcb_);
  if (out != ERR_OK) {
    return std::unexpected(
        IoError{IoError::Kind::Interrupted, fmt::format("netstack tcp_output error {}", static_cast<int>(out))});
  }
  return n;
}

boost::asio::awaitable<std::expected<std::size_t, IoError>> TcpStream::read(std::span<std::uint8_t> out) {
  for (;;) {
    if (auto r = try_read(out)) co_return std::move(*r);
    co_await read_waker_.wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> TcpStream::read_chunk(
    std::size_t max, std::size_t acknowledge_first) {
  for (;;) {
    if (auto r = try_read_chunk(max, acknowledge_first)) co_return std::move(*r);
    acknowledge_first = 0;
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
