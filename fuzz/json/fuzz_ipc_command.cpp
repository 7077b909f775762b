// Feeds arbitrary frames to the IPC command reader, and builds the log form of what reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cmd = tarvelo::ipc::IpcCommand::deserialize(text);
  if (cmd) {
    (void)cmd->log_form();
    (void)cmd->wire_name();
  } else {
    (void)cmd.error().to_string();
  }
  return 0;
}
