#pragma once
// The two callbacks through which the backend client's own token refresh reaches the credential
// store. Installed by the start-up bodies right after the client is created:
//   client->set_on_tokens_refreshed(auth::on_tokens_refreshed);
//   client->set_on_session_expired(auth::on_session_expired);
// Both capture nothing, may run on any thread (several at once) and take no lock of the client.

#include <string>

namespace tarvelo::service::auth {

// Stores the refreshed access token, refresh token and expiry text (as the backend sent it).
void on_tokens_refreshed(const std::string& access_token, const std::string& refresh_token,
                         const std::string& expires_at);

// The backend refused the refresh token: removes the three stored token keys. The device key and
// the login flag stay; the next start-up authentication reconciles the flag.
void on_session_expired();

}  // namespace tarvelo::service::auth
