// Process entry: the service verbs, service mode ("run") and console mode.

#include <mimalloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "platform/pipe.hpp"
#include "platform/tun_driver.hpp"
#include "rt/runtime.hpp"
#include "rt/signal.hpp"
#include "service/constants.hpp"
#include "service/logging.hpp"
#include "service/run_bodies.hpp"
#include "service/service_host.hpp"
#include "service/tuning.hpp"
#include "service/wiring.hpp"

namespace {

using namespace tarvelo;
namespace svc = tarvelo::service;

int report(const Result<void>& result) {
  if (result) return 0;
  std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
  return 1;
}

// Every flow, relay session and pipe client holds a descriptor, and the usual soft limit (1024)
// is reached by ordinary traffic long before the service's own caps: the soft limit is raised to
// the hard one, once, before anything is opened.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    TLOG_WARN("tarvelo_service", fmt::format("Cannot read the descriptor limit: {}", std::strerror(errno)));
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) {
    TLOG_INFO("tarvelo_service", fmt::format("Descriptor limit: {}", limit.rlim_cur));
    return;
  }
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    TLOG_WARN("tarvelo_service", fmt::format("Cannot raise the descriptor limit from {} to {}: {}", before,
                                             limit.rlim_max, std::strerror(errno)));
    return;
  }
  TLOG_INFO("tarvelo_service", fmt::format("Descriptor limit raised from {} to {}", before, limit.rlim_max));
}

using Verb = Result<void> (*)();

Verb find_verb(std::string_view word) {
  static constexpr std::pair<std::string_view, Verb> kVerbs[] = {
      {"run",
       [] {
         raise_descriptor_limit();
         return svc::run_service_dispatcher(svc::service_wiring());
       }},
      {"stop", svc::stop_service},
      {"start", svc::start_service},
      {"install", svc::install_service},
      {"uninstall", svc::uninstall_service},
  };
  for (const auto& [name, verb] : kVerbs) {
    if (name == word) return verb;
  }
  return nullptr;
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

int run(int argc, char** argv) {
  // A write to an output nobody reads any more (the console piped into a program that has ended)
  // fails and loses that line; it must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  // Memory freed by a thread that then goes idle (the HTTP client's, after a burst of slow
  // requests) is returned to the system at once: with the allocator's default delay it would be
  // returned only at that thread's next allocation, which may never come.
  mi_option_set(mi_option_decommit_delay, 0);
  if (auto logging = svc::init_logging(); !logging) return report(logging);
  // However the process ends from here (a stop, a failed start or stop, a verb), the counts of the
  // lines held back whose summaries are not written yet go to the log before it exits: after the
  // runtime, whose threads log to the end, has gone.
  struct SummariesAtExit {
    ~SummariesAtExit() { log::write_summaries_now(); }
  } summaries_at_exit;
  svc::install_panic_hook();
  svc::cleanup_old_logs();

  if (argc > 1) {
    if (Verb verb = find_verb(argv[1])) return report(verb());
  }

  // Ctrl+C is held back from here until the body listens for it, so that an early one is not lost;
  // every thread started later inherits this.
  if (auto held = rt::hold_ctrl_c(); !held) return report(held);
  TLOG_INFO("tarvelo_service", fmt::format("{} Service starting (console mode)", svc::kBrand),
            log::kv("version", svc::kVersion), log::kv("brand", svc::kBrand), log::kv("pipe", svc::kPipeName),
            log::kv("api", svc::api_base_url()));
  if (auto retention = svc::start_log_retention(); !retention) return report(retention);
  raise_descriptor_limit();
  check_tun_driver();
  auto wiring = svc::service_wiring();
  // Only the instance that owns the pipe touches the host: a second one ends here, before the
  // clean-ups, and leaves the running one's session alone. Held until the process ends.
  auto owner = platform::claim_pipe(wiring->pipe_name);
  if (!owner) return report(std::unexpected(owner.error()));
  wiring->cleanup_stale_dns();
  wiring->cleanup_stale_routes();
  auto tuning = std::make_shared<const svc::MemoryTuning>(svc::load_tuning());

  auto runtime = rt::Runtime::create();
  if (!runtime) return report(std::unexpected(runtime.error()));
  Result<void> result = (*runtime)->block_on(svc::run_console(std::move(wiring), std::move(tuning)));
  runtime->reset();  // cancels every task still running and joins the runtime's threads
  return report(result);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
