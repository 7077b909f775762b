// road-node-list: registers a device with the backend the environment names (as the service does:
// TARVELO_API_BASE_URL, TARVELO_API_EXTRA_CA_FILE) and prints the "nodes_updated" answer the
// node list gives for the mode "auto", with every gateway probed. Run inside the client namespace
// of the road's world.

#include <cstdio>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "ipc/records.hpp"
#include "rt/runtime.hpp"
#include "service/vpn/gateways.hpp"
#include "service/vpn/nodes.hpp"

namespace {

using namespace tarvelo;

boost::asio::awaitable<int> list_nodes() {
  auto client = api::ApiClient::create(api::ApiSettings::from_environment());
  if (!client) {
    std::fprintf(stderr, "road-node-list: %s\n", client.error().report().c_str());
    co_return 1;
  }
  std::shared_ptr<api::ApiClient> api = *client;
  api::RegisterDeviceRequest request;
  request.name = "road-node-list";
  request.device_fingerprint = "road-node-list-fingerprint";
  auto registered = co_await api->register_device(std::move(request));
  if (!registered) {
    std::fprintf(stderr, "road-node-list: registration: %s\n", registered.error().to_string().c_str());
    co_return 1;
  }
  api->set_credentials(registered->api_key, "road-node-list-fingerprint");
  const ipc::IpcEvent nodes = co_await service::get_nodes(api, std::make_shared<service::GatewayCache>(), service::VpnMode::Auto);
  std::printf("%s\n", nodes.to_json().c_str());
  co_return 0;
}

}  // namespace

int main() {
  auto runtime = rt::Runtime::create();
  if (!runtime) return 1;
  const int code = (*runtime)->block_on(list_nodes());
  runtime->reset();
  return code;
}
