/*
 * Tests of the credential accessors on top of the platform store, run in StoreTest's sandbox,
 * where each key tarvelo/tarvelo/<name> lands in file_of(name) and in the fake vault. They pin the
 * defaults when nothing is stored, the exact texts the VPN mode and login flag accept, and the
 * per-mode gateway keys. They also cover grouped token save and clear, and the log lines each
 * accessor writes, including a dump that shows the API key only by length.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/auth/credential.hpp"
#include "store_fixture.hpp"

namespace tarvelo::testing {
namespace {

namespace credential = service::credential;
using service::VpnMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using KeysTest = StoreTest;

// With an empty store every getter falls back: no API key, logged out, Auto mode and no gateway
// for any mode.
TEST_F(KeysTest, NothingStoredGivesTheDefaults) {
  EXPECT_EQ(credential::target_for("api_key"), "tarvelo/tarvelo/api_key");
  EXPECT_FALSE(credential::has_api_key());
  EXPECT_EQ(credential::load_api_key(), std::nullopt);
  EXPECT_FALSE(credential::is_user_logged_in());
  EXPECT_EQ(credential::get_vpn_mode(), VpnMode::Auto);
  for (auto mode : {VpnMode::Auto, VpnMode::Global, VpnMode::Smart}) {
    EXPECT_EQ(credential::load_gateway_for_mode(mode), std::nullopt);
  }
}

TEST_F(KeysTest, EmptyApiKeyCountsAsPresent) {
  // The platform target is silenced so that only the accessor's own line is captured.
  LogCapture logs("tarvelo_service::credential=debug,tarvelo_service::credential::platform=off");
  // An empty string is stored and read back as present, which is distinct from absent.
  credential::save_api_key("");
  EXPECT_TRUE(credential::has_api_key());
  EXPECT_EQ(credential::load_api_key(), "");
  EXPECT_TRUE(logs.contains("DEBUG tarvelo_service::credential: api_key saved"));
}

TEST_F(KeysTest, VpnModeReadsOnlyExactTexts) {
  // Matching is exact and case-sensitive; anything else, including a trailing space or empty text,
  // reads as Auto.
  const std::pair<std::string, VpnMode> cases[] = {
      {"smart", VpnMode::Smart}, {"global", VpnMode::Global}, {"auto", VpnMode::Auto}, {"Smart", VpnMode::Auto},
      {"smart ", VpnMode::Auto}, {"", VpnMode::Auto},           {"GLOBAL", VpnMode::Auto},
  };
  for (const auto& [text, mode] : cases) {
    // Only the file is rewritten; a load prefers the file, so each case is read afresh rather than
    // from an earlier value.
    write_bytes(file_of("vpn_mode"), text);
    EXPECT_EQ(credential::get_vpn_mode(), mode) << text;
  }
  // set_vpn_mode writes the lower-case text.
  credential::set_vpn_mode(VpnMode::Global);
  EXPECT_EQ(read_bytes(file_of("vpn_mode")), "global");
  EXPECT_EQ(credential::get_vpn_mode(), VpnMode::Global);
  EXPECT_FALSE(std::filesystem::exists(file_of("gateway_auto")));  // the default is not written back
}

TEST_F(KeysTest, NodePerModeUsesItsOwnKey) {
  // Each mode has its own key gateway_<mode>, written to both the file and the vault; the other
  // modes stay empty.
  credential::save_gateway_for_mode(VpnMode::Smart, "node-7");
  EXPECT_EQ(read_bytes(file_of("gateway_smart")), "node-7");
  EXPECT_EQ(vault_->blob("tarvelo/tarvelo/gateway_smart"), "node-7");
  EXPECT_EQ(credential::load_gateway_for_mode(VpnMode::Smart), "node-7");
  EXPECT_EQ(credential::load_gateway_for_mode(VpnMode::Auto), std::nullopt);
  EXPECT_EQ(credential::load_gateway_for_mode(VpnMode::Global), std::nullopt);
}

TEST_F(KeysTest, LoginFlagIsTrueOnlyForTheExactText) {
  // Only the exact text "true" counts; a change of case, trailing whitespace, a newline, "1" and
  // "false" all read as false.
  const std::pair<std::string, bool> cases[] = {
      {"true", true}, {"True", false}, {"true ", false}, {"true\n", false}, {"1", false}, {"false", false},
  };
  for (const auto& [text, expected] : cases) {
    write_bytes(file_of("user_logged_in"), text);
    EXPECT_EQ(credential::is_user_logged_in(), expected) << text;
  }
  LogCapture logs("tarvelo_service::credential=trace,tarvelo_service::credential::platform=off");
  // The trace line shows the raw value in debug form, Some(...) or None, before the result.
  write_bytes(file_of("user_logged_in"), "true\n");
  credential::is_user_logged_in();
  std::filesystem::remove(file_of("user_logged_in"));
  credential::is_user_logged_in();
  EXPECT_THAT(logs.lines(), ElementsAre("TRACE tarvelo_service::credential: is_user_logged_in: raw=Some(\"true\\n\") → false",
                                        "TRACE tarvelo_service::credential: is_user_logged_in: raw=None → false"));
}

TEST_F(KeysTest, SetUserLoggedInTracesItsCallerOnlyAtDebug) {
  {
    // At info level nothing is logged, yet the value is still written.
    LogCapture logs("tarvelo_service=info");
    credential::set_user_logged_in(true);
    EXPECT_THAT(logs.lines(), IsEmpty());
    EXPECT_EQ(read_bytes(file_of("user_logged_in")), "true");
  }
  LogCapture logs("tarvelo_service::credential=debug,tarvelo_service::credential::platform=off");
  credential::set_user_logged_in(false);
  ASSERT_EQ(logs.lines().size(), 1u);
  // At debug a single line is logged, naming the argument and followed by the caller after a
  // newline.
  EXPECT_THAT(logs.lines()[0], ::testing::StartsWith("DEBUG tarvelo_service::credential: set_user_logged_in(false) called from:\n"));
  EXPECT_EQ(read_bytes(file_of("user_logged_in")), "false");
}

TEST_F(KeysTest, TokensAreSavedAndClearedAsAGroup) {
  credential::set_user_logged_in(true);
  credential::save_api_key("key");
  LogCapture logs("tarvelo_service::credential=debug,tarvelo_service::credential::platform=off");
  // Saving logs one line per token and a summary carrying the expiry; the expiry gets no separate
  // saved line.
  credential::save_tokens("acc", "ref", "2030-01-01T00:00:00Z");
  EXPECT_THAT(logs.lines(), ElementsAre("DEBUG tarvelo_service::credential: access_token saved",
                                        "DEBUG tarvelo_service::credential: refresh_token saved",
                                        "DEBUG tarvelo_service::credential: JWT tokens saved (expires_at=2030-01-01T00:00:00Z)"));
  EXPECT_EQ(read_bytes(file_of("access_token")), "acc");
  EXPECT_EQ(read_bytes(file_of("refresh_token")), "ref");
  EXPECT_EQ(read_bytes(file_of("token_expires_at")), "2030-01-01T00:00:00Z");

  logs.clear();
  vault_->clear_calls();
  credential::clear_tokens();
  EXPECT_THAT(logs.lines(), ElementsAre("DEBUG tarvelo_service::credential: JWT tokens cleared"));
  // The vault removals run in a fixed order: access token, refresh token, expiry.
  EXPECT_THAT(vault_->ops(), ElementsAre("remove tarvelo/tarvelo/access_token", "remove tarvelo/tarvelo/refresh_token",
                                         "remove tarvelo/tarvelo/token_expires_at"));
  for (const char* key : {"access_token", "refresh_token", "token_expires_at"}) {
    EXPECT_FALSE(std::filesystem::exists(file_of(key))) << key;
    EXPECT_EQ(vault_->blob(std::string("tarvelo/tarvelo/") + key), std::nullopt) << key;
  }
  // Clearing tokens leaves the login flag and API key alone, as on_session_expired does.
  EXPECT_TRUE(credential::is_user_logged_in());
  EXPECT_EQ(credential::load_api_key(), "key");
}

TEST_F(KeysTest, DumpShowsSecretsOnlyByLength) {
  // A 40-character key shows only as len=40 in the dump, never as its text.
  credential::save_api_key(std::string(40, 'k'));
  credential::set_vpn_mode(VpnMode::Smart);
  credential::save_gateway_for_mode(VpnMode::Smart, "n1");  // not part of the dump
  LogCapture logs("tarvelo_service::credential=info,tarvelo_service::credential::platform=off");
  credential::dump_state();
  // The dump lists the API key, login flag, the three token values and the VPN mode in that order;
  // absent values read MISSING.
  EXPECT_THAT(logs.lines(), ElementsAre("INFO tarvelo_service::credential: === Credential state dump ===",
                                        "INFO tarvelo_service::credential:   api_key: present (len=40)",
                                        "INFO tarvelo_service::credential:   user_logged_in: MISSING",
                                        "INFO tarvelo_service::credential:   access_token: MISSING",
                                        "INFO tarvelo_service::credential:   refresh_token: MISSING",
                                        "INFO tarvelo_service::credential:   token_expires_at: MISSING",
                                        "INFO tarvelo_service::credential:   vpn_mode: smart",
                                        "INFO tarvelo_service::credential: ============================="));
}

}  // namespace
}  // namespace tarvelo::testing
