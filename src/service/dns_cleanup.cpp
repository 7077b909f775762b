#include "service/dns_cleanup.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/dns_policy.hpp"
#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"
#include "platform/system_tools.hpp"
#include "tun/routing/helpers.hpp"
#include "tun/routing/nrpt.hpp"

namespace tarvelo::service::dns_cleanup {

namespace {
constexpr std::string_view kTarget = "tarvelo_service::dns_cleanup";
}  // namespace

void cleanup_stale_dns_on(platform::SystemTools& tools, platform::Registry& registry) {
  namespace routing = tun::routing;

  auto out = routing::run_powershell(tools, routing::nrpt::remove_by_comment_script());
  if (!out) {
    TLOG_WARN(kTarget, fmt::format("PowerShell NRPT cleanup failed to launch: {}", out.error()));
  } else if (out->exit_code == 0) {
    TLOG_INFO(kTarget, "NRPT rule removed via PowerShell (DNS service notified)");
  } else if (const std::string err = routing::clean_output(out->stderr_text); !err.empty()) {
    TLOG_DEBUG(kTarget, fmt::format("PowerShell NRPT cleanup stderr: {}", err));
  }

  auto parent = registry.create_key(platform::RegistryHive::LocalMachine, platform::kDnsPolicyConfigKey,
                                    platform::kKeyAllAccess);
  if (!parent) {
    TLOG_DEBUG(kTarget, fmt::format("Could not open DnsPolicyConfig registry key (err={})", parent.error().code));
  } else {
    auto deleted = registry.delete_tree(platform::RegistryHive::LocalMachine, routing::nrpt::rule_key());
    if (deleted) {
      TLOG_DEBUG(kTarget, "NRPT registry key deleted (tarvelo-tun)");
    } else if (deleted.error().code != platform::kErrorFileNotFound) {
      TLOG_WARN(kTarget, fmt::format("RegDeleteTreeW for NRPT rule returned error {}", deleted.error().code));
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
