#include "service/credential_access.hpp"

#include <sys/stat.h>

#include "service/auth/credential.hpp"
#include "service/auth/credential_platform.hpp"
#include "service/auth/fingerprint.hpp"

namespace tarvelo::service {

namespace {

// File times come from the kernel's coarse clock: changes less than one tick apart can carry the
// same time. A generous multiple of the tick.
constexpr long kSettleNanos = 100'000'000;

long long nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

}  // namespace

bool StoreCredentials::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && nanos(mtime) == nanos(o.mtime) &&
         nanos(ctime) == nanos(o.ctime);
}

StoreCredentials::StoreCredentials() : StoreCredentials(credential::platform::file_path("x").parent_path()) {}

StoreCredentials::StoreCredentials(std::filesystem::path folder) : folder_(std::move(folder)) {}

StoreCredentials::Stamp StoreCredentials::stamp() const {
  struct stat st {};
  Stamp s;
  if (::stat(folder_.c_str(), &st) != 0) return s;  // no folder: a folder made later changes this
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool StoreCredentials::settled(const Stamp& stamp, const timespec& read_at) {
  if (!stamp.exists) return true;
  const long long newest = std::max(nanos(stamp.mtime), nanos(stamp.ctime));
  return nanos(read_at) - newest > kSettleNanos;
}

void StoreCredentials::invalidate() {
  std::lock_guard lock(mutex_);
  values_.reset();
}

StatusValues StoreCredentials::status_values() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const Stamp current = stamp();
  {
    std::lock_guard lock(mutex_);
    if (values_ && current == values_stamp_) return *values_;
  }
  // Read after the stamp: a write from here on changes the folder's times (once the stamp has
  // settled), so the values below are never kept past a change.
  StatusValues values;
  values.mode = credential::get_vpn_mode();
  values.node = credential::load_gateway_for_mode(values.mode);
  std::lock_guard lock(mutex_);
  ++store_reads_;
  if (settled(current, now)) {
    values_ = values;
    values_stamp_ = current;
  } else {
    values_.reset();
  }
  return values;
}

VpnMode StoreCredentials::get_vpn_mode() { return status_values().mode; }

void StoreCredentials::set_vpn_mode(VpnMode mode) {
  credential::set_vpn_mode(mode);
  invalidate();
}

void StoreCredentials::save_gateway_for_mode(VpnMode mode, std::string_view node_id) {
  credential::save_gateway_for_mode(mode, node_id);
  invalidate();
}

std::optional<std::string> StoreCredentials::load_gateway_for_mode(VpnMode mode) {
  auto values = status_values();
  if (values.mode == mode) return std::move(values.node);
  return credential::load_gateway_for_mode(mode);
}

std::optional<std::string> StoreCredentials::load_api_key() { return credential::load_api_key(); }
void StoreCredentials::save_api_key(std::string_view key) { credential::save_api_key(key); }
void StoreCredentials::set_user_logged_in(bool logged_in) { credential::set_user_logged_in(logged_in); }
void StoreCredentials::clear_session_tokens() { credential::clear_tokens(); }
std::string StoreCredentials::get_device_fingerprint() { return fingerprint::get_device_fingerprint(); }

std::uint64_t StoreCredentials::store_reads() const {
  std::lock_guard lock(mutex_);
  return store_reads_;
}

}  // namespace tarvelo::service
