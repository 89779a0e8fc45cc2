// Token expiry and JSON, token write-back and the opener of cloud
// repository paths.
#include "pkg/domain/cloud/backend.h"

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::cloud {

void ClearSensitive(BackendConfig* cfg) {
  // A secret field added to the settings stays filled until it is listed here as well.
  for (std::string* secret : {&cfg->AccessKey, &cfg->SecretKey, &cfg->Password, &cfg->PrivateKey, &cfg->ClientSecret,
                              &cfg->AccessToken, &cfg->RefreshToken}) {
    secret->clear();
  }
}

bool OAuth2Token::IsExpired(base::Time now) const {
  if (obtainedAt.IsZero()) return true;
  // In whole seconds: a provider's lifetime may be beyond what a duration
  // in nanoseconds holds.
  const int64_t age = std::chrono::floor<std::chrono::seconds>(now.Sub(obtainedAt)).count();
  // A lifetime of 3600 s counts as expired from age 3300 on, which leaves time to refresh before
  // the real end. With a lifetime of 200 s the limit is -100, so age 0 already passes it.
  if (ExpiresIn > 0) return age >= ExpiresIn - 300;
  // The same limit that a lifetime of 3600 s would give.
  return age >= 3300;
}

int64_t OAuth2Token::ExpiresAt() const {
  // Saturating, because a huge lifetime added to the Unix time could overflow int64. Without a
  // lifetime the result is the obtained time itself, not 0.
  return obtainedAt.IsZero() ? 0 : base::SaturatingAdd(obtainedAt.Unix(), ExpiresIn);
}

base::Json ToJson(const OAuth2Token& t) {
  base::Json j = base::Json::object();
  j["access_token"] = t.AccessToken;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  if (t.ExpiresIn != 0) j["expires_in"] = t.ExpiresIn;
  if (!t.Scope.empty()) j["scope"] = t.Scope;
  // Tests the Unix value and not IsZero, so a token without an obtained time writes a negative
  // number. FromJson does not take that back as a time: it uses its now instead, and the token
  // then counts as freshly obtained.
  if (t.obtainedAt.Unix() != 0) j["obtained_at"] = t.obtainedAt.Unix();
  return j;
}

base::Status FromJson(const base::Json& j, base::Time now, OAuth2Token* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "cloud.OAuth2Token");
  // Filled locally and moved out only at the end, so a field that fails to read leaves *out
  // untouched.
  OAuth2Token t;
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "access_token", &t.AccessToken));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "token_type", &t.TokenType));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "refresh_token", &t.RefreshToken));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "expires_in", &t.ExpiresIn));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "scope", &t.Scope));
  int64_t obtained = 0;
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "obtained_at", &obtained));
  t.obtainedAt = obtained > 0 ? base::Time::FromUnix(obtained) : now;
  *out = std::move(t);
  return base::OkStatus();
}

void ApplyRefreshedToken(BackendConfig* cfg, const OAuth2Token& tok) {
  cfg->AccessToken = tok.AccessToken;
  cfg->TokenExpiry = tok.ExpiresAt();
  // A refresh answer may bring no new refresh token; overwriting the stored one with nothing would
  // make the next refresh impossible.
  if (!tok.RefreshToken.empty()) cfg->RefreshToken = tok.RefreshToken;
}

void SaveRefreshedToken(repository::CloudBackendRepo& store, int64_t backend_id, const OAuth2Token& tok) {
  // A background context, so that cancelling the operation during which the token was refreshed
  // does not cancel the save.
  auto bg = base::Context::Background();
  auto rec = store.GetByID(bg, backend_id);
  if (!rec.ok()) {
    base::Log().Warn("failed to persist refreshed OAuth2 token",
                     {{"component", "cloud"}, {"backend_id", backend_id}, {"error", rec.error()}});
    return;
  }
  if (!rec->has_value()) return;
  // The record is read anew and only its token fields change, so settings edited since the backend
  // was opened are kept. The double dereference goes through the Result and then the optional,
  // both checked above.
  repository::CloudBackend b = **rec;
  ApplyRefreshedToken(&b.Config, tok);
  auto st = store.Update(bg, b);
  if (!st.ok()) {
    base::Log().Warn("failed to persist refreshed OAuth2 token",
                     {{"component", "cloud"}, {"backend_id", backend_id}, {"error", st.error()}});
    return;
  }
  base::Log().Debug("OAuth2 token persisted to database",
                    {{"component", "cloud"}, {"backend_id", backend_id}, {"expires_at", b.Config.TokenExpiry}});
}

base::Result<std::shared_ptr<Backend>> CreateBackendFromCloudPath(const base::Context& ctx,
                                                                  std::shared_ptr<repository::CloudBackendRepo> store,
                                                                  BackendFactory* factory, const std::string& path,
                                                                  const std::string& cache_dir) {
  auto parsed = repository::ParseCloudPath(path);
  // Checked before the store, so a bad path gets the ErrBackendNotFound kind even when no store is
  // configured.
  if (parsed.BackendID <= 0)
    return base::Error::OfKind(ErrBackendNotFound, base::Format("invalid cloud path: %s", path));
  if (!store) return base::Error("cloud backend repo not configured");
  auto rec = store->GetByID(ctx, parsed.BackendID);
  if (!rec.ok()) return base::Errorf("cloud backend %d not found: %w", parsed.BackendID, rec.error());
  if (!rec->has_value()) {
    return base::Error::OfKind(ErrBackendNotFound, base::Format("cloud backend %d not found", parsed.BackendID));
  }
  if (!factory) return base::Errorf("create cloud backend %d: no backend factory", parsed.BackendID);
  // The folder from the path replaces the base path of the record, so several repositories can
  // share one backend record under different folders.
  auto backend = factory->Create(CloudConfigFromBackend(**rec, parsed.Folder), cache_dir);
  if (!backend.ok())
    return base::Error::Wrap(base::Format("create cloud backend %d", parsed.BackendID), backend.error());
  // OAuth2Backend is not a base of Backend, so the cast asks the concrete object; a backend
  // without OAuth2 gives null and gets no callback.
  if (auto* oauth = dynamic_cast<OAuth2Backend*>(backend->get())) {
    // The callback lives inside the backend and must not keep the store alive. Once the store is
    // gone, lock() gives null and the save is skipped. The id is copied because parsed ends with
    // this function.
    std::weak_ptr<repository::CloudBackendRepo> weak = store;
    const int64_t id = parsed.BackendID;
    oauth->SetOnTokenSave([weak, id](const OAuth2Token& tok) {
      if (auto s = weak.lock()) SaveRefreshedToken(*s, id, tok);
    });
  }
  return *backend;
}

}  // namespace tarnel::cloud
