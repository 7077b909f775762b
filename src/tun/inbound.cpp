#include "tun/inbound.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "rt/thread.hpp"
#include "tun/device.hpp"

namespace tarvelo::tun {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "tarvelo_tun::inbound";
}  // namespace

std::shared_ptr<TunInbound> TunInbound::create(TunInboundConfig config, std::shared_ptr<NetworkSetup> network,
                                               TunInboundOptions options) {
  return std::shared_ptr<TunInbound>(new TunInbound(std::move(config), std::move(network), std::move(options)));
}

TunInbound::TunInbound(TunInboundConfig config, std::shared_ptr<NetworkSetup> network, TunInboundOptions options)
    : config_(std::move(config)),
      network_(std::move(network)),
      options_(std::move(options)),
      nat_(std::make_shared<NatManager>(config_.udp_timeout)) {
  auto [tx, rx] = rt::watch<TunInboundStatus>(TunInboundStatus{});
  status_tx_ = std::move(tx);
}

TunInbound::~TunInbound() {
  std::thread loop;
  {
    std::lock_guard lock(mutex_);
    if (loop_shutdown_) loop_shutdown_->store(true);
    if (waker_) waker_->notify();
    loop.swap(loop_thread_);
    dns_task_.abort();
    cleanup_task_.abort();
  }
  if (loop.joinable()) {
    // The last holder may be the loop thread itself (its failure report): it is ending anyway.
    if (loop.get_id() == std::this_thread::get_id()) {
      loop.detach();
    } else {
      // The loop's end waits for the tasks it started, which need the runtime's workers. The last
      // holder may let go on a worker (a task's frame, also when the runtime's release aborts it):
      // the runtime then stands in for that worker while it waits.
      rt::block_in_place([&loop] { loop.join(); });
    }
  }
  nat_->clear();
}

std::shared_ptr<DnsServer> TunInbound::dns_server() const {
  std::lock_guard lock(mutex_);
  return dns_server_;
}

std::shared_ptr<LoopStats> TunInbound::loop_stats() const {
  std::lock_guard lock(mutex_);
  return loop_stats_;
}

TunInbound::Liveness TunInbound::liveness() const {
  Liveness l;
  {
    std::lock_guard lock(mutex_);
    l.loop_thread = loop_thread_.joinable();
    l.dns_task = dns_task_.valid() && !dns_task_.is_finished();
    l.cleanup_task = cleanup_task_.valid() && !cleanup_task_.is_finished();
  }
  l.nat_listeners = nat_->listeners().running();
  l.nat_sessions = nat_->session_count();
  return l;
}

asio::awaitable<std::expected<void, core::CoreError>> TunInbound::start(std::shared_ptr<core::Router> router) {
  using core::CoreError;
  TLOG_INFO(kTarget, fmt::format("TUN inbound {} starting", config_.tag));
  auto lifecycle = co_await lifecycle_.lock();
  {
    std::lock_guard lock(mutex_);
    if (loop_thread_.joinable()) co_return std::unexpected(CoreError::outbound_not_found("TUN inbound already started"));
  }
  runtime_ = rt::Runtime::current();
  if (runtime_ == nullptr) co_return std::unexpected(CoreError::outbound_not_found("TUN inbound started off the runtime"));

  auto device = TunDevice::create(config_);
  if (!device) {
    co_return std::unexpected(
        CoreError::outbound_not_found(fmt::format("Failed to create TUN device: {}", device.error().to_string())));
  }
  TLOG_INFO(kTarget, fmt::format("TUN device {} created", (*device)->name()));
  if (config_.auto_route && network_) {
    // What the system ties to the adapter goes with it, wherever the device is closed (by the
    // packet loop at its end, by a failed start here).
    (*device)->on_closed([network = network_, config = config_] { network->adapter_closed(config); });
  }

  if (config_.auto_route && network_) {
    // The system commands may take seconds: off the runtime's workers. The call owns the inbound
    // (its routing state and configuration): a start aborted meanwhile frees nothing it uses, and
    // the call then undoes what it did itself, since nobody is left to record it.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    struct MarkAbandoned {  // set when this frame goes, normally or not
      std::shared_ptr<std::atomic<bool>> flag;
      ~MarkAbandoned() { flag->store(true); }
    } mark{abandoned};
    auto configure = [self = shared_from_this(), abandoned]() -> std::expected<void, TunError> {
      auto r = self->network_->configure_routing(*self->routing_state_, self->config_);
      if (!r) return r;
      bool undo = false;
      {
        std::lock_guard lock(self->mutex_);
        if (abandoned->load()) {
          undo = true;
        } else {
          self->routing_configured_ = true;
        }
      }
      if (undo) {
        TLOG_INFO(kTarget, "TUN start abandoned while the networking was configured: undoing it");
        self->network_->cleanup_routing(*self->routing_state_, self->config_);
      }
      return r;
    };
    auto configured = co_await rt::spawn_blocking(std::move(configure));
    if (!configured) {
      // Nothing may stay behind: the adapter goes with the device.
      device->reset();
      co_return std::unexpected(
          CoreError::outbound_not_found(fmt::format("Failed to configure routing: {}", configured.error().to_string())));
    }
  }

  auto waker = std::make_shared<LoopWaker>();
  auto responses = std::make_shared<UdpResponseQueue>([waker] { waker->notify(); });
  nat_->listeners().reopen();
  auto cleanup = nat_->start_cleanup_task();
  TLOG_INFO(kTarget, "UDP NAT cleanup task started");

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto dns = std::make_shared<DnsServer>();
  auto dns_task = rt::spawn(run_local_dns_server(dns, options_.dns));
  auto stats = std::make_shared<LoopStats>();

  PacketLoopContext ctx;
  ctx.runtime = runtime_;
  ctx.udp_responses = responses;
  ctx.device = std::move(*device);
  ctx.tag = config_.tag;
  ctx.routes = config_.routes;
  ctx.route_exclude = config_.route_exclude;
  ctx.router = std::move(router);
  ctx.fake_ip_pool = dns->fake_ip_pool();
  ctx.nat = nat_;
  ctx.shutdown = shutdown;
  ctx.waker = waker;
  ctx.memory = config_.memory;
  ctx.tun_address = config_.addresses.empty() ? core::IpAddress::v4(10, 0, 0, 1) : config_.addresses.front();
  std::weak_ptr<TunInbound> weak = weak_from_this();
  ctx.on_failure = [weak](const TunError& error) {
    if (auto self = weak.lock()) self->on_loop_failure(error);
  };
  ctx.stats = stats;
  ctx.drain_time = options_.drain_time;
  ctx.large_segments = options_.large_segments;

  std::thread thread;
  std::string thread_error;
  try {
    thread = std::thread(run_packet_loop, std::move(ctx));
  } catch (const std::system_error& e) {
    thread_error = e.what();
  }
  if (!thread.joinable()) {
    // Undo what exists: the DNS server, the clean-up task, the networking; the device went with
    // the context.
    dns_task.abort();
    cleanup.abort();
    (void)co_await dns_task.join();
    (void)co_await cleanup.join();
    if (config_.auto_route && network_) {
      {
        std::lock_guard lock(mutex_);
        routing_configured_ = false;
      }
      co_await undo_routing();
    }
    co_return std::unexpected(
        CoreError::outbound_not_found(fmt::format("Failed to start the packet loop: {}", thread_error)));
  }
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::move(thread);
    loop_shutdown_ = shutdown;
    waker_ = waker;
    dns_task_ = std::move(dns_task);
    cleanup_task_ = std::move(cleanup);
    dns_server_ = dns;
    loop_stats_ = stats;
  }
  status_tx_.send_replace(TunInboundStatus{TunInboundStatus::State::Running, std::nullopt});
  co_return std::expected<void, CoreError>{};
}

void TunInbound::on_loop_failure(const TunError& error) {
  TLOG_ERROR(kTarget, fmt::format("TUN inbound {} data plane stopped: {}", config_.tag, error.to_string()));
  status_tx_.send_replace(TunInboundStatus{TunInboundStatus::State::Failed, error});
  // The loop thread cannot wait for itself: the clean-up runs as a task.
  auto cleanup = [](std::shared_ptr<TunInbound> self) -> asio::awaitable<void> {
    auto lifecycle = co_await self->lifecycle_.lock();
    co_await self->shut_down();
  };
  if (auto self = shared_from_this(); runtime_ != nullptr) runtime_->spawn(cleanup(std::move(self))).detach();
}

asio::awaitable<void> TunInbound::shut_down() {
  std::thread loop;
  rt::JoinHandle<void> dns_task;
  rt::JoinHandle<void> cleanup;
  bool routing = false;
  {
    std::lock_guard lock(mutex_);
    if (loop_shutdown_) loop_shutdown_->store(true);
    if (waker_) waker_->notify();
    loop.swap(loop_thread_);
    dns_task = std::move(dns_task_);
    cleanup = std::move(cleanup_task_);
    routing = routing_configured_;
    routing_configured_ = false;
  }
  // The join owns the thread: an abort of this task (a runtime shutdown) leaves it to the pool.
  co_await rt::join_thread(std::move(loop));
  if (dns_task.valid()) {
    dns_task.abort();
    (void)co_await dns_task.join();
    TLOG_INFO(kTarget, "DNS server task aborted, port 53 released");
  }
  if (cleanup.valid()) {
    cleanup.abort();
    (void)co_await cleanup.join();
  }
  nat_->listeners().abort_all(true);
  nat_->clear();
  co_await nat_->listeners().join_all();
  if (routing) co_await undo_routing();
}

asio::awaitable<void> TunInbound::undo_routing() {
  // The call owns the inbound, as the configuration's does.
  auto undo = [self = shared_from_this()] { self->network_->cleanup_routing(*self->routing_state_, self->config_); };
  co_await rt::spawn_blocking(std::move(undo));
}

asio::awaitable<std::expected<void, core::CoreError>> TunInbound::stop() {
  TLOG_INFO(kTarget, fmt::format("TUN inbound {} stopping", config_.tag));
  auto lifecycle = co_await lifecycle_.lock();
  bool was_running = false;
  {
    std::lock_guard lock(mutex_);
    was_running = loop_thread_.joinable() || routing_configured_;
  }
  if (was_running) {
    co_await shut_down();
  } else if (config_.auto_route && network_) {
    // A stop without a running inbound only cleans up the networking again.
    co_await undo_routing();
  }
  if (current_status().state != TunInboundStatus::State::Failed) {
    status_tx_.send_replace(TunInboundStatus{TunInboundStatus::State::Stopped, std::nullopt});
  }
  co_return std::expected<void, core::CoreError>{};
}

}  // namespace tarvelo::tun
