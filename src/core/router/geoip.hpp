#pragma once
// Country lookups in a database in the MaxMind DB format.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/net/ip.hpp"

struct MMDB_s;

namespace tarvelo::core {

// An open MaxMind DB file (read-only, safe to share between threads).
class MaxMindDb {
 public:
  // Opens the file; the error text is the library's.
  static std::expected<std::shared_ptr<MaxMindDb>, std::string> open(const std::string& path);
  ~MaxMindDb();
  MaxMindDb(const MaxMindDb&) = delete;
  MaxMindDb& operator=(const MaxMindDb&) = delete;

  // The ISO code of the address's country record, or one of the error texts
  // "IP {} not found in database", "Failed to decode country data: {}",
  // "Failed to lookup IP {}: {}", "No country code for IP {}".
  std::expected<std::string, std::string> lookup_country(const IpAddress& ip) const;

 private:
  MaxMindDb();
  std::unique_ptr<MMDB_s> db_;
};

// The router's GeoIP database.
class GeoIpDatabase {
 public:
  explicit GeoIpDatabase(std::shared_ptr<const MaxMindDb> database) : database_(std::move(database)) {}
  std::expected<std::string, std::string> lookup_country(const IpAddress& ip) const {
    return database_->lookup_country(ip);
  }

 private:
  std::shared_ptr<const MaxMindDb> database_;
};

// The address's country code, or none on a missing record, a missing code or any error.
std::optional<std::string> geoip_country_code(const MaxMindDb& database, const IpAddress& ip);

}  // namespace tarvelo::core
