#pragma once

namespace tarvelo::service::dns_cleanup {

// Removes the DNS policy a smart-mode run may have left behind and flushes the DNS cache, on the
// calling thread. Every failure is logged here; none reaches the caller.
void cleanup_stale_dns();

}  // namespace tarvelo::service::dns_cleanup
