#include "lwip/tcp_stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"

namespace tarvelo::lwip {

namespace {

constexpr const char* kTarget = "lwip::tcp_stream_impl";
// A peer that sends after its connection has gone makes this line: through a limit.
log::LineLimit g_closed_lines{"about data for closed TCP connections"};

// The shared send budget: 16 MiB for the send queues of all connections together, and 8 MiB more
// for connections that are still below their guaranteed share (a few segments each), so that
// connections whose peers stopped reading cannot take the memory that the others need. The same
// for lwIP's pool of queued segments, which small segments would empty before the bytes run out:
// half of it, three quarters for guaranteed shares, and the last quarter left to the SYN-ACKs and
// FINs of all connections.
constexpr std::size_t kBudgetLimit = 16 * 1024 * 1024;
constexpr std::size_t kBudgetCeiling = 24 * 1024 * 1024;
constexpr std::size_t kSegmentLimit = MEMP_NUM_TCP_SEG / 2;
constexpr std::size_t kSegmentCeiling = MEMP_NUM_TCP_SEG / 4 * 3;
constexpr std::size_t kGuaranteeSegments = 4;
// A parked writer is woken for every this many bytes of room that come free.
constexpr std::size_t kWakeStep = 64 * 1024;

// One connection's share: bytes written and not yet acknowledged, and the queue entries they
// take. Kept in the pcb's extra argument, packed into its pointer.
struct Share {
  std::size_t bytes = 0;
  std::size_t segments = 0;
  friend bool operator==(const Share&, const Share&) = default;
};
constexpr int kSegmentShift = 40;
void* pack(Share s) { return reinterpret_cast<void*>((std::uintptr_t(s.segments) << kSegmentShift) | s.bytes); }
Share unpack(const void* v) {
  const auto bits = reinterpret_cast<std::uintptr_t>(v);
  return {bits & ((std::uintptr_t(1) << kSegmentShift) - 1), bits >> kSegmentShift};
}

// All of it under the lwIP lock.
struct BudgetState {
  std::size_t queued = 0;    // bytes, all connections
  std::size_t segments = 0;  // queue entries, all connections
  bool have_id = false;
  u8_t ext_id = 0;
  std::deque<TcpStream*> waiters;  // writers that wait for memory, first come first served
};
BudgetState g_budget;

// What a connection has in lwIP's send queues now. (A FIN that lwIP sets on the last queued
// segment takes a sequence number that snd_lbb does not count, so the acknowledgement can pass
// snd_lbb by one.)
Share pcb_share(const tcp_pcb* pcb) {
  const auto d = static_cast<s32_t>(pcb->snd_lbb - pcb->lastack);
  return {d > 0 ? static_cast<std::size_t>(d) : 0, pcb->snd_queuelen};
}

Share recorded(const tcp_pcb* pcb) { return unpack(tcp_ext_arg_get(pcb, g_budget.ext_id)); }

void wake_budget_waiters();

// The connection's share of the budget is kept in the pcb itself, so that it is given back when
// lwIP frees the pcb, whether the connection was closed, aborted or reset.
void budget_destroyed(u8_t, void* data) {
  const Share share = unpack(data);
  g_budget.queued -= share.bytes;
  g_budget.segments -= share.segments;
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
  tcp_ext_arg_set(pcb, g_budget.ext_id, pack({}));
  tcp_ext_arg_set_callbacks(pcb, g_budget.ext_id, &kBudgetCallbacks);
}

// Brings the connection's share up to date (after a write or an acknowledgement).
void budget_update(tcp_pcb* pcb) {
  const Share before = recorded(pcb);
  const Share now = pcb_share(pcb);
  if (now == before) return;
  g_budget.queued = g_budget.queued - before.bytes + now.bytes;
  g_budget.segments = g_budget.segments - before.segments + now.segments;
  tcp_ext_arg_set(pcb, g_budget.ext_id, pack(now));
  if (now.bytes < before.bytes || now.segments < before.segments) wake_budget_waiters();
}

// How much of `n` bytes a connection with `own` queued and segments of `mss` may write now; 0
// when it has to wait.
std::size_t budget_allows(std::size_t n, Share own, std::size_t mss) {
  const auto& b = g_budget;
  auto segments_for = [&](std::size_t bytes) { return (bytes + mss - 1) / mss + 1; };
  if (b.queued + n <= kBudgetLimit && b.segments + segments_for(n) <= kSegmentLimit) return n;
  // Past the shared limits: still as much as the connection's room below its guaranteed share,
  // within the ceilings; else what is left below the limits.
  const std::size_t guarantee = kGuaranteeSegments * mss;
  const std::size_t below_limit = b.queued < kBudgetLimit ? kBudgetLimit - b.queued : 0;
  std::size_t allowed = std::min(n, below_limit);
  if (b.segments + segments_for(allowed) > kSegmentLimit) allowed = 0;
  if (own.bytes < guarantee) {
    const std::size_t below_ceiling = b.queued < kBudgetCeiling ? kBudgetCeiling - b.queued : 0;
    std::size_t share = std::min({n, guarantee - own.bytes, below_ceiling});
    if (b.segments + segments_for(share) > kSegmentCeiling) share = 0;
    allowed = std::max(allowed, share);
  }
  // No slivers: at least a segment's worth (or all that is offered).
  return allowed >= std::min(n, mss) ? allowed : 0;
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
      TLOG_LIMITED(g_closed_lines, Warn, kTarget, "tcp connection has been closed");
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
  return {g_budget.queued, kBudgetLimit, kBudgetCeiling, kGuaranteeSegments,
          g_budget.segments, kSegmentLimit, kSegmentCeiling};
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
  // The whole send buffer (lwIP's tcp_sndbuf reports at most 64 KiB).
  std::size_t n = std::min<std::size_t>(pcb_->snd_buf, data.size());
  if (n == 0) {
    TLOG_TRACE(kTarget, fmt::format("netstack tcp write pending snd_buf=0 buf={} {}", data.size(), remote_));
    write_waker_.prepare();
    return std::nullopt;
  }
  const std::size_t mss = std::max<std::size_t>(tcp_mss(pcb_), 1);
  const std::size_t allowed = budget_allows(n, recorded(pcb_), mss);
  if (allowed == 0) {
    TLOG_TRACE(kTarget, fmt::format("netstack tcp write pending budget queued={} segments={} buf={} {}",
                                    g_budget.queued, g_budget.segments, data.size(), remote_));
    TcpStreamCallbacks::park_on_budget(this);
    return std::nullopt;
  }
  n = allowed;
  // lwIP takes at most 64 KiB per call: a larger write goes in in pieces before the one output,
  // so that lwIP fills its segments up to the MSS instead of cutting one where a piece ends.
  std::size_t written = 0;
  while (written < n) {
    std::size_t piece = std::min<std::size_t>(n - written, 0xFFFF);
    err_t err = ERR_OK;
    for (;;) {
      err = tcp_write(pcb_, data.data() + written, static_cast<u16_t>(piece), TCP_WRITE_FLAG_COPY);
      // lwIP takes a write whole or not at all: try a smaller one, down to one segment.
      if (err != ERR_MEM || piece <= mss) break;
      piece = std::max(mss, piece / 2);
    }
    if (err == ERR_OK) {
      written += piece;
      continue;
    }
    if (written > 0) break;  // what went in is sent now; the rest waits for the next write
    if (err == ERR_MEM) {
      TLOG_TRACE(kTarget, fmt::format("netstack tcp write pending ERR_MEM snd_buf={} buf={} to_write={} {}",
                                      tcp_sndbuf(pcb_), data.size(), piece, remote_));
      TcpStreamCallbacks::park_on_budget(this);
      return std::nullopt;
    }
    return std::unexpected(
        IoError{IoError::Kind::Interrupted, fmt::format("netstack tcp_write error {}", static_cast<int>(err))});
  }
  n = written;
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
