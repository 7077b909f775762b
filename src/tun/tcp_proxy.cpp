/*
 * Relays one TCP connection accepted by the user-space stack through an outbound that the router
 * picks. proxy_tcp_connection builds the Session, turning a fake destination back into its domain,
 * then routes and connects. It then starts read_task (outbound to stack) and write_task (client
 * channel to outbound), each wrapped so that its end is reported as a Side value on a two-slot
 * channel. If the read side ends first, the writer is aborted. If the write side ends first, the
 * reader gets drain_time to finish before it is aborted. Every exit closes the client's connection
 * in the stack and calls stack_output.
 */
#include "tun/tcp_proxy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "tun/tcp_stack.hpp"
#include "tun/log_limits.hpp"

namespace tarvelo::tun {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "tarvelo_tun::inbound";
constexpr std::size_t kFirstReadBuffer = 4096;

// The values travel as ints on the done channel, and the proxy compares them against Read.
enum class Side : int { Read = 0, Write = 1 };

// Tells the proxy which of its two tasks ended, whichever way it ends (also when aborted).
class DoneSignal {
 public:
  DoneSignal(rt::Sender<int> tx, Side side) : tx_(std::move(tx)), side_(side) {}
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;
  // Sending from the destructor reports normal completion, an exception and an abort alike. A
  // destructor cannot co_await, hence try_send, and the channel's capacity of two leaves one slot
  // per side.
  ~DoneSignal() { (void)tx_.try_send(static_cast<int>(side_)); }

 private:
  rt::Sender<int> tx_;
  Side side_;
};

// Aborts the proxy's two tasks when the proxy ends, also when the proxy itself is aborted.
struct AbortOnExit {
  rt::AbortHandle reader;
  rt::AbortHandle writer;
  ~AbortOnExit() {
    reader.abort();
    writer.abort();
  }
};

// The signal lives in the coroutine frame, so it fires whenever the frame is destroyed, including
// an abort at the inner co_await.
asio::awaitable<void> read_task_signalled(std::shared_ptr<core::AsyncStream> outbound,
                                          std::shared_ptr<ProxyContext> ctx, std::uint32_t conn_id,
                                          rt::Sender<int> done) {
  DoneSignal signal(std::move(done), Side::Read);
  co_await read_task(std::move(outbound), std::move(ctx), conn_id);
}

asio::awaitable<void> write_task_signalled(ProxyDataReceiver receiver, std::shared_ptr<core::AsyncStream> outbound,
                                           std::uint32_t conn_id, rt::Sender<int> done) {
  DoneSignal signal(std::move(done), Side::Write);
  co_await write_task(std::move(receiver), std::move(outbound), conn_id);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations are clamped to zero, which the ns unit prints as "0ns".
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  struct Unit {
    std::int64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const auto& u : kUnits) {
    // Skips units whose whole part is zero. The ns unit (size 1) is never skipped, so the loop
    // always returns. For example, 1'500'000'000 ns gives "1" with rest 500000000, and trimming
    // that gives "1.5s".
    if (ns / u.size == 0 && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::int64_t rest = ns % u.size;
    if (rest != 0) {
      // Padding to the unit's digits keeps the fraction's leading zeros: a rest of 5000000 s-units
      // becomes "005000000", trimmed to "005", giving "1.005s".
      std::string frac = fmt::format("{:0{}}", rest, u.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

core::Address tcp_session_destination(const core::SocketAddress& destination, const FakeIpPool& pool,
                                      std::uint32_t conn_id) {
  // A real address is used as it stands; only pool addresses are looked up.
  if (!pool.is_fake(destination.ip)) return core::Address(destination);
  if (auto domain = pool.lookup_domain(destination.ip)) {
    TLOG_LIMITED(limits::tcp_fake_ip_found, Info, kTarget, fmt::format("FakeIP reverse lookup: {} -> {} (conn {})", destination.ip.to_string(), *domain,
                                   conn_id));
    return core::Address::domain(std::move(*domain), destination.port);
  }
  // A fake address without a domain still yields a session, aimed at the fake socket address.
  TLOG_LIMITED(limits::tcp_fake_ip_unmapped, Warn, kTarget, fmt::format("FakeIP {} has no domain mapping, using socket address (conn {})",
                                 destination.ip.to_string(), conn_id));
  return core::Address(destination);
}

asio::awaitable<std::expected<void, core::CoreError>> proxy_tcp_connection(std::shared_ptr<ProxyContext> ctx,
                                                                          core::SocketAddress source,
                                                                          core::SocketAddress destination,
                                                                          ProxyDataReceiver receiver,
                                                                          std::uint32_t conn_id) {
  core::Session session;
  session.inbound_tag = ctx->tag;
  session.source = source;
  session.destination = tcp_session_destination(destination, *ctx->fake_ip_pool, conn_id);
  session.created_at = std::chrono::system_clock::now();
  session.kind = core::SessionKind::Tcp;

  // The client's connection is closed on every way out: an application must not wait for a flow
  // that will never be carried.
  auto close_client = [&] {
    receiver.reset();
    (void)ctx->stack->close_connection(conn_id);
    // stack_output may be empty. When set, it lets the adapter pick up the output that the close
    // produced.
    if (ctx->stack_output) ctx->stack_output();
  };

  auto routed = co_await ctx->router->route(session);
  if (!routed) {
    close_client();
    co_return std::unexpected(routed.error());
  }
  std::shared_ptr<core::Outbound> outbound = std::move(*routed);
  auto connected = co_await outbound->connect(session.destination, session);
  if (!connected) {
    close_client();
    // The outbound's own connect error is not passed on; every connect failure is reported as
    // outbound_not_found.
    co_return std::unexpected(core::CoreError::outbound_not_found("Failed to connect through outbound"));
  }
  // Shared by both tasks, so the stream outlives whichever task ends last.
  std::shared_ptr<core::AsyncStream> stream(std::move(connected->stream));

  // One slot per side, so neither DoneSignal's try_send finds the channel full.
  auto [done_tx, done_rx] = rt::channel<int>(2);
  // The whole relay towards the client runs where every step of it wakes the packet loop for the
  // output it made; it is a task of its own there, so that an abort reaches the relay itself.
  auto reader = ctx->stack_executor
                    ? rt::spawn_on(ctx->stack_executor, read_task_signalled(stream, ctx, conn_id, done_tx))
                    : rt::spawn(read_task_signalled(stream, ctx, conn_id, done_tx));
  auto writer = rt::spawn(write_task_signalled(std::move(receiver), stream, conn_id, done_tx));
  // Dropping the proxy's own sender leaves only the tasks' senders. Once both are gone, recv
  // yields nothing instead of waiting.
  done_tx.reset();
  // Built before the tasks go to ctx->tasks, so an abort of this coroutine at any later co_await
  // aborts both children too.
  AbortOnExit children{reader.abort_handle(), writer.abort_handle()};
  ctx->tasks->add(std::move(reader));
  ctx->tasks->add(std::move(writer));

  auto first = co_await done_rx.recv();
  // The outbound finished or failed, so nothing more can reach the client and the writer is
  // stopped. An empty result (channel closed) takes the drain branch.
  if (first && *first == static_cast<int>(Side::Read)) {
    children.writer.abort();
  } else {
    // The client has finished sending, or the write failed. The reader may still be delivering the
    // server's answer, for up to drain_time (30 s by default).
    auto drained = co_await rt::timeout(ctx->drain_time, done_rx.recv());
    if (drained) {
      TLOG_DEBUG(kTarget, fmt::format("TCP proxy conn {}: read_task completed after write_task", conn_id));
    } else {
      TLOG_DEBUG(kTarget, fmt::format("TCP proxy conn {}: read_task timed out 30s after client close, aborting", conn_id));
      children.reader.abort();
    }
  }
  (void)ctx->stack->close_connection(conn_id);
  if (ctx->stack_output) ctx->stack_output();
  co_return std::expected<void, core::CoreError>{};
}

asio::awaitable<void> proxy_task(std::shared_ptr<ProxyContext> ctx, core::SocketAddress source,
                                 core::SocketAddress destination, ProxyDataReceiver receiver, std::uint32_t conn_id) {
  auto result = co_await proxy_tcp_connection(ctx, source, destination, std::move(receiver), conn_id);
  // Only routing and connect failures arrive here; a relay that ran always returns success.
  if (!result) TLOG_LIMITED(limits::tcp_proxy_error, Error, kTarget, fmt::format("TCP proxy error for conn {}: {}", conn_id, result.error().to_string()));
}

asio::awaitable<void> read_task(std::shared_ptr<core::AsyncStream> outbound, std::shared_ptr<ProxyContext> ctx,
                                std::uint32_t conn_id) {
  using Clock = std::chrono::steady_clock;
  // A size of 0 means kDefaultReadBuffer (65536).
  const std::size_t max_buffer = ctx->read_buffer_size == 0 ? kDefaultReadBuffer : ctx->read_buffer_size;
  // The buffer grows up to that size while reads fill it and goes back to its first size after a
  // read that brought little, so a flow at rest holds little.
  std::vector<std::uint8_t> buffer(std::min(kFirstReadBuffer, max_buffer));
  auto window_start = Clock::now();
  auto last_handoff = window_start;
  std::uint64_t window_bytes = 0;
  for (;;) {
    const auto read_start = Clock::now();
    auto n = co_await outbound->read(buffer);
    if (!n) {
      TLOG_LIMITED(limits::tcp_outbound_read_error, Error, kTarget, fmt::format("Outbound read error for conn {}: {}", conn_id, n.error().to_string()));
      break;
    }
    if (*n == 0) {
      TLOG_DEBUG(kTarget, fmt::format("Outbound connection closed for conn {}", conn_id));
      break;
    }
    const auto now = Clock::now();
    const auto read_time = now - read_start;
    // Time from the previous hand-over to the stack until this read began, clamped to zero.
    const auto gap = read_start > last_handoff ? read_start - last_handoff : Clock::duration::zero();
    // whole_ms truncates, so 500.9 ms is not reported; only 501 ms and above count as slow.
    if (whole_ms(read_time) > kSlowStep.count()) {
      TLOG_LIMITED(limits::tcp_perf, Error, kTarget, fmt::format(">>>PERF<<< conn {} read SLOW: {} for {} bytes (server stall?)", conn_id,
                                      format_duration(read_time), *n));
    }
    if (whole_ms(gap) > kSlowStep.count()) {
      TLOG_LIMITED(limits::tcp_perf, Error, kTarget, fmt::format(">>>PERF<<< conn {} gap between reads: {} (lwIP send backpressure?)", conn_id,
                                      format_duration(gap)));
    }
    const auto send_start = Clock::now();
    const std::span<const std::uint8_t> chunk(buffer.data(), *n);
    // Waits until the stack has taken the whole chunk, so the buffer may be resized or reused
    // afterwards.
    auto sent = co_await ctx->stack->send(conn_id, chunk);
    // Called on failure too, so output from a partly written chunk still reaches the adapter.
    if (ctx->stack_output) ctx->stack_output();
    if (!sent) {
      TLOG_LIMITED(limits::tcp_stack_send_error, Error, kTarget, fmt::format("Failed to send to TCP stack: {}", sent.error().message()));
      break;
    }
    const auto send_time = Clock::now() - send_start;
    if (whole_ms(send_time) > kSlowStep.count()) {
      TLOG_LIMITED(limits::tcp_perf, Error, kTarget, fmt::format(">>>PERF<<< conn {} send SLOW: {} for {} bytes (lwIP snd_buf full?)", conn_id,
                                      format_duration(send_time), *n));
    }
    last_handoff = Clock::now();
    window_bytes += *n;
    const auto window = last_handoff - window_start;
    // Whole seconds above 4 means the window has run at least 5 s (kThroughputWindow). The
    // counters then restart from this hand-over.
    if (std::chrono::duration_cast<std::chrono::seconds>(window).count() > kThroughputWindow.count() - 1) {
      const double seconds = std::chrono::duration<double>(window).count();
      TLOG_LIMITED(limits::tcp_perf, Error, kTarget, fmt::format(">>>PERF<<< conn {} throughput: {:.2f} MB/s ({} bytes in {})", conn_id,
                                      static_cast<double>(window_bytes) / seconds / 1'000'000.0, window_bytes,
                                      format_duration(window)));
      window_bytes = 0;
      window_start = last_handoff;
    }
    // A read that filled the buffer grows it fourfold up to the cap. A read of at most 4096 bytes
    // shrinks it back. Sizes in between keep it as it is.
    if (*n == buffer.size() && buffer.size() < max_buffer) {
      buffer.resize(std::min(buffer.size() * 4, max_buffer));
    } else if (*n <= kFirstReadBuffer && buffer.size() > kFirstReadBuffer) {
      // Swapping with a fresh vector releases the large allocation, which resize alone would keep
      // as capacity.
      std::vector<std::uint8_t>(kFirstReadBuffer).swap(buffer);
    }
  }
}

asio::awaitable<void> write_task(ProxyDataReceiver receiver, std::shared_ptr<core::AsyncStream> outbound,
                                 std::uint32_t conn_id) {
  for (;;) {
    auto data = co_await receiver.recv();
    if (!data) {
      TLOG_DEBUG(kTarget, fmt::format("TCP proxy conn {}: write_task exit (channel closed)", conn_id));
      // The client has finished sending: so has the flow towards the server, which may still answer.
      receiver.reset();
      (void)co_await outbound->shutdown();
      co_return;
    }
    TLOG_TRACE(kTarget, fmt::format("TCP proxy conn {}: write {} bytes to outbound", conn_id, data->size()));
    // Each chunk is written whole before the next one is received, so the client's bytes reach the
    // outbound in order.
    auto written = co_await core::write_all(*outbound, *data);
    if (!written) {
      TLOG_LIMITED(limits::tcp_outbound_write_error, Error, kTarget, fmt::format("Failed to write to outbound for conn {}: {}", conn_id,
                                      written.error().to_string()));
      // Ends without shutting the outbound down. The proxy treats this like the client's end and
      // waits for the reader.
      co_return;
    }
  }
}

}  // namespace tarvelo::tun
