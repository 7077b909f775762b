// Per-packet costs: the NAT rewrites alone, and a data segment through the adapter into lwIP and
// its acknowledgement back out.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "ippacket/ippacket.hpp"
#include "tun/tcp_nat.hpp"
#include "tun/tcp_stack.hpp"

namespace {

using tarvelo::testing::Bytes;
using tarvelo::testing::Ip;

Bytes segment(std::size_t payload) {
  tarvelo::testing::TcpSpec s{Ip::parse("10.0.0.2"), Ip::parse("203.0.113.10"), 40000, 443, 1, 1,
                              tarvelo::testing::ACK, 65535, {}, Bytes(payload, 0x61)};
  return tarvelo::testing::build_tcp(s);
}

void BM_RewriteInbound(benchmark::State& state) {
  const Bytes original = segment(static_cast<std::size_t>(state.range(0)));
  Bytes p = original;
  for (auto _ : state) {
    p = original;
    tarvelo::tun::rewrite_inbound(p, {198, 18, 0, 244}, {198, 18, 0, 1}, 30000);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
}
BENCHMARK(BM_RewriteInbound)->Arg(0)->Arg(1460);

void BM_ParseIpv4Tcp(benchmark::State& state) {
  const Bytes p = segment(1460);
  for (auto _ : state) benchmark::DoNotOptimize(tarvelo::tun::parse_ipv4_tcp(p));
}
BENCHMARK(BM_ParseIpv4Tcp);

// One 1460-byte segment of an established flow: NAT, lwIP input, the delivered data taken by the
// connection's task, lwIP's ACK rewritten back.
void BM_SegmentThroughStack(benchmark::State& state) {
  boost::asio::io_context io;
  auto stack = *tarvelo::tun::TunTcpStack::create(io.get_executor(), boost::asio::ip::make_address("198.18.0.1"),
                                                   1500, 0, 0);
  tarvelo::testing::TcpSpec s{Ip::parse("10.0.0.2"), Ip::parse("203.0.113.10"), 40000, 443, 1000, 0,
                              tarvelo::testing::SYN, 65535, tarvelo::testing::syn_options(1460), {}};
  stack->process_inbound(tarvelo::testing::build_tcp(s));
  auto out = stack->get_outbound_packets();
  auto synack = tarvelo::testing::parse(out.at(0));
  s.seq = 1001;
  s.ack = synack->seq + 1;
  s.flags = tarvelo::testing::ACK;
  s.options.clear();
  stack->process_inbound(tarvelo::testing::build_tcp(s));
  io.poll();
  std::uint32_t id = 0;
  for (auto& e : stack->take_events()) {
    if (auto* nc = std::get_if<tarvelo::tun::TcpStackEvent::NewConnection>(&e.value)) id = nc->conn_id;
  }
  auto [tx, rx] = tarvelo::rt::channel<std::vector<std::uint8_t>>(1 << 20);
  stack->register_direct_sender(id, std::move(tx));
  io.poll();
  s.flags = tarvelo::testing::ACK | tarvelo::testing::PSH;
  s.payload = Bytes(1460, 0x62);
  for (auto _ : state) {
    stack->process_inbound(tarvelo::testing::build_tcp(s));
    s.seq += 1460;
    io.poll();
    while (rx.try_recv()) {
    }
    io.poll();
    benchmark::DoNotOptimize(stack->get_outbound_packets());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1460));
  stack->close_connection(id);
  stack.reset();
  io.poll();
}
BENCHMARK(BM_SegmentThroughStack);

}  // namespace

BENCHMARK_MAIN();
