#pragma once
// The local HTTPS backend with a client aimed at it, and plain-HTTP probe listeners on 127.0.0.2 and
// up that share one port (the real probe port when it is free on all of them).

#include <memory>
#include <string>
#include <vector>

#include "api_test/api_test_support.hpp"
#include "service/vpn/gateways.hpp"

namespace tarvelo::testing {

class ProbeListeners {
 public:
  explicit ProbeListeners(int count) {
    for (int attempt = 0; attempt < 8 && listeners_.empty(); ++attempt) {
      try {
        for (int i = 0; i < count; ++i) {
          listeners_.push_back(std::make_unique<TestBackend>(
              TestBackendOptions{.tls = false, .address = "127.0.0." + std::to_string(i + 2), .port = port_}));
          if (port_ == 0) port_ = listeners_.back()->port();
        }
      } catch (const std::exception&) {
        listeners_.clear();
        port_ = 0;
      }
    }
  }
  std::uint16_t port() const { return port_; }
  // The listener of 127.0.0.(i + 2).
  TestBackend& at(int i) { return *listeners_.at(static_cast<std::size_t>(i)); }

 private:
  std::uint16_t port_ = api::kProbePort;
  std::vector<std::unique_ptr<TestBackend>> listeners_;
};

// A gateway record of the backend's list.
inline std::string gateway_json(const std::string& id, const std::string& name, const std::string& type,
                                const std::string& host, const std::string& extra = R"("status":"running")") {
  std::string out = R"({"id":")" + id + R"(","name":")" + name + R"(","type":")" + type + R"(")";
  if (!host.empty()) out += R"(,"host":{"public_ip":")" + host + R"(","port":443})";
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

inline std::string gateways_json(const std::vector<std::string>& gateways) {
  std::string out = R"({"gateways":[)";
  for (std::size_t i = 0; i < gateways.size(); ++i) out += (i ? "," : "") + gateways[i];
  return out + "]}";
}

inline constexpr const char* kGatewaysPath = "/api/v1/client/gateways";

// A client of the backend holding device credentials.
inline std::shared_ptr<api::ApiClient> device_client_for(const TestBackend& backend) {
  auto client = client_for(backend);
  client->set_credentials("device-key-0123456789", "fingerprint-0123456789");
  return client;
}

}  // namespace tarvelo::testing
