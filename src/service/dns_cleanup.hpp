#pragma once
// The removal of a DNS policy rule that an earlier smart-mode run left behind (a run that was
// killed, or whose clean-up did not get through): at start-up, at shutdown and a little after
// disconnect commands. Every call runs the same three steps (the PowerShell removal by the rule's
// comment, the registry key's deletion, a DNS cache flush, which makes the DNS client restore its
// settings) and a second call finds nothing left to change. Called for a pipe client's command
// (log::for_client), its lines are limited per kind as lines from outside.

namespace tarvelo::platform {
class Registry;
class SystemTools;
}  // namespace tarvelo::platform

namespace tarvelo::service::dns_cleanup {

// On the calling thread, with the process's system-tools runner and registry. Every failure is
// logged here; none reaches the caller.
void cleanup_stale_dns();

// The same with the given runner and registry.
void cleanup_stale_dns_on(platform::SystemTools& tools, platform::Registry& registry);

}  // namespace tarvelo::service::dns_cleanup
