/*
 * Serves a demo of the client REST API on a TestBackend, plus a separate control surface for
 * injecting faults. load_config fills a DemoConfig from a TOML file, and DemoApi keeps devices,
 * pending one-time codes, access and refresh sessions, request counts and the current fault in
 * maps guarded by mutex_. install registers each API route through wrap, which counts the request
 * and may substitute a fault reply before the real handler runs; most handlers start by calling
 * authenticate against the device and session maps. install_control registers switches that change
 * the same state the API handlers read.
 */
#include "demo_backend/demo_api.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <toml++/toml.h>

namespace tarvelo::demo {

namespace {

using json = nlohmann::ordered_json;
using testing::RecordedRequest;
using testing::Reply;

// Prefix joined to every API route when it is registered; counts and the refresh exemption in wrap
// use the path without it.
constexpr const char* kApi = "/api/v1/";
constexpr std::string_view kRefreshRoute = "client/auth/otp/refresh";

// Each random byte becomes two lowercase hex digits, so 24 bytes yield a 48-character string; it
// throws if OpenSSL cannot supply randomness.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no randomness");
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Builds a 32-bit number from four random bytes, big-endian, and keeps it modulo one million,
// zero-padded to six digits (7 becomes "000007").
std::string six_digits() {
  unsigned char raw[4];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no randomness");
  const std::uint32_t n = (std::uint32_t{raw[0]} << 24 | std::uint32_t{raw[1]} << 16 | std::uint32_t{raw[2]} << 8 | raw[3]);
  return fmt::format("{:06}", n % 1000000);
}

Reply error(std::uint16_t status, std::string_view code, std::string_view message) {
  return Reply::json(status, json{{"error", code}, {"message", message}}.dump());
}

Reply ok(const json& body) { return Reply::json(200, body.dump()); }

// The JSON object of a request body, or nothing.
std::optional<json> body_of(const RecordedRequest& r) {
  // Parses without exceptions; invalid JSON gives a discarded value, which is rejected together
  // with any non-object body.
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A key that is absent or holds a non-string value both give nothing, so callers treat them alike.
std::optional<std::string> text_field(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "d***@road.test": enough to tell addresses apart in the log.
std::string masked_email(std::string_view email) {
  // Keeps only the first character and everything from the '@' on; an address with no '@', or one
  // that starts with it, is fully hidden.
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return "***";
  return fmt::format("{}***{}", email.front(), email.substr(at));
}

// Only the first line of the file counts, with trailing carriage returns and spaces removed; an
// unreadable file or an empty one throws, and load_config turns that into its error string.
std::string read_secret(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) throw std::runtime_error(fmt::format("cannot read {}", file.string()));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

void log_line(std::string_view text) {
  std::fputs(fmt::format("{:%H:%M:%S} {}\n", fmt::gmtime(std::time(nullptr)), text).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Returns nothing on success or an error message; on an error, out may already be partly filled.
// listen and control_listen keep their earlier values when absent, ports default to 0, mtu to 1420
// and token_lifetime to 3600 seconds.
std::optional<std::string> load_config(const std::filesystem::path& file, DemoConfig& out) {
  try {
    const toml::table t = toml::parse_file(file.string());
    const auto api = t["api"];
    out.listen = api["listen"].value_or(out.listen);
    out.port = static_cast<std::uint16_t>(api["port"].value_or<std::int64_t>(0));
    out.ca_file = api["ca_file"].value_or(std::string());
    out.code_file = api["code_file"].value_or(std::string());
    out.control_listen = api["control_listen"].value_or(out.control_listen);
    out.control_port = static_cast<std::uint16_t>(api["control_port"].value_or<std::int64_t>(0));
    out.mtu = static_cast<std::uint32_t>(api["mtu"].value_or<std::int64_t>(1420));
    out.token_lifetime = std::chrono::seconds(api["token_lifetime"].value_or<std::int64_t>(3600));
    if (const auto* dns = api["dns_servers"].as_array()) {
      // Appends to whatever dns_servers already holds; a non-string entry becomes an empty string.
      for (const auto& d : *dns) out.dns_servers.push_back(d.value_or(std::string()));
    }
    if (out.ca_file.empty() || out.code_file.empty()) return "api.ca_file and api.code_file are required";
    const auto* gateways = t["gateway"].as_array();
    if (gateways == nullptr) return "no [[gateway]] tables";
    for (const auto& node : *gateways) {
      const auto* g = node.as_table();
      if (g == nullptr) return "a [[gateway]] entry is not a table";
      GatewaySpec s;
      s.id = (*g)["id"].value_or(std::string());
      s.name = (*g)["name"].value_or(std::string());
      s.type = (*g)["type"].value_or(std::string());
      s.public_ip = (*g)["public_ip"].value_or(std::string());
      s.port = static_cast<std::uint16_t>((*g)["port"].value_or<std::int64_t>(0));
      s.country = (*g)["country"].value_or(std::string());
      s.city = (*g)["city"].value_or(std::string());
      if (s.id.empty() || s.name.empty() || s.type.empty() || s.public_ip.empty())
        return "a gateway needs id, name, type and public_ip";
      // Only combo and wireguard gateways read secret files; another type is accepted with no
      // credentials.
      if (s.type == "combo") {
        s.corvanta_uuid = (*g)["corvanta_uuid"].value_or(std::string());
        s.corvanta_password = read_secret((*g)["corvanta_password_file"].value_or(std::string()));
      } else if (s.type == "wireguard") {
        s.wg_private_key = read_secret((*g)["wg_private_key_file"].value_or(std::string()));
        s.wg_public_key = (*g)["wg_public_key"].value_or(std::string());
        s.wg_address = (*g)["wg_address"].value_or(std::string("10.0.0.2/32"));
        if (const auto* a = (*g)["wg_allowed_ips"].as_array()) {
          for (const auto& ip : *a) s.wg_allowed_ips.push_back(ip.value_or(std::string()));
        }
        s.wg_keepalive = static_cast<std::uint32_t>((*g)["wg_keepalive"].value_or<std::int64_t>(25));
      }
      out.gateways.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Every gateway secret read at startup is added to issued_, the list that /issued returns, next to
// the keys, tokens and codes created later.
DemoApi::DemoApi(DemoConfig config) : config_(std::move(config)) {
  for (const auto& g : config_.gateways) {
    for (const auto* secret : {&g.corvanta_password, &g.wg_private_key}) {
      if (!secret->empty()) issued_.push_back(*secret);
    }
  }
}

// Wall-clock time plus the token lifetime, printed as UTC in ISO form; it is only reported and not
// checked when a token is used.
std::string DemoApi::expiry_text() const {
  const auto at = std::chrono::system_clock::now() + config_.token_lifetime;
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
}

// The caller must hold mutex_. The ids count up from one, padded to four digits, so the third
// device becomes "dev-0003".
std::string DemoApi::new_device(std::string fingerprint, std::string account) {
  std::string key = "dk_" + random_hex(24);
  issued_.push_back(key);
  devices_[key] = Device{std::move(fingerprint), std::move(account), fmt::format("dev-{:04}", ++device_counter_)};
  return key;
}

// The caller must hold mutex_. Both tokens are bound to the same account and device key, which
// refresh and logout later match on.
std::pair<std::string, std::string> DemoApi::new_session(const std::string& account, const std::string& device_key) {
  std::string access = "at_" + random_hex(24);
  std::string refresh = "rt_" + random_hex(24);
  issued_.push_back(access);
  issued_.push_back(refresh);
  access_[access] = Session{account, device_key};
  refresh_[refresh] = Session{account, device_key};
  return {access, refresh};
}

// The counter, fault and delay are copied under the lock, and the lock is released before inner
// runs, because the handlers take mutex_ themselves.
DemoApi::Handler DemoApi::wrap(std::string route, Handler inner) {
  return [this, route = std::move(route), inner = std::move(inner)](const Request& r) {
    Fault fault;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex_);
      ++counts_[fmt::format("{} {}", r.method, route)];
      fault = fault_;
      delay = delay_;
    }
    // The refresh route is exempt from the forced 401, so a client can still swap its refresh
    // token while every other call is refused.
    const bool refusing = fault == Fault::Unauthorized && route != kRefreshRoute;
    Reply reply = fault == Fault::ServerError ? error(503, "service_unavailable", "backend under maintenance")
                  : fault == Fault::Stall     ? Reply::stall()
                  : refusing                  ? error(401, "token_expired", "access token expired or invalid")
                                              : inner(r);
    // Counts every 401, whether forced by the fault or returned by a handler.
    if (reply.status == 401) {
      std::lock_guard lock(mutex_);
      ++unauthorized_;
    }
    log_line(fmt::format("{} {} -> {}", r.method, r.path, reply.mode == Reply::Mode::Stall ? "stalled" : std::to_string(reply.status)));
    // The delay is applied only to normal replies; a stalled reply is never delayed as well.
    if (delay.count() > 0 && reply.mode == Reply::Mode::Normal) reply = std::move(reply).after(delay);
    return reply;
  };
}

// Returns a refusal, or nothing on success with out filled in. The device key and fingerprint must
// both match a registered device. An Authorization header is optional, but when present it must
// hold a Bearer access token issued to that same device key.
std::optional<testing::Reply> DemoApi::authenticate(const Request& r, Caller& out) {
  const auto key = r.header("X-Device-API-Key");
  const auto fingerprint = r.header("X-Device-Fingerprint");
  std::lock_guard lock(mutex_);
  const auto device = key ? devices_.find(*key) : devices_.end();
  if (device == devices_.end()) return error(401, "invalid_api_key", "device key not recognised");
  if (!fingerprint || *fingerprint != device->second.fingerprint)
    return error(401, "fingerprint_mismatch", "device fingerprint does not match the key");
  out.device_key = *key;
  out.device = device->second;
  if (const auto bearer = r.header("Authorization")) {
    // Skips the seven characters of "Bearer "; any other scheme leaves an empty token, which
    // matches no session and is refused.
    const auto token = bearer->starts_with("Bearer ") ? bearer->substr(7) : std::string();
    const auto session = access_.find(token);
    if (session == access_.end() || session->second.device_key != *key)
      return error(401, "token_expired", "access token expired or invalid");
    out.user = session->second.account;
  }
  return std::nullopt;
}

// Registers an anonymous device: its account is empty, so profile and subscription treat it as a
// guest until an OTP sign-in.
Reply DemoApi::register_device(const Request& r) {
  const auto body = body_of(r);
  const auto fingerprint = body ? text_field(*body, "device_fingerprint") : std::nullopt;
  if (!fingerprint || fingerprint->empty()) return error(400, "bad_request", "device_fingerprint is required");
  std::lock_guard lock(mutex_);
  const std::string key = new_device(*fingerprint, "");
  return ok({{"device_id", devices_[key].id}, {"api_key", key}});
}

Reply DemoApi::send_otp(const Request& r) {
  const auto body = body_of(r);
  const auto email = body ? text_field(*body, "email") : std::nullopt;
  if (!email || email->find('@') == std::string::npos) return error(400, "invalid_email", "a valid e-mail address is required");
  const std::string code = six_digits();
  {
    std::lock_guard lock(mutex_);
    // A new request replaces any earlier pending code for the same address; it stays valid for ten
    // minutes on the steady clock.
    codes_[*email] = PendingCode{code, std::chrono::steady_clock::now() + std::chrono::minutes(10)};
    issued_.push_back(code);
  }
  // The mailbox: written to a new file and renamed, so a reader never sees half a line.
  const auto tmp = config_.code_file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << *email << ' ' << code << '\n';
  }
  ::chmod(tmp.c_str(), 0600);
  std::filesystem::rename(tmp, config_.code_file);
  log_line(fmt::format("one-time code for {} written to {}", masked_email(*email), config_.code_file.string()));
  return ok({{"message", fmt::format("A sign-in code was sent to {}", *email)}, {"expires_at", expiry_text()}});
}

Reply DemoApi::verify_otp(const Request& r) {
  const auto body = body_of(r);
  const auto email = body ? text_field(*body, "email") : std::nullopt;
  const auto code = body ? text_field(*body, "code") : std::nullopt;
  const auto fingerprint = body ? text_field(*body, "device_fingerprint") : std::nullopt;
  // device_info only has to be present; its contents are not read.
  if (!email || !code || !fingerprint || !body->contains("device_info"))
    return error(400, "bad_request", "email, code, device_fingerprint and device_info are required");
  std::lock_guard lock(mutex_);
  const auto pending = codes_.find(*email);
  if (pending == codes_.end() || pending->second.code != *code || pending->second.expires < std::chrono::steady_clock::now())
    return error(400, "invalid_code", "The code is wrong or has expired");
  // A successful sign-in creates a new device key bound to the e-mail address, instead of
  // upgrading the device that sent the request.
  codes_.erase(pending);  // one use only
  const std::string key = new_device(*fingerprint, *email);
  const auto [access, refresh] = new_session(*email, key);
  return ok({{"device", {{"api_key", key}}},
             {"tokens", {{"access_token", access}, {"refresh_token", refresh}, {"expires_at", expiry_text()}, {"token_type", "Bearer"}}}});
}

Reply DemoApi::refresh(const Request& r) {
  const auto body = body_of(r);
  const auto token = body ? text_field(*body, "refresh_token") : std::nullopt;
  std::lock_guard lock(mutex_);
  // Checked before the token, so while the switch is on even a valid refresh token is kept and can
  // be used after /refresh/normal.
  if (refresh_refused_) return error(503, "service_unavailable", "token service under maintenance");
  const auto it = token ? refresh_.find(*token) : refresh_.end();
  if (it == refresh_.end()) return error(401, "invalid_refresh_token", "refresh token is invalid or expired");
  const Session session = it->second;
  refresh_.erase(it);  // rotated: each refresh token is good once
  // Every access token of the device is dropped before the new pair is issued, so after a refresh
  // only the new access token works.
  std::erase_if(access_, [&](const auto& a) { return a.second.device_key == session.device_key; });
  const auto [access, next] = new_session(session.account, session.device_key);
  return ok({{"access_token", access}, {"refresh_token", next}, {"expires_at", expiry_text()}, {"token_type", "Bearer"}});
}

Reply DemoApi::logout(const Request& r) {
  // Only the device headers come with a logout; its sessions end.
  Caller caller;
  // The Authorization header is removed from a copy so that an expired or revoked access token
  // cannot block the logout; only the device key and fingerprint are checked.
  Request device_only = r;
  std::erase_if(device_only.headers, [](const auto& h) { return h.first == "Authorization"; });
  if (auto refused = authenticate(device_only, caller)) return *refused;
  std::lock_guard lock(mutex_);
  std::erase_if(access_, [&](const auto& a) { return a.second.device_key == caller.device_key; });
  std::erase_if(refresh_, [&](const auto& a) { return a.second.device_key == caller.device_key; });
  return ok(json::object());
}

Reply DemoApi::profile(const Request& r) {
  Caller caller;
  if (auto refused = authenticate(r, caller)) return *refused;
  // A bearer token's account takes precedence over the account stored on the device; an empty
  // result means a guest.
  const std::string account = caller.user.value_or(caller.device.account);
  if (account.empty()) {
    return ok({{"id", "guest-" + caller.device.id},
               {"email", fmt::format("guest@{}.devices.tarvelo.invalid", caller.device.id)},
               {"name", nullptr},
               {"role", "guest"},
               {"email_verified", false},
               {"is_temporary", true},
               {"status", "active"}});
  }
  return ok({{"id", "user-" + account.substr(0, account.find('@'))},
             {"email", account},
             {"name", "Road Demo"},
             {"role", "user"},
             {"email_verified", true},
             {"is_temporary", false},
             {"status", "active"}});
}

Reply DemoApi::gateways(const Request& r) {
  Caller caller;
  if (auto refused = authenticate(r, caller)) return *refused;
  json list = json::array();
  // Each gateway is reported 0.21 busier than the one before: 0.18, 0.39, 0.60 and so on.
  double load = 0.18;
  for (const auto& g : config_.gateways) {
    list.push_back({{"id", g.id},
                    {"name", g.name},
                    {"type", g.type},
                    {"location", {{"continent", "Europe"}, {"country", g.country}, {"state", nullptr}, {"city", g.city}}},
                    {"host", {{"public_ip", g.public_ip}, {"port", g.port}}},
                    {"status", "running"},
                    {"latency", 12},
                    {"is_available", true},
                    {"load", load}});
    load += 0.21;
  }
  return ok({{"gateways", list}});
}

Reply DemoApi::gateway_config(const GatewaySpec& g, const Request& r) {
  Caller caller;
  if (auto refused = authenticate(r, caller)) return *refused;
  json c = {{"gateway_id", g.id},
            {"name", g.name},
            {"dns_servers", config_.dns_servers},
            {"mtu", config_.mtu},
            {"protocol", g.type == "combo" ? "corvanta" : "wireguard"},
            {"server_address", g.public_ip},
            {"server_port", g.port},
            {"routing_rules", {{"mode", "global"}, {"direct_domains", json::array()}, {"proxy_domains", json::array()}}}};
  // Only combo and wireguard gateways get a credentials block, and it carries the secrets read
  // from their files.
  if (g.type == "combo") c["corvanta"] = {{"uuid", g.corvanta_uuid}, {"password", g.corvanta_password}};
  if (g.type == "wireguard") {
    c["wireguard"] = {{"private_key", g.wg_private_key},
                      {"public_key", g.wg_public_key},
                      {"allowed_ips", g.wg_allowed_ips},
                      {"interface_addresses", {g.wg_address}},
                      {"keepalive", g.wg_keepalive}};
  }
  return ok(c);
}

Reply DemoApi::subscription(const Request& r) {
  Caller caller;
  if (auto refused = authenticate(r, caller)) return *refused;
  // A caller with an account, from the bearer token or the device, gets the personal plan;
  // everyone else gets the free one.
  const bool user = !caller.user.value_or(caller.device.account).empty();
  return ok({{"plan", user ? "personal" : "free"},
             {"is_active", true},
             {"expires_at", user ? json("2031-01-01T00:00:00Z") : json(nullptr)},
             {"auto_renew", user},
             {"traffic_limit_gb", user ? 0 : 10},
             {"traffic_used_gb", 0.25},
             {"devices_limit", user ? 5 : 1},
             {"devices_used", 1},
             {"can_upgrade", !user}});
}

void DemoApi::install(testing::TestBackend& server) {
  // Registers the full path under /api/v1/, but gives wrap the path without that prefix for
  // counting and the refresh check.
  auto route = [&](std::string method, std::string path, Handler h) {
    const std::string full = kApi + path;
    server.on(method, full, wrap(path, std::move(h)));
  };
  // Builds handlers that require device authentication and then return the same fixed JSON every
  // time.
  auto authed = [this](json answer) {
    return [this, answer = std::move(answer)](const Request& r) {
      Caller caller;
      if (auto refused = authenticate(r, caller)) return *refused;
      return ok(answer);
    };
  };
  route("POST", "client/devices/register", [this](const Request& r) { return register_device(r); });
  route("POST", "client/auth/otp/send", [this](const Request& r) { return send_otp(r); });
  route("POST", "client/auth/otp/verify", [this](const Request& r) { return verify_otp(r); });
  route("POST", std::string(kRefreshRoute), [this](const Request& r) { return refresh(r); });
  route("POST", "client/devices/logout", [this](const Request& r) { return logout(r); });
  route("GET", "profile", [this](const Request& r) { return profile(r); });
  route("GET", "client/gateways", [this](const Request& r) { return gateways(r); });
  // Each handler keeps a reference to its element of config_.gateways, so that vector must not
  // change after install.
  for (const auto& g : config_.gateways) {
    route("GET", fmt::format("client/gateways/{}/config", g.id), [this, &g](const Request& r) { return gateway_config(g, r); });
  }
  route("GET", "client/subscription", [this](const Request& r) { return subscription(r); });
  route("GET", "plans", [](const Request&) {
    const json free = {{"id", "free"}, {"name", "Free"}, {"price_monthly", 0}, {"price_yearly", 0}, {"currency", "USD"},
                       {"max_devices", 1}, {"server_tier_access", "free"}, {"features", json::array()}, {"tier", "free"}};
    const json personal = {{"id", "personal"}, {"name", "Personal"}, {"price_monthly", 9}, {"price_yearly", 90},
                           {"currency", "USD"}, {"max_devices", 5}, {"server_tier_access", "all"},
                           {"features", {"All servers", "5 devices"}}, {"tier", "personal"}};
    return ok({{"plans", {{"free", {free}}, {"personal", {personal}}}}});
  });
  route("GET", "client/version", [](const Request&) {
    return ok({{"latest_version", "0.5.0"}, {"download_url", ""}, {"update_available", false}, {"release_notes", ""}});
  });
  route("GET", "client/rule-set-profiles", authed({{"profiles", json::array()}}));
  route("GET", "client/rule-set-profiles/quota", authed({{"current", 0}, {"limit", 3}, {"allowed", true}}));
  route("GET", "client/rule-set-profiles/templates", authed({{"templates", json::array()}}));
  route("POST", "client/devices/console-link",
        authed({{"link", "https://console.tarvelo.invalid/session/demo"}, {"expires_in", 300}}));
}

// Takes a snapshot under the lock of the fault, delay, per-route counts, the 401 total and how
// many access sessions and devices exist.
Reply DemoApi::control_stats() {
  std::lock_guard lock(mutex_);
  json counts = json::object();
  for (const auto& [k, v] : counts_) counts[k] = v;
  const char* fault = fault_ == Fault::None          ? "none"
                      : fault_ == Fault::ServerError ? "5xx"
                      : fault_ == Fault::Down        ? "down"
                      : fault_ == Fault::Stall       ? "stall"
                                                     : "401";
  return ok({{"fault", fault},
             {"delay_ms", delay_.count()},
             {"requests", counts},
             {"unauthorized", unauthorized_},
             {"sessions", access_.size()},
             {"devices", devices_.size()}});
}

// These control routes are registered without wrap, so they are not counted and are never affected
// by the fault they set.
void DemoApi::install_control(testing::TestBackend& server, std::function<void(bool)> set_down) {
  struct Switch {
    const char* path;
    Fault fault;
  };
  for (const Switch s : {Switch{"/fault/none", Fault::None}, Switch{"/fault/5xx", Fault::ServerError},
                         Switch{"/fault/down", Fault::Down}, Switch{"/fault/stall", Fault::Stall},
                         Switch{"/fault/401", Fault::Unauthorized}}) {
    server.on("GET", s.path, [this, s, set_down](const Request&) {
      Fault before;
      {
        std::lock_guard lock(mutex_);
        before = fault_;
        fault_ = s.fault;
      }
      // set_down is called only when the fault changes into or out of Down, outside the lock;
      // repeating the same switch does not call it again.
      if (before == Fault::Down && s.fault != Fault::Down) set_down(false);
      if (before != Fault::Down && s.fault == Fault::Down) set_down(true);
      // Adding 7 skips the "/fault/" prefix, so "/fault/stall" is logged as "stall".
      log_line(fmt::format("control: fault {}", s.path + 7));
      return Reply::text(200, "ok\n");
    });
  }
  server.on("GET", "/delay", [this](const Request& r) {
    long ms = 0;
    // A query that does not start with "ms=", or a number that cannot be parsed, leaves 0, which
    // clears the delay; the upper limit is ten minutes.
    if (r.query.starts_with("ms=")) ms = std::strtol(r.query.c_str() + 3, nullptr, 10);
    if (ms < 0 || ms > 600000) return Reply::text(400, "ms out of range\n");
    std::lock_guard lock(mutex_);
    delay_ = std::chrono::milliseconds(ms);
    log_line(fmt::format("control: answers delayed by {} ms", ms));
    return Reply::text(200, "ok\n");
  });
  server.on("GET", "/expire-tokens", [this](const Request&) {
    std::lock_guard lock(mutex_);
    // Refresh tokens survive, so clients must refresh; /revoke-session below clears both maps, and
    // only a new sign-in helps.
    access_.clear();
    log_line("control: every access token expired (refresh tokens still good)");
    return Reply::text(200, "ok\n");
  });
  server.on("GET", "/revoke-session", [this](const Request&) {
    std::lock_guard lock(mutex_);
    access_.clear();
    refresh_.clear();
    log_line("control: every session revoked");
    return Reply::text(200, "ok\n");
  });
  for (const bool refused : {true, false}) {
    server.on("GET", refused ? "/refresh/5xx" : "/refresh/normal", [this, refused](const Request&) {
      std::lock_guard lock(mutex_);
      // The same handler serves both paths, differing only in the captured flag that refresh
      // reads.
      refresh_refused_ = refused;
      log_line(refused ? "control: token refreshes answered 503" : "control: token refreshes answered as usual");
      return Reply::text(200, "ok\n");
    });
  }
  server.on("GET", "/stats", [this](const Request&) { return control_stats(); });
  // Returns every secret handed out so far: gateway secrets, device keys, session tokens and
  // one-time codes.
  server.on("GET", "/issued", [this](const Request&) {
    std::lock_guard lock(mutex_);
    return ok(issued_);
  });
}

}  // namespace tarvelo::demo
