#include "service/run_bodies.hpp"

namespace tarvelo::service {

Result<void> run_service_on_new_runtime(ShutdownChannel::Receiver shutdown) { return shutdown.recv(); }

}  // namespace tarvelo::service
