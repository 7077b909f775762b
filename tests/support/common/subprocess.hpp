#pragma once
// Runs a program for a test with its standard output and error captured.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvelo::testing {

class Subprocess {
 public:
  // Starts `argv[0]` with the current environment changed by `env` (a value of none unsets).
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {});
  ~Subprocess();  // kills the process if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Reads standard output until it contains `needle` or `timeout` passes; says which.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);
  void send_signal(int sig);
  // Waits for the exit (up to `timeout`, then kills) and returns the exit status, or -signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace tarvelo::testing
