#include "service/dns_cleanup.hpp"

#include "common/log.hpp"

namespace tarvelo::service::dns_cleanup {

void cleanup_stale_dns() {
  // The smart-mode inbound is what installs a DNS policy; until it is part of this build there is
  // nothing a previous run can have left behind.
  TLOG_DEBUG("tarvelo_service::dns_cleanup", "No DNS policy to clean up");
}

}  // namespace tarvelo::service::dns_cleanup
