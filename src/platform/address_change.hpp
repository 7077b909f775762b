#pragma once
// IP Helper's address-change notification (NotifyAddrChange without a handle): a wait that ends
// when an IPv4 address is added to or removed from any interface of the machine.
//
// Linux: an rtnetlink socket subscribed to the IPv4 address events (RTMGRP_IPV4_IFADDR) of the
// network namespace of the thread that made the watch. The subscription lives as long as the watch,
// so a change that comes between two waits ends the next wait at once.

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvelo::platform {

class AddressChangeWatch {
 public:
  virtual ~AddressChangeWatch() = default;
  // Blocks until an IPv4 address changes. An error when the wait failed (the caller may wait
  // again; a broken subscription is made anew by the next wait) or the watch has been closed.
  virtual Result<void> wait() = 0;
  // Ends a wait in progress, and every later one, with an error. Callable from any thread.
  virtual void close() = 0;
};

// `left_out`: interfaces (by name) whose address changes do not end a wait: the service's own
// adapters, whose addresses come and go with its sessions. A change is matched by the address's
// label, or by the interface's current name when the address has no label.
std::shared_ptr<AddressChangeWatch> make_address_change_watch(std::vector<std::string> left_out = {});

}  // namespace tarvelo::platform
