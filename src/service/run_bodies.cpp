#include "service/run_bodies.hpp"

#include <exception>

#include <boost/asio.hpp>

#include "common/log.hpp"
#include "ipc/server.hpp"
#include "rt/runtime.hpp"
#include "rt/signal.hpp"
#include "service/constants.hpp"
#include "service/dispatcher.hpp"
#include "service/ipc_handler.hpp"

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

std::string_view body_target(Mode mode) {
  return mode == Mode::Console ? "tarvelo_service" : "tarvelo_service::service";
}

// Whether the wiring is complete and nobody else serves the pipe: checked before anything is
// built, so that a second instance neither registers the device nor touches the pipe.
Result<void> check_start(const ServiceWiring& wiring) {
  if (const auto missing = wiring.missing(); !missing.empty()) {
    return fail("service wiring incomplete: {} not set", fmt::join(missing, ", "));
  }
  auto state = platform::probe_pipe(wiring.pipe_name);
  if (state && *state == platform::PipeState::Served) return std::unexpected(Error(std::string(platform::kPipeServedMessage)));
  return {};
}

struct Backend {
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<GatewayCache> gateways;
};

// Steps 1 to 5: the backend client with its token callbacks, the gateway cache, the start-up
// authentication and, when it fails, the stored key as a fallback and the background retries.
boost::asio::awaitable<Result<Backend>> start_backend(std::shared_ptr<const ServiceWiring> w, Mode mode) {
  auto api = w->make_api_client();
  if (!api) co_return std::unexpected(std::move(api.error()));
  Backend b{std::move(*api), w->make_gateway_cache()};

  const Result<void> registered = co_await w->ensure_registered(b.api);
  if (registered) co_return b;

  BODY_LOG(Warn, mode, fmt::format("Device registration failed: {}", registered.error()));
  if (!w->client_has_credentials(*b.api)) {
    if (auto key = w->credentials->load_api_key()) {
      std::string fingerprint = w->credentials->get_device_fingerprint();
      w->set_client_credentials(*b.api, std::move(*key), std::move(fingerprint));
      BODY_LOG(Info, mode, "Loaded stored api_key as fallback (unvalidated)");
    }
  }
  w->start_background_registration(b.api, std::string(body_target(mode)));
  co_return b;
}

// The pipe-server task: the accept loop until it fails, then its one line.
boost::asio::awaitable<void> serve_pipe(std::shared_ptr<ipc::IpcServer> server, ipc::SharedPayloadHandler handler) {
  const Error error = co_await server->run(std::move(handler));
  TLOG_ERROR("tarvelo_service::ipc_handler", fmt::format("IPC server error: {}", error),
             log::kv("cause", fmt::format("{}", fmt::join(error.causes(), ": "))));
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

Result<rt::JoinHandle<void>> start_ipc_handler(std::shared_ptr<const ServiceWiring> w,
                                               std::shared_ptr<api::ApiClient> api,
                                               std::shared_ptr<GatewayCache> gateways,
                                               std::shared_ptr<const MemoryTuning> tuning) {
  // 1. The VPN controller.
  auto vpn = w->make_vpn();
  // 2. The pipe server, claiming the pipe now: another instance's pipe is never taken over.
  auto server = std::make_shared<ipc::IpcServer>(w->pipe_name, w->pipe_options);
  if (auto listening = server->listen(); !listening && listening.error().served_elsewhere) {
    return std::unexpected(std::move(listening.error().error));
  }
  // 3, 4. The rule-set file cache and the profile service.
  auto profiles = w->make_profiles(api);
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  // 5 to 7. The handler state.
  auto handler = std::make_shared<IpcHandler>();
  handler->vpn = vpn;
  handler->api = api;
  handler->gateways = gateways;
  handler->rules = std::make_shared<RuleList>();
  handler->profiles = std::move(*profiles);
  handler->tuning = tuning;
  handler->reconnect = std::make_shared<ReconnectState>();
  handler->credentials = w->credentials;
  handler->set_client_credentials = w->set_client_credentials;
  handler->cleanup_stale_dns = w->cleanup_stale_dns;
  handler->bodies = std::shared_ptr<const CommandBodies>(w, &w->bodies);
  rt::Runtime* runtime = rt::Runtime::current();
  handler->runtime = runtime->executor();
  // 8. The CommandHandler, the handler's only owner.
  auto command_handler = make_command_handler(handler);
  // 9. The network monitor, with references of its own.
  ReconnectContext context{runtime->executor(), vpn, api, gateways, tuning, handler->reconnect};
  if (auto monitor = w->spawn_network_monitor(std::move(context)); !monitor) {
    return std::unexpected(std::move(monitor.error()));
  }
  // 10. The pipe-server task.
  return rt::spawn(serve_pipe(std::move(server), std::move(command_handler)));
}

namespace {

// Steps 1 to 7 of both bodies. `tuning` is null in service mode, which loads it after the
// start-up authentication.
boost::asio::awaitable<Result<rt::JoinHandle<void>>> start_up(std::shared_ptr<const ServiceWiring> w, Mode mode,
                                                              std::shared_ptr<const MemoryTuning> tuning) {
  if (auto ready = check_start(*w); !ready) co_return std::unexpected(std::move(ready.error()));
  auto backend = co_await start_backend(w, mode);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  if (!tuning) tuning = std::make_shared<const MemoryTuning>(load_tuning());
  co_return start_ipc_handler(w, std::move(backend->api), std::move(backend->gateways), std::move(tuning));
}

}  // namespace

boost::asio::awaitable<Result<void>> run_console(std::shared_ptr<const ServiceWiring> wiring,
                                                 std::shared_ptr<const MemoryTuning> tuning) {
  auto server_task = co_await start_up(wiring, Mode::Console, std::move(tuning));
  if (!server_task) co_return std::unexpected(std::move(server_task.error()));
  TLOG_INFO("tarvelo_service", fmt::format("IPC server started on {}", kPipeName));
  TLOG_INFO("tarvelo_service", "Press Ctrl+C to stop.");
  auto waited = co_await rt::ctrl_c();
  server_task->detach();
  if (!waited) {
    wiring->stop_network_monitor();
    co_return waited;
  }
  TLOG_INFO("tarvelo_service", "Shutting down...");
  // No reconnection starts from here; a session start or stop under way finishes or undoes itself
  // before the final clean-up, so nothing it writes comes after it.
  wiring->stop_network_monitor();
  co_await wiring->settle_sessions();
  wiring->cleanup_stale_dns();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> run_service(std::shared_ptr<const ServiceWiring> wiring,
                                                 ShutdownChannel::Receiver shutdown) {
  auto server_task = co_await start_up(wiring, Mode::Service, nullptr);
  if (!server_task) co_return std::unexpected(std::move(server_task.error()));
  // The wait occupies a thread of the blocking pool, not a worker. (The callable is made before the
  // await: g++ 12 destroys a capturing lambda built inside a co_await expression twice.)
  auto wait_for_stop = [receiver = std::move(shutdown)] { return receiver.recv(); };
  Result<void> result = co_await rt::spawn_blocking(std::move(wait_for_stop));
  server_task->detach();
  wiring->stop_network_monitor();
  // The service main's final DNS clean-up follows; a session start or stop under way ends first.
  co_await wiring->settle_sessions();
  co_return result;
}

Result<void> run_service_on_new_runtime(std::shared_ptr<const ServiceWiring> wiring, ShutdownChannel::Receiver shutdown,
                                        const BeforeRelease& before_release) {
  auto runtime = rt::Runtime::create();
  if (!runtime) {
    Result<void> failed = std::unexpected(runtime.error());
    if (before_release) before_release(failed);
    return failed;
  }
  Result<void> result;
  try {
    result = (*runtime)->block_on(run_service(std::move(wiring), std::move(shutdown)));
  } catch (...) {
    result = std::unexpected(from_exception(std::current_exception()));
  }
  if (before_release) before_release(result);
  runtime->reset();
  return result;
}

}  // namespace tarvelo::service
