#pragma once
// Runs of the system's network programs ("netsh", "route", "ipconfig", "powershell") with their
// arguments as separate items, standard output and standard error captured.
//
// Linux: no program is started (and none is looked up on PATH): the runner carries out the
// command forms the service uses with the platform's own facilities (rtnetlink, the resolver
// configuration file), answers forms that have no Linux meaning as succeeded, and fails anything
// else with exit code 1 and a message naming the form.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/ip_helper.hpp"

namespace tarvelo::platform {

struct CommandOutput {
  std::uint32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

class SystemTools {
 public:
  virtual ~SystemTools() = default;
  // Runs the program and waits for it. An error means it could not be started.
  virtual Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args) = 0;
  // The adapter is gone: settings the system ties to it (its DNS servers) are dropped.
  virtual void adapter_removed(std::string_view adapter_name) = 0;
};

struct SystemToolsOptions {
  // The resolver configuration that the DNS server forms write (original restored afterwards).
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
};

std::shared_ptr<SystemTools> make_system_tools(std::shared_ptr<IpHelper> ip_helper, SystemToolsOptions options = {});

}  // namespace tarvelo::platform
