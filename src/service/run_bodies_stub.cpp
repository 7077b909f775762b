// Used only while the runtime layer or the IPC records are missing from the build: the service
// body then waits for STOP without serving the pipe.
#include "service/run_bodies.hpp"

namespace tarvelo::service {

Result<void> run_service_on_new_runtime(ShutdownChannel::Receiver shutdown, const BeforeRelease& before_release) {
  auto result = shutdown.recv();
  if (before_release) before_release(result);
  return result;
}

}  // namespace tarvelo::service
