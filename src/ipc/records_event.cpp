/*
 * Turns backend api records into the IPC payload records and gives every IpcEvent its text forms.
 * The *_from functions copy fields and take derived values such as latency, price texts, rules
 * text, quota permission and traffic bytes from helper methods of the api records. serialize,
 * wire_name and log_form each std::visit the event's variant and act on the active kind through
 * its static wire name and describe() table.
 */
#include "ipc/records_event.hpp"

namespace tarvelo::ipc {

PingTestInfo ping_test_info_from(const api::GatewayPingTest& test) {
  return PingTestInfo{test.target, test.entry_latency_ms(), test.status};
}

PlanInfo plan_info_from(const api::PlanResponse& plan) {
  return PlanInfo{plan.id,           plan.name,        plan.description, plan.price_monthly_text(),
                  plan.price_yearly_text(), plan.max_devices, plan.features_text()};
}

// Assigned member by member so that sync_state and both sync counters keep their in-class
// defaults.
ProfileInfo profile_info_from(const api::RuleSetProfile& p) {
  ProfileInfo info;
  info.id = p.id;
  info.name = p.name;
  info.description = p.description;
  info.is_active = p.is_active;
  info.default_outbound = p.default_outbound;
  info.rule_set_count = p.rule_set_count;
  return info;
}

RuleSetInfo rule_set_info_from(const api::ProfileRuleSet& rs) {
  return RuleSetInfo{rs.id, rs.name, rs.outbound, rs.display_order, rs.rules_text()};
}

QuotaInfo quota_info_from(const api::QuotaResponse& q) { return QuotaInfo{q.current, q.limit, q.can_create()}; }

std::vector<TemplateInfo> collect_template_infos(const std::vector<api::RuleSetTemplate>& templates) {
  std::vector<TemplateInfo> out;
  out.reserve(templates.size());
  for (const auto& t : templates) {
    TemplateInfo info;
    info.id = t.id;
    info.name = t.name;
    info.description = t.description;
    info.category = t.category;
    info.rule_set_count = t.rule_set_count;
    out.push_back(std::move(info));
  }
  return out;
}

// bandwidth_banner_text is never set here, so it stays empty and goes out as null; expires_at is
// copied whether present or not.
IpcEvent::SubscriptionUpdate IpcEvent::SubscriptionUpdate::from(const api::SubscriptionResponse& s) {
  SubscriptionUpdate u;
  u.plan_name = api::capitalize_first(s.plan);
  u.expires_at = s.expires_at;
  u.bandwidth_used_bytes = s.bandwidth_used_bytes();
  u.bandwidth_limit_bytes = s.bandwidth_limit_bytes();
  u.show_upgrade_banner = s.show_upgrade_banner();
  return u;
}

// Everything but the plan name keeps its default: expires_at and banner text empty, both byte
// counts 0, no banner.
IpcEvent::SubscriptionUpdate IpcEvent::SubscriptionUpdate::free_plan() {
  SubscriptionUpdate u;
  u.plan_name = "Free";
  return u;
}

void IpcEvent::serialize(std::string& out) const {
  std::visit(
      [&out](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // Built at compile time because describe() is constexpr; each instantiation of the generic
        // lambda gets its own table.
        static constexpr auto desc = K::describe();
        json::Writer w(out);
        w.begin_object();
        w.key("type");
        w.string(K::wire);
        json::detail::write_fields(w, desc, k);
        w.end_object();
      },
      kind);
}

std::string IpcEvent::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

// The view refers to a static constexpr member, so it stays valid after the event is gone.
std::string_view IpcEvent::wire_name() const {
  return std::visit([](const auto& k) { return std::decay_t<decltype(k)>::wire; }, kind);
}

std::string IpcEvent::log_form() const {
  return std::visit([](const auto& k) { return json::debug_form(k); }, kind);
}

}  // namespace tarvelo::ipc
