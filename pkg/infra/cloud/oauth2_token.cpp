// Access tokens handed out and refreshed with the refresh-token grant.
#include "pkg/infra/cloud/oauth2_token.h"

#include <map>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/cloud/proxy.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/cloud/url.h"

namespace tarnel::cloud {

// Keeps an OAuth2 access token usable by trading the held refresh token for new ones. AccessToken
// answers from the held token while it is unexpired; otherwise refreshLocked posts an encodeForm
// body to the token URL under withRetry and replaces the held token once an answer with an access
// token has been decoded. The held token and the save callback are shared state behind mu_, so
// refreshLocked needs the mutex held by its caller. oauthErrorText boils a refused refresh down to
// the text that goes into the returned error.
std::string oauthErrorText(const std::string& body) {
  auto j = base::JsonParse(body);
  if (!j.ok() || !j->is_object()) return "";
  std::string code, description;
  if (auto* e = base::JsonFind(*j, "error"); e != nullptr && e->is_string()) code = e->get<std::string>();
  if (auto* d = base::JsonFind(*j, "error_description"); d != nullptr && d->is_string()) {
    description = d->get<std::string>();
  }
  std::string text = code;
  // The colon appears only between two parts: "invalid_grant" with "expired" gives "invalid_grant:
  // expired", while a description without a code stands alone.
  if (!description.empty()) text += (text.empty() ? "" : ": ") + description;
  constexpr size_t kMax = 300;
  // The limit counts bytes and the dots come on top, so a text of 350 bytes comes out as 303.
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

std::shared_ptr<httpclient::Client> newOAuth2HTTPClient() {
  httpclient::Options o;
  o.timeout = std::chrono::seconds(30);
  o.connectTimeout = std::chrono::seconds(10);
  o.ipv4Only = true;
  o.proxy = proxyFromEnvironmentOrSystem;
  return httpclient::New(o);
}

std::string encodeForm(const std::map<std::string, std::string>& form) {
  auto escape = [](const std::string& s) {
    std::string out;
    // Bytes are taken as unsigned so that those above 0x7F format as two hex digits instead of a
    // sign-extended number: "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out += base::Format("%%%02X", static_cast<unsigned>(c));
      }
    }
    return out;
  };
  std::string out;
  // The map gives the ascending key order. A form of b = "x y" and a = "1&2" becomes
  // "a=1%262&b=x+y".
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += "&";
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

TokenRefresher::TokenRefresher(OAuth2Config cfg, std::optional<OAuth2Token> token, TokenSaveFunc onSave,
                               TokenRefresherDeps deps)
    : cfg_(std::move(cfg)),
      token_(std::move(token)),
      client_(deps.client ? std::move(deps.client) : newOAuth2HTTPClient()),
      onSave_(std::move(onSave)),
      clock_(deps.clock ? std::move(deps.clock) : base::SystemClock()) {
  // InvalidateToken uses the zero time as its mark for an expired token, so a token that arrives
  // without a time is stamped to keep it from being taken for an invalidated one.
  if (token_ && token_->obtainedAt.IsZero()) token_->obtainedAt = clock_->Now();
}

std::optional<OAuth2Token> TokenRefresher::Token() {
  std::lock_guard l(mu_);
  return token_;
}

base::Result<std::string> TokenRefresher::AccessToken(const base::Context& ctx) {
  std::lock_guard l(mu_);
  // The check runs under the same lock as the refresh, so a caller that waited for another's
  // refresh finds the new token here and sends nothing.
  if (token_ && !token_->IsExpired(clock_->Now())) return token_->AccessToken;
  base::Log().Debug("OAuth2 token expired or nil, attempting refresh", {{"component", "cloud"}});
  // This also guards refreshLocked, which dereferences token_ without looking. The refresh token
  // in cfg_ is no fallback for an empty one in the held token.
  if (!token_ || token_->RefreshToken.empty())
    return base::Error("oauth2: no valid token and no refresh token available");
  auto fresh = refreshLocked(ctx);
  if (!fresh.ok()) return base::Errorf("oauth2: refresh token: %w", fresh.error());
  return fresh->AccessToken;
}

void TokenRefresher::UpdateToken(OAuth2Token tok) {
  std::lock_guard l(mu_);
  if (tok.obtainedAt.IsZero()) tok.obtainedAt = clock_->Now();
  token_ = std::move(tok);
}

void TokenRefresher::InvalidateToken() {
  std::lock_guard l(mu_);
  // Only the time is cleared; the refresh token stays, since the next AccessToken needs it.
  if (token_) token_->obtainedAt = base::Time();
}

void TokenRefresher::SetOnSave(TokenSaveFunc onSave) {
  std::lock_guard l(mu_);
  onSave_ = std::move(onSave);
}

base::Result<OAuth2Token> TokenRefresher::refreshLocked(const base::Context& ctx) {
  std::map<std::string, std::string> form = {
      {"grant_type", "refresh_token"}, {"refresh_token", token_->RefreshToken}, {"client_id", cfg_.ClientID}};
  if (!cfg_.ClientSecret.empty()) form["client_secret"] = cfg_.ClientSecret;
  const std::string body = encodeForm(form);
  // The URL is checked ahead of withRetry, so a malformed setting fails at once instead of going
  // through the retry policy.
  if (auto u = ParseURL(cfg_.TokenURL); !u.ok() || u->Host.empty()) {
    return base::Errorf("create refresh request: %w",
                        u.ok() ? base::Errorf("no host in %q", cfg_.TokenURL) : u.error());
  }
  OAuth2Token fresh;
  base::Status st = withRetry(
      ctx, DefaultRetryPolicy(),
      [&]() -> base::Status {
        httpclient::Request req{"POST", cfg_.TokenURL, {{"Content-Type", "application/x-www-form-urlencoded"}}, body};
        auto resp = client_->Do(ctx, req, 1 << 20);
        if (!resp.ok()) return base::Errorf("refresh request: %w", resp.error());
        if (resp->status != 200) {
          base::Log().Error("OAuth2 refresh failed", {{"component", "cloud"},
                                                      {"status", resp->status},
                                                      {"body_len", static_cast<int64_t>(resp->body.size())}});
          const std::string why = oauthErrorText(resp->body);
          if (why.empty()) return base::Errorf("refresh failed with status %d", resp->status);
          return base::Errorf("refresh failed with status %d: %s", resp->status, why);
        }
        auto j = base::JsonParse(resp->body);
        if (!j.ok()) return base::Errorf("decode token response: %w", j.error());
        OAuth2Token t;
        if (auto dec = FromJson(*j, clock_->Now(), &t); !dec.ok()) {
          return base::Errorf("decode token response: %w", dec.error());
        }
        // An answer without an access token would replace the stored one
        // with nothing.
        if (t.AccessToken.empty()) return base::Error("decode token response: no access_token in the answer");
        fresh = std::move(t);
        return base::OkStatus();
      },
      *clock_);
  if (!st.ok()) return st.error();
  // A server may leave the refresh token out of its answer when the old one stays valid. Without
  // this copy the next expiry would end in "no refresh token available".
  if (fresh.RefreshToken.empty()) fresh.RefreshToken = token_->RefreshToken;
  fresh.obtainedAt = clock_->Now();
  token_ = fresh;
  // TokenSaveFunc returns nothing, so a save that did not work cannot be seen here, and the new
  // token is already the held one.
  if (onSave_) onSave_(fresh);
  base::Log().Info("OAuth2 token refreshed",
                   {{"component", "cloud"}, {"token_url", httpclient::RedactURL(cfg_.TokenURL)}});
  return fresh;
}

std::shared_ptr<TokenRefresher> NewTokenRefresher(const std::string& tokenURL, const std::string& clientID,
                                                  const std::string& clientSecret, const std::string& refreshToken,
                                                  std::optional<OAuth2Token> token, TokenSaveFunc onSave,
                                                  TokenRefresherDeps deps) {
  return std::make_shared<TokenRefresher>(OAuth2Config{tokenURL, clientID, clientSecret, refreshToken},
                                          std::move(token), std::move(onSave), std::move(deps));
}

}  // namespace tarnel::cloud
