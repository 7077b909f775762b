/*
 * Removes leftover tunnel DNS state in three independent steps: a PowerShell script removing NRPT
 * rules by comment, deletion of the NRPT rule's registry key, and a DNS cache flush whose result
 * is discarded. A failed step is logged and the next still runs. Each kind of line has its own
 * limit and is logged as a client line. cleanup_stale_dns_on takes the tools and registry as
 * parameters, and cleanup_stale_dns builds the system ones.
 */
#include "service/dns_cleanup.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "platform/dns_policy.hpp"
#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"
#include "platform/system_tools.hpp"
#include "tun/routing/helpers.hpp"
#include "tun/routing/nrpt.hpp"

namespace tarvelo::service::dns_cleanup {

namespace {
constexpr std::string_view kTarget = "tarvelo_service::dns_cleanup";

// The lines of the clean-ups that disconnect commands leave behind.
log::LineLimit g_launch_failed_lines{"about DNS clean-ups whose PowerShell did not launch"};
log::LineLimit g_rule_removed_lines{"about NRPT rules removed"};
log::LineLimit g_powershell_error_lines{"about PowerShell errors of DNS clean-ups"};
log::LineLimit g_key_unopened_lines{"about DNS policy keys that could not be opened"};
log::LineLimit g_key_deleted_lines{"about NRPT registry keys deleted"};
log::LineLimit g_key_undeleted_lines{"about NRPT registry keys that could not be deleted"};
}  // namespace

void cleanup_stale_dns_on(platform::SystemTools& tools, platform::Registry& registry) {
  namespace routing = tun::routing;

  auto out = routing::run_powershell(tools, routing::nrpt::remove_by_comment_script());
  if (!out) {
    TLOG_CLIENT_LIMITED(g_launch_failed_lines, Warn, kTarget,
                        fmt::format("PowerShell NRPT cleanup failed to launch: {}", out.error()));
  } else if (out->exit_code == 0) {
    TLOG_CLIENT_LIMITED(g_rule_removed_lines, Info, kTarget, "NRPT rule removed via PowerShell (DNS service notified)");
  } else if (const std::string err = routing::clean_output(out->stderr_text); !err.empty()) {
    // Logged only for a nonzero exit with nonempty cleaned stderr; a nonzero exit with nothing on
    // stderr is silent.
    TLOG_CLIENT_LIMITED(g_powershell_error_lines, Debug, kTarget, fmt::format("PowerShell NRPT cleanup stderr: {}", err));
  }

  // The rule key is deleted only when the DnsPolicyConfig key could be opened, and that key is
  // closed afterwards whatever the deletion gave.
  auto parent = registry.create_key(platform::RegistryHive::LocalMachine, platform::kDnsPolicyConfigKey,
                                    platform::kKeyAllAccess);
  if (!parent) {
    TLOG_CLIENT_LIMITED(g_key_unopened_lines, Debug, kTarget,
                        fmt::format("Could not open DnsPolicyConfig registry key (err={})", parent.error().code));
  } else {
    auto deleted = registry.delete_tree(platform::RegistryHive::LocalMachine, routing::nrpt::rule_key());
    if (deleted) {
      TLOG_CLIENT_LIMITED(g_key_deleted_lines, Debug, kTarget, "NRPT registry key deleted (tarvelo-tun)");
    } else if (deleted.error().code != platform::kErrorFileNotFound) {
      // Reached only for errors other than file-not-found, so an already absent key is not logged.
      TLOG_CLIENT_LIMITED(g_key_undeleted_lines, Warn, kTarget,
                          fmt::format("RegDeleteTreeW for NRPT rule returned error {}", deleted.error().code));
    }
    registry.close_key(*parent);
  }

  (void)routing::run_program(tools, routing::SystemProgram::Ipconfig, {"/flushdns"});
}

void cleanup_stale_dns() {
  auto tools = platform::make_system_tools(platform::make_ip_helper());
  cleanup_stale_dns_on(*tools, *platform::registry());
}

}  // namespace tarvelo::service::dns_cleanup
