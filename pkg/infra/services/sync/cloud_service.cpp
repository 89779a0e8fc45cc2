// The cloud-backend service over the cloud backend store and the backend
// factory.
#include "pkg/infra/services/sync/cloud_service.h"

#include <chrono>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tarnel::services {
namespace {

using cloud::CloudBackendCreateRequest;
using cloud::CloudBackendInfo;
using cloud::ConnectionTestResult;
using repository::CloudBackend;
using repository::CloudBackendConfig;

base::Logger ServiceLog() { return base::Log().With({{"component", "cloudservice"}}); }

// The fields every read shows.
CloudBackendInfo plainForm(const CloudBackend& b) {
  // Starts from an empty info and copies field by field, so a setting added to the configuration
  // stays hidden from plain reads until it is named here. Credentials, HasToken and Stored keep
  // their defaults; Create sets Stored itself afterwards.
  CloudBackendInfo i;
  i.ID = b.ID;
  i.Type = b.Type;
  i.Name = b.Name;
  i.Endpoint = b.Config.Endpoint;
  i.Region = b.Config.Region;
  i.Bucket = b.Config.Bucket;
  i.URL = b.Config.URL;
  i.Host = b.Config.Host;
  i.Port = b.Config.Port;
  i.BasePath = b.Config.BasePath;
  i.CreatedAt = b.CreatedAt;
  return i;
}

// The plain form with the credentials a joining server needs; never the
// tokens themselves.
CloudBackendInfo credentialForm(const CloudBackend& b) {
  // Built on the plain form, so a field added there shows up in both reads.
  CloudBackendInfo i = plainForm(b);
  i.AccessKey = b.Config.AccessKey;
  i.SecretKey = b.Config.SecretKey;
  i.Username = b.Config.Username;
  i.Password = b.Config.Password;
  i.PrivateKey = b.Config.PrivateKey;
  i.InsecureTLS = b.Config.InsecureTLS;
  i.ClientID = b.Config.ClientID;
  i.ClientSecret = b.Config.ClientSecret;
  // Only the access token decides this flag: a record holding just a refresh token reports false.
  i.HasToken = !b.Config.AccessToken.empty();
  return i;
}

// An empty text of `given` takes the value of `stored`.
void keep(std::string* given, const std::string& stored) {
  if (given->empty()) *given = stored;
}

class cloudService final : public cloud::Service {
 public:
  // Providers and clock get their defaults here, so later code uses them without a check.
  // cloudRepo has no default and is dereferenced unchecked by every call that reaches the store,
  // so the caller must supply it. A null factory or sourceRepo is allowed and handled where it is
  // used.
  explicit cloudService(CloudServiceDeps d) : d_(std::move(d)) {
    if (!d_.providers) d_.providers = cloud::OAuth2Providers();
    if (!d_.clock) d_.clock = base::SystemClock();
  }

  base::Result<std::vector<CloudBackendInfo>> List(const base::Context& ctx) override {
    auto all = BASE_TRY(store()->List(ctx));
    std::vector<CloudBackendInfo> out;
    out.reserve(all.size());
    for (const auto& b : all) out.push_back(plainForm(b));
    return out;
  }

  base::Result<CloudBackendInfo> GetByID(const base::Context& ctx, int64_t id) override {
    return plainForm(BASE_TRY(get(ctx, id)));
  }

  base::Result<CloudBackendInfo> GetByIDWithCredentials(const base::Context& ctx, int64_t id) override {
    return credentialForm(BASE_TRY(get(ctx, id)));
  }

  // Hands out the whole record, tokens included, unlike the two info forms. It is for callers that
  // need the real configuration and is not meant to be shown.
  base::Result<CloudBackend> GetBackendConfig(const base::Context& ctx, int64_t id) override { return get(ctx, id); }

  base::Result<CloudBackendInfo> Create(const base::Context& ctx, const CloudBackendCreateRequest& given) override {
    CloudBackendConfig cfg = cloud::ConfigFromRequest(given);
    // The defaults go in before the comparison below, so the request is compared in the same form
    // in which Create stores records.
    applyClientDefaults(&cfg);
    // The first match in the store's list order wins. Nothing of the request is written then: the
    // caller gets the stored record's id and name, with Stored left unset, which is how it tells
    // reuse from creation.
    for (const auto& b : BASE_TRY(store()->List(ctx))) {
      if (!b.Config.IsSameBackend(cfg)) continue;
      ServiceLog().Info("backend already exists, reusing", {{"id", b.ID}, {"type", b.Type}, {"name", b.Name}});
      return plainForm(b);
    }
    CloudBackend rec;
    rec.Type = given.Type;
    rec.Name = given.Name;
    rec.Config = std::move(cfg);
    rec.CreatedAt = d_.clock->Now().UnixMicro();
    // The store fills in rec.ID through the pointer, so the log entry and the returned form must
    // come after this call.
    BASE_RETURN_IF_ERROR(store()->Create(ctx, &rec));
    ServiceLog().Info("created new backend", {{"id", rec.ID}, {"type", rec.Type}, {"name", rec.Name}});
    CloudBackendInfo made = plainForm(rec);
    made.Stored = true;
    return made;
  }

  // The request replaces the settings it gives. What a plain read withholds
  // (credentials), the tokens of a signed-in backend and the object-lock
  // settings, which no request carries, keep their stored values when the
  // request leaves them empty, so that saving a form filled from a plain
  // read signs nothing out and unlocks nothing.
  base::Status Update(const base::Context& ctx, int64_t id, const CloudBackendCreateRequest& given) override {
    // The stored record is the base of the change: ID and CreatedAt pass through untouched, and an
    // unknown id ends here before anything is written.
    CloudBackend rec = BASE_TRY(get(ctx, id));
    if (!given.Type.empty() && given.Type != rec.Type) {
      return base::Error::OfKind(
          cloud::ErrBackendTypeChange,
          base::Format("cloud backend %d: type cannot change from %s to %s", id, rec.Type, given.Type));
    }
    // This is a reference into rec, not a copy. Everything read from old must be read before
    // rec.Config is overwritten at the end.
    const CloudBackendConfig& old = rec.Config;
    CloudBackendConfig cfg = cloud::ConfigFromRequest(given);
    // The request's type may be empty here, so the stored one is put back; applyClientDefaults
    // looks up the provider by it.
    cfg.Type = rec.Type;
    // Because empty means "keep", a stored credential can be replaced through Update but not
    // cleared. Fields outside this list, such as Endpoint or BasePath, take the request's value
    // even when it is empty. The first pair is spelled out so that the list's element type can be
    // deduced.
    for (auto [field, stored] : {std::pair{&cfg.AccessKey, &old.AccessKey},
                                 {&cfg.SecretKey, &old.SecretKey},
                                 {&cfg.Username, &old.Username},
                                 {&cfg.Password, &old.Password},
                                 {&cfg.PrivateKey, &old.PrivateKey},
                                 {&cfg.ClientID, &old.ClientID},
                                 {&cfg.ClientSecret, &old.ClientSecret},
                                 {&cfg.AccessToken, &old.AccessToken},
                                 {&cfg.RefreshToken, &old.RefreshToken}}) {
      keep(field, *stored);
    }
    // Zero stands for "not given", like an empty text above.
    if (cfg.TokenExpiry == 0) cfg.TokenExpiry = old.TokenExpiry;
    cfg.ObjectLockMode = old.ObjectLockMode;
    cfg.ObjectLockDays = old.ObjectLockDays;
    // Runs after the stored values are back, so a stored client id beats the provider's default:
    // stored "mine" stays "mine", and only an id empty in both request and record takes the
    // table's.
    applyClientDefaults(&cfg);
    // An empty request name leaves the record's name alone, and a configuration without a name
    // then takes the record's.
    if (!given.Name.empty()) rec.Name = given.Name;
    if (cfg.Name.empty()) cfg.Name = rec.Name;
    rec.Config = std::move(cfg);
    return store()->Update(ctx, rec);
  }

  // No lookup comes first, so what an unknown id gives is up to the store.
  base::Status Delete(const base::Context& ctx, int64_t id) override { return store()->Delete(ctx, id); }

  base::Result<ConnectionTestResult> TestConnection(const base::Context& ctx, int64_t id) override {
    return test(ctx, id, std::nullopt);
  }

  base::Result<ConnectionTestResult> TestConnectionWithBasePath(const base::Context& ctx, int64_t id,
                                                                const std::string& base_path) override {
    return test(ctx, id, base_path);
  }

  std::vector<cloud::CloudPreset> GetPresets() override {
    static const std::pair<const char*, const char*> kPresets[] = {
        {"AWS S3", "s3"},
        {"MinIO", "s3"},
        {"Cloudflare R2", "s3"},
        {"Alibaba OSS", "s3"},
        {"Tencent COS", "s3"},
        {"Backblaze B2", "s3"},
        {"Nutstore (Jianguoyun)", "webdav"},
        {"NextCloud", "webdav"},
        {"Generic WebDAV", "webdav"},
        {"SFTP", "sftp"},
        {"OneDrive", "onedrive"},
        {"Google Drive", "googledrive"},
        {"Dropbox", "dropbox"},
    };
    std::vector<cloud::CloudPreset> out;
    for (const auto& [name, type] : kPresets) {
      // Only the first row gets a region; the other rows carry the key with an empty value. The
      // row order therefore matters: a row put before AWS S3 would take over its region.
      const std::string region = out.empty() ? "us-east-1" : "";
      out.push_back({name, type, {{"type", type}, {"region", region}}});
    }
    return out;
  }

  base::Result<int64_t> DeduplicateBackends(const base::Context& ctx) override {
    if (!d_.sourceRepo) return store()->Deduplicate(ctx);
    // The list must be read before the merge, since the removed records' configurations are needed
    // to find where they went. If this read fails, the merge still runs but no source path follows
    // it. The caller gets the merge's own result either way.
    auto before = store()->List(ctx);
    auto removed = store()->Deduplicate(ctx);
    if (before.ok()) followMerge(ctx, *before);  // also after a merge that stopped part-way
    return removed;
  }

 private:
  repository::CloudBackendRepo* store() const { return d_.cloudRepo.get(); }

  // The stored record; a missing one fails "cloud backend not found: %d",
  // a failed read with the store's error.
  base::Result<CloudBackend> get(const base::Context& ctx, int64_t id) {
    auto rec = BASE_TRY(store()->GetByID(ctx, id));
    if (!rec) return base::Errorf("cloud backend not found: %d", id);
    return std::move(*rec);
  }

  // An OAuth2 type's empty client id and secret take the provider table's.
  void applyClientDefaults(CloudBackendConfig* cfg) const {
    // A type without an entry in the table, such as s3 in the tests, is left as it is.
    auto p = d_.providers->find(cfg->Type);
    if (p == d_.providers->end()) return;
    keep(&cfg->ClientID, p->second.ClientID);
    keep(&cfg->ClientSecret, p->second.ClientSecret);
  }

  // One connection test; base_path set: the test under that base path,
  // which stores no refreshed token and tells encrypted data apart.
  base::Result<ConnectionTestResult> test(const base::Context& ctx, int64_t id,
                                          const std::optional<std::string>& base_path) {
    // An unknown id or a failed read is an error of the call itself. Every later failure comes
    // back as an ok result with Success false and the message in Error.
    CloudBackend rec = BASE_TRY(get(ctx, id));
    // A copy, so the base path set below changes only this test and not the record.
    cloud::BackendConfig cfg = rec.Config;
    if (base_path) cfg.BasePath = *base_path;
    ConnectionTestResult res;
    // The clock starts before the factory opens the backend, so the latency covers opening and
    // testing but not the data probes. A return before the measurement leaves it at 0.
    const auto start = std::chrono::steady_clock::now();
    if (!d_.factory) {
      res.Error = "no backend factory";
      return res;
    }
    auto opened = d_.factory->Create(cfg, "");
    if (!opened.ok()) {
      res.Error = opened.error().message();
      // An unconfirmed host key travels in the result beside the message, so the caller can
      // present it.
      if (const auto* key = base::As<cloud::UnconfirmedHostKey>(opened.error())) res.HostKey = *key;
      return res;
    }
    std::shared_ptr<cloud::Backend> backend = *opened;
    // Closes the backend on every return below. It is declared after the shared pointer and so is
    // destroyed first, while the backend is still alive.
    struct Closer {
      cloud::Backend* b;
      ~Closer() { (void)b->Close(); }
    } closer{backend.get()};
    if (!base_path) {
      if (auto* oauth = dynamic_cast<cloud::OAuth2Backend*>(backend.get())) {
        // The callback holds the store weakly and captures no pointer to the service, so a backend
        // that outlives both neither keeps the store alive nor touches freed memory.
        std::weak_ptr<repository::CloudBackendRepo> weak = d_.cloudRepo;
        oauth->SetOnTokenSave([weak, id](const cloud::OAuth2Token& tok) {
          if (auto s = weak.lock()) cloud::SaveRefreshedToken(*s, id, tok);
        });
      }
    }
    auto st = backend->TestConnection(ctx);
    res.LatencyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!st.ok()) {
      res.Error = st.error().message();
      return res;
    }
    // Success is settled before the probes. A probe that fails only leaves its flags false.
    res.Success = true;
    const bool hasKey = backend->Get(ctx, ombrel::simple::KeyFileKey()).ok();
    // The plain test counts any object at all as existing data, and lists only when no key file
    // was found. It leaves EncryptedData unset even when the key is there.
    if (!base_path) {
      if (hasKey) {
        res.ExistingData = true;
      } else if (auto all = backend->List(ctx, ""); all.ok() && !all->empty()) {
        res.ExistingData = true;
      }
      return res;
    }
    if (hasKey) {
      res.ExistingData = res.EncryptedData = true;
      return res;
    }
    // Under a given base path only repository data counts. An object named exactly like the prefix
    // is a folder marker and is skipped: ".tarnel-backup/" alone leaves ExistingData false,
    // ".tarnel-backup/config.json" sets it.
    const std::string meta = ombrel::simple::MetaKeyPrefix();
    if (auto listed = backend->List(ctx, meta); listed.ok()) {
      for (const auto& o : *listed) {
        if (!o.Key.empty() && o.Key != meta) res.ExistingData = true;
      }
    }
    return res;
  }

  // Gives the source store the repository paths the merge wrote: each path
  // of a backend that is gone now names the stored backend it was merged
  // into (the lowest id of the same storage).
  void followMerge(const base::Context& ctx, const std::vector<CloudBackend>& before) {
    auto after = store()->List(ctx);
    if (!after.ok()) return;
    // With records 3 and 7 of the same storage before the merge and only 3 after it, this holds 7
    // -> 3, and a path on backend 7 in folder "team" becomes backend 3, folder "team". A removed
    // record without a matching survivor gets no entry, and its paths stay as they are.
    std::map<int64_t, int64_t> movedTo;
    for (const auto& gone : before) {
      bool kept = false;
      for (const auto& b : *after) kept = kept || b.ID == gone.ID;
      if (kept) continue;
      for (const auto& b : *after) {
        // The first match in list order is taken, so the lowest id depends on the store listing by
        // ascending id.
        if (!b.Config.IsSameBackend(gone.Config)) continue;
        movedTo[gone.ID] = b.ID;
        break;
      }
    }
    if (movedTo.empty()) return;
    auto sources = d_.sourceRepo->List(ctx);
    if (!sources.ok()) return;
    for (const auto& s : *sources) {
      auto paths = d_.sourceRepo->GetRepoPaths(ctx, s.ID);
      if (!paths.ok()) continue;
      bool changed = false;
      for (auto& p : *paths) {
        const auto parsed = repository::ParseCloudPath(p);
        auto to = movedTo.find(parsed.BackendID);
        if (parsed.BackendID <= 0 || to == movedTo.end()) continue;
        p = repository::FormatCloudPath(to->second, parsed.Folder);
        changed = true;
      }
      // Sources without a moved path are not written back.
      if (!changed) continue;
      // A failed write is logged and the loop goes on, so one source does not hold up the rest.
      if (auto st = d_.sourceRepo->SetRepoPaths(ctx, s.ID, *paths); !st.ok()) {
        ServiceLog().Warn("source repo paths after backend merge", {{"source_id", s.ID}, {"error", st.error()}});
      }
    }
  }

  CloudServiceDeps d_;
};

}  // namespace

std::shared_ptr<cloud::Service> NewCloudService(CloudServiceDeps deps) {
  return std::make_shared<cloudService>(std::move(deps));
}

}  // namespace tarnel::services
