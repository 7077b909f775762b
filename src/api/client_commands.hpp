#pragma once
// The bodies of the four account-information commands that the service answers from the backend:
// "get_plans", "get_subscription", "get_public_ip" and "check_update". ("generate_console_link" is
// answered by the profile service.)
// The command dispatcher runs each through its synchronous bridge; each returns the command's one
// reply event and never fails (a failure is logged and answered as the command's own kind says).
//
// Kept in their own library (tarvelo_api_commands) because they build IPC events, and the IPC
// records themselves build on the backend records.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "ipc/records_event.hpp"

namespace tarvelo::api {

// "plans_loaded": the plans of every tier in tier order; an empty list on any failure
// (WARN "GetPlans failed: {}").
boost::asio::awaitable<ipc::IpcEvent> handle_get_plans(ApiClient& api);

// "subscription_update": the account's plan, expiry, traffic and upgrade banner; the neutral free
// plan on any failure (WARN "GetSubscription failed: {}").
boost::asio::awaitable<ipc::IpcEvent> handle_get_subscription(ApiClient& api);

// "public_ip_update": the machine's public address, or "" on any failure
// (WARN "GetPublicIp failed: {}").
boost::asio::awaitable<ipc::IpcEvent> handle_get_public_ip(ApiClient& api);

// "update_available" when the backend offers a newer version (INFO "Update available: {} -> {}");
// otherwise, and on any failure, the current status event that `status_event` builds.
boost::asio::awaitable<ipc::IpcEvent> handle_check_update(ApiClient& api, std::function<ipc::IpcEvent()> status_event);

// One `PlanInfo` per plan, in order.
std::vector<ipc::PlanInfo> collect_plan_infos(const std::vector<PlanResponse>& plans);

}  // namespace tarvelo::api
