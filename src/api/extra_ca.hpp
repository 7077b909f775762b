#pragma once
// Extra trusted root certificates for the service's HTTPS clients (the backend client and the
// rule-set file downloads), named by TARVELO_API_EXTRA_CA_FILE. The setting exists for test
// servers with a private certificate authority; any build honours it, and the backend client
// logs a warning naming the file at start-up whenever it is set.

#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace tarvelo::api {

inline constexpr std::string_view kExtraCaVariable = "TARVELO_API_EXTRA_CA_FILE";

struct ExtraCa {
  std::string path;                // the file as the variable names it
  std::optional<std::string> pem;  // its content; none when it cannot be read (a warning says so)
};

// None when the variable is unset or empty.
std::optional<ExtraCa> extra_ca_from_environment();

// Makes `easy` trust the certificates of `pem` besides the system roots. `pem` must outlive the
// transfer.
void trust_extra_ca(CURL* easy, const std::string& pem);

}  // namespace tarvelo::api
