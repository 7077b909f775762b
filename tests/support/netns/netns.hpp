#pragma once
// A network namespace for system tests, with a TUN device opened inside it. Root only.

#include <string>

namespace tarvelo::testing {

// Runs a shell command line; true when it exits with 0.
bool sh(const std::string& command);

class Netns {
 public:
  explicit Netns(const std::string& prefix);  // "<prefix>-<pid>"
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // Moves the calling thread into the namespace.
  bool enter() const;
  // Opens a TUN device (IFF_TUN, no packet information, non-blocking) inside the namespace; -1 on
  // failure.
  int open_tun(const std::string& ifname) const;

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace tarvelo::testing
