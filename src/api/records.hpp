#pragma once
// Every record of the backend API, declared once each as a field table (see
// "common/json_record.hpp" for the reading and writing rules):
//
//   auto cfg = json::from_text<api::GatewayConfigResponse>(body);  // expected<record, json::Error>
//   std::string body = json::to_text(api::SendOtpRequest{email});   // compact JSON
//
// A reader error holds only the reader's message and position, never the body that was read.

#include "api/records_account.hpp"   // IWYU pragma: export
#include "api/records_auth.hpp"      // IWYU pragma: export
#include "api/records_common.hpp"    // IWYU pragma: export
#include "api/records_gateway.hpp"   // IWYU pragma: export
#include "api/records_ruleset.hpp"   // IWYU pragma: export
