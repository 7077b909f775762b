#include "tun/tcp_stack.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "lwip/net_stack.hpp"
#include "lwip/tcp_listener.hpp"
#include "lwip/tcp_stream.hpp"
#include "lwip/udp_socket.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "tun/tcp_nat.hpp"

namespace tarvelo::tun {

namespace {

constexpr const char* kTarget = "tarvelo_tun::stack::tcp_stack";

std::atomic<int> g_live_tasks{0};

// Lines that flows and packets cause at will, on the console (log.hpp's console lines) and in the
// log: each kind passes through a limit of its own.
log::LineLimit g_started_lines{"about TCP connection tasks starting"};
log::LineLimit g_read_error_lines{"about TCP connection read errors"};
log::LineLimit g_peer_closed_lines{"about TCP connections closed by their peer"};
log::LineLimit g_exited_lines{"about TCP connection tasks ending"};
log::LineLimit g_new_connection_lines{"about new TCP connections"};
log::LineLimit g_no_mapping_lines{"about accepted TCP connections without a NAT mapping"};
log::LineLimit g_ipv4_parse_lines{"about IPv4 packets that could not be parsed"};
log::LineLimit g_tcp_parse_lines{"about TCP packets that could not be parsed"};
log::LineLimit g_nat_failed_lines{"about TCP packets the NAT could not take"};
log::LineLimit g_feed_lines{"about TCP packets the stack refused"};
log::LineLimit g_send_missing_lines{"about sends to unknown TCP connections"};
log::LineLimit g_send_failed_lines{"about failed sends to TCP connections"};
log::LineLimit g_batch_limit_lines{"about full output batches"};
log::LineLimit g_unmapped_output_lines{"about output packets without a NAT mapping"};

struct TaskCount {
  TaskCount() { g_live_tasks.fetch_add(1); }
  ~TaskCount() { g_live_tasks.fetch_sub(1); }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
};

struct FlowKey {
  SocketAddr source;
  SocketAddr destination;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    lwip::SocketAddrHash h;
    return h(k.source) * 31 + h(k.destination);
  }
};

Ipv4Bytes v4_bytes(const boost::asio::ip::address& a) { return a.to_v4().to_bytes(); }
boost::asio::ip::address v4_addr(const Ipv4Bytes& b) { return boost::asio::ip::address_v4(b); }

// The flow a NAT port belongs to; `serial` tells one use of the port from a later one.
struct ReverseEntry {
  FlowKey key;
  Ipv4Bytes nat_source_ip{};
  std::uint64_t serial = 0;
  std::uint32_t conn_id = 0;
  bool accepted = false;
  bool closing = false;
  // The size lwIP's segments towards the client are cut into (large segments): the MSS of the
  // client's SYN, at most what the adapter's MTU carries; 0 when the SYN had no MSS option.
  std::uint16_t client_mss = 0;
};

struct ForwardEntry {
  Ipv4Bytes nat_source_ip{};
  std::uint16_t nat_port = 0;
  std::uint64_t serial = 0;
  std::uint32_t conn_id = 0;
  bool closing = false;
};

struct Deferred {
  TunTcpStack::Clock::time_point deadline;
  TunTcpStack::Clock::time_point first_deadline;
  std::uint16_t nat_port = 0;
  std::uint64_t serial = 0;
};

// The MSS lwIP is told by clients' SYNs with large segments: the largest an IPv4 packet allows.
constexpr std::uint16_t kLargeMss = 0xFFFF - 40;

// A closed flow whose connection lwIP still finishes keeps its entries for at most this long.
constexpr std::chrono::minutes kMaxCloseGrace{10};

}  // namespace

struct Conn {
  Conn(std::uint32_t id_, std::shared_ptr<lwip::TcpStream> s, std::uint16_t port, std::uint64_t serial_,
       boost::asio::any_io_executor ex)
      : id(id_), stream(std::move(s)), nat_port(port), serial(serial_), strand(lwip::task_strand(ex)) {}
  const std::uint32_t id;
  const std::shared_ptr<lwip::TcpStream> stream;
  const std::uint16_t nat_port;
  const std::uint64_t serial;
  boost::asio::any_io_executor strand;
  // One writer at a time, each writing its data whole; released however the write ends.
  rt::Mutex<> write_lock;
  lwip::Waker sender_waker;
  bool closed = false;  // guarded by Shared::conns_mu
};

struct TunTcpStack::Shared {
  boost::asio::any_io_executor executor;
  Ipv4Bytes tun_address{};
  bool tun_is_v4 = true;
  boost::asio::ip::address tun_ip;
  std::size_t read_buffer_size = 65536;
  bool large_segments = false;
  std::uint16_t adapter_mss = 1460;  // the adapter's MTU less the IPv4 and TCP headers

  std::mutex netstack_mu;
  std::unique_ptr<lwip::NetStack> netstack;
  std::shared_ptr<lwip::TcpListener> listener;

  mutable std::mutex events_mu;
  std::deque<TcpStackEvent> events;

  mutable std::mutex conns_mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<Conn>> conn_handles;
  std::unordered_map<std::uint32_t, ProxyDataSender> direct_senders;
  bool stopping = false;  // the adapter is being dropped

  mutable std::mutex nat_mu;
  std::unordered_map<FlowKey, ForwardEntry, FlowKeyHash> nat_forward;
  std::unordered_map<std::uint16_t, ReverseEntry> nat_reverse;
  std::deque<Deferred> deferred_nat;  // closed flows, in deadline order
  std::deque<Deferred> unaccepted;    // mappings waiting for lwIP's accept, in deadline order
  std::uint32_t next_nat_port = kFirstNatPort;
  std::uint32_t next_nat_octet = 244;
  std::uint64_t next_serial = 1;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  std::atomic<std::uint32_t> next_conn_id{1};

  // Whether a flow's mapping still stands for a connection that a SYN would join: not once the
  // connection is closed here, nor once lwIP no longer has the connection it accepted (the client
  // reset it, or it timed out). A SYN then starts a new flow with a mapping of its own. Under
  // nat_mu.
  bool mapping_open(const ForwardEntry& fwd) const {
    if (fwd.closing) return false;
    auto rev = nat_reverse.find(fwd.nat_port);
    if (rev == nat_reverse.end() || rev->second.serial != fwd.serial || !rev->second.accepted) return true;
    std::lock_guard lock(lwip::lwip_mutex());
    return lwip::local_port_active_locked(fwd.nat_port);
  }

  // Wakes the packet loop for output and events (see wait_handle).
  std::shared_ptr<lwip::WakeSignal> wake = std::make_shared<lwip::WakeSignal>();
  // The thread that last drained the output.
  std::atomic<std::thread::id> drain_thread{};

  void push_event(TcpStackEvent e) {
    {
      std::lock_guard lock(events_mu);
      events.push_back(std::move(e));
    }
    wake->notify();
  }

  bool nothing_to_give() {
    {
      std::lock_guard lock(events_mu);
      if (!events.empty()) return false;
    }
    std::lock_guard lock(netstack_mu);
    return !netstack || netstack->depth() == 0;
  }

  // Whether a loop waits on the wait handle at all; until one asks for it, nothing is signalled.
  std::atomic<bool> wait_handle_used{false};

  // After the packet loop has drained the output: clears the wait handle once there is nothing
  // left to take, then looks once more; with more left, keeps it readable.
  void settle_wait_handle(bool more) {
    if (!wait_handle_used.load(std::memory_order_relaxed)) return;
    if (more || !nothing_to_give()) return wake->raise();
    wake->clear_and_arm();
    if (!nothing_to_give()) wake->raise();
  }
};

namespace {

boost::asio::awaitable<void> handle_connection(std::shared_ptr<TunTcpStack::Shared> shared,
                                               std::shared_ptr<Conn> conn) {
  TaskCount count;
  const std::uint32_t id = conn->id;
  TCONSOLE_LIMITED(g_started_lines, Info, fmt::format("[TunTcpStack] handle_connection: conn_id={} started", id));

  // Wait for the connection's data channel before reading anything, so that every byte of the
  // flow takes the one path in order.
  ProxyDataSender sender;
  for (;;) {
    {
      std::lock_guard lock(shared->conns_mu);
      if (conn->closed) co_return;
      if (auto it = shared->direct_senders.find(id); it != shared->direct_senders.end()) {
        sender = it->second;
        break;
      }
      conn->sender_waker.prepare();
    }
    co_await conn->sender_waker.wait(boost::asio::use_awaitable);
  }

  // Each buffer read from lwIP goes whole into the channel (at most read_buffer_size bytes); lwIP's
  // receive window reopens by its bytes only once the channel has taken it, so a full channel
  // holds the client back and the flow's bytes wait nowhere but in lwIP's window.
  bool closed_here = false;
  std::size_t delivered = 0;
  for (;;) {
    auto r = co_await conn->stream->read_chunk(shared->read_buffer_size, delivered);
    delivered = 0;
    if (!r) {
      std::lock_guard lock(shared->conns_mu);
      closed_here = conn->closed;
    }
    if (closed_here) break;
    if (!r) {
      TCONSOLE_LIMITED(g_read_error_lines, Error,
                       fmt::format("[TunTcpStack] handle_connection: conn_id={} read error: {}", id, r.error().text));
      break;
    }
    const std::size_t n = r->size();
    if (n == 0) {
      TCONSOLE_LIMITED(g_peer_closed_lines, Info,
                       fmt::format("[TunTcpStack] handle_connection: conn_id={} closed by peer", id));
      break;
    }
    TLOG_TRACE(kTarget, fmt::format("[TunTcpStack] handle_connection: conn_id={} received {} bytes -> direct send",
                                    id, n));
    auto sent = co_await sender.send(std::move(*r));
    if (!sent) {
      TLOG_DEBUG(kTarget, fmt::format("[TunTcpStack] handle_connection: conn_id={} data channel closed", id));
      break;
    }
    delivered = n;
  }
  if (!closed_here) shared->push_event({TcpStackEvent::Closed{id}});
  {
    std::lock_guard lock(shared->conns_mu);
    shared->direct_senders.erase(id);
  }
  if (!closed_here) {
    TCONSOLE_LIMITED(g_exited_lines, Info,
                     fmt::format("[TunTcpStack] handle_connection: conn_id={} exited (writer kept for response)", id));
  }
}

boost::asio::awaitable<void> listener_task(std::shared_ptr<TunTcpStack::Shared> shared,
                                           std::shared_ptr<lwip::TcpListener> listener) {
  TaskCount count;
  TCONSOLE(Info, "[TunTcpStack] Task3: TcpListener task started");
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) break;
    TCONSOLE_LIMITED(g_new_connection_lines, Info,
                     fmt::format("[TunTcpStack] Task3: New TCP connection: {} -> {}", accepted->remote, accepted->local));
    const std::uint16_t port = accepted->local.port;
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    SocketAddr source = accepted->remote;
    SocketAddr destination = accepted->local;
    {
      std::lock_guard lock(shared->nat_mu);
      auto it = shared->nat_reverse.find(port);
      if (it != shared->nat_reverse.end() && !it->second.accepted && !it->second.closing) {
        it->second.accepted = true;
        id = it->second.conn_id;
        serial = it->second.serial;
        source = it->second.key.source;
        destination = it->second.key.destination;
      }
    }
    if (id == 0) {
      TCONSOLE_LIMITED(g_no_mapping_lines, Error,
                       fmt::format("[TunTcpStack] Task3: No NAT mapping for port {}, using NAT'd addresses", port));
      id = shared->next_conn_id.fetch_add(1);
    }
    auto conn = std::make_shared<Conn>(id, accepted->stream, port, serial, shared->executor);
    {
      std::lock_guard lock(shared->conns_mu);
      if (shared->stopping) {
        // The adapter is being dropped: nobody will take this connection.
        conn->closed = true;
      } else {
        shared->conn_handles[id] = conn;
      }
    }
    if (conn->closed) {
      conn->stream->abort();
      break;
    }
    shared->push_event({TcpStackEvent::NewConnection{id, source, destination}});
    boost::asio::co_spawn(conn->strand, handle_connection(shared, conn), boost::asio::detached);
  }
}

// Releases a connection's task from its wait for a data channel. (A task waiting for room in its
// channel goes on once the proxy takes data or drops its receiver.)
void release_task(const std::shared_ptr<Conn>& conn) { conn->sender_waker.wake(); }

}  // namespace

std::string_view TcpStackError::message() const {
  switch (kind_) {
    case ConnectionNotFound:
      return "Connection not found";
    case ConnectionAlreadyExists:
      return "Connection already exists";
    case SocketNotReady:
      return "Socket not ready";
    case SendFailed:
      return "Send failed";
    case ReceiveFailed:
      return "Receive failed";
    case BindFailed:
      return "Bind failed";
  }
  return "";
}

Result<std::shared_ptr<TunTcpStack>> TunTcpStack::create(boost::asio::ip::address tun_address, std::size_t mtu,
                                                          std::size_t read_buffer_size,
                                                          std::size_t output_channel_size) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (runtime == nullptr) return fail("Failed to create NetStack: not on the runtime");
  return create(runtime->executor(), tun_address, mtu, read_buffer_size, output_channel_size);
}

Result<std::shared_ptr<TunTcpStack>> TunTcpStack::create(boost::asio::any_io_executor executor,
                                                          boost::asio::ip::address tun_address, std::size_t mtu,
                                                          std::size_t read_buffer_size,
                                                          std::size_t output_channel_size) {
  Options options;
  options.mtu = mtu;
  options.read_buffer_size = read_buffer_size;
  options.output_channel_size = output_channel_size;
  return create(std::move(executor), tun_address, options);
}

Result<std::shared_ptr<TunTcpStack>> TunTcpStack::create(boost::asio::any_io_executor executor,
                                                          boost::asio::ip::address tun_address,
                                                          const Options& options) {
  const std::size_t read_buffer_size = options.read_buffer_size == 0 ? 65536 : options.read_buffer_size;
  const std::size_t output_channel_size = options.output_channel_size == 0 ? 512 : options.output_channel_size;
  const std::size_t mtu = options.large_segments ? 0xFFFF : options.mtu;
  auto parts = lwip::NetStack::create(executor, output_channel_size, 64,
                                      static_cast<std::uint16_t>(mtu == 0 || mtu > 0xFFFF ? 1500 : mtu));
  if (!parts) return fail("Failed to create NetStack: {}", parts.error().debug());
  // The system reads no datagrams through lwIP: remove its UDP receiver again.
  parts->udp.reset();

  std::shared_ptr<TunTcpStack> stack(new TunTcpStack());
  auto shared = std::make_shared<Shared>();
  shared->executor = executor;
  shared->tun_ip = tun_address;
  shared->tun_is_v4 = tun_address.is_v4();
  if (shared->tun_is_v4) shared->tun_address = v4_bytes(tun_address);
  shared->read_buffer_size = read_buffer_size;
  shared->large_segments = options.large_segments;
  const std::size_t adapter_mtu =
      options.mtu == 0 || options.mtu > 0xFFFF ? 1500 : std::max<std::size_t>(options.mtu, 68);
  shared->adapter_mss = static_cast<std::uint16_t>(adapter_mtu - 40);
  shared->netstack = std::move(parts->stack);
  shared->netstack->set_tcp_checksums(!options.large_segments);
  shared->netstack->set_output_signal(shared->wake);
  shared->listener = parts->listener;
  stack->shared_ = shared;
  boost::asio::co_spawn(lwip::task_strand(executor), listener_task(shared, std::move(parts->listener)),
                        boost::asio::detached);
  return stack;
}

TunTcpStack::~TunTcpStack() {
  auto& s = *shared_;
  s.listener->close();
  std::unordered_map<std::uint32_t, std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(s.conns_mu);
    s.stopping = true;
    conns.swap(s.conn_handles);
    for (auto& [id, conn] : conns) conn->closed = true;
    s.direct_senders.clear();
  }
  for (auto& [id, conn] : conns) {
    conn->stream->abort();
    release_task(conn);
  }
  std::lock_guard lock(s.netstack_mu);
  s.netstack.reset();
}

void TunTcpStack::process_inbound(std::span<const std::uint8_t> packet) {
  auto& s = *shared_;
  // A loop that drains the output on this same thread is at work: output made meanwhile needs no
  // wake-up until it drains again. (A loop that writes the output from a thread of its own keeps
  // its wake-ups.)
  if (s.drain_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) s.wake->disarm();
  ParseFailure why{};
  auto view = parse_ipv4_tcp(packet, &why);
  if (!view) {
    if (why == ParseFailure::ShortIpv4) TCONSOLE_LIMITED(g_ipv4_parse_lines, Error, "[TCP] Failed to parse IPv4 packet");
    if (why == ParseFailure::ShortTcp) TCONSOLE_LIMITED(g_tcp_parse_lines, Error, "[TCP] Failed to parse TCP packet");
    return;
  }
  const FlowKey key{{v4_addr(view->src), view->sport}, {v4_addr(view->dst), view->dport}};
  TLOG_TRACE(kTarget, fmt::format("[TCP] process_inbound: {} -> {}, len={}", key.source, key.destination,
                                  packet.size()));
  if (!s.tun_is_v4) {
    TCONSOLE_LIMITED(g_nat_failed_lines, Error,
                     fmt::format("[TCP] process_inbound: NAT failed for {} -> {}", key.source, key.destination));
    return;
  }
  const bool syn = (view->flags & 0x12) == 0x02;  // SYN without ACK: a connection attempt
  // With large segments, lwIP is told the largest MSS and the client's own is kept for the cutting.
  // The segments are cut at the client's MSS, never larger than the adapter carries (as lwIP would
  // have made them itself); an MSS of 0 stands for no limit of the client's.
  std::optional<std::uint16_t> client_mss =
      syn && s.large_segments ? tcp_mss_option(packet) : std::optional<std::uint16_t>{};
  if (client_mss) client_mss = *client_mss == 0 ? s.adapter_mss : std::min(*client_mss, s.adapter_mss);
  Ipv4Bytes nat_ip{};
  std::uint16_t nat_port = 0;
  {
    std::lock_guard lock(s.nat_mu);
    auto it = s.nat_forward.find(key);
    if (it != s.nat_forward.end() && !(syn && !s.mapping_open(it->second))) {
      nat_ip = it->second.nat_source_ip;
      nat_port = it->second.nat_port;
    } else if (!syn) {
      // No connection to take this packet: making a mapping for it would let stray packets grow
      // the table without bound.
      TLOG_DEBUG(kTarget, fmt::format("[TCP] process_inbound: no flow for {} -> {} [{}], dropped", key.source,
                                      key.destination, tcp_flag_names(view->flags)));
      return;
    } else {
      // A free port: one that no live, closing or unaccepted flow holds.
      constexpr std::uint32_t kPorts = kLastNatPort - kFirstNatPort + 1;
      std::optional<std::uint16_t> port;
      for (std::uint32_t tries = 0; tries < kPorts && !port; ++tries) {
        const std::uint32_t candidate = s.next_nat_port;
        s.next_nat_port = candidate >= kLastNatPort ? kFirstNatPort : candidate + 1;
        if (!s.nat_reverse.contains(static_cast<std::uint16_t>(candidate))) {
          port = static_cast<std::uint16_t>(candidate);
        }
      }
      if (!port) {
        TCONSOLE_LIMITED(g_nat_failed_lines, Error,
                     fmt::format("[TCP] process_inbound: NAT failed for {} -> {}", key.source, key.destination));
        return;
      }
      std::uint32_t octet = s.next_nat_octet++;
      if (octet >= 255) {
        octet = 244;
        s.next_nat_octet = 244;
      }
      nat_ip = {s.tun_address[0], s.tun_address[1], s.tun_address[2], static_cast<std::uint8_t>(octet)};
      nat_port = *port;
      const std::uint64_t serial = s.next_serial++;
      const std::uint32_t id = s.next_conn_id.fetch_add(1);
      s.nat_forward[key] = ForwardEntry{nat_ip, nat_port, serial, id, false};
      s.nat_reverse[nat_port] = ReverseEntry{key, nat_ip, serial, id, false, false, client_mss.value_or(0)};
      const auto now = s.now();
      s.unaccepted.push_back({now + kAcceptTimeout, now + kAcceptTimeout, nat_port, serial});
      TLOG_DEBUG(kTarget, fmt::format("NAT mapping: {} -> {} => {}:{} -> local:{}", key.source, key.destination,
                                      v4_addr(nat_ip).to_string(), key.source.port, nat_port));
    }
  }

  TLOG_TRACE(kTarget, fmt::format("NAT inbound: {} -> {} => {} -> {}:{}", key.source, key.destination,
                                  v4_addr(nat_ip).to_string(), s.tun_ip.to_string(), nat_port));
  TLOG_DEBUG(kTarget, fmt::format("[TCP] process_inbound NAT'd: {}:{} -> {}:{} [{}] seq={} ack={} len={}",
                                  v4_addr(nat_ip).to_string(), key.source.port, s.tun_ip.to_string(), nat_port,
                                  tcp_flag_names(view->flags), view->seq, view->ack, packet.size()));

  // The packet is copied once, into lwIP's buffer, and rewritten there.
  bool rewritten = true;
  std::lock_guard lock(s.netstack_mu);
  if (!s.netstack) return;
  auto r = s.netstack->inject(packet, [&](std::span<std::uint8_t> p) {
    rewritten = nat_inbound_in_place(p, nat_ip, s.tun_address, nat_port);
    if (rewritten && client_mss) (void)set_tcp_mss_option(p, kLargeMss);
    return rewritten;
  });
  if (!rewritten) {
    TCONSOLE_LIMITED(g_nat_failed_lines, Error,
                     fmt::format("[TCP] process_inbound: NAT failed for {} -> {}", key.source, key.destination));
  } else if (!r) {
    TCONSOLE_LIMITED(g_feed_lines, Error, fmt::format("[TCP] process_inbound: feed_input_sync error: {}", r.error().text));
  }
}

std::expected<std::uint32_t, TcpStackError> TunTcpStack::accept_connection(const SocketAddr& source,
                                                                           const SocketAddr& destination) {
  auto& s = *shared_;
  std::uint32_t id = 0;
  {
    std::lock_guard lock(s.nat_mu);
    auto it = s.nat_forward.find(FlowKey{source, destination});
    // Cheap, for every packet: a SYN that finds its flow's connection gone in lwIP gets a new id
    // from process_inbound, which the events carry.
    id = it != s.nat_forward.end() && !it->second.closing ? it->second.conn_id : s.next_conn_id.load();
  }
  TLOG_DEBUG(kTarget, fmt::format("[TCP] accept_connection: id={} (lwip auto-handles)", id));
  return id;
}

std::expected<void, TcpStackError> TunTcpStack::close_connection(std::uint32_t conn_id) {
  auto& s = *shared_;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(s.conns_mu);
    if (auto it = s.conn_handles.find(conn_id); it != s.conn_handles.end()) {
      conn = std::move(it->second);
      s.conn_handles.erase(it);
      conn->closed = true;
    }
    s.direct_senders.erase(conn_id);
  }
  if (conn) {
    conn->stream->close();
    release_task(conn);
    std::lock_guard lock(s.nat_mu);
    auto rev = s.nat_reverse.find(conn->nat_port);
    if (rev != s.nat_reverse.end() && rev->second.serial == conn->serial && !rev->second.closing) {
      rev->second.closing = true;
      if (auto fwd = s.nat_forward.find(rev->second.key);
          fwd != s.nat_forward.end() && fwd->second.serial == conn->serial) {
        fwd->second.closing = true;
      }
      const auto deadline = s.now() + kCloseGrace;
      s.deferred_nat.push_back({deadline, deadline, conn->nat_port, conn->serial});
      TLOG_DEBUG(kTarget, fmt::format("NAT deferred cleanup: port={} src_ip={} for conn_id={} (grace={}s)",
                                      conn->nat_port, v4_addr(rev->second.nat_source_ip).to_string(), conn_id,
                                      kCloseGrace.count()));
    }
  }
  TLOG_DEBUG(kTarget, fmt::format("Closed TCP connection: id={}", conn_id));
  return {};
}

namespace {

// Whether lwIP still has a connection on `port` (it is finishing a closed flow).
bool lwip_has_port(std::uint16_t port) {
  std::lock_guard lock(lwip::lwip_mutex());
  return lwip::local_port_in_use_locked(port);
}

}  // namespace

void TunTcpStack::sweep_deferred_nat() {
  auto& s = *shared_;
  std::size_t removed = 0;
  std::lock_guard lock(s.nat_mu);
  const auto now = s.now();
  auto remove = [&](const Deferred& d) {
    auto rev = s.nat_reverse.find(d.nat_port);
    if (rev == s.nat_reverse.end() || rev->second.serial != d.serial) return;
    if (auto fwd = s.nat_forward.find(rev->second.key); fwd != s.nat_forward.end() && fwd->second.serial == d.serial) {
      s.nat_forward.erase(fwd);
    }
    s.nat_reverse.erase(rev);
    ++removed;
    TLOG_TRACE(kTarget, fmt::format("NAT deferred cleanup: removed port={}", d.nat_port));
  };
  while (!s.deferred_nat.empty() && now >= s.deferred_nat.front().deadline) {
    Deferred d = s.deferred_nat.front();
    s.deferred_nat.pop_front();
    if (now < d.first_deadline + kMaxCloseGrace && lwip_has_port(d.nat_port)) {
      d.deadline = now + kCloseGrace;  // lwIP is still finishing the connection
      s.deferred_nat.push_back(d);
      continue;
    }
    remove(d);
  }
  while (!s.unaccepted.empty() && now >= s.unaccepted.front().deadline) {
    const Deferred d = s.unaccepted.front();
    s.unaccepted.pop_front();
    auto rev = s.nat_reverse.find(d.nat_port);
    if (rev != s.nat_reverse.end() && rev->second.serial == d.serial && !rev->second.accepted &&
        !rev->second.closing) {
      remove(d);
    }
  }
  if (removed > 0) {
    TLOG_DEBUG(kTarget, fmt::format("sweep_deferred_nat: cleaned {} NAT entries, {} pending", removed,
                                    s.deferred_nat.size()));
  }
}

void TunTcpStack::register_direct_sender(std::uint32_t conn_id, ProxyDataSender sender) {
  auto& s = *shared_;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(s.conns_mu);
    auto it = s.conn_handles.find(conn_id);
    if (it == s.conn_handles.end()) return;
    conn = it->second;
    s.direct_senders[conn_id] = std::move(sender);
  }
  conn->sender_waker.wake();
  TLOG_DEBUG(kTarget, fmt::format("[TunTcpStack] Registered direct data sender for conn_id={}", conn_id));
}

boost::asio::awaitable<std::expected<void, TcpStackError>> TunTcpStack::send(std::uint32_t conn_id,
                                                                              std::span<const std::uint8_t> data) {
  auto shared = shared_;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(shared->conns_mu);
    if (auto it = shared->conn_handles.find(conn_id); it != shared->conn_handles.end()) conn = it->second;
  }
  if (!conn) {
    TCONSOLE_LIMITED(g_send_missing_lines, Error,
                     fmt::format("[TunTcpStack] send: conn_id={} NOT FOUND in conn_handles", conn_id));
    co_return std::unexpected(TcpStackError::ConnectionNotFound);
  }
  TLOG_TRACE(kTarget, fmt::format("[TunTcpStack] send: conn_id={}, {} bytes -> lwip TcpStream", conn_id, data.size()));
  std::expected<void, lwip::IoError> r;
  {
    auto writing = co_await conn->write_lock.lock();
    r = co_await conn->stream->write_all(data);
  }
  if (!r) {
    TCONSOLE_LIMITED(g_send_failed_lines, Error,
                     fmt::format("[TunTcpStack] send: conn_id={} write_all FAILED: {}", conn_id, r.error().text));
    co_return std::unexpected(TcpStackError::SendFailed);
  }
  co_return std::expected<void, TcpStackError>{};
}

std::vector<std::vector<std::uint8_t>> TunTcpStack::get_outbound_packets() {
  std::vector<OutboundPacket> packets;
  take_outbound_packets(packets);
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(packets.size());
  for (auto& p : packets) out.push_back(std::move(p.bytes));
  return out;
}

void TunTcpStack::take_outbound_packets(std::vector<OutboundPacket>& out) {
  auto& s = *shared_;
  out.clear();
  std::vector<std::vector<std::uint8_t>> batch;
  batch.reserve(kMaxOutboundBatch);
  {
    std::lock_guard lock(s.netstack_mu);
    if (!s.netstack) return;
    while (batch.size() < kMaxOutboundBatch) {
      auto p = s.netstack->try_next();
      if (!p) break;
      batch.push_back(std::move(*p));
    }
  }
  s.drain_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  s.settle_wait_handle(batch.size() == kMaxOutboundBatch);
  if (batch.empty()) return;
  std::size_t total = 0;
  for (const auto& p : batch) total += p.size();
  if (batch.size() == kMaxOutboundBatch) {
    TLOG_LIMITED(g_batch_limit_lines, Warn, kTarget,
                 fmt::format("[TCP] get_outbound_packets: hit batch limit {} packets ({}B) \u2014 more queued",
                             batch.size(), total));
  } else {
    TLOG_TRACE(kTarget, fmt::format("[TCP] get_outbound_packets: {} packets, {} bytes", batch.size(), total));
  }
  // Back to the TUN side, in place; the NAT table is looked up under one hold of its lock for the
  // whole batch (each rewrite costs a few words, whatever the packet's size).
  out.reserve(batch.size());
  std::vector<std::size_t> unmapped;
  {
    std::lock_guard lock(s.nat_mu);
    for (auto& packet : batch) {
      auto view = packet.size() >= 20 && (packet[0] >> 4) == 4 ? parse_ipv4_tcp(packet) : std::nullopt;
      const auto it = view ? s.nat_reverse.find(view->sport) : s.nat_reverse.end();
      if (it == s.nat_reverse.end() || !it->second.key.source.ip.is_v4() ||
          !it->second.key.destination.ip.is_v4() ||
          !nat_outbound_in_place(packet, v4_bytes(it->second.key.destination.ip),
                                 v4_bytes(it->second.key.source.ip), it->second.key.destination.port)) {
        unmapped.push_back(packet.size());
        continue;
      }
      const FlowKey& key = it->second.key;
      TLOG_TRACE(kTarget, fmt::format("[TCP] NAT outbound: {} -> {} [{}] seq={} ack={} len={} (nat_port={})",
                                      key.destination, key.source, tcp_flag_names(view->flags), view->seq, view->ack,
                                      packet.size(), view->sport));
      const std::uint16_t mss = it->second.client_mss;
      const std::size_t tcp_header = static_cast<std::size_t>(packet[view->header_len + 12] >> 4) * 4;
      const bool cut = s.large_segments && mss != 0 && view->segment_len > tcp_header + mss;
      out.push_back({std::move(packet), cut ? mss : std::uint16_t{0}});
    }
  }
  for (std::size_t size : unmapped) {
    TLOG_LIMITED(g_unmapped_output_lines, Warn, kTarget,
                 fmt::format("[TCP] NAT outbound failed for {}B packet (no mapping), dropping", size));
  }
}

std::deque<TcpStackEvent> TunTcpStack::take_events() {
  std::deque<TcpStackEvent> out;
  std::lock_guard lock(shared_->events_mu);
  out.swap(shared_->events);
  return out;
}

int TunTcpStack::wait_handle() const {
  if (!shared_->wait_handle_used.exchange(true)) shared_->wake->clear_and_arm();
  return shared_->wake->fd();
}

TunTcpStack::Stats TunTcpStack::stats() const {
  auto& s = *shared_;
  Stats st;
  {
    std::lock_guard lock(s.nat_mu);
    st.nat_forward = s.nat_forward.size();
    st.nat_reverse = s.nat_reverse.size();
    st.deferred = s.deferred_nat.size();
    for (const auto& [port, e] : s.nat_reverse) st.unaccepted += (!e.accepted && !e.closing) ? 1 : 0;
  }
  {
    std::lock_guard lock(s.conns_mu);
    st.conn_handles = s.conn_handles.size();
    st.direct_senders = s.direct_senders.size();
  }
  std::lock_guard lock(s.events_mu);
  st.events = s.events.size();
  return st;
}

std::optional<TunTcpStack::NatMapping> TunTcpStack::nat_mapping(const SocketAddr& source,
                                                                const SocketAddr& destination) const {
  std::lock_guard lock(shared_->nat_mu);
  auto it = shared_->nat_forward.find(FlowKey{source, destination});
  if (it == shared_->nat_forward.end()) return std::nullopt;
  return NatMapping{v4_addr(it->second.nat_source_ip), it->second.nat_port, it->second.conn_id, it->second.closing};
}

int TunTcpStack::live_tasks() { return g_live_tasks.load(); }

void TunTcpStack::set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(shared_->nat_mu);
  shared_->now = std::move(now);
}

void TunTcpStack::set_next_nat_port(std::uint16_t port) {
  std::lock_guard lock(shared_->nat_mu);
  shared_->next_nat_port = std::clamp<std::uint32_t>(port, kFirstNatPort, kLastNatPort);
}

}  // namespace tarvelo::tun
