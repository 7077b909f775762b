/*
 * Tests of the two token callbacks in the StoreTest sandbox. A refresh writes the three token
 * values to their store files and logs the expiry. An expired session clears just those three
 * values from both file and vault, while the API key and login flag stay.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/auth/auth_tokens.hpp"
#include "service/auth/credential.hpp"
#include "store_fixture.hpp"

namespace tarvelo::testing {
namespace {

namespace auth = service::auth;
namespace credential = service::credential;
using ::testing::ElementsAre;

using TokenCallbacksTest = StoreTest;

TEST_F(TokenCallbacksTest, RefreshedTokensArePersisted) {
  LogCapture logs("tarvelo_service::auth=trace");
  // Access token, refresh token and expiry are written verbatim, one per key.
  auth::on_tokens_refreshed("A", "R", "2031-05-06T07:08:09Z");
  EXPECT_EQ(read_bytes(file_of("access_token")), "A");
  EXPECT_EQ(read_bytes(file_of("refresh_token")), "R");
  EXPECT_EQ(read_bytes(file_of("token_expires_at")), "2031-05-06T07:08:09Z");
  EXPECT_THAT(logs.lines(),
              ElementsAre("INFO tarvelo_service::auth: 401 interceptor: tokens persisted (expires_at=2031-05-06T07:08:09Z)"));
}

TEST_F(TokenCallbacksTest, ExpiredSessionClearsOnlyTheTokens) {
  credential::save_api_key("key");
  credential::set_user_logged_in(true);
  credential::save_tokens("A", "R", "E");
  LogCapture logs("tarvelo_service::auth=trace");
  // Called twice to show it repeats cleanly on an already-empty store; each call logs its warning
  // again.
  for (int i = 0; i < 2; ++i) auth::on_session_expired();
  for (const char* key : {"access_token", "refresh_token", "token_expires_at"}) {
    EXPECT_FALSE(std::filesystem::exists(file_of(key))) << key;
    EXPECT_EQ(vault_->blob(std::string("tarvelo/tarvelo/") + key), std::nullopt) << key;
  }
  EXPECT_EQ(credential::load_api_key(), "key");
  EXPECT_TRUE(credential::is_user_logged_in());
  const std::string line =
      "WARN tarvelo_service::auth: 401 interceptor: session expired, cleared tokens (login state preserved for reconciliation)";
  EXPECT_THAT(logs.lines(), ElementsAre(line, line));
}

}  // namespace
}  // namespace tarvelo::testing
