#include "service/run_bodies.hpp"

#include <pthread.h>
#include <signal.h>

#include <exception>

#include <boost/asio.hpp>

#include "common/log.hpp"
#include "ipc/server.hpp"
#include "rt/runtime.hpp"
#include "service/constants.hpp"
#include "service/dispatcher.hpp"
#include "service/dns_cleanup.hpp"
#include "service/ipc_handler.hpp"
#include "service/neighbours.hpp"

namespace tarvelo::service {

namespace {

enum class Mode { Console, Service };

// The body's lines carry the body's target: "tarvelo_service" in console mode,
// "tarvelo_service::service" in service mode.
#define BODY_LOG(LEVEL, MODE, MESSAGE)                          \
  do {                                                          \
    if ((MODE) == Mode::Console)                                \
      TLOG(LEVEL, "tarvelo_service", MESSAGE);                  \
    else                                                        \
      TLOG(LEVEL, "tarvelo_service::service", MESSAGE);         \
  } while (0)

std::shared_ptr<CredentialAccess> credential_store() {
  auto& n = neighbours();
  if (!n.credentials) n.credentials = std::make_shared<MemoryCredentials>();
  return n.credentials;
}

struct Backend {
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<GatewayCache> gateways;
};

// Steps 1 to 5: the backend client with its token callbacks, the gateway cache, the start-up
// authentication and, when it fails, the stored key as a fallback and the background retries.
boost::asio::awaitable<Backend> start_backend(Mode mode) {
  auto& n = neighbours();
  Backend b;
  if (n.make_api_client) b.api = n.make_api_client();
  if (n.make_gateway_cache) b.gateways = n.make_gateway_cache();

  Result<void> registered = fail("backend client not available");
  if (b.api && n.ensure_registered) registered = co_await n.ensure_registered(b.api);
  if (registered) co_return b;

  BODY_LOG(Warn, mode, fmt::format("Device registration failed: {}", registered.error()));
  const bool has_credentials = b.api && n.client_has_credentials && n.client_has_credentials(*b.api);
  if (!has_credentials) {
    auto creds = credential_store();
    if (auto key = creds->load_api_key()) {
      std::string fingerprint = creds->get_device_fingerprint();
      if (b.api && n.set_client_credentials) n.set_client_credentials(*b.api, *key, std::move(fingerprint));
      BODY_LOG(Info, mode, "Loaded stored api_key as fallback (unvalidated)");
    }
  }
  if (b.api && n.start_background_registration) {
    n.start_background_registration(b.api, mode == Mode::Console ? "tarvelo_service" : "tarvelo_service::service");
  }
  co_return b;
}

// Waits for Ctrl+C (SIGINT, or SIGTERM as a termination request), then stops listening, so that a
// second one has its default effect. The process entry may hold both signals blocked from its
// start so that an early Ctrl+C is kept pending: once the handler is in place this thread accepts
// them, and a pending one is delivered at once.
boost::asio::awaitable<Result<void>> wait_for_ctrl_c() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) co_return fail("failed to listen for Ctrl+C: {}", ec.message());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  auto [wait_error, number] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)number;
  if (wait_error == boost::asio::error::operation_aborted) throw boost::system::system_error(wait_error);
  if (wait_error) co_return fail("failed to listen for Ctrl+C: {}", wait_error.message());
  co_return Result<void>{};
}

Error from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

}  // namespace

rt::JoinHandle<void> start_ipc_handler(std::shared_ptr<api::ApiClient> api, std::shared_ptr<GatewayCache> gateways,
                                       std::shared_ptr<const MemoryTuning> tuning) {
  auto& n = neighbours();
  auto handler = std::make_shared<IpcHandler>();
  handler->vpn = n.make_vpn ? n.make_vpn() : std::make_shared<IdleVpn>();
  auto server = std::make_shared<ipc::IpcServer>();
  handler->profiles = n.make_profiles ? n.make_profiles(api) : nullptr;
  handler->reconnect = std::make_shared<ReconnectState>();
  handler->rules = std::make_shared<RuleList>();
  handler->api = api;
  handler->gateways = gateways;
  handler->tuning = tuning;
  handler->credentials = credential_store();
  handler->set_client_credentials = n.set_client_credentials;
  handler->bodies = std::make_shared<const CommandBodies>(command_bodies());
  handler->cleanup_stale_dns = dns_cleanup::cleanup_stale_dns;
  rt::Runtime* runtime = rt::Runtime::current();
  handler->runtime = runtime->executor();

  auto command_handler = make_command_handler(handler);

  if (n.spawn_network_monitor) {
    n.spawn_network_monitor(ReconnectContext{runtime->executor(), handler->vpn, api, gateways, tuning,
                                             handler->reconnect});
  }
  return rt::spawn([server, command_handler]() -> boost::asio::awaitable<void> {
    co_await server->run(command_handler);
  });
}

boost::asio::awaitable<Result<void>> run_console(std::shared_ptr<const MemoryTuning> tuning) {
  Backend backend = co_await start_backend(Mode::Console);
  auto server_task = start_ipc_handler(backend.api, backend.gateways, std::move(tuning));
  TLOG_INFO("tarvelo_service", fmt::format("IPC server started on {}", kPipeName));
  TLOG_INFO("tarvelo_service", "Press Ctrl+C to stop.");
  auto waited = co_await wait_for_ctrl_c();
  server_task.detach();
  if (!waited) co_return waited;
  TLOG_INFO("tarvelo_service", "Shutting down...");
  dns_cleanup::cleanup_stale_dns();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> run_service(ShutdownChannel::Receiver shutdown) {
  Backend backend = co_await start_backend(Mode::Service);
  auto tuning = std::make_shared<const MemoryTuning>(load_tuning());
  auto server_task = start_ipc_handler(backend.api, backend.gateways, std::move(tuning));
  auto receiver = std::make_shared<ShutdownChannel::Receiver>(std::move(shutdown));
  // Named before the co_await: g++ 12 destroys a capturing lambda made inside it twice.
  auto wait_for_stop = [receiver] { return receiver->recv(); };
  Result<void> result = co_await rt::spawn_blocking(std::move(wait_for_stop));
  server_task.detach();
  co_return result;
}

Result<void> run_service_on_new_runtime(ShutdownChannel::Receiver shutdown, const BeforeRelease& before_release) {
  auto runtime = rt::Runtime::create();
  if (!runtime) {
    Result<void> failed = std::unexpected(runtime.error());
    if (before_release) before_release(failed);
    return failed;
  }
  Result<void> result;
  try {
    result = (*runtime)->block_on(run_service(std::move(shutdown)));
  } catch (...) {
    result = std::unexpected(from_exception(std::current_exception()));
  }
  if (before_release) before_release(result);
  runtime->reset();
  return result;
}

}  // namespace tarvelo::service
