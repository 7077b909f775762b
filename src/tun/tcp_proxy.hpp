#pragma once
// The TCP proxy of one connection that the user-space stack accepted: it describes the flow as a
// Session, asks the router for an outbound, connects through it and relays both ways:
//   read_task:  outbound -> TunTcpStack::send (the client's lwIP stream)
//   write_task: the connection's ProxyDataChannel (what the client sent) -> outbound
// When the client finishes sending, the outbound's sending side is shut down and its answer is
// still delivered for up to 30 seconds. Every way out of the proxy closes the client's connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/outbound/address.hpp"
#include "core/outbound/async_stream.hpp"
#include "core/router/router.hpp"
#include "rt/channel.hpp"
#include "tun/fake_ip.hpp"
#include "tun/task_set.hpp"

namespace tarvelo::tun {

class TunTcpStack;

inline constexpr std::chrono::milliseconds kSlowStep{500};
inline constexpr std::chrono::seconds kThroughputWindow{5};
inline constexpr std::chrono::seconds kReadDrainTime{30};
inline constexpr std::size_t kDefaultReadBuffer = 65536;

using ProxyDataReceiver = rt::Receiver<std::vector<std::uint8_t>>;

// What one proxy needs besides its own connection.
struct ProxyContext {
  std::string tag;
  std::shared_ptr<core::Router> router;
  std::shared_ptr<TunTcpStack> stack;
  std::shared_ptr<FakeIpPool> fake_ip_pool;
  // The largest read from the outbound (0: 65536): what one flow's relay towards the client holds.
  std::size_t read_buffer_size = 0;
  // Where the proxy's read and write tasks are kept, so that the loop's teardown stops them too.
  std::shared_ptr<TaskSet> tasks;
  // Where the relay towards the client runs, so that every step of it (also a hand-over resumed
  // after the client's window reopened) wakes the packet loop for the output it made. Empty: the
  // proxy's own.
  boost::asio::any_io_executor stack_executor;
  // Called after the proxy handed data to the stack or closed the connection: the stack has output
  // for the adapter.
  std::function<void()> stack_output;
  // The drain time after the client's end (tests shorten it).
  std::chrono::nanoseconds drain_time = kReadDrainTime;
};

// The flow's destination for the router: the domain behind a fake address, else the address.
core::Address tcp_session_destination(const core::SocketAddress& destination, const FakeIpPool& pool,
                                      std::uint32_t conn_id);

boost::asio::awaitable<std::expected<void, core::CoreError>> proxy_tcp_connection(
    std::shared_ptr<ProxyContext> ctx, core::SocketAddress source, core::SocketAddress destination,
    ProxyDataReceiver receiver, std::uint32_t conn_id);

// The spawned proxy task: proxy_tcp_connection with its failure logged.
boost::asio::awaitable<void> proxy_task(std::shared_ptr<ProxyContext> ctx, core::SocketAddress source,
                                        core::SocketAddress destination, ProxyDataReceiver receiver,
                                        std::uint32_t conn_id);

boost::asio::awaitable<void> read_task(std::shared_ptr<core::AsyncStream> outbound, std::shared_ptr<ProxyContext> ctx,
                                       std::uint32_t conn_id);
boost::asio::awaitable<void> write_task(ProxyDataReceiver receiver, std::shared_ptr<core::AsyncStream> outbound,
                                        std::uint32_t conn_id);

// A duration as the PERF lines print it: the largest of s, ms, µs and ns with a non-zero whole
// part, with the fraction when there is one ("1.5s", "503.2ms", "0ns").
std::string format_duration(std::chrono::nanoseconds d);
// Whole milliseconds of a duration (for the 500 ms comparisons).
inline std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace tarvelo::tun
