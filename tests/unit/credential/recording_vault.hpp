/*
 * Keeps credentials in a std::map keyed by the exact target string, so lookups here depend on
 * letter case. Each write, read and remove first appends a Call under mutex_ and only then checks
 * its fail_ field. A scripted failure is therefore still recorded, and a failed write stores
 * nothing. put seeds entries without touching the call log. calls, ops, blob and clear_calls let a
 * test inspect or reset what happened.
 */
#pragma once
// A Credential Manager that keeps its entries in memory and records every call, with failures that
// a test can script per operation.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_vault.hpp"

namespace tarvelo::testing {

class RecordingVault final : public platform::CredentialVault {
 public:
  // credential is set only for writes and holds the Credential exactly as passed.
  struct Call {
    std::string op;  // "write", "read", "remove"
    std::string target;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::optional<platform::Credential> credential;  // for writes
  };

  std::expected<void, platform::Win32Error> write(const platform::Credential& c, std::uint32_t flags) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"write", c.target_name, c.type, flags, c});
    if (fail_write) return std::unexpected(*fail_write);
    entries_[c.target_name] = c;
    return {};
  }
  std::expected<platform::Credential, platform::Win32Error> read(std::string_view target, std::uint32_t type,
                                                                 std::uint32_t flags) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"read", std::string(target), type, flags, std::nullopt});
    if (fail_read) return std::unexpected(*fail_read);
    auto it = entries_.find(std::string(target));
    // A target never written, or already removed, reports kErrorNotFound.
    if (it == entries_.end()) return std::unexpected(platform::Win32Error{platform::kErrorNotFound});
    return it->second;
  }
  std::expected<void, platform::Win32Error> remove(std::string_view target, std::uint32_t type,
                                                   std::uint32_t flags) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"remove", std::string(target), type, flags, std::nullopt});
    if (fail_remove) return std::unexpected(*fail_remove);
    // erase returns 0 when no entry exists, which becomes kErrorNotFound.
    if (entries_.erase(std::string(target)) == 0) return std::unexpected(platform::Win32Error{platform::kErrorNotFound});
    return {};
  }

  // Puts an entry in place without recording a call.
  void put(const std::string& target, const std::string& blob) {
    std::lock_guard lock(mutex_);
    // The seeded entry has user_name tarvelo and keeps the Credential's defaults for every other
    // field.
    platform::Credential c;
    c.target_name = target;
    c.blob = blob;
    c.user_name = "tarvelo";
    entries_[target] = c;
  }
  // Returns the stored blob, or nullopt when the target has no entry.
  std::optional<std::string> blob(const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::nullopt;
    return it->second.blob;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it while other threads keep recording.
    return calls_;
  }
  // The operations recorded so far, as "op target".
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.op + " " + c.target);
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Tests set these directly. They are read under mutex_ but not written under it, so set them
  // while no other thread is calling the vault.
  std::optional<platform::Win32Error> fail_write;
  std::optional<platform::Win32Error> fail_read;
  std::optional<platform::Win32Error> fail_remove;

 private:
  // mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, platform::Credential> entries_;
  std::vector<Call> calls_;
};

}  // namespace tarvelo::testing
