#pragma once
// The device fingerprint: SHA-256 over the machine GUID and the serial number of the system
// volume, or, where the machine GUID cannot be read, a random identifier kept in
// "<APPDATA>/tarvelo/device.id".

#include <filesystem>
#include <string>

namespace tarvelo::service::fingerprint {

// The device identity text; never fails. The hardware form is recomputed on every call; a fallback
// identifier, once read or created, is kept for the rest of the process. Called for a pipe client's
// command (log::for_client), its line is limited as a line from outside.
std::string get_device_fingerprint();

// Only logs: the hardware fingerprint cannot be reset from the client.
void reset_fingerprint();

// "<APPDATA or .>/tarvelo/device.id"
std::filesystem::path fallback_file_path();

}  // namespace tarvelo::service::fingerprint
