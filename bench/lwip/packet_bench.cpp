// Per-packet costs of the stack adapter, without the kernel: the NAT rewrites alone, and one data
// segment of an established flow through the adapter in each direction, on one thread.
//
//   in:  a client's segment through the NAT into lwIP, its bytes taken from the flow's channel,
//        lwIP's acknowledgement rewritten back;
//   out: bytes written with send, lwIP's segments rewritten back, the client's acknowledgement in.
//
// Segment sizes: 1,460 (adapter MTU 1,500) and 65,495 (adapter MTU 65,535).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ippacket/ippacket.hpp"
#include "tun/tcp_nat.hpp"
#include "tun/tcp_stack.hpp"

namespace {

using tarvelo::testing::Bytes;
using tarvelo::testing::Ip;
namespace tt = tarvelo::testing;

Bytes segment(std::size_t payload) {
  tt::TcpSpec s{Ip::parse("10.0.0.2"), Ip::parse("203.0.113.10"), 40000, 443, 1, 1, tt::ACK, 65535, {},
                Bytes(payload, 0x61)};
  return tt::build_tcp(s);
}

void BM_RewriteInboundFull(benchmark::State& state) {
  const Bytes original = segment(static_cast<std::size_t>(state.range(0)));
  Bytes p = original;
  for (auto _ : state) {
    tarvelo::tun::rewrite_inbound(p, {198, 18, 0, 244}, {198, 18, 0, 1}, 30000);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
}
BENCHMARK(BM_RewriteInboundFull)->Arg(0)->Arg(1460)->Arg(65495);

void BM_RewriteInboundIncremental(benchmark::State& state) {
  const Bytes original = segment(static_cast<std::size_t>(state.range(0)));
  Bytes p = original;
  for (auto _ : state) {
    tarvelo::tun::nat_inbound_in_place(p, {198, 18, 0, 244}, {198, 18, 0, 1}, 30000);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
}
BENCHMARK(BM_RewriteInboundIncremental)->Arg(0)->Arg(1460)->Arg(65495);

void BM_ParseIpv4Tcp(benchmark::State& state) {
  const Bytes p = segment(1460);
  for (auto _ : state) benchmark::DoNotOptimize(tarvelo::tun::parse_ipv4_tcp(p));
}
BENCHMARK(BM_ParseIpv4Tcp);

// One established flow through an adapter whose MSS follows `mtu`, driven on this thread.
struct Flow {
  boost::asio::io_context io;
  std::shared_ptr<tarvelo::tun::TunTcpStack> stack;
  tt::TcpSpec client;
  std::uint32_t id = 0;
  std::uint32_t server_next = 0;  // next sequence number expected from lwIP
  tarvelo::rt::Receiver<Bytes> rx;

  explicit Flow(unsigned mtu) {
    stack = *tarvelo::tun::TunTcpStack::create(io.get_executor(), boost::asio::ip::make_address("198.18.0.1"), mtu,
                                                0, 0);
    client = {Ip::parse("10.0.0.2"), Ip::parse("203.0.113.10"), 40000, 443, 1000, 0, tt::SYN, 65535,
              tt::syn_options(static_cast<std::uint16_t>(mtu - 40), 7), {}};
    stack->process_inbound(tt::build_tcp(client));
    auto synack = tt::parse(stack->get_outbound_packets().at(0));
    client.seq = 1001;
    client.ack = synack->seq + 1;
    server_next = client.ack;
    client.flags = tt::ACK;
    client.options.clear();
    client.window = 65535;  // x 128: 8 MiB, never the limit here
    stack->process_inbound(tt::build_tcp(client));
    io.poll();
    for (auto& e : stack->take_events()) {
      if (auto* nc = std::get_if<tarvelo::tun::TcpStackEvent::NewConnection>(&e.value)) id = nc->conn_id;
    }
    auto [tx, r] = tarvelo::rt::channel<Bytes>(1 << 20);
    stack->register_direct_sender(id, std::move(tx));
    rx = std::move(r);
    io.poll();
  }
  ~Flow() {
    stack->close_connection(id);
    stack.reset();
    io.poll();
  }
  // Acknowledges everything lwIP sent in `packets`.
  void acknowledge(const std::vector<Bytes>& packets) {
    for (const auto& p : packets) {
      auto v = tarvelo::tun::parse_ipv4_tcp(p);
      if (!v) continue;
      const std::size_t payload = v->segment_len - static_cast<std::size_t>((p[v->header_len + 12] >> 4) * 4);
      server_next = v->seq + static_cast<std::uint32_t>(payload);
    }
    client.ack = server_next;
    client.payload.clear();
    stack->process_inbound(tt::build_tcp(client));
  }
};

// Puts the next sequence number into a built segment (20-byte IPv4 and TCP headers), updating the
// TCP checksum as a sender would (RFC 1624).
void next_sequence(Bytes& p, std::uint32_t seq) {
  auto rd = [&](std::size_t at) { return static_cast<std::uint32_t>((p[at] << 8) | p[at + 1]); };
  std::uint32_t sum = ~rd(36) & 0xffff;
  const std::uint32_t words[2] = {seq >> 16, seq & 0xffff};
  for (int i = 0; i < 2; ++i) {
    sum += (~rd(24 + 2 * i) & 0xffff) + words[i];
    p[24 + 2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    p[25 + 2 * i] = static_cast<std::uint8_t>(words[i]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  sum = ~sum & 0xffff;
  p[36] = static_cast<std::uint8_t>(sum >> 8);
  p[37] = static_cast<std::uint8_t>(sum);
}

void BM_SegmentIn(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  Flow f(payload > 1460 ? 65535 : 1500);
  f.client.flags = tt::ACK | tt::PSH;
  f.client.payload = Bytes(payload, 0x62);
  Bytes packet = tt::build_tcp(f.client);
  std::size_t packets_out = 0;
  for (auto _ : state) {
    f.stack->process_inbound(packet);
    f.client.seq += static_cast<std::uint32_t>(payload);
    next_sequence(packet, f.client.seq);
    f.io.poll();
    while (f.rx.try_recv()) {
    }
    f.io.poll();
    packets_out += f.stack->get_outbound_packets().size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
  state.counters["acks/segment"] = static_cast<double>(packets_out) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SegmentIn)->Arg(1460)->Arg(65495);

void BM_SegmentOut(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  Flow f(payload > 1460 ? 65535 : 1500);
  const Bytes data(65535, 0x63);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // One write of up to 64 KiB, its segments out and their acknowledgement in.
    auto w = f.stack->send(f.id, std::span(data.data(), payload));
    boost::asio::co_spawn(f.io, std::move(w), boost::asio::detached);
    f.io.poll();
    auto out = f.stack->get_outbound_packets();
    for (const auto& p : out) bytes += p.size();
    f.acknowledge(out);
    f.io.poll();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SegmentOut)->Arg(1460)->Arg(65495);

}  // namespace

BENCHMARK_MAIN();
