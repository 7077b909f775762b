/*
 * Wraps an opened MaxMind DB file and reads the country ISO code for an IP address from it. The
 * address is turned into a socket address for the library's lookup. The entry's "country" map and
 * then its "iso_code" string are read in two steps, each with its own error cases.
 * geoip_country_code keeps only the code and drops any error text.
 */
#include "core/router/geoip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>
#include <maxminddb.h>

namespace tarvelo::core {

MaxMindDb::MaxMindDb() : db_(std::make_unique<MMDB_s>()) {}

MaxMindDb::~MaxMindDb() {
  // db_ is null only after a failed open, so the library close runs only on a database it opened.
  if (db_) MMDB_close(db_.get());
}

std::expected<std::shared_ptr<MaxMindDb>, std::string> MaxMindDb::open(const std::string& path) {
  // Built with new because the constructor is private.
  std::shared_ptr<MaxMindDb> db(new MaxMindDb());
  // The library maps the file into memory rather than reading it in.
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db->db_.get());
  if (status != MMDB_SUCCESS) {
    db->db_.reset();  // nothing to close
    return std::unexpected(std::string(MMDB_strerror(status)));
  }
  return db;
}

std::expected<std::string, std::string> MaxMindDb::lookup_country(const IpAddress& ip) const {
  // The zeroed storage leaves the port and all other fields at zero; only the family and the 4 or
  // 16 address bytes are set.
  sockaddr_storage storage{};
  if (ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, ip.bytes().data(), 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip.bytes().data(), 16);
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr*>(&storage), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS) {
    return std::unexpected(fmt::format("Failed to lookup IP {}: {}", ip.to_string(), MMDB_strerror(mmdb_error)));
  }
  if (!result.found_entry) return std::unexpected(fmt::format("IP {} not found in database", ip.to_string()));

  const auto no_code = [&] { return std::unexpected(fmt::format("No country code for IP {}", ip.to_string())); };
  MMDB_entry_data_s data{};
  int status = MMDB_get_value(&result.entry, &data, "country", nullptr);
  // A record without a country, or with an empty one, counts as having no code rather than as a
  // decoding error.
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR || (status == MMDB_SUCCESS && !data.has_data)) return no_code();
  if (status != MMDB_SUCCESS) {
    return std::unexpected(fmt::format("Failed to decode country data: {}", MMDB_strerror(status)));
  }
  if (data.type != MMDB_DATA_TYPE_MAP) {
    return std::unexpected(fmt::format("Failed to decode country data: {}", "country is not a map"));
  }
  status = MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR || (status == MMDB_SUCCESS && !data.has_data)) return no_code();
  if (status != MMDB_SUCCESS) {
    return std::unexpected(fmt::format("Failed to decode country data: {}", MMDB_strerror(status)));
  }
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return std::unexpected(fmt::format("Failed to decode country data: {}", "iso_code is not a string"));
  }
  // The library gives the string with a length, so exactly data_size bytes are copied.
  return std::string(data.utf8_string, data.data_size);
}

std::optional<std::string> geoip_country_code(const MaxMindDb& database, const IpAddress& ip) {
  auto code = database.lookup_country(ip);
  if (!code) return std::nullopt;
  return std::move(*code);
}

}  // namespace tarvelo::core
