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
  std::map<std::uint32_t, tarvelo::rt::Receiver<std::vector<std::uint8_t>>> receivers;

  Harness() {
    auto s = tarvelo::tun::TunTcpStack::create(io.get_executor(), boost::asio::ip::make_address("198.18.0.1"), 1500,
                                               0, 0);
    if (!s) __builtin_trap();
    stack = *s;
  }

  void step() {
    for (auto& e : stack->take_events()) {
      if (auto* nc = std::get_if<tarvelo::tun::TcpStackEvent::NewConnection>(&e.value)) {
        auto [tx, rx] = tarvelo::rt::channel<std::vector<std::uint8_t>>(16);
        stack->register_direct_sender(nc->conn_id, std::move(tx));
        receivers[nc->conn_id] = std::move(rx);
      }
    }
    for (auto& [id, rx] : receivers) {
      while (rx.try_recv()) {
      }
    }
    io.poll();
    (void)stack->get_outbound_packets();
    stack->sweep_deferred_nat();
  }

  // Ends every connection the input opened, so that inputs do not pile up state.
  void reset() {
    for (auto& [id, rx] : receivers) stack->close_connection(id);
    receivers.clear();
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
