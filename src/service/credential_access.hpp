#pragma once
// The credential accessors the host uses (the inline commands and the start-up fallback), over the
// credential store of service/auth.
//
// The status reply reads the stored mode and the node chosen for it on every "get_status", which
// the user interface sends many times a second. Those two values are kept in memory: the service
// itself writes the store through this object, and any other writer (another part of the service,
// another process) is noticed by one cheap check per read, a stat of the credential folder: every
// store write replaces a file there (a rename) or removes one, which changes the folder's times.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <time.h>

#include "service/auth/vpn_mode.hpp"

namespace tarvelo::service {

// What the status reply shows of the store.
struct StatusValues {
  VpnMode mode = VpnMode::Auto;
  std::optional<std::string> node;  // the node stored for `mode`
  friend bool operator==(const StatusValues&, const StatusValues&) = default;
};

// The credential store's accessors used by the host. Failures are logged by the store.
class CredentialAccess {
 public:
  virtual ~CredentialAccess() = default;
  virtual VpnMode get_vpn_mode() = 0;
  virtual void set_vpn_mode(VpnMode mode) = 0;
  virtual void save_gateway_for_mode(VpnMode mode, std::string_view node_id) = 0;
  virtual std::optional<std::string> load_gateway_for_mode(VpnMode mode) = 0;
  // The mode and the node stored for it, read together.
  virtual StatusValues status_values() {
    StatusValues values;
    values.mode = get_vpn_mode();
    values.node = load_gateway_for_mode(values.mode);
    return values;
  }
  virtual std::optional<std::string> load_api_key() = 0;
  virtual void save_api_key(std::string_view key) = 0;
  virtual void set_user_logged_in(bool logged_in) = 0;
  // Removes the stored access token, refresh token and expiry time.
  virtual void clear_session_tokens() = 0;
  virtual std::string get_device_fingerprint() = 0;
};

// The accessors over the credential store, with the status values kept in memory.
class StoreCredentials final : public CredentialAccess {
 public:
  // `folder`: the store's folder, whose times tell of changes (default: the store's own).
  StoreCredentials();
  explicit StoreCredentials(std::filesystem::path folder);

  VpnMode get_vpn_mode() override;
  void set_vpn_mode(VpnMode mode) override;
  void save_gateway_for_mode(VpnMode mode, std::string_view node_id) override;
  std::optional<std::string> load_gateway_for_mode(VpnMode mode) override;
  StatusValues status_values() override;
  std::optional<std::string> load_api_key() override;
  void save_api_key(std::string_view key) override;
  void set_user_logged_in(bool logged_in) override;
  void clear_session_tokens() override;
  std::string get_device_fingerprint() override;

  // How many times the status values were read from the store (for tests).
  std::uint64_t store_reads() const;

 private:
  // What a stat of the folder says; equal stamps mean no file in it was replaced or removed.
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& o) const;
  };
  Stamp stamp() const;
  // Whether a write after `read_at` is sure to change a stamp taken then: file times have the
  // kernel's coarse clock granularity, so a stamp younger than that could be repeated.
  static bool settled(const Stamp& stamp, const timespec& read_at);
  void invalidate();

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::optional<StatusValues> values_;  // valid while the folder's stamp is `values_stamp_`
  Stamp values_stamp_;
  std::uint64_t store_reads_ = 0;
};

}  // namespace tarvelo::service
