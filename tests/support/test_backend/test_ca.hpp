#pragma once
// A certificate authority made at run time for the local test servers: an EC P-256 CA and a
// server certificate for 127.0.0.1, ::1, localhost and the built-in ".invalid" API hosts, signed by
// it. Made once per process; nothing is written to disk unless a test asks for the CA file.

#include <filesystem>
#include <string>

namespace tarvelo::testing {

struct TestCa {
  std::string ca_pem;    // the CA certificate, for the client's extra-trust setting
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key

  // The process-wide instance (generated on first use).
  static const TestCa& get();

  // The CA certificate written to a file in the temporary folder (once per process).
  static std::filesystem::path ca_file();
};

}  // namespace tarvelo::testing
