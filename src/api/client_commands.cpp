/*
 * Runs four account-information commands against the backend client and turns each result into one
 * IPC reply event. Each handler awaits one ApiClient call. On failure it logs a warning through
 * its own file-level line limiter and still replies: with an empty plan list, the free plan, an
 * empty address, or the caller's status event. The limiters are shared by every call, so a pipe
 * client that sends commands fast cannot flood the log.
 */
#include "api/client_commands.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"

namespace tarvelo::api {

namespace asio = boost::asio;

namespace {
// Every log line here goes under the pipe handler's target, not the API client's.
constexpr const char* kTarget = "tarvelo_service::ipc_handler";
// A pipe client may send these commands as fast as they are answered.
log::LineLimit g_plans_failed_lines{"about failed get_plans commands"};
log::LineLimit g_subscription_failed_lines{"about failed get_subscription commands"};
log::LineLimit g_public_ip_failed_lines{"about failed get_public_ip commands"};
log::LineLimit g_update_lines{"about available updates"};
}

// One entry per plan, in the same order; reserving first avoids regrowth because the count is
// known.
std::vector<ipc::PlanInfo> collect_plan_infos(const std::vector<PlanResponse>& plans) {
  std::vector<ipc::PlanInfo> out;
  out.reserve(plans.size());
  for (const PlanResponse& plan : plans) out.push_back(ipc::plan_info_from(plan));
  return out;
}

asio::awaitable<ipc::IpcEvent> handle_get_plans(ApiClient& api) {
  auto plans = co_await api.get_plans();
  // A default-built reply is what goes out on failure, so its plan list is empty.
  ipc::IpcEvent::PlansLoaded reply;
  if (plans) {
    reply.plans = collect_plan_infos(*plans);
  } else {
    TLOG_LIMITED(g_plans_failed_lines, Warn, kTarget, fmt::format("GetPlans failed: {}", plans.error()));
  }
  co_return ipc::IpcEvent(std::move(reply));
}

asio::awaitable<ipc::IpcEvent> handle_get_subscription(ApiClient& api) {
  auto subscription = co_await api.get_subscription();
  if (!subscription) {
    TLOG_LIMITED(g_subscription_failed_lines, Warn, kTarget, fmt::format("GetSubscription failed: {}", subscription.error()));
    // A failure is answered as the free plan, not as an error, so the client always gets a
    // subscription_update.
    co_return ipc::IpcEvent(ipc::IpcEvent::SubscriptionUpdate::free_plan());
  }
  co_return ipc::IpcEvent(ipc::IpcEvent::SubscriptionUpdate::from(*subscription));
}

asio::awaitable<ipc::IpcEvent> handle_get_public_ip(ApiClient& api) {
  auto address = co_await api.get_public_ip();
  ipc::IpcEvent::PublicIpUpdate reply;
  if (address) {
    reply.ip = std::move(*address);
  } else {
    TLOG_LIMITED(g_public_ip_failed_lines, Warn, kTarget, fmt::format("GetPublicIp failed: {}", address.error()));
  }
  co_return ipc::IpcEvent(std::move(reply));
}

asio::awaitable<ipc::IpcEvent> handle_check_update(ApiClient& api, std::function<ipc::IpcEvent()> status_event) {
  // Any failure reads as "no update", without a log line.
  auto info = co_await api.check_update();
  // Any failure, or a success without update_available, falls through to status_event. The version
  // text comes from the backend and is cut before it is logged.
  if (info && info->update_available) {
    TLOG_LIMITED(g_update_lines, Info, kTarget,
                 fmt::format("Update available: {} -> {}", kVersion, log::cut(info->latest_version)));
    co_return ipc::IpcEvent(
        ipc::IpcEvent::UpdateAvailable{info->latest_version, info->download_url, info->release_notes});
  }
  // The status event is built only after the backend answered, so it reflects the state at that
  // moment.
  co_return status_event();
}

}  // namespace tarvelo::api
