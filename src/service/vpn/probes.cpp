/*
 * Measures each gateway host two ways at once. tcp_latency_probe times a TCP connect to the probe
 * port, while probe_gateway runs the gateway's own ping endpoint in a separate task and adds that
 * endpoint's best latency to the connect time. run_gateway_probes spreads a host list over a pool
 * of workers that share one ProbeQueue. Each worker takes the next index atomically, writes only
 * that index's result slot, and stops when the queue is empty or the start deadline has passed.
 * Abort guards tie every spawned task to the frame that spawned it.
 */
#include "service/vpn/probes.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "rt/select.hpp"
#include "service/vpn/endpoint.hpp"

namespace tarvelo::service {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tarvelo_service::gateway";

// Formats the optional figures of the debug line, for example "Some(40)" or "None".
std::string optional_text(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

asio::ip::tcp::endpoint to_endpoint(const core::SocketAddress& address) {
  asio::ip::address ip;
  if (address.ip.is_v4()) {
    ip = asio::ip::address_v4(address.ip.v4_bytes());
  } else {
    ip = asio::ip::address_v6(address.ip.v6_bytes());
  }
  return {ip, address.port};
}

// Connects and closes at once; true when the connection was established.
asio::awaitable<bool> connect_once(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // redirect_error puts a failure into ec instead of throwing, so a refused connect is an ordinary
  // false.
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  socket.close(ec);
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<std::uint32_t>> tcp_latency_probe(std::string host, std::uint16_t port,
                                                                std::chrono::milliseconds timeout) {
  const std::string shown = endpoint_text(host, port);
  auto resolved = co_await resolve_host(host, port);
  // A host that does not resolve returns none before any timing and without a log line.
  if (!resolved || resolved->empty()) co_return std::nullopt;

  // The clock starts after resolution, so DNS time is never part of the figure. Only the first
  // resolved address is tried.
  const auto start = std::chrono::steady_clock::now();
  auto connected = co_await rt::timeout(timeout, connect_once(to_endpoint(resolved->front())));
  // An unfinished wait and a failed connect both give none.
  if (!connected || !*connected) {
    TLOG_DEBUG(kTarget, fmt::format("{} probe failed/timeout", shown));
    co_return std::nullopt;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // duration_cast truncates toward zero: a connect of 12.9 ms reports 12.
  const auto ms = static_cast<std::uint32_t>(elapsed.count());
  TLOG_DEBUG(kTarget, fmt::format("{} latency={}ms", shown, ms));
  co_return ms;
}

asio::awaitable<ProbeResult> probe_gateway(std::string host, ProbeSettings settings) {
  // The endpoint's answer is fetched by a task of its own while this one measures the connect.
  auto ping_task = rt::spawn(api::ping_gateway(host, api::ProbeOptions{.port = settings.port, .timeout = settings.timeout}));
  // The guard's destructor aborts the ping task whenever this frame ends, so an aborted probe
  // leaves no ping task behind.
  struct AbortOnExit {
    rt::AbortHandle task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{ping_task.abort_handle()};

  ProbeResult result;
  result.host = host;
  result.local_rtt_ms = co_await tcp_latency_probe(host, settings.port, settings.timeout);
  if (auto ping = co_await ping_task.join()) result.ping = std::move(*ping);

  if (result.local_rtt_ms) {
    // The sum saturates: a wrapped one would be a small figure for a far gateway.
    const std::uint32_t best = result.ping ? result.ping->min_latency_ms().value_or(0) : 0;
    const std::uint64_t sum = std::uint64_t{*result.local_rtt_ms} + best;
    // For example, 4294967290 plus 10 is held at 4294967295.
    result.e2e_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  }
  TLOG_DEBUG(kTarget, fmt::format("{} local_rtt={} probe={} e2e={}", host, optional_text(result.local_rtt_ms),
                                  result.ping ? result.ping->ping_tests.size() : 0, optional_text(result.e2e_ms)));
  co_return result;
}

namespace {

// The hosts of one run, shared by its pool's workers; each result slot is written by the one
// worker that took its host.
struct ProbeQueue {
  std::vector<std::string> hosts;
  std::vector<std::optional<ProbeResult>> results;
  // Hands out distinct indices; it may run past the end, which each worker checks.
  std::atomic<std::size_t> next{0};
  // Counts only hosts actually taken, so hosts left when the deadline passes count as not probed.
  std::atomic<std::size_t> started{0};
  std::chrono::steady_clock::time_point start_by;
  ProbeSettings settings;
};

// One place of the pool: probes the next host of the queue until none is left or the time to
// start probes is over.
asio::awaitable<void> probe_worker(std::shared_ptr<ProbeQueue> queue) {
  for (;;) {
    // The deadline is checked before an index is taken, so an expired worker never claims a host.
    if (std::chrono::steady_clock::now() >= queue->start_by) co_return;
    const std::size_t i = queue->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= queue->hosts.size()) co_return;
    queue->started.fetch_add(1, std::memory_order_relaxed);
    auto task = rt::spawn(probe_gateway(queue->hosts[i], queue->settings));
    struct AbortOnExit {
      rt::AbortHandle task;
      ~AbortOnExit() { task.abort(); }
    } abort_on_exit{task.abort_handle()};
    auto done = co_await task.join();
    // A probe task that ended abnormally leaves its slot empty and the worker moves on to the next
    // host.
    if (!done) {
      TLOG_WARN(kTarget, fmt::format("probe task panicked: {}", done.error().message()));
      continue;
    }
    queue->results[i] = std::move(*done);
  }
}

}  // namespace

asio::awaitable<ProbeRun> run_gateway_probes(std::vector<std::string> hosts, ProbeSettings settings) {
  ProbeRun run;
  // The results are sized to the full list, so hosts beyond the cap keep none.
  run.results.resize(hosts.size());
  // For example, 300 hosts give not_probed 44, and only the first 256 go into the queue.
  if (hosts.size() > kMaxProbedHosts) {
    run.not_probed = hosts.size() - kMaxProbedHosts;
    hosts.resize(kMaxProbedHosts);
  }
  auto queue = std::make_shared<ProbeQueue>();
  queue->hosts = std::move(hosts);
  queue->results.resize(queue->hosts.size());
  queue->settings = settings;
  // Probes may start only within one time-out of now; each probe is itself bounded, which keeps
  // the whole run near two time-outs.
  queue->start_by = std::chrono::steady_clock::now() + settings.timeout;

  std::vector<rt::JoinHandle<void>> pool;
  // With no hosts, no worker is spawned and the run returns at once.
  const std::size_t places = std::min(kProbePoolSize, queue->hosts.size());
  pool.reserve(places);
  for (std::size_t i = 0; i < places; ++i) pool.push_back(rt::spawn(probe_worker(queue)));
  // If the run is aborted, the guard aborts every worker, and each worker's own guard aborts its
  // probe.
  struct AbortAll {
    std::vector<rt::JoinHandle<void>>& pool;
    ~AbortAll() {
      for (const auto& worker : pool) worker.abort();
    }
  } abort_all{pool};
  for (auto& worker : pool) (void)co_await worker.join();

  // started never exceeds the host count, since it is counted only after the bound check. If 200
  // of 256 start, 56 more are added.
  run.not_probed += queue->hosts.size() - std::min(queue->hosts.size(), queue->started.load());
  for (std::size_t i = 0; i < queue->results.size(); ++i) run.results[i] = std::move(queue->results[i]);
  co_return run;
}

}  // namespace tarvelo::service
