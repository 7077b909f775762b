/*
 * Ends each wait() when the kernel reports an IPv4 address added or removed on an interface
 * outside the left-out list, using an rtnetlink socket bound to the IPv4 address group. An eventfd
 * made by the constructor lets close() break a poll from another thread; closed_ is the other
 * shared state. The constructor tries to subscribe, and wait() subscribes again whenever the
 * socket is missing, either because that first attempt failed or because a receive error dropped
 * it. Each wait polls the socket and the eventfd together and reads batches of messages until one
 * batch holds a change that counts.
 */
#include "platform/address_change.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"

namespace tarvelo::platform {

namespace {

constexpr std::string_view kTarget = "tarvelo_platform::address_change";

// The interface an address event is about: the address's label, else the interface's name now.
std::string interface_of(const nlmsghdr* m) {
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
  std::string label;
  // Walks the attributes after the ifaddrmsg header; any IFA_LABEL that validates as a
  // NUL-terminated string overwrites the label, and the callback always returns MNL_CB_OK so the
  // walk continues to the end.
  mnl_attr_parse(
      m, sizeof(ifaddrmsg),
      [](const nlattr* attr, void* data) -> int {
        if (mnl_attr_get_type(attr) == IFA_LABEL && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
          *static_cast<std::string*>(data) = mnl_attr_get_str(attr);
        }
        return MNL_CB_OK;
      },
      &label);
  if (!label.empty()) return label;
  char name[IF_NAMESIZE] = {};
  // The name is looked up now, so an interface already removed yields an empty name, which is then
  // compared with left_out_ like any other.
  if (::if_indextoname(ifa->ifa_index, name) != nullptr) return name;
  return {};
}

class NetlinkAddressChangeWatch final : public AddressChangeWatch {
 public:
  explicit NetlinkAddressChangeWatch(std::vector<std::string> left_out)
      : left_out_(std::move(left_out)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    (void)subscribe();
  }
  ~NetlinkAddressChangeWatch() override {
    unsubscribe();
    if (wake_ >= 0) ::close(wake_);
  }

  Result<void> wait() override {
    // Checked before subscribing so that a closed watch never opens a new socket.
    if (closed_.load()) return fail("address change watch closed");
    if (wake_ < 0) return fail("address change watch: no wake-up descriptor");
    if (auto r = subscribe(); !r) return r;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      // No timeout: only a netlink message, a close() or a poll error ends the loop.
      pollfd fds[2] = {{mnl_socket_get_fd(nl_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail("address change watch: poll: {}", std::strerror(errno));
      }
      // The eventfd is never read, so after close() it stays readable and every later poll also
      // lands here.
      if (closed_.load() || fds[1].revents != 0) return fail("address change watch closed");
      // The socket is non-blocking, so a wake-up with nothing queued gives EAGAIN and the loop
      // polls again.
      const ssize_t n = mnl_socket_recvfrom(nl_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // Events overflowed the socket's buffer: something changed, the details are lost.
        if (errno == ENOBUFS) return {};
        // errno is saved first because closing the socket may overwrite it; dropping the socket
        // makes the next wait() subscribe anew.
        const int error = errno;
        unsubscribe();
        return fail("address change watch: receive: {}", std::strerror(error));
      }
      int len = static_cast<int>(n);
      bool changed = false;
      for (auto* m = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(m, len);
           m = mnl_nlmsg_next(m, &len)) {
        if (m->nlmsg_type != RTM_NEWADDR && m->nlmsg_type != RTM_DELADDR) continue;
        // Messages too short to hold an ifaddrmsg are skipped so interface_of never reads past
        // them.
        if (m->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
        if (!left_out_.empty()) {
          const std::string name = interface_of(m);
          if (std::find(left_out_.begin(), left_out_.end(), name) != left_out_.end()) {
            TLOG_DEBUG(kTarget, fmt::format("Address change on {} left out: one of the service's own adapters", name));
            continue;
          }
        }
        changed = true;
      }
      // A batch holding only left-out or unrelated messages goes back to polling instead of ending
      // the wait.
      if (changed) return {};
    }
  }

  void close() override {
    // The flag is set before the eventfd write, so a waiter woken by the write, or a wait()
    // started afterwards, sees the close.
    closed_.store(true);
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }

 private:
  Result<void> subscribe() {
    // Idempotent: an existing socket is kept, so each wait() costs nothing when the subscription
    // is intact.
    if (nl_ != nullptr) return {};
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (nl == nullptr) return fail("address change watch: netlink socket: {}", std::strerror(errno));
    if (mnl_socket_bind(nl, RTMGRP_IPV4_IFADDR, MNL_SOCKET_AUTOPID) < 0) {
      const int error = errno;
      mnl_socket_close(nl);
      return fail("address change watch: netlink bind: {}", std::strerror(error));
    }
    nl_ = nl;
    return {};
  }
  void unsubscribe() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
    nl_ = nullptr;
  }

  const std::vector<std::string> left_out_;
  mnl_socket* nl_ = nullptr;  // used by the waiting thread only
  int wake_ = -1;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<AddressChangeWatch> make_address_change_watch(std::vector<std::string> left_out) {
  return std::make_shared<NetlinkAddressChangeWatch>(std::move(left_out));
}

}  // namespace tarvelo::platform
