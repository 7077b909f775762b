#pragma once
// The two run bodies (console and service mode) and the start of the IPC front end.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "rt/fwd.hpp"
#include "service/shutdown_channel.hpp"
#include "service/tuning.hpp"
#include "service/wiring.hpp"

namespace tarvelo::api {
class ApiClient;
}

namespace tarvelo::service {

class GatewayCache;

// Console mode: builds the long-lived objects, serves the pipe and returns after Ctrl+C (SIGINT
// or SIGTERM), having run the DNS clean-up once more. Fails when the start-up cannot complete
// (another instance serves the pipe, the backend client or the profile service cannot be built,
// the network monitor cannot start) or when Ctrl+C cannot be watched.
boost::asio::awaitable<Result<void>> run_console(std::shared_ptr<const ServiceWiring> wiring,
                                                 std::shared_ptr<const MemoryTuning> tuning);

// Service mode: as console mode, but loads the tuning file itself and returns when the service
// manager's STOP arrives on the shutdown channel (an error when the channel closes without one).
boost::asio::awaitable<Result<void>> run_service(std::shared_ptr<const ServiceWiring> wiring,
                                                 ShutdownChannel::Receiver shutdown);

// What the service main does around run_service: builds a multi-threaded runtime, runs the body
// to completion on it, calls `before_release` with the body's result (the runtime, and the tasks
// on it, still alive) and then releases the runtime.
using BeforeRelease = std::function<void(const Result<void>&)>;
Result<void> run_service_on_new_runtime(std::shared_ptr<const ServiceWiring> wiring, ShutdownChannel::Receiver shutdown,
                                        const BeforeRelease& before_release);

// IpcHandler::start: builds the handler state around the given objects, starts the network
// monitor and spawns the pipe-server task, whose handle it returns. Must run on the runtime. Fails
// when another instance serves the pipe, when the profile service cannot be built or when the
// network monitor cannot start; a pipe that cannot be created for another reason is not a failure
// of the start (the pipe-server task logs it once and ends).
Result<rt::JoinHandle<void>> start_ipc_handler(std::shared_ptr<const ServiceWiring> wiring,
                                               std::shared_ptr<api::ApiClient> api,
                                               std::shared_ptr<GatewayCache> gateways,
                                               std::shared_ptr<const MemoryTuning> tuning);

}  // namespace tarvelo::service
