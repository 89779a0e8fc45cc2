// The token refresher of an OAuth2 backend: it hands out a valid access
// token, refreshes the held token with the refresh-token grant when it has
// expired or been invalidated, and reports every new token through a save
// callback, which the factory's opener wires to the stored backend row.
//
// One mutex per refresher guards the held token and the callback and is
// held across a whole refresh (round trips and retry waits included), so
// that concurrent callers queue behind one refresh and all receive the
// token it produced. The save callback runs with the mutex held, on the
// task that triggered the refresh: it must not call back into the same
// refresher. Any number of tasks may call one refresher.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cloud {

// The refresher's fixed settings. RefreshToken is the one given at
// construction; refreshes use the held token's own.
struct OAuth2Config {
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;  // sent only when not empty
  std::string RefreshToken;
};

// What a refresher needs besides its settings; absent members take the
// process's own (the system clock, and an HTTP client with a 30 s limit per
// request that dials over IPv4 with a 10 s connect limit and chooses its
// proxy with proxyFromEnvironmentOrSystem).
struct TokenRefresherDeps {
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<httpclient::Client> client;
};

using TokenSaveFunc = std::function<void(const OAuth2Token&)>;

class TokenRefresher {
 public:
  TokenRefresher(OAuth2Config cfg, std::optional<OAuth2Token> token, TokenSaveFunc onSave, TokenRefresherDeps deps);

  // The held token, or none.
  std::optional<OAuth2Token> Token();
  // A valid access token, refreshing first when the held one has expired.
  // Errors: "oauth2: no valid token and no refresh token available" (no
  // request made) or "oauth2: refresh token: %w" around the refresh's
  // failure; a failed refresh keeps the held token.
  base::Result<std::string> AccessToken(const base::Context& ctx);
  // Makes tok the held token (with an obtained time of now when it has
  // none); the save callback is not called.
  void UpdateToken(OAuth2Token tok);
  // The held token counts as expired from now on.
  void InvalidateToken();
  void SetOnSave(TokenSaveFunc onSave);

 private:
  base::Result<OAuth2Token> refreshLocked(const base::Context& ctx);

  OAuth2Config cfg_;
  std::optional<OAuth2Token> token_;
  std::mutex mu_;
  std::shared_ptr<httpclient::Client> client_;
  TokenSaveFunc onSave_;
  std::shared_ptr<base::Clock> clock_;
};

// Never fails. A token without an obtained time gets now.
std::shared_ptr<TokenRefresher> NewTokenRefresher(const std::string& tokenURL, const std::string& clientID,
                                                  const std::string& clientSecret, const std::string& refreshToken,
                                                  std::optional<OAuth2Token> token, TokenSaveFunc onSave,
                                                  TokenRefresherDeps deps = {});

// An OAuth2 error answer's "error" and "error_description" ("code:
// description", at most 300 characters), for a failure's text; nothing
// else of the body (which may echo a token) is kept. Empty when the body
// holds neither.
std::string oauthErrorText(const std::string& body);

// The client of token requests: 30 s per request, IPv4 with a 10 s connect
// limit, the proxy of proxyFromEnvironmentOrSystem.
std::shared_ptr<httpclient::Client> newOAuth2HTTPClient();

// The form encoding of Go's url.Values: keys in ascending order, each key
// and value query-escaped ("+" for a space).
std::string encodeForm(const std::map<std::string, std::string>& form);

}  // namespace tarnel::cloud
