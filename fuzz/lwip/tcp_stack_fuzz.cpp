// Arbitrary IP packets into the TCP stack adapter (and through it into lwIP).
//
// Input: a sequence of packets, each a 2-byte big-endian length and that many bytes. After each
// packet the adapter's output, events and NAT sweep run as the packet loop runs them; accepted
// connections get a data channel, and the tasks run between packets.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include <boost/asio/io_context.hpp>

#include "tun/tcp_stack.hpp"

namespace {

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<tarvelo::tun::TunTcpStack> stack;
  std::map<std::uint32_t, std::shared_ptr<tarvelo::tun::ProxyDataChannel>> channels;

  Harness() {
    auto s = tarvelo::tun::TunTcpStack::create(io.get_executor(), boost::asio::ip::make_address("198.18.0.1"), 1500,
                                               0, 0);
    if (!s) __builtin_trap();
    stack = *s;
  }

  void step() {
    for (auto& e : stack->take_events()) {
      if (auto* nc = std::get_if<tarvelo::tun::TcpStackEvent::NewConnection>(&e.value)) {
        auto ch = std::make_shared<tarvelo::tun::ProxyDataChannel>(io.get_executor(), 16);
        stack->register_direct_sender(nc->conn_id, ch);
        channels[nc->conn_id] = ch;
      }
    }
    for (auto& [id, ch] : channels) {
      while (ch->try_receive([](boost::system::error_code, std::vector<std::uint8_t>) {})) {
      }
    }
    io.poll();
    (void)stack->get_outbound_packets();
    stack->sweep_deferred_nat();
  }

  // Ends every connection the input opened, so that inputs do not pile up state.
  void reset() {
    for (auto& [id, ch] : channels) stack->close_connection(id);
    channels.clear();
    io.poll();
    (void)stack->get_outbound_packets();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t n = std::min<std::size_t>((std::size_t(in[0]) << 8) | in[1], in.size() - 2);
    const auto packet = in.subspan(2, n);
    in = in.subspan(2 + n);
    h.stack->process_inbound(packet);
    h.step();
  }
  h.reset();
  return 0;
}
