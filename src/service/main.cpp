// Process entry: the service verbs, service mode ("run") and console mode.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "platform/environment.hpp"
#include "platform/tun_driver.hpp"
#include "service/constants.hpp"
#include "service/dns_cleanup.hpp"
#include "rt/runtime.hpp"
#include "service/account_wiring.hpp"
#include "service/auth_wiring.hpp"
#include "service/dispatcher.hpp"
#include "service/logging.hpp"
#include "service/neighbours.hpp"
#include "service/ruleset_profile_wiring.hpp"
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

using Verb = Result<void> (*)();

Verb find_verb(std::string_view word) {
  static constexpr std::pair<std::string_view, Verb> kVerbs[] = {
      {"run", svc::run_service_dispatcher}, {"stop", svc::stop_service},
      {"start", svc::start_service},        {"install", svc::install_service},
      {"uninstall", svc::uninstall_service},
  };
  for (const auto& [name, verb] : kVerbs) {
    if (name == word) return verb;
  }
  return nullptr;
}

sigset_t ctrl_c_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ctrl+C (or a termination request) is held back from the start of console mode, so that one
// arriving before the body waits for it is not lost; every thread started later inherits this,
// and the body's wait takes the held-back signal.
Result<void> listen_for_ctrl_c() {
  const sigset_t set = ctrl_c_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return fail("failed to listen for Ctrl+C");
  return {};
}

void check_tun_driver() {
  const auto path = platform::tun_driver_path();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status)) {
    TLOG_INFO("tarvelo_service", "wintun.dll found ✓", log::kv("path", path.string()));
  } else {
    TLOG_ERROR("tarvelo_service",
               "wintun.dll NOT FOUND — VPN connect will fail! Copy wintun.dll next to tarvelo-service.exe",
               log::kv("path", path.string()));
  }
}

// Plugs the subsystems into the front end: credentials and authentication, the profile service,
// and the command bodies of the account and login commands.
void wire_subsystems() {
  svc::install_auth(svc::neighbours());
  svc::register_auth_bodies(svc::command_bodies());
  svc::install_profile_service(svc::neighbours(), svc::command_bodies());
  svc::register_account_bodies(svc::command_bodies());
}

int run(int argc, char** argv) {
  if (auto logging = svc::init_logging(); !logging) return report(logging);
  svc::install_panic_hook();
  svc::cleanup_old_logs();

  wire_subsystems();

  if (argc > 1) {
    if (Verb verb = find_verb(argv[1])) return report(verb());
  }

  if (auto listening = listen_for_ctrl_c(); !listening) return report(listening);
  TLOG_INFO("tarvelo_service", fmt::format("{} Service starting (console mode)", svc::kBrand),
            log::kv("version", svc::kVersion), log::kv("brand", svc::kBrand), log::kv("pipe", svc::kPipeName),
            log::kv("api", svc::api_base_url()));
  std::thread(svc::log_retention_loop).detach();
  check_tun_driver();
  svc::dns_cleanup::cleanup_stale_dns();
  auto tuning = std::make_shared<const svc::MemoryTuning>(svc::load_tuning());

  auto runtime = rt::Runtime::create();
  if (!runtime) return report(std::unexpected(runtime.error()));
  Result<void> result = (*runtime)->block_on(svc::run_console(std::move(tuning)));
  runtime->reset();  // cancels every task still running and joins the runtime's threads
  return report(result);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
