#include "service/account_wiring.hpp"

#include "api/client_commands.hpp"
#include "service/dispatcher.hpp"
#include "service/ipc_handler.hpp"

namespace tarvelo::service {

namespace {

using boost::asio::awaitable;
using ipc::IpcCommand;
using ipc::IpcEvent;

// Bodies are coroutines with their arguments taken by value, so that the handler and the command
// live in the coroutine frame for as long as the body runs.
awaitable<IpcEvent> get_plans(std::shared_ptr<IpcHandler> handler, IpcCommand) {
  co_return co_await api::handle_get_plans(*handler->api);
}

awaitable<IpcEvent> get_subscription(std::shared_ptr<IpcHandler> handler, IpcCommand) {
  co_return co_await api::handle_get_subscription(*handler->api);
}

awaitable<IpcEvent> get_public_ip(std::shared_ptr<IpcHandler> handler, IpcCommand) {
  co_return co_await api::handle_get_public_ip(*handler->api);
}

awaitable<IpcEvent> check_update(std::shared_ptr<IpcHandler> handler, IpcCommand) {
  std::function<IpcEvent()> status = [handler] { return status_event(*handler); };
  co_return co_await api::handle_check_update(*handler->api, std::move(status));
}

}  // namespace

void register_account_bodies(CommandBodies& bodies) {
  bodies.set("get_plans", get_plans);
  bodies.set("get_subscription", get_subscription);
  bodies.set("get_public_ip", get_public_ip);
  bodies.set("check_update", check_update);
}

}  // namespace tarvelo::service
