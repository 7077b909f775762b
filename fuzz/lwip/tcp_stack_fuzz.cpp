// The stack adapter's input path as the packet loop drives it: packets from any local process go
// through the NAT into lwIP, together with the proxies' sends and closes and the passing of time.
//
// Input: a sequence of records, each starting with an operation byte:
//   0  raw packet: 2-byte big-endian length and that many bytes, given to process_inbound as read
//      from the adapter (anything at all);
//   1  segment of one of four client flows, built with valid IPv4 and TCP headers so that it can
//      reach every TCP state: flow (1 byte), flags (1), sequence offset from the flow's next
//      sequence number (2, signed), acknowledgement offset from what lwIP sent (2, signed), window
//      (2), option bytes (1 byte count, at most 40, then the bytes), payload length (2, at most
//      4,000; the payload bytes follow);
//   2  proxy action on one of the open connections: connection (1), action (1): send that many
//      bytes times 512, close the connection, pause or resume taking its data (its channel fills
//      up and lwIP's window closes), or drop the channel's receiver;
//   3  time passes: milliseconds (2), lwIP's timers run.
// After each record the adapter's events, output and NAT sweep run as the packet loop runs them;
// lwIP's output updates what each client flow has received. Every input starts with a new adapter.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lwip/timeouts.h"
#include "lwip/util.hpp"
#include "tun/tcp_nat.hpp"
#include "tun/tcp_stack.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Reader {
  std::span<const std::uint8_t> in;
  bool empty() const { return in.empty(); }
  std::uint8_t u8() {
    if (in.empty()) return 0;
    const std::uint8_t v = in[0];
    in = in.subspan(1);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, in.size());
    auto out = in.first(n);
    in = in.subspan(n);
    return out;
  }
};

// A client on the adapter side: what it sends next and what it has received.
struct ClientFlow {
  std::uint8_t src[4] = {10, 0, 0, 2};
  std::uint8_t dst[4] = {203, 0, 113, 1};
  std::uint16_t sport = 40000;
  std::uint16_t dport = 443;
  std::uint32_t snd_nxt = 1000;
  std::uint32_t rcv_nxt = 0;
};

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

Bytes build_segment(const ClientFlow& f, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                    std::uint16_t window, std::span<const std::uint8_t> options, std::span<const std::uint8_t> payload) {
  const std::size_t optlen = (options.size() + 3) / 4 * 4;
  const std::size_t tcp_len = 20 + optlen;
  Bytes p(20 + tcp_len + payload.size(), 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 6;
  std::copy(std::begin(f.src), std::end(f.src), &p[12]);
  std::copy(std::begin(f.dst), std::end(f.dst), &p[16]);
  put16(&p[10], tarvelo::tun::ipv4_header_checksum(std::span(p).first(20)));
  std::uint8_t* t = &p[20];
  put16(t, f.sport);
  put16(t + 2, f.dport);
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = static_cast<std::uint8_t>((tcp_len / 4) << 4);
  t[13] = flags;
  put16(t + 14, window);
  std::copy(options.begin(), options.end(), t + 20);
  std::copy(payload.begin(), payload.end(), t + tcp_len);
  tarvelo::tun::Ipv4Bytes s{}, d{};
  std::copy(std::begin(f.src), std::end(f.src), s.begin());
  std::copy(std::begin(f.dst), std::end(f.dst), d.begin());
  put16(t + 16, tarvelo::tun::tcp_checksum_ipv4(s, d, std::span<const std::uint8_t>(t, p.size() - 20)));
  return p;
}

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<tarvelo::tun::TunTcpStack> stack;
  std::map<std::uint32_t, tarvelo::rt::Receiver<Bytes>> receivers;
  std::vector<std::uint32_t> open;
  std::set<std::uint32_t> paused;
  ClientFlow flows[4];
  Bytes payload = Bytes(65536, 0x5a);
  std::vector<tarvelo::tun::TunTcpStack::OutboundPacket> out_;

  Harness() {
    // As behind the offloading adapter: SYNs' MSS options are raised, segments up to 64 KiB.
    tarvelo::tun::TunTcpStack::Options options;
    options.mtu = 1500;
    options.read_buffer_size = 16384;
    options.large_segments = true;
    auto s = tarvelo::tun::TunTcpStack::create(io.get_executor(), boost::asio::ip::make_address("198.18.0.1"), options);
    if (!s) __builtin_trap();
    stack = *s;
    for (int i = 0; i < 4; ++i) {
      flows[i].sport = static_cast<std::uint16_t>(40000 + i);
      flows[i].dst[3] = static_cast<std::uint8_t>(1 + i % 2);  // two flows share a destination
    }
  }
  ~Harness() {
    // The proxies go first: a connection's task waiting for room in a channel nobody reads ends
    // when its receiver goes, before the io_context (a coroutine left waiting would be lost with it).
    receivers.clear();
    for (auto id : open) stack->close_connection(id);
    io.poll();
    stack.reset();
    io.poll();
    // Time enough for lwIP to give up every reassembly the input began (its state is the process's,
    // not the adapter's), so that each input leaves nothing behind.
    for (int i = 0; i < 70; ++i) {
      tarvelo::lwip::advance_clock_for_testing(1000);
      std::lock_guard lock(tarvelo::lwip::lwip_mutex());
      sys_check_timeouts();
    }
  }

  void inbound(std::span<const std::uint8_t> packet) {
    if (auto v = tarvelo::tun::parse_ipv4_tcp(packet)) {
      const tarvelo::tun::SocketAddr src{boost::asio::ip::address_v4(v->src), v->sport};
      const tarvelo::tun::SocketAddr dst{boost::asio::ip::address_v4(v->dst), v->dport};
      (void)stack->accept_connection(src, dst);
    }
    stack->process_inbound(packet);
  }

  // What lwIP sent back: each client flow learns what it has received.
  void take_output() {
    for (;;) {
      stack->take_outbound_packets(out_);
      auto& out = out_;
      for (auto& packet : out) {
        const auto& p = packet.bytes;
        // A segment marked for cutting is one the writer can hand over so.
        if (packet.segment_size != 0 && !tarvelo::tun::prepare_tcp_super_packet(packet.bytes, packet.segment_size)) {
          __builtin_trap();
        }
        auto v = tarvelo::tun::parse_ipv4_tcp(p);
        if (!v) continue;
        for (auto& f : flows) {
          if (v->dport != f.sport || std::memcmp(v->dst.data(), f.src, 4) != 0) continue;
          const std::size_t header = static_cast<std::size_t>(p[v->header_len + 12] >> 4) * 4;
          const std::size_t len = v->segment_len > header ? v->segment_len - header : 0;
          if (v->flags & 0x02) {
            f.rcv_nxt = v->seq + 1;
          } else if (v->seq == f.rcv_nxt) {
            f.rcv_nxt += static_cast<std::uint32_t>(len) + ((v->flags & 0x01) ? 1 : 0);
          }
        }
      }
      if (out.size() < tarvelo::tun::TunTcpStack::kMaxOutboundBatch) break;
    }
  }

  void step() {
    for (auto& e : stack->take_events()) {
      if (auto* nc = std::get_if<tarvelo::tun::TcpStackEvent::NewConnection>(&e.value)) {
        auto [tx, rx] = tarvelo::rt::channel<Bytes>(4);
        stack->register_direct_sender(nc->conn_id, std::move(tx));
        receivers[nc->conn_id] = std::move(rx);
        open.push_back(nc->conn_id);
      }
    }
    for (auto& [id, rx] : receivers) {
      while (!paused.contains(id) && rx.valid() && rx.try_recv()) {
      }
    }
    io.poll();
    take_output();
    stack->sweep_deferred_nat();
  }

  void segment(Reader& r) {
    ClientFlow& f = flows[r.u8() % 4];
    const std::uint8_t flags = r.u8();
    const auto seq_offset = static_cast<std::int16_t>(r.u16());
    const auto ack_offset = static_cast<std::int16_t>(r.u16());
    const std::uint16_t window = r.u16();
    const auto options = r.bytes(std::min<std::size_t>(r.u8(), 40));
    const auto body = r.bytes(std::min<std::size_t>(r.u16(), 4000));
    const std::uint32_t seq = f.snd_nxt + static_cast<std::uint32_t>(seq_offset);
    const Bytes packet =
        build_segment(f, flags, seq, f.rcv_nxt + static_cast<std::uint32_t>(ack_offset), window, options, body);
    inbound(packet);
    if (seq == f.snd_nxt && !(flags & 0x04)) {
      f.snd_nxt += static_cast<std::uint32_t>(body.size()) + ((flags & 0x02) ? 1 : 0) + ((flags & 0x01) ? 1 : 0);
    }
  }

  void proxy(Reader& r) {
    const std::uint8_t which = r.u8();
    const std::uint8_t action = r.u8();
    if (open.empty()) return;
    const std::uint32_t id = open[which % open.size()];
    switch (action % 4) {
      case 0: {
        const std::size_t n = std::min<std::size_t>(std::size_t(action) * 512, payload.size());
        boost::asio::co_spawn(io, stack->send(id, std::span(payload.data(), n)), boost::asio::detached);
        break;
      }
      case 1:
        stack->close_connection(id);
        std::erase(open, id);
        receivers.erase(id);
        break;
      case 2:
        if (!paused.erase(id)) paused.insert(id);
        break;
      default:
        receivers[id] = {};  // the proxy is gone: its channel refuses data
        break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness h;
  Reader r{std::span(data, size)};
  while (!r.empty()) {
    switch (r.u8() % 4) {
      case 0: {
        const std::uint16_t n = r.u16();
        const auto packet = r.bytes(n);
        h.inbound(packet);
        break;
      }
      case 1:
        h.segment(r);
        break;
      case 2:
        h.proxy(r);
        break;
      default: {
        tarvelo::lwip::advance_clock_for_testing(r.u16());
        std::lock_guard lock(tarvelo::lwip::lwip_mutex());
        sys_check_timeouts();
        break;
      }
    }
    h.step();
  }
  return 0;
}
