#include "core/wireguard_workers.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <type_traits>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "core/net/offload.hpp"
#include "core/net/udp_batch.hpp"

namespace tarvelo::core {

namespace {
constexpr const char* kTarget = "tarvelo_core::wireguard";
using wireguard::TunnResult;
using Kind = wireguard::TunnResult::Kind;

constexpr std::size_t kUdpBuffer = 65535;
constexpr std::size_t kTimerBuffer = 148;  // a handshake initiation
// Datagrams per send batch and the arena they are sealed in (at least four of the largest).
constexpr std::size_t kSendBatch = 64;
constexpr std::size_t kSendArena = 256 * 1024;
// Messages per receive call, each up to the largest datagram (with receive offload up to 64 KiB
// of datagrams of one sender).
constexpr std::size_t kReceiveSlots = 32;
// Send and receive buffer of the tunnel's socket.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Crypto slots of the session keys: 0 is taken under the protocol's lock, then the two packet
// threads, then the crypto workers.
constexpr std::size_t kReaderSlot = 1;
constexpr std::size_t kReceiverSlot = 2;
constexpr std::size_t kFirstWorkerSlot = 3;
constexpr std::size_t kMaxCryptoWorkers = wireguard::SessionKeys::kSlots - kFirstWorkerSlot;
// How long a waiting thread sleeps before it looks at the stop flag again.
constexpr auto kStopCheck = std::chrono::milliseconds(20);
// Batches of fewer datagrams are sealed or opened at once instead of by a worker; larger ones are
// shared out among the workers in parts of this many datagrams.
constexpr std::size_t kSmallBatch = 4;
constexpr std::size_t kWorkPart = 64;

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

// ---- batches and the queues between the threads ------------------------------------------------

// Datagrams for the gateway: IP packets (segments) in an arena, each behind room for the
// transport header, sealed in place.
struct TxBatch {
  struct Item {
    std::uint32_t offset;    // of the datagram in the arena
    std::uint32_t size;      // of the IP packet
    std::uint32_t capacity;  // room for the datagram
    std::uint32_t counted;   // its share of the bytes read from the adapter
    std::uint32_t datagram;  // size of the sealed datagram; 0 while none
  };
  std::vector<std::uint8_t> arena = std::vector<std::uint8_t>(kSendArena);
  std::vector<Item> items;
  std::optional<wireguard::SendTicket> ticket;  // for the items that wait to be sealed
  std::size_t used = 0;                          // arena bytes taken
  bool done = false;                             // sealed (guarded by the direction's mutex)
  std::atomic<std::size_t> pending{0};           // parts still with the workers

  void clear() {
    items.clear();
    ticket.reset();
    used = 0;
    done = false;
  }
};

// Datagrams from the gateway, transport data opened in place.
struct RxBatch {
  struct Item {
    std::span<std::uint8_t> datagram;
    std::optional<wireguard::OpenTicket> ticket;
    TunnResult result;
  };
  net::UdpReceiveBatch receive;
  std::vector<Item> items;
  bool done = false;
  std::atomic<std::size_t> pending{0};  // parts still with the workers

  RxBatch(int fd, bool coalescing) : receive(fd, kReceiveSlots, kUdpBuffer, coalescing) {}
  void clear() {
    items.clear();
    done = false;
  }
};

// One direction of the pipeline: free batches, and the batches in flight in the order they were
// read (the consumer takes the oldest once it is done).
template <class Batch>
struct Direction {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Batch>> all;
  std::vector<Batch*> free;
  std::deque<Batch*> in_flight;

  // A free batch, or nullptr once `stop` is set.
  Batch* take_free(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex);
    while (free.empty()) {
      if (stop.load(std::memory_order_relaxed)) return nullptr;
      changed.wait_for(lock, kStopCheck);
    }
    Batch* b = free.back();
    free.pop_back();
    return b;
  }
  void give_back(Batch* b) {
    {
      std::lock_guard lock(mutex);
      free.push_back(b);
    }
    changed.notify_all();
  }
  void push(Batch* b, bool done) {
    {
      std::lock_guard lock(mutex);
      b->done = done;
      in_flight.push_back(b);
    }
    changed.notify_all();
  }
  void mark_done(Batch* b) {
    {
      std::lock_guard lock(mutex);
      b->done = true;
    }
    changed.notify_all();
  }
  // The oldest batch once it is done, or nullptr once `stop` is set.
  Batch* take_done(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex);
    while (in_flight.empty() || !in_flight.front()->done) {
      if (stop.load(std::memory_order_relaxed)) return nullptr;
      changed.wait_for(lock, kStopCheck);
    }
    Batch* b = in_flight.front();
    in_flight.pop_front();
    return b;
  }
};

struct DataPath {
  Direction<TxBatch> tx;
  Direction<RxBatch> rx;
  // Parts of batches for the crypto workers: items [first, first + count) of a send or a
  // receive batch.
  struct Part {
    TxBatch* tx = nullptr;
    RxBatch* rx = nullptr;
    std::size_t first = 0, count = 0;
  };
  std::mutex work_mutex;
  std::condition_variable work_ready;
  std::deque<Part> work;

  // Shares a batch of `items` items out in parts.
  template <class Batch>
  void submit(Batch* b, std::size_t items) {
    const std::size_t parts = (items + kWorkPart - 1) / kWorkPart;
    b->pending.store(parts, std::memory_order_relaxed);
    {
      std::lock_guard lock(work_mutex);
      for (std::size_t i = 0; i < parts; ++i) {
        Part p;
        if constexpr (std::is_same_v<Batch, TxBatch>) p.tx = b;
        else p.rx = b;
        p.first = i * kWorkPart;
        p.count = std::min(kWorkPart, items - p.first);
        work.push_back(p);
      }
    }
    if (parts == 1) work_ready.notify_one();
    else work_ready.notify_all();
  }
  // The next part, or an empty one once `stop` is set.
  Part next_work(const std::atomic<bool>& stop) {
    std::unique_lock lock(work_mutex);
    while (work.empty()) {
      if (stop.load(std::memory_order_relaxed)) return {};
      work_ready.wait_for(lock, kStopCheck);
    }
    Part p = work.front();
    work.pop_front();
    return p;
  }
};

namespace {

// ---- the stages -----------------------------------------------------------------------------

// Seals items [first, first + count) of a send batch (the ticket's packet i is item i).
void seal_batch(TxBatch& b, std::size_t slot, std::size_t first = 0, std::size_t count = SIZE_MAX) {
  if (!b.ticket) return;
  const std::size_t end = std::min(b.items.size(), first + std::min(count, b.items.size()));
  for (std::size_t i = first; i < end; ++i) {
    auto& item = b.items[i];
    item.datagram = static_cast<std::uint32_t>(
        wireguard::Tunnel::seal(*b.ticket, slot, i, {b.arena.data() + item.offset, item.capacity}, item.size));
  }
}

// Sends a sealed batch and counts what left.
void send_batch(const WorkerContext& ctx, TxBatch& b, net::UdpSendBatch& sender) {
  std::uint64_t queued = 0, unsent = 0;
  auto failed = [&](std::uint32_t counted, int error) {
    TLOG_WARN(kTarget, fmt::format("UDP send failed: {}", errno_text(error)));
    unsent += counted;
  };
  for (const auto& item : b.items) {
    if (item.datagram == 0) continue;
    if (sender.full()) sender.flush(failed);
    sender.add({b.arena.data() + item.offset, item.datagram}, item.counted);
    queued += item.counted;
  }
  sender.flush(failed);
  if (queued > unsent) ctx.engine->state.tx_bytes.fetch_add(queued - unsent, std::memory_order_relaxed);
}

// Reads the adapter into a send batch until the batch is full or the adapter has nothing more,
// and claims the batch's send counters.
class TunReader {
 public:
  explicit TunReader(const WorkerContext& ctx) : ctx_(ctx), packet_(kLargestPacket) {}

  enum class Outcome { Idle, Filled, Failed };
  Outcome fill(TxBatch& b) {
    bool any = false;
    for (;;) {
      if (splitter_.remaining() == 0 && single_ == 0) {
        platform::TunOffload offload;
        auto got = ctx_.adapter->try_read_offload(packet_, offload);
        if (!got) {
          TLOG_ERROR(kTarget, fmt::format("TUN recv: {}", got.error().to_string()));
          report_failure(ctx_, fmt::format("TUN recv: {}", got.error().to_string()));
          claim(b);
          return Outcome::Failed;
        }
        if (!*got) break;
        any = true;
        const std::span<std::uint8_t> read(packet_.data(), **got);
        if (offload.gso != platform::TunOffload::Gso::None) {
          if (!splitter_.start(read, offload)) TLOG_DEBUG(kTarget, "TUN recv: malformed offloaded packet dropped");
          continue;
        }
        if (offload.needs_csum && !net::complete_checksum(read, offload.csum_start, offload.csum_offset)) {
          TLOG_DEBUG(kTarget, "TUN recv: malformed offloaded packet dropped");
          continue;
        }
        single_ = read.size();
        if (single_ == 0) continue;
      }
      const std::size_t largest = single_ != 0 ? single_ : splitter_.max_segment();
      if (b.items.size() >= kSendBatch || b.arena.size() - b.used < room_for(largest) + 64) break;  // full
      std::uint8_t* slot = b.arena.data() + b.used;
      std::size_t size, counted;
      if (single_ != 0) {
        std::memcpy(slot + wireguard::kTransportHeaderSize, packet_.data(), single_);
        size = counted = single_;
        single_ = 0;
      } else {
        const auto segment = splitter_.next({slot + wireguard::kTransportHeaderSize, largest});
        size = segment.size;
        counted = segment.counted;
      }
      const std::size_t room = room_for(size);
      b.items.push_back({static_cast<std::uint32_t>(b.used), static_cast<std::uint32_t>(size),
                         static_cast<std::uint32_t>(room), static_cast<std::uint32_t>(counted), 0});
      b.used += (room + 63) & ~std::size_t{63};
    }
    claim(b);
    return any ? Outcome::Filled : Outcome::Idle;
  }

 private:
  // The datagram a packet may become: its transport datagram or, without a session, a handshake
  // initiation.
  static std::size_t room_for(std::size_t size) {
    return std::max(wireguard::Tunnel::encapsulated_size(size), wireguard::kHandshakeInitiationSize);
  }

  // Claims the counters of the batch's packets. Without a session each packet goes through
  // encapsulate instead (it waits for the handshake, which it may start).
  void claim(TxBatch& b) {
    if (b.items.empty()) return;
    std::lock_guard lock(ctx_.protocol->mutex);
    b.ticket = ctx_.protocol->tunnel.prepare_send(b.items.size());
    if (b.ticket) return;
    for (auto& item : b.items) {
      std::uint8_t* slot = b.arena.data() + item.offset;
      const auto r = ctx_.protocol->tunnel.encapsulate({slot + wireguard::kTransportHeaderSize, item.size},
                                                       {slot, item.capacity});
      if (r.kind == Kind::Err) TLOG_WARN(kTarget, fmt::format("encapsulate: {}", wireguard::error_name(r.error)));
      item.datagram = r.kind == Kind::WriteToNetwork ? static_cast<std::uint32_t>(r.size) : 0;
    }
  }

  const WorkerContext& ctx_;
  std::vector<std::uint8_t> packet_;
  net::SegmentSplitter splitter_;
  std::size_t single_ = 0;  // a plain packet read but not yet placed (its size)
};

// Receives datagrams into a batch, finds the sessions of the transport data and answers
// handshake messages at once, in their order among the data.
class UdpReceiver {
 public:
  explicit UdpReceiver(const WorkerContext& ctx) : ctx_(ctx), reply_(kUdpBuffer) {}

  enum class Outcome { Idle, Received, Failed };
  Outcome receive(RxBatch& b) {
    const int n = b.receive.receive();
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return Outcome::Idle;
      if (is_transient_receive_error(e)) {
        // An ICMP error for an earlier datagram (peer not listening yet, route flapping): keep
        // receiving, and log each kind once until datagrams arrive again.
        if (last_transient_ != e) TLOG_WARN(kTarget, fmt::format("UDP recv: {}", errno_text(e)));
        last_transient_ = e;
        return Outcome::Idle;
      }
      TLOG_ERROR(kTarget, fmt::format("UDP recv: {}", errno_text(e)));
      report_failure(ctx_, fmt::format("UDP recv: {}", errno_text(e)));
      return Outcome::Failed;
    }
    last_transient_ = 0;
    for (int i = 0; i < n; ++i) {
      const auto m = b.receive.message(static_cast<std::size_t>(i));
      if (m.truncated) {
        TLOG_DEBUG(kTarget, fmt::format("decapsulate: {}",
                                        wireguard::error_name(wireguard::WireGuardError::IncorrectPacketLength)));
        continue;
      }
      net::for_each_datagram(m, [&](std::span<std::uint8_t> d) {
        b.items.push_back({d, std::nullopt, TunnResult::done()});
      });
    }
    std::unique_lock lock(ctx_.protocol->mutex);
    for (auto& item : b.items) {
      const auto d = item.datagram;
      if (d.size() >= wireguard::kMinTransportSize && d[0] == wireguard::kTransportData && d[1] == 0 && d[2] == 0 &&
          d[3] == 0) {
        auto ticket = ctx_.protocol->tunnel.prepare_open(d);
        if (ticket) item.ticket = std::move(*ticket);
        else item.result = TunnResult::err(ticket.error());
        continue;
      }
      item.result = ctx_.protocol->tunnel.decapsulate({}, d, reply_);
      if (item.result.kind == Kind::WriteToNetwork) {
        lock.unlock();
        send_reply(item.result);
        lock.lock();
        item.result = TunnResult::done();
      }
    }
    return Outcome::Received;
  }

 private:
  void send_reply(TunnResult r) {
    (void)send_datagram(*ctx_.socket, reply_.data(), r.size);
    // A completed handshake releases the packets that waited for it.
    for (;;) {
      {
        std::lock_guard lock(ctx_.protocol->mutex);
        r = ctx_.protocol->tunnel.take_queued(reply_);
      }
      if (r.kind != Kind::WriteToNetwork) break;
      (void)send_datagram(*ctx_.socket, reply_.data(), r.size);
    }
  }

  const WorkerContext& ctx_;
  std::vector<std::uint8_t> reply_;
  int last_transient_ = 0;  // 0: none since the last datagram
};

// Opens the transport data among items [first, first + count) of a receive batch in place.
void open_batch(RxBatch& b, std::size_t slot, std::size_t first = 0, std::size_t count = SIZE_MAX) {
  const std::size_t end = std::min(b.items.size(), first + std::min(count, b.items.size()));
  for (std::size_t i = first; i < end; ++i) {
    auto& item = b.items[i];
    if (!item.ticket) continue;
    item.result = wireguard::Tunnel::open(*item.ticket, slot, item.datagram,
                                          item.datagram.subspan(wireguard::kTransportHeaderSize));
  }
}

// Writes the opened packets of a batch into the adapter in order (consecutive TCP segments of a
// flow as one packet where the adapter takes offloads) and reports what was opened.
class TunWriter {
 public:
  explicit TunWriter(const WorkerContext& ctx) : ctx_(ctx), coalesce_(ctx.adapter->offloads()) {}

  void write(RxBatch& b) {
    const wireguard::SessionKeys* keys = nullptr;
    bool data = false;
    auto report = [&] {
      if (keys == nullptr) return;
      std::lock_guard lock(ctx_.protocol->mutex);
      ctx_.protocol->tunnel.opened(*keys, data);
    };
    for (auto& item : b.items) {
      const auto& r = item.result;
      // An authentic datagram counts for the timers even when its content is no IP packet.
      if (item.ticket && (r.kind != Kind::Err || r.error == wireguard::WireGuardError::InvalidPacket)) {
        if (keys != item.ticket->keys.get()) {
          report();
          keys = item.ticket->keys.get();
          data = false;
        }
        data = data || item.datagram.size() > wireguard::kMinTransportSize;
      }
      if (r.kind == Kind::Err) {
        TLOG_DEBUG(kTarget, fmt::format("decapsulate: {}", wireguard::error_name(r.error)));
      } else if (r.kind == Kind::WriteToTunnelV4 || r.kind == Kind::WriteToTunnelV6) {
        const auto ip = item.datagram.subspan(wireguard::kTransportHeaderSize, r.size);
        if (!coalesce_) {
          auto w = ctx_.adapter->write_packet(ip);
          if (!w) TLOG_WARN(kTarget, fmt::format("TUN send: {}", w.error().to_string()));
          else ctx_.engine->state.rx_bytes.fetch_add(r.size, std::memory_order_relaxed);
        } else if (!run_open_ || !coalescer_.append(ip)) {
          write_run();
          coalescer_.start(ip);
          run_open_ = true;
        }
      }
    }
    write_run();
    report();
  }

 private:
  void write_run() {
    if (!run_open_) return;
    run_open_ = false;
    const auto run = coalescer_.finish();
    auto w = ctx_.adapter->write_offload(run.parts, run.offload);
    if (!w) TLOG_WARN(kTarget, fmt::format("TUN send: {}", w.error().to_string()));
    else ctx_.engine->state.rx_bytes.fetch_add(run.size, std::memory_order_relaxed);
  }

  const WorkerContext& ctx_;
  bool coalesce_;
  net::TcpCoalescer coalescer_;
  bool run_open_ = false;
};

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

std::size_t default_crypto_workers() {
  // Half the cores, at most four: beyond that the send and receive threads are the limit. With
  // fewer than four cores the extra hand-offs cost more than the parallel sealing gains.
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus < 4 ? 0 : std::min<std::size_t>(4, cpus / 2);
}

void tun_to_udp_loop(WorkerContext ctx) {
  guarded(ctx, "TUN→UDP", [&] {
    DataPath& path = *ctx.path;
    const bool pooled = ctx.options.crypto_workers > 0;
    TunReader reader(ctx);
    std::optional<net::UdpSendBatch> sender;
    if (!pooled) sender.emplace(ctx.socket->fd, kSendBatch, ctx.options.udp_segmentation);
    while (!ctx.stop->load(std::memory_order_relaxed)) {
      TxBatch* b = path.tx.take_free(*ctx.stop);
      if (b == nullptr) break;
      b->clear();
      const auto outcome = reader.fill(*b);
      if (b->items.empty()) {
        path.tx.give_back(b);
        if (outcome == TunReader::Outcome::Failed) break;
        // Nothing waiting: wait at most a millisecond for the adapter to signal a packet.
        ctx.adapter->wait_readable(1);
        continue;
      }
      if (!pooled) {
        seal_batch(*b, kReaderSlot);
        send_batch(ctx, *b, *sender);
        path.tx.give_back(b);
      } else if (b->items.size() < kSmallBatch || !b->ticket) {
        seal_batch(*b, kReaderSlot);
        path.tx.push(b, true);
      } else {
        path.tx.push(b, false);
        path.submit(b, b->items.size());
      }
      if (outcome == TunReader::Outcome::Failed) break;
    }
  });
  TLOG_DEBUG(kTarget, "TUN→UDP thread stopped");
}

// With crypto workers: puts the sealed send batches on the wire in the order they were read.
void udp_send_loop(WorkerContext ctx) {
  guarded(ctx, "UDP send", [&] {
    net::UdpSendBatch sender(ctx.socket->fd, kSendBatch, ctx.options.udp_segmentation);
    while (TxBatch* b = ctx.path->tx.take_done(*ctx.stop)) {
      send_batch(ctx, *b, sender);
      ctx.path->tx.give_back(b);
    }
  });
  TLOG_DEBUG(kTarget, "UDP send thread stopped");
}

void udp_to_tun_loop(WorkerContext ctx) {
  guarded(ctx, "UDP→TUN", [&] {
    DataPath& path = *ctx.path;
    const bool pooled = ctx.options.crypto_workers > 0;
    UdpReceiver receiver(ctx);
    std::optional<TunWriter> writer;
    if (!pooled) writer.emplace(ctx);
    while (!ctx.stop->load(std::memory_order_relaxed)) {
      RxBatch* b = path.rx.take_free(*ctx.stop);
      if (b == nullptr) break;
      b->clear();
      const auto outcome = receiver.receive(*b);
      if (outcome != UdpReceiver::Outcome::Received || b->items.empty()) {
        path.rx.give_back(b);
        if (outcome == UdpReceiver::Outcome::Failed) break;
        continue;
      }
      if (!pooled) {
        open_batch(*b, kReceiverSlot);
        writer->write(*b);
        path.rx.give_back(b);
      } else if (b->items.size() < kSmallBatch) {
        open_batch(*b, kReceiverSlot);
        path.rx.push(b, true);
      } else {
        path.rx.push(b, false);
        path.submit(b, b->items.size());
      }
    }
  });
  TLOG_DEBUG(kTarget, "UDP→TUN thread stopped");
}

// With crypto workers: writes the opened receive batches into the adapter in the order they came.
void tun_write_loop(WorkerContext ctx) {
  guarded(ctx, "TUN write", [&] {
    TunWriter writer(ctx);
    while (RxBatch* b = ctx.path->rx.take_done(*ctx.stop)) {
      writer.write(*b);
      ctx.path->rx.give_back(b);
    }
  });
  TLOG_DEBUG(kTarget, "TUN write thread stopped");
}

void crypto_worker_loop(WorkerContext ctx, std::size_t slot) {
  guarded(ctx, "crypto worker", [&] {
    for (;;) {
      const auto part = ctx.path->next_work(*ctx.stop);
      if (part.tx != nullptr) {
        seal_batch(*part.tx, slot, part.first, part.count);
        if (part.tx->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) ctx.path->tx.mark_done(part.tx);
      } else if (part.rx != nullptr) {
        open_batch(*part.rx, slot, part.first, part.count);
        if (part.rx->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) ctx.path->rx.mark_done(part.rx);
      } else {
        break;
      }
    }
  });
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

void start_workers(const WorkerContext& given, std::vector<std::thread>& started) {
  WorkerContext ctx = given;
  ctx.options.crypto_workers = std::min(ctx.options.crypto_workers, kMaxCryptoWorkers);
  const std::size_t workers = ctx.options.crypto_workers;
  // With workers, each direction has batches being filled, sealed or opened, and put out; a
  // receive batch is larger (up to 32 messages of 64 KiB) and is shared out among the workers.
  const std::size_t tx_batches = workers == 0 ? 1 : workers + 2;
  const std::size_t rx_batches = workers == 0 ? 1 : 4;
  auto path = std::make_shared<DataPath>();
  for (std::size_t i = 0; i < tx_batches; ++i) {
    path->tx.all.push_back(std::make_unique<TxBatch>());
    path->tx.free.push_back(path->tx.all.back().get());
  }
  for (std::size_t i = 0; i < rx_batches; ++i) {
    path->rx.all.push_back(std::make_unique<RxBatch>(ctx.socket->fd, ctx.options.udp_coalescing));
    path->rx.free.push_back(path->rx.all.back().get());
  }
  ctx.path = path;
  WorkerContext no_adapter = ctx;
  no_adapter.adapter.reset();
  // Each thread with an alternate signal stack of its own: a crash record even after a stack
  // overflow.
  auto start = [&started](const char* name, auto loop, auto... args) {
    started.push_back(start_thread(name, [loop, args...] { loop(args...); }));
  };
  start("wg-tun-to-udp", tun_to_udp_loop, ctx);
  start("wg-udp-to-tun", udp_to_tun_loop, ctx);
  start("wg-timers", timer_loop, no_adapter);
  if (workers == 0) return;
  start("wg-udp-send", udp_send_loop, no_adapter);
  start("wg-tun-write", tun_write_loop, ctx);
  for (std::size_t i = 0; i < workers; ++i) start("wg-crypto", crypto_worker_loop, no_adapter, kFirstWorkerSlot + i);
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
  options.crypto_workers = default_crypto_workers();
  return options;
}

}  // namespace tarvelo::core
