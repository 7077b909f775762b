// The service program as the system tests drive it: the verbs and console mode of the process
// entry, wired to the service host and the run bodies.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

#include "common/log.hpp"
#include "rt/runtime.hpp"
#include "service/constants.hpp"
#include "service/logging.hpp"
#include "service/run_bodies.hpp"
#include "service/service_host.hpp"
#include "service/tuning.hpp"

namespace {

using namespace tarvelo;
namespace svc = tarvelo::service;

int report(const Result<void>& result) {
  if (result) return 0;
  std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto logging = svc::init_logging(); !logging) return report(logging);
  if (argc > 1) {
    const std::string_view verb = argv[1];
    if (verb == "run") {
      if (std::getenv("TARVELO_TEST_FAIL_SERVICE_BODY") != nullptr) {
        svc::set_service_body_runner([](svc::ShutdownChannel::Receiver,
                                        const std::function<void(const Result<void>&)>& before_release) {
          before_release(std::unexpected(Error("service body failed", Error("injected by the test"))));
        });
      }
      return report(svc::run_service_dispatcher());
    }
    if (verb == "install") return report(svc::install_service());
    if (verb == "uninstall") return report(svc::uninstall_service());
    if (verb == "start") return report(svc::start_service());
    if (verb == "stop") return report(svc::stop_service());
  }
  // As the process entry does: Ctrl+C is held pending from here until the body waits for it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  TLOG_INFO("tarvelo_service", fmt::format("{} Service starting (console mode)", svc::kBrand));
  auto tuning = std::make_shared<const svc::MemoryTuning>(svc::load_tuning());
  auto runtime = rt::Runtime::create();
  if (!runtime) return report(std::unexpected(runtime.error()));
  Result<void> result = (*runtime)->block_on(svc::run_console(std::move(tuning)));
  runtime->reset();
  return report(result);
}
