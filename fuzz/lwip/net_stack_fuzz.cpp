// lwIP's changed input path and the binding on their own, without the NAT: arbitrary IPv4 and
// IPv6 packets (TCP to any address, UDP to the catch-all socket, ICMP, fragments, extension
// headers) into NetStack, with every accepted connection read and written by the harness.
//
// Input: a sequence of packets, each a 2-byte big-endian length and that many bytes; a length with
// the top bit set also lets 1.5 s of lwIP's time pass after the packet (retransmissions,
// reassembly time-outs). Every input starts with a new stack.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lwip/net_stack.hpp"
#include "lwip/tcp_listener.hpp"
#include "lwip/tcp_stream.hpp"
#include "lwip/timeouts.h"
#include "lwip/udp_socket.hpp"

namespace {

struct Harness {
  boost::asio::io_context io;
  tarvelo::lwip::NetStack::Parts parts;
  std::vector<std::shared_ptr<tarvelo::lwip::TcpStream>> streams;

  Harness() {
    auto p = tarvelo::lwip::NetStack::create(io.get_executor(), 0, 8, 65535);
    if (!p) __builtin_trap();
    parts = std::move(*p);
  }
  ~Harness() {
    streams.clear();
    parts.listener.reset();
    parts.udp.reset();
    parts.stack.reset();
    io.poll();
    // Time enough for lwIP to give up every reassembly the input began (its state is the process's,
    // not the stack's), so that each input leaves nothing behind.
    for (int i = 0; i < 70; ++i) {
      tarvelo::lwip::advance_clock_for_testing(1000);
      std::lock_guard lock(tarvelo::lwip::lwip_mutex());
      sys_check_timeouts();
    }
  }

  void step() {
    while (auto a = parts.listener->try_accept()) streams.push_back(a->stream);
    static const std::uint8_t reply[100] = {};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      auto& s = streams[i];
      if (auto chunk = s->try_read_chunk(4096); chunk && *chunk) s->acknowledge((*chunk)->size());
      if (i % 2 == 0) (void)s->try_write(std::span(reply, sizeof reply));
      if (i % 3 == 2) s->close();
    }
    while (parts.udp->try_recv()) {
    }
    while (parts.stack->try_next()) {
    }
    io.poll();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness h;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t header = (std::size_t(in[0]) << 8) | in[1];
    const std::size_t n = std::min<std::size_t>(header & 0x7fff, in.size() - 2);
    const auto packet = in.subspan(2, n);
    in = in.subspan(2 + n);
    (void)h.parts.stack->feed(std::vector<std::uint8_t>(packet.begin(), packet.end()));
    if (header & 0x8000) {
      tarvelo::lwip::advance_clock_for_testing(1500);
      std::lock_guard lock(tarvelo::lwip::lwip_mutex());
      sys_check_timeouts();
    }
    h.step();
  }
  return 0;
}
