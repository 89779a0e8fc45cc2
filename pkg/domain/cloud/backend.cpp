// Token write-back and the opener of cloud repository paths.
#include "pkg/domain/cloud/backend.h"

#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tarnel::cloud {

void SaveRefreshedToken(repository::CloudBackendRepo& store, int64_t backend_id, const OAuth2Token& tok) {
  auto bg = base::Context::Background();
  auto rec = store.GetByID(bg, backend_id);
  if (!rec.ok()) {
    base::Log().Warn("failed to persist refreshed OAuth2 token",
                     {{"component", "cloud"}, {"backend_id", backend_id}, {"error", rec.error()}});
    return;
  }
  if (!rec->has_value()) return;
  repository::CloudBackend b = **rec;
  b.Config.AccessToken = tok.AccessToken;
  b.Config.TokenExpiry = tok.ObtainedAt.IsZero() ? 0 : tok.ObtainedAt.Unix() + tok.ExpiresIn;
  if (!tok.RefreshToken.empty()) b.Config.RefreshToken = tok.RefreshToken;
  auto st = store.Update(bg, b);
  if (!st.ok()) {
    base::Log().Warn("failed to persist refreshed OAuth2 token",
                     {{"component", "cloud"}, {"backend_id", backend_id}, {"error", st.error()}});
  }
}

base::Result<std::shared_ptr<Backend>> CreateBackendFromCloudPath(const base::Context& ctx,
                                                                  std::shared_ptr<repository::CloudBackendRepo> store,
                                                                  BackendFactory* factory, const std::string& path,
                                                                  const std::string& cache_dir) {
  auto parsed = repository::ParseCloudPath(path);
  if (parsed.BackendID <= 0) return base::Errorf("invalid cloud path: %s", path);
  if (!store) return base::Error("cloud backend repo not configured");
  auto rec = store->GetByID(ctx, parsed.BackendID);
  if (!rec.ok()) return base::Error::Wrap(base::Format("cloud backend %d", parsed.BackendID), rec.error());
  if (!rec->has_value()) return base::Errorf("cloud backend %d not found", parsed.BackendID);
  if (!factory) return base::Errorf("create cloud backend %d: no backend factory", parsed.BackendID);
  auto backend = factory->Create(CloudConfigFromBackend(**rec, parsed.Folder), cache_dir);
  if (!backend.ok())
    return base::Error::Wrap(base::Format("create cloud backend %d", parsed.BackendID), backend.error());
  if (auto* oauth = dynamic_cast<OAuth2Backend*>(backend->get())) {
    std::weak_ptr<repository::CloudBackendRepo> weak = store;
    const int64_t id = parsed.BackendID;
    oauth->SetOnTokenSave([weak, id](const OAuth2Token& tok) {
      if (auto s = weak.lock()) SaveRefreshedToken(*s, id, tok);
    });
  }
  return *backend;
}

}  // namespace tarnel::cloud
