/*
 * Runs the TUN data plane on its own thread: it builds the user-space TCP stack, then turns a Loop
 * that first drains work made elsewhere (stack events, queued UDP replies, stack output) and then
 * reads at most a batch of adapter packets, sending each to the stack, to a spawned UDP task or to
 * an echo reply. Each new TCP connection gets a bounded channel: its sender is kept in a
 * ProxySenderMap and registered with the stack, and its receiver goes to a spawned proxy task.
 * Stack output is written packet by packet, or on an offloading adapter as super-packets and
 * joined runs. The loop sleeps in poll on the adapter and waker descriptors only after an idle
 * turn, and teardown aborts and joins every task before the stack is released.
 */
#include "tun/packet_loop.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "core/net/offload.hpp"
#include "tun/net_util.hpp"
#include "tun/notifying_executor.hpp"
#include "tun/packet.hpp"
#include "tun/tcp_nat.hpp"
#include "tun/tcp_proxy.hpp"
#include "tun/tcp_stack.hpp"
#include "tun/udp.hpp"
#include "tun/log_limits.hpp"

namespace tarvelo::tun {

namespace {

// The same target log_tcp_packet uses, so all inbound lines share one target.
constexpr const char* kTarget = "tarvelo_tun::inbound";
// Packets read from the adapter in one turn before the loop writes what they produced. A bound,
// not "until the adapter is empty": local processes can send into the adapter faster than one
// thread reads, and a turn that never ends would write no output and never see the stop signal.
constexpr int kReadBatch = 128;
// The longest the loop sleeps without a wake-up (a guard; every producer wakes it).
constexpr int kWaitGuardMs = 1000;

// Keeps the port and converts only the IP through from_asio.
core::SocketAddress from_lwip(const SocketAddr& a) { return {from_asio(a.ip), a.port}; }

}  // namespace

// A configured size of 0 becomes 1, and the byte bound caps it. With read_size 0 the unit is
// 65536, so by_bytes = 1048576 / 65536 = 16, and a configured 100 gives 16. With read_size 4096
// the cap is 256. A read size above 1 MiB divides to 0 and is raised to 1.
std::size_t proxy_channel_capacity(std::uint64_t configured, std::uint64_t read_size) {
  const std::uint64_t unit = read_size == 0 ? 65536 : read_size;
  const std::uint64_t by_bytes = std::max<std::uint64_t>(1, kFlowQueueBytes / unit);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(configured, 1, by_bytes));
}

bool destination_allowed(const core::IpAddress& address, const std::vector<core::IpNetwork>& routes,
                         const std::vector<core::IpNetwork>& route_exclude) {
  for (const auto& n : route_exclude) {
    if (n.contains(address)) return false;
  }
  if (routes.empty()) return true;
  return std::any_of(routes.begin(), routes.end(), [&](const core::IpNetwork& n) { return n.contains(address); });
}

// The flag reaches log_tcp_packet as tcp_checksum_known_good, so a checksum the system will fill
// in later is not reported as wrong.
void trace_stack_output(std::string_view label, std::span<const std::uint8_t> packet,
                        bool tcp_checksum_left_to_system) {
  log_tcp_packet(label, packet, tcp_checksum_left_to_system);
}

std::vector<core::IpAddress> adapter_broadcasts(const core::IpAddress& tun_address) {
  std::vector<core::IpAddress> out{core::IpAddress::v4(255, 255, 255, 255)};
  if (tun_address.is_v4()) out.push_back(ipv4_from_u32(ipv4_u32(tun_address) | 3u));
  return out;
}

// Address checks come before port checks, so multicast to port 53 is DropAddress, not DropDns.
// IPv6 ff00::/8 and IPv4 224–239 are the multicast ranges. The broadcast list is compared only for
// IPv4.
UdpVerdict classify_udp_destination(const core::SocketAddress& destination,
                                    const std::vector<core::IpAddress>& broadcasts) {
  const auto& ip = destination.ip;
  if (ip.is_v6()) {
    if (ip.v6_bytes()[0] == 0xff) return UdpVerdict::DropAddress;
  } else {
    const auto b = ip.v4_bytes();
    if (b[0] >= 224 && b[0] <= 239) return UdpVerdict::DropAddress;
    if (std::find(broadcasts.begin(), broadcasts.end(), ip) != broadcasts.end()) return UdpVerdict::DropAddress;
  }
  switch (destination.port) {
    case 137:
    case 138:
    case 3702:
    case 5355: return UdpVerdict::DropNoise;
    case 53: return UdpVerdict::DropDns;
    default: return UdpVerdict::Pass;
  }
}

// insert_or_assign means a reused id replaces the old sender, which is released.
void ProxySenderMap::insert(std::uint32_t id, rt::Sender<std::vector<std::uint8_t>> sender) {
  senders_.insert_or_assign(id, std::move(sender));
}

void ProxySenderMap::remove(std::uint32_t id) { senders_.erase(id); }

// The bytes are consumed in every case. On NoEntry they are dropped here, and on Closed or Full
// they went into try_send and are not handed back.
ProxySenderMap::Delivery ProxySenderMap::offer(std::uint32_t id, std::vector<std::uint8_t> bytes) {
  auto it = senders_.find(id);
  if (it == senders_.end()) return Delivery::NoEntry;
  auto sent = it->second.try_send(std::move(bytes));
  if (sent) return Delivery::Taken;
  return sent.error() == rt::TrySendError::Closed ? Delivery::Closed : Delivery::Full;
}

namespace {

// Everything one run of the loop owns besides its context.
class Loop {
 public:
  // Sets up the contexts shared by the spawned tasks. The proxy context shares the stack and the
  // proxy_children_ set, and the UDP context shares the reply queue and relay_tasks_. Teardown can
  // therefore abort and join whatever those tasks start. The task sets are built by their default
  // initializers before this body runs.
  Loop(PacketLoopContext& ctx, std::shared_ptr<TunTcpStack> stack, bool large_segments)
      : ctx_(ctx),
        large_segments_(large_segments),
        runtime_(*ctx.runtime),
        stats_(*ctx.stats),
        stack_(std::move(stack)),
        broadcasts_(adapter_broadcasts(ctx.tun_address)),
        buffer_(kReadBuffer) {
    // A read size of 0 falls back to 64 KiB only for the capacity computation. The proxy context
    // below gets the raw configured value.
    const std::uint64_t read_size =
        ctx.memory.tcp_read_buffer_size == 0 ? 65536 : ctx.memory.tcp_read_buffer_size;
    channel_capacity_ = proxy_channel_capacity(ctx.memory.tcp_proxy_channel_size, read_size);

    proxy_ctx_ = std::make_shared<ProxyContext>();
    proxy_ctx_->tag = ctx.tag;
    proxy_ctx_->router = ctx.router;
    proxy_ctx_->stack = stack_;
    proxy_ctx_->fake_ip_pool = ctx.fake_ip_pool;
    proxy_ctx_->read_buffer_size = static_cast<std::size_t>(ctx.memory.tcp_read_buffer_size);
    proxy_ctx_->tasks = proxy_children_;
    // Work the stack schedules wakes the loop, so a sleeping poll returns and the stack's output
    // is drained.
    proxy_ctx_->stack_executor = notifying_executor(runtime_.context(), ctx.waker);
    // Proxy tasks that make the stack produce segments wake the loop, so those segments are
    // written without waiting for the poll guard.
    proxy_ctx_->stack_output = [waker = ctx.waker] { waker->notify(); };
    proxy_ctx_->drain_time = ctx.drain_time;

    udp_ctx_ = std::make_shared<UdpContext>();
    udp_ctx_->responses = ctx.udp_responses;
    udp_ctx_->router = ctx.router;
    udp_ctx_->tag = ctx.tag;
    udp_ctx_->nat = ctx.nat;
    udp_ctx_->fake_ip_pool = ctx.fake_ip_pool;
    udp_ctx_->relay_table = std::make_shared<UdpRelayTable>();
    udp_ctx_->relay_cooldown = std::make_shared<RelayCooldown>();
    udp_ctx_->relay_tasks = relay_tasks_;
  }

  // Runs until the stop signal or a read error; the error, if any.
  std::optional<TunError> run();
  void teardown();

 private:
  void handle_events();
  std::size_t write_replies();
  std::size_t write_stack_output(const char* label);
  void write_offloaded(std::span<const std::span<const std::uint8_t>> parts, const platform::TunOffload& offload);
  void dispatch(std::span<const std::uint8_t> packet, bool checksum_computed);
  void write(std::span<const std::uint8_t> packet, const char* what);
  void prune();

  PacketLoopContext& ctx_;
  // The stack makes segments larger than the clients' MSS and leaves TCP checksums to the system.
  bool large_segments_ = false;
  rt::Runtime& runtime_;
  LoopStats& stats_;
  std::shared_ptr<TunTcpStack> stack_;
  std::vector<core::IpAddress> broadcasts_;
  // A single buffer reused for every adapter read.
  std::vector<std::uint8_t> buffer_;
  std::size_t channel_capacity_ = 1;
  ProxySenderMap senders_;
  std::shared_ptr<TaskSet> proxies_ = std::make_shared<TaskSet>();
  std::shared_ptr<TaskSet> proxy_children_ = std::make_shared<TaskSet>();
  std::shared_ptr<TaskSet> relay_tasks_ = std::make_shared<TaskSet>();
  std::shared_ptr<TaskSet> udp_tasks_ = std::make_shared<TaskSet>();
  std::shared_ptr<ProxyContext> proxy_ctx_;
  std::shared_ptr<UdpContext> udp_ctx_;
  // Reused every turn: take_all fills it and write_replies clears it.
  std::deque<std::vector<std::uint8_t>> replies_;
  // Filled by take_outbound_packets on each call of write_stack_output.
  std::vector<TunTcpStack::OutboundPacket> outbound_;
  core::net::TcpCoalescer coalescer_;
  core::net::SegmentSplitter splitter_;
  std::vector<std::uint8_t> segment_;
  // Set when this turn's reads fed TCP to the stack, so its answer is written in the same turn.
  bool fed_ = false;
};

// A failed write is counted and logged but does not stop the loop. packets_out counts only
// successful writes.
void Loop::write(std::span<const std::uint8_t> packet, const char* what) {
  if (auto r = ctx_.device->write_packet(packet); !r) {
    stats_.write_errors.fetch_add(1, std::memory_order_relaxed);
    TLOG_LIMITED(limits::tun_write_failed, Error, kTarget, fmt::format("Failed to write {} to TUN: {}", what, r.error().message()));
    return;
  }
  stats_.packets_out.fetch_add(1, std::memory_order_relaxed);
}

// Events are handled in the order the stack produced them.
void Loop::handle_events() {
  for (auto& event : stack_->take_events()) {
    if (auto* nc = std::get_if<TcpStackEvent::NewConnection>(&event.value)) {
      const auto source = from_lwip(nc->source);
      const auto destination = from_lwip(nc->destination);
      TLOG_LIMITED(limits::tcp_established, Info, kTarget, fmt::format("TCP connection {} established: {} -> {}", nc->conn_id, source.to_string(),
                                     destination.to_string()));
      // The same sender goes into the map (a copy) and into the stack (the moved original). The
      // receiver goes to the proxy task.
      auto [tx, rx] = rt::channel<std::vector<std::uint8_t>>(channel_capacity_);
      senders_.insert(nc->conn_id, tx);
      stack_->register_direct_sender(nc->conn_id, std::move(tx));
      stats_.connections.fetch_add(1, std::memory_order_relaxed);
      // This is incremented before the spawn. The Count guard in the task decrements it.
      stats_.open_proxies.fetch_add(1, std::memory_order_relaxed);
      // The task shares the counters: a release that gives up on it lets the loop end first.
      auto body = [](std::shared_ptr<ProxyContext> c, core::SocketAddress s, core::SocketAddress d,
                     ProxyDataReceiver r, std::uint32_t id,
                     std::shared_ptr<LoopStats> st) -> boost::asio::awaitable<void> {
        // The lambda captures nothing and takes all its inputs as parameters, which a coroutine
        // copies into its frame. Captures would stay in `body`, which ends with this branch,
        // before the task runs. Count decrements in its destructor, so the counter falls both when
        // proxy_task returns and when the aborted frame is destroyed.
        struct Count {
          std::shared_ptr<LoopStats> st;
          ~Count() { st->open_proxies.fetch_sub(1, std::memory_order_relaxed); }
        } count{std::move(st)};
        co_await proxy_task(std::move(c), s, d, std::move(r), id);
      };
      proxies_->add(runtime_.spawn(body(proxy_ctx_, source, destination, std::move(rx), nc->conn_id, ctx_.stats)));
    } else if (auto* data = std::get_if<TcpStackEvent::DataReceived>(&event.value)) {
      const std::uint32_t id = data->conn_id;
      const std::size_t n = data->data.size();
      TLOG_DEBUG(kTarget, fmt::format("TCP conn {} DataReceived {} bytes \u2192 try_send", id, n));
      // The event's bytes are moved out, so this event is the only delivery attempt.
      switch (senders_.offer(id, std::move(data->data))) {
        case ProxySenderMap::Delivery::Taken: break;
        case ProxySenderMap::Delivery::NoEntry:
          TLOG_LIMITED(limits::tcp_proxy_missing, Warn, kTarget, fmt::format("TCP conn {} DataReceived but proxy not found in map (map size={})", id,
                                         senders_.size()));
          break;
        case ProxySenderMap::Delivery::Closed:
          TLOG_DEBUG(kTarget, fmt::format("TCP conn {} outbound channel closed", id));
          break;
        case ProxySenderMap::Delivery::Full:
          // The bytes cannot wait anywhere without overtaking or being overtaken by the flow's
          // other bytes: the flow is closed rather than reordered.
          TLOG_LIMITED(limits::tcp_channel_full, Error, kTarget, fmt::format("TCP conn {} outbound channel full, closing", id));
          (void)stack_->close_connection(id);
          break;
      }
    } else if (auto* closed = std::get_if<TcpStackEvent::Closed>(&event.value)) {
      TLOG_LIMITED(limits::tcp_closed, Info, kTarget, fmt::format("TCP connection {} closed", closed->conn_id));
      // Later DataReceived events for this id report NoEntry.
      senders_.remove(closed->conn_id);
    }
  }
}

// The returned count makes the turn count as having done work, which stops the loop from sleeping.
std::size_t Loop::write_replies() {
  ctx_.udp_responses->take_all(replies_);
  const std::size_t n = replies_.size();
  for (auto& p : replies_) write(p, "UDP response");
  replies_.clear();
  return n;
}

void Loop::write_offloaded(std::span<const std::span<const std::uint8_t>> parts,
                           const platform::TunOffload& offload) {
  if (auto r = ctx_.device->write_offloaded(parts, offload); !r) {
    stats_.write_errors.fetch_add(1, std::memory_order_relaxed);
    TLOG_LIMITED(limits::tun_write_failed, Error, kTarget, fmt::format("Failed to write TCP packet to TUN: {}", r.error().message()));
    return;
  }
  stats_.packets_out.fetch_add(1, std::memory_order_relaxed);
}

// Every packet is traced before any is written. The count returned is the number taken from the
// stack, whatever happened to each write.
std::size_t Loop::write_stack_output(const char* label) {
  auto& packets = outbound_;
  stack_->take_outbound_packets(packets);
  for (const auto& p : packets) trace_stack_output(label, p.bytes, large_segments_);
  // Without offload, each segment is written as it is.
  if (!ctx_.device->offload()) {
    for (const auto& p : packets) write(p.bytes, "TCP packet");
    return packets.size();
  }
  // Take the packets from i onward: the next one is either written whole as a super-packet, or
  // starts a run of segments joined into one offloaded write.
  for (std::size_t i = 0; i < packets.size();) {
    auto& bytes = packets[i].bytes;
    // A segment larger than the client's MSS goes to the system as the super-packet it is.
    if (packets[i].segment_size != 0) {
      // If the super-packet cannot be prepared, the segment falls through and becomes the start of
      // a run.
      if (auto offload = prepare_tcp_super_packet(bytes, packets[i].segment_size)) {
        const std::span<const std::uint8_t> part(bytes);
        write_offloaded({&part, 1}, *offload);
        stats_.large_segments.fetch_add(1, std::memory_order_relaxed);
        ++i;
        continue;
      }
    }
    // Consecutive segments of one flow go to the system as one packet that it cuts again.
    coalescer_.start(bytes);
    std::size_t j = i + 1;
    while (j < packets.size() && packets[j].segment_size == 0 && coalescer_.append(packets[j].bytes)) ++j;
    const auto run = coalescer_.finish();
    if (run.segments >= 2) {
      write_offloaded(run.parts, run.offload);
      stats_.segments_joined.fetch_add(run.segments, std::memory_order_relaxed);
    } else if (!large_segments_) {
      write(bytes, "TCP packet");
    } else if (auto offload = prepare_tcp_partial_checksum(bytes)) {
      // lwIP left the checksum to the system.
      const std::span<const std::uint8_t> part(bytes);
      write_offloaded({&part, 1}, *offload);
    } else {
      write(bytes, "TCP packet");
    }
    i = j;
  }
  return packets.size();
}

// Packet spans point into the reused read buffers. Anything that must outlive this call is copied
// first.
void Loop::dispatch(std::span<const std::uint8_t> packet, bool checksum_computed) {
  auto parsed = parse_ip_packet(packet);
  if (auto* tcp = std::get_if<ParsedPacket::Tcp>(&parsed.value)) {
    if (!destination_allowed(tcp->destination.ip, ctx_.routes, ctx_.route_exclude)) {
      TLOG_DEBUG(kTarget, fmt::format("Skipping TCP connection to {} (filtered)", tcp->destination.to_string()));
      return;
    }
    log_tcp_packet("IN", packet, checksum_computed);
    TLOG_DEBUG(kTarget, fmt::format("TUN read TCP {} -> {} payload={}B total={}B", tcp->source.to_string(),
                                    tcp->destination.to_string(), tcp->payload.size(), packet.size()));
    const SocketAddr src{to_asio(tcp->source.ip), tcp->source.port};
    const SocketAddr dst{to_asio(tcp->destination.ip), tcp->destination.port};
    // The stack is asked to accept every TCP packet before it is fed. If that fails, the packet is
    // dropped.
    if (auto id = stack_->accept_connection(src, dst); !id) {
      TLOG_LIMITED(limits::tcp_accept_failed, Error, kTarget, fmt::format("Failed to accept TCP connection: {}", id.error().message()));
      return;
    }
    stack_->process_inbound(packet);
    fed_ = true;
    return;
  }
  if (auto* udp = std::get_if<ParsedPacket::Udp>(&parsed.value)) {
    // Filtered UDP is dropped without a log line, unlike TCP.
    if (!destination_allowed(udp->destination.ip, ctx_.routes, ctx_.route_exclude)) return;
    switch (classify_udp_destination(udp->destination, broadcasts_)) {
      case UdpVerdict::DropAddress:
      case UdpVerdict::DropDns: return;
      case UdpVerdict::DropNoise:
        TLOG_TRACE(kTarget, fmt::format("Dropping noise UDP {} -> {} (port {})", udp->source.to_string(),
                                        udp->destination.to_string(), udp->destination.port));
        return;
      case UdpVerdict::Pass: break;
    }
    TLOG_DEBUG(kTarget, fmt::format("Intercepted UDP: {} -> {} (port {})", udp->source.to_string(),
                                    udp->destination.to_string(), udp->destination.port));
    // The spawned task outlives this call and the read buffer, so the payload is copied into
    // shared storage.
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(udp->payload.begin(), udp->payload.end());
    udp_tasks_->add(runtime_.spawn(udp_packet_task(udp_ctx_, udp->source, udp->destination, std::move(payload))));
    return;
  }
  if (auto* ping = std::get_if<ParsedPacket::IcmpEchoRequest>(&parsed.value)) {
    // Only pings of fake addresses are answered; all other ICMP is ignored.
    if (!ctx_.fake_ip_pool->is_fake(ping->destination)) return;
    // Source and destination are swapped: the reply comes from the pinged fake address.
    auto reply = build_icmp_echo_reply(ping->destination, ping->source, ping->identifier, ping->sequence, ping->data);
    write(reply, "ICMP echo reply");
    TLOG_DEBUG(kTarget, fmt::format("ICMP echo reply: {} -> {} (FakeIP ping)", ping->destination.to_string(),
                                    ping->source.to_string()));
  }
}

void Loop::prune() {
  proxies_->prune();
  proxy_children_->prune();
  relay_tasks_->prune();
  udp_tasks_->prune();
  // This records the count after pruning, as LoopStats promises.
  stats_.tasks_held.store(proxies_->size() + proxy_children_->size() + relay_tasks_->size() + udp_tasks_->size(),
                          std::memory_order_relaxed);
}

// One pass of the loop is one turn: check stop, drain, read a batch, write what the batch
// produced, then decide whether to sleep.
std::optional<TunError> Loop::run() {
  auto& device = *ctx_.device;
  auto& waker = *ctx_.waker;
  pollfd fds[2] = {{device.wait_handle(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
  // The flag starts true, so the first turn clears any notification sent before the loop started.
  bool woken = true;
  for (;;) {
    // The waker is cleared only after a poll saw it readable. A notification sent during a busy
    // turn stays pending, so the next poll returns at once.
    if (woken) waker.consume();
    // The stop flag is checked once per turn. The stop path notifies the waker, so a sleeping loop
    // sees it within one turn.
    if (ctx_.shutdown->load()) {
      TLOG_INFO(kTarget, fmt::format("TUN inbound {} shutting down", ctx_.tag));
      return std::nullopt;
    }
    handle_events();
    std::size_t work = write_replies();
    const std::size_t out = write_stack_output("OUT(timer)");
    work += out;
    stack_->sweep_deferred_nat();
    prune();

    // This clears fed_ so it only records TCP fed in this turn's reads.
    fed_ = false;
    int read = 0;
    for (; read < kReadBatch; ++read) {
      // A read error ends the loop with that error. An empty result means the adapter has nothing
      // more, and ends the batch.
      auto got = device.try_receive(buffer_);
      if (!got) {
        TLOG_ERROR(kTarget, fmt::format("Failed to read from TUN device: {}", got.error().message()));
        return TunError::device(fmt::format("Failed to read from TUN device: {}", got.error().message()));
      }
      if (!*got) break;
      const auto packet = (*got)->packet;
      const auto& offload = (*got)->offload;
      if (packet.size() > kMaxPacket) {
        // Never hand on a cut packet.
        stats_.dropped_too_long.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // Empty packets are skipped without being counted.
      if (packet.empty()) continue;
      stats_.packets_in.fetch_add(1, std::memory_order_relaxed);
      if (offload.gso == platform::TunOffload::Gso::Udp) {
        // Datagrams handed over together: each goes its own way.
        if (!splitter_.start(packet, offload)) continue;
        segment_.resize(splitter_.max_segment());
        while (splitter_.remaining() > 0) {
          const auto seg = splitter_.next(segment_);
          dispatch({segment_.data(), seg.size}, true);
        }
        continue;
      }
      // TCP super-packets stay whole: the stack takes segments of any size.
      bool computed = false;
      if (offload.needs_csum) {
        // A packet whose partial checksum cannot be completed is dropped. Otherwise the TCP trace
        // is told the checksum is already right.
        if (!core::net::complete_checksum(packet, offload.csum_start, offload.csum_offset)) continue;
        computed = true;
      }
      dispatch(packet, computed);
    }
    if (read > 1) TLOG_DEBUG(kTarget, fmt::format("Batch read {} packets from TUN", read));
    // Writes the stack's answer to the TCP fed in this batch now, without waiting for the next
    // turn.
    if (fed_) work += write_stack_output("OUT(batch)");

    // Sleep only when this turn found nothing to do and the stack's output was drained.
    woken = false;
    // The loop sleeps only after a turn that read nothing, wrote nothing and did not take a full
    // output batch, since a full batch may leave more in the stack. It sleeps for up to
    // kWaitGuardMs, until the adapter or the waker becomes readable.
    if (read == 0 && work == 0 && out < TunTcpStack::kMaxOutboundBatch) {
      stats_.waits.fetch_add(1, std::memory_order_relaxed);
      // Cleared so that a stale waker flag from an earlier poll cannot set woken.
      fds[0].revents = 0;
      fds[1].revents = 0;
      const int rc = ::poll(fds, 2, kWaitGuardMs);
      // A timeout, a poll error or adapter readiness alone leaves woken false, and then nothing
      // needs clearing.
      if (rc > 0 && (fds[1].revents & POLLIN) != 0) woken = true;
    } else if (read == kReadBatch || out == TunTcpStack::kMaxOutboundBatch) {
      continue;
    }
  }
}

// The reply queue is closed first, then every task set is aborted, and only then are they joined.
void Loop::teardown() {
  ctx_.udp_responses->close();
  const std::size_t proxies = proxies_->abort_all(true);
  proxy_children_->abort_all(true);
  const std::size_t relays = relay_tasks_->abort_all(true);
  udp_tasks_->abort_all(true);
  TLOG_INFO(kTarget, fmt::format("TUN inbound shutdown: aborted {} proxy tasks, {} UDP relay tasks", proxies, relays));
  senders_.clear();
  // Wait for every task the loop started: they hold the stack, which must be gone before this
  // thread ends (a new start creates a new one). The wait starts nothing on the runtime: it may be
  // in its release, its worker waiting for this thread (see ~TunInbound).
  const bool all = proxies_->join_all_blocking() && proxy_children_->join_all_blocking() &&
                   udp_tasks_->join_all_blocking() && relay_tasks_->join_all_blocking();
  if (!all) TLOG_WARN(kTarget, "TUN inbound shutdown: the runtime stopped before every task had ended");
  // The contexts are released before stack_, since the proxy context also holds the stack. The
  // stack is released last, on this thread.
  proxy_ctx_.reset();
  udp_ctx_.reset();
  stack_.reset();
}

}  // namespace

void run_packet_loop(PacketLoopContext ctx) {
  ::pthread_setname_np(::pthread_self(), "tarvelo-tunloop");
  AltSignalStack alt_stack;  // a crash record even after a stack overflow
  // Callers that pass no stats still get counters, which are used for running and every update.
  if (!ctx.stats) ctx.stats = std::make_shared<LoopStats>();
  ctx.stats->running = true;
  rt::Runtime& runtime = *ctx.runtime;
  const std::uint64_t read_size = ctx.memory.tcp_read_buffer_size;
  boost::asio::any_io_executor stack_executor = notifying_executor(runtime.context(), ctx.waker);
  TunTcpStack::Options options;
  options.mtu = ctx.device->adapter_mtu();
  options.read_buffer_size = static_cast<std::size_t>(read_size);
  options.output_channel_size = static_cast<std::size_t>(ctx.memory.stack_output_channel_size);
  // The adapter cuts what it is handed as super-packets: lwIP's segments need not be small.
  options.large_segments = ctx.device->offload() && ctx.large_segments;
  auto created = TunTcpStack::create(stack_executor, to_asio(ctx.tun_address), options);
  std::optional<TunError> failure;
  if (!created) {
    TLOG_ERROR(kTarget, fmt::format("Failed to create NetStack: {}", created.error().message()));
    failure = TunError::stack(fmt::format("Failed to create NetStack: {}", created.error().message()));
    // No Loop exists to tear down, so the reply queue is closed here instead.
    ctx.udp_responses->close();
  } else {
    Loop loop(ctx, std::move(*created), options.large_segments);
    failure = loop.run();
    loop.teardown();
  }
  // The adapter is closed before running goes false, so observers see running false only after the
  // device is gone.
  ctx.device.reset();
  ctx.stats->running = false;
  // A stop signal returns no error, so on_failure runs only when the data plane ended by itself.
  if (failure && ctx.on_failure) ctx.on_failure(*failure);
}

}  // namespace tarvelo::tun
