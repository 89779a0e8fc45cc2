// Team invites: the TI1 code form, invite generation and joining.
#include "pkg/infra/services/sync/invite_service.h"

#include <algorithm>

#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/simple/cloud_id.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"

namespace tarnel::services {
namespace {

constexpr std::string_view kCodePrefix = "TI1.";
constexpr int64_t kInviteLifetimeSeconds = 7 * 24 * 3600;
constexpr size_t kSaltSize = 16;
constexpr size_t kMinPassphraseChars = 12;
// The key derivation of the TI1 form; fixed by it, so never tuned.
constexpr uint32_t kArgonTime = 3;
constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
constexpr uint32_t kArgonLanes = 1;

const char* const kDamaged = "invalid invite passphrase or damaged code";

base::Logger InviteLog() { return base::Log().With({{"component", "invite"}}); }

// The readable part of a code.
struct inviteHeader {
  std::string SourceName;
  std::string InviterName;
  std::string CloudType;  // display text
  std::string BasePath;
  int64_t ExpiresAt = 0;  // Unix seconds
};

base::Json headerJson(const inviteHeader& h) {
  base::Json j = base::Json::object();
  j["source_name"] = h.SourceName;
  j["inviter_name"] = h.InviterName;
  j["cloud_type"] = h.CloudType;
  j["base_path"] = h.BasePath;
  j["expires_at"] = h.ExpiresAt;
  return j;
}

// The sealed part: what reaches the storage, and whose snapshots these are.
struct invitePayload {
  cloud::CloudBackendCreateRequest CloudConfig;
  std::string CloudID;
};

// A code taken apart: the header as sent (the associated data of the seal)
// and the sealed bytes.
struct splitCode {
  std::string headerText;
  inviteHeader header;
  base::Bytes sealed;
};

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

base::Status checkPassphrase(const std::string& p) {
  if (charCount(p) < kMinPassphraseChars) return base::Error("invite passphrase must be at least 12 characters");
  return base::OkStatus();
}

// The display text of a backend type.
std::string cloudDisplay(const cloud::CloudBackendCreateRequest& c) {
  if (c.Type == "s3") return base::Format("S3 (%s/%s)", c.Endpoint, c.Bucket);
  if (c.Type == "webdav") return base::Format("WebDAV (%s)", c.URL);
  if (c.Type == "dropbox") return "Dropbox";
  if (c.Type == "onedrive") return "OneDrive";
  if (c.Type == "googledrive") return "Google Drive";
  return c.Type;
}

base::Result<base::SecretBytes> inviteKey(const std::string& passphrase, base::ByteView salt) {
  return ombrel::crypto::Argon2id(passphrase, salt, kArgonTime, kArgonMemoryKiB, kArgonLanes, ombrel::crypto::kKeySize);
}

base::Result<splitCode> split(const std::string& code) {
  if (code.compare(0, kCodePrefix.size(), kCodePrefix) != 0) {
    return base::Errorf("invalid invite code: %w", base::Error("missing TI1. prefix"));
  }
  const std::string_view rest = std::string_view(code).substr(kCodePrefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return base::Errorf("invalid invite code: %w", base::Error("missing sealed part"));
  auto header = base::Base64Decode(rest.substr(0, dot), base::Base64Kind::RawURL);
  if (!header.ok()) return base::Errorf("invalid invite code: %w", header.error());
  auto sealed = base::Base64Decode(rest.substr(dot + 1), base::Base64Kind::RawURL);
  if (!sealed.ok()) return base::Errorf("invalid invite code: %w", sealed.error());
  splitCode out;
  out.headerText = std::string(base::AsString(*header));
  out.sealed = std::move(*sealed);
  auto j = base::JsonParse(out.headerText);
  if (!j.ok()) return base::Errorf("invalid invite payload: %w", j.error());
  if (!j->is_object()) return base::Errorf("invalid invite payload: %w", base::Error("header is not an object"));
  base::Status st = base::JsonGet(*j, "source_name", &out.header.SourceName);
  if (st.ok()) st = base::JsonGet(*j, "inviter_name", &out.header.InviterName);
  if (st.ok()) st = base::JsonGet(*j, "cloud_type", &out.header.CloudType);
  if (st.ok()) st = base::JsonGet(*j, "base_path", &out.header.BasePath);
  if (st.ok()) st = base::JsonGet(*j, "expires_at", &out.header.ExpiresAt);
  if (!st.ok()) return base::Errorf("invalid invite payload: %w", st.error());
  return out;
}

// Opens the sealed part with the passphrase; a wrong passphrase and any
// change to the header or the sealed bytes fail alike.
base::Result<invitePayload> open(const splitCode& c, const std::string& passphrase) {
  const size_t head = kSaltSize + ombrel::crypto::kNonceSize;
  if (c.sealed.size() < head + ombrel::crypto::kTagSize) return base::Error(kDamaged);
  const base::ByteView all(c.sealed.data(), c.sealed.size());
  auto key = BASE_TRY(inviteKey(passphrase, all.subspan(0, kSaltSize)));
  auto gcm = BASE_TRY(ombrel::crypto::Gcm::New(key.view()));
  base::SecretBytes plain(c.sealed.size() - head - ombrel::crypto::kTagSize);
  auto st = gcm->Open(all.subspan(kSaltSize, ombrel::crypto::kNonceSize), all.subspan(head),
                      base::AsBytes(c.headerText), plain.data());
  if (!st.ok()) return base::Error(kDamaged);
  auto j = base::JsonParse(base::AsString(plain.view()));
  if (!j.ok()) return base::Errorf("invalid invite payload: %w", j.error());
  invitePayload p;
  const base::Json* cfg = j->is_object() ? base::JsonFind(*j, "cloud_config") : nullptr;
  if (!cfg) return base::Errorf("invalid invite payload: %w", base::Error("no cloud_config"));
  BASE_RETURN_IF_ERROR_WRAP("invalid invite payload", cloud::FromJson(*cfg, &p.CloudConfig));
  BASE_RETURN_IF_ERROR_WRAP("invalid invite payload", base::JsonGet(*j, "cloud_id", &p.CloudID));
  return p;
}

}  // namespace

base::Json ToJson(const GenerateInviteResult& r) {
  base::Json j = base::Json::object();
  j["code"] = r.Code;
  return j;
}

base::Json ToJson(const JoinTeamResult& r) {
  base::Json j = base::Json::object();
  j["source_id"] = r.SourceID;
  j["source_name"] = r.SourceName;
  j["pushed"] = r.Pushed;
  j["pulled"] = r.Pulled;
  return j;
}

base::Json ToJson(const InviteInfo& i) {
  base::Json j = base::Json::object();
  j["source_name"] = i.SourceName;
  j["inviter_name"] = i.InviterName;
  j["cloud_type"] = i.CloudType;
  j["base_path"] = i.BasePath;
  j["expired"] = i.Expired;
  return j;
}

InviteService::InviteService(InviteServiceDeps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = base::SystemClock();
}

base::Result<GenerateInviteResult> InviteService::GenerateInvite(const base::Context& ctx, int64_t source_id,
                                                                 const std::string& repo_path,
                                                                 const std::string& passphrase) {
  BASE_RETURN_IF_ERROR(checkPassphrase(passphrase));
  const auto parsed = repository::ParseCloudPath(repo_path);
  if (parsed.BackendID <= 0) return base::Errorf("invalid cloud repo path: %s", repo_path);
  auto b = d_.cloudService->GetByIDWithCredentials(ctx, parsed.BackendID);
  if (!b.ok()) return base::Errorf("get cloud backend %d: %w", parsed.BackendID, b.error());
  if (b->Type == "onedrive" || b->Type == "googledrive" || b->Type == "dropbox") {
    return base::Errorf("team sharing is not supported for %s cloud storage, please use S3/WebDAV/SFTP", b->Type);
  }
  auto src = d_.sourceService->GetByID(ctx, source_id);
  if (!src.ok()) return base::Errorf("get source %d: %w", source_id, src.error());
  if (!*src) return base::Errorf("get source %d: %w", source_id, base::Errorf("source %d not found", source_id));

  cloud::CloudBackendCreateRequest cfg;
  cfg.Type = b->Type;
  cfg.Name = b->Name;
  cfg.Endpoint = b->Endpoint;
  cfg.Region = b->Region;
  cfg.Bucket = b->Bucket;
  cfg.AccessKey = b->AccessKey;
  cfg.SecretKey = b->SecretKey;
  cfg.URL = b->URL;
  cfg.Username = b->Username;
  cfg.Password = b->Password;
  cfg.Host = b->Host;
  cfg.Port = b->Port;
  cfg.PrivateKey = b->PrivateKey;
  cfg.BasePath = b->BasePath;
  cfg.InsecureTLS = b->InsecureTLS;

  inviteHeader h;
  h.SourceName = (*src)->Name;
  h.InviterName = d_.deviceName;
  h.CloudType = cloudDisplay(cfg);
  h.BasePath = parsed.Folder;
  h.ExpiresAt = d_.clock->Now().Unix() + kInviteLifetimeSeconds;
  const std::string headerText = base::JsonEncode(headerJson(h));

  base::Json secret = base::Json::object();
  secret["cloud_config"] = cloud::ToJson(cfg);
  secret["cloud_id"] = source::CloudIDOf(**src);
  std::string secretText = base::JsonEncode(secret);
  base::SecretBytes plain(base::AsBytes(secretText));
  std::fill(secretText.begin(), secretText.end(), '\0');

  base::Bytes sealed(kSaltSize + ombrel::crypto::kNonceSize + plain.size() + ombrel::crypto::kTagSize);
  BASE_RETURN_IF_ERROR_WRAP("invite randomness",
                            ombrel::crypto::RandomFill({sealed.data(), kSaltSize + ombrel::crypto::kNonceSize}));
  const base::ByteView all(sealed.data(), sealed.size());
  auto key = BASE_TRY(inviteKey(passphrase, all.subspan(0, kSaltSize)));
  auto gcm = BASE_TRY(ombrel::crypto::Gcm::New(key.view()));
  BASE_RETURN_IF_ERROR(gcm->Seal(all.subspan(kSaltSize, ombrel::crypto::kNonceSize), plain.view(),
                                 base::AsBytes(headerText), sealed.data() + kSaltSize + ombrel::crypto::kNonceSize));

  GenerateInviteResult out;
  out.Code = std::string(kCodePrefix) + base::Base64Encode(base::AsBytes(headerText), base::Base64Kind::RawURL) + "." +
             base::Base64Encode(all, base::Base64Kind::RawURL);
  InviteLog().Info("generated team invite",
                   {{"source_id", source_id}, {"cloud_type", b->Type}, {"base_path", parsed.Folder}});
  return out;
}

base::Result<InviteInfo> InviteService::DecodeInviteInfo(const std::string& code) {
  auto c = BASE_TRY(split(code));
  InviteInfo info;
  info.SourceName = c.header.SourceName;
  info.InviterName = c.header.InviterName;
  info.CloudType = c.header.CloudType;
  info.BasePath = c.header.BasePath;
  info.Expired = c.header.ExpiresAt < d_.clock->Now().Unix();
  return info;
}

base::Result<JoinTeamResult> InviteService::JoinTeam(const base::Context& ctx, const std::string& code,
                                                     const std::string& passphrase) {
  BASE_RETURN_IF_ERROR(checkPassphrase(passphrase));
  auto c = BASE_TRY(split(code));
  // The expiry is read before the seal is opened; a header changed to live
  // longer does not open.
  if (c.header.ExpiresAt < d_.clock->Now().Unix()) return base::Error("invite code expired");
  auto payload = BASE_TRY(open(c, passphrase));

  std::lock_guard lock(joinMu_);
  auto backendID = setupBackend(ctx, payload.CloudConfig);
  if (!backendID.ok()) return base::Error::Wrap("setup cloud backend", backendID.error());
  const std::string repoPath = repository::FormatCloudPath(*backendID, c.header.BasePath);
  auto src = setupSource(ctx, repoPath, c.header.SourceName, payload.CloudID);
  if (!src.ok()) return base::Error::Wrap("setup source", src.error());

  JoinTeamResult out;
  out.SourceID = src->ID;
  out.SourceName = src->Name;
  if (d_.noteSyncService) {
    auto synced = d_.noteSyncService->SyncNotes(ctx, src->ID, repoPath);
    if (!synced.ok()) {
      InviteLog().Warn("note sync after join failed", {{"error", synced.error()}});
    } else {
      out.Pushed = synced->Pushed;
      out.Pulled = synced->Pulled;
    }
  }
  InviteLog().Info("joined team", {{"source_id", src->ID}, {"source_name", src->Name}, {"cloud_path", repoPath}});
  return out;
}

base::Result<int64_t> InviteService::setupBackend(const base::Context& ctx,
                                                  const cloud::CloudBackendCreateRequest& cfg) {
  repository::CloudBackendConfig want;
  want.Type = cfg.Type;
  want.Endpoint = cfg.Endpoint;
  want.Region = cfg.Region;
  want.Bucket = cfg.Bucket;
  want.AccessKey = cfg.AccessKey;
  want.SecretKey = cfg.SecretKey;
  want.URL = cfg.URL;
  want.Username = cfg.Username;
  want.Password = cfg.Password;
  want.BasePath = cfg.BasePath;
  for (const auto& b : BASE_TRY(d_.cloudBackendRepo->List(ctx))) {
    if (!b.Config.IsSameBackend(want)) continue;
    InviteLog().Info("found matching cloud backend", {{"backend_id", b.ID}});
    return b.ID;
  }
  auto created = d_.cloudService->Create(ctx, cfg);
  if (!created.ok()) return base::Error::Wrap("create cloud backend", created.error());
  if (created->ID <= 0) return base::Error("cloud backend creation returned nil");
  InviteLog().Info("created cloud backend from invite", {{"backend_id", created->ID}, {"type", created->Type}});
  return created->ID;
}

base::Result<source::Source> InviteService::setupSource(const base::Context& ctx, const std::string& repo_path,
                                                        const std::string& source_name, const std::string& cloud_id) {
  auto all = d_.sourceService->List(ctx);
  if (!all.ok()) return base::Error::Wrap("list sources", all.error());
  for (const auto& s : *all) {
    for (const auto& p : s.RepoPaths) {
      if (p != repo_path) continue;
      InviteLog().Info("found existing source with cloud path", {{"source_id", s.ID}});
      return s;
    }
  }
  if (d_.repositoryService) {
    auto reg = d_.repositoryService->ConnectToRepository(ctx, repo_path, "", "");
    if (!reg.ok()) return base::Errorf("register repository %s: %w", repo_path, reg.error());
  }
  source::CreateSourceRequest req;
  req.Path = repo_path;
  req.Name = source_name;
  req.Enabled = true;
  req.Schedule = source::kScheduleManual;
  req.WatchMode = source::kWatchDisabled;  // a cloud:// path cannot be watched
  req.RepoPaths = {repo_path};
  req.SourceType = kTeamSourceType;
  auto created = d_.sourceService->Create(ctx, req);
  if (!created.ok()) {
    if (base::Is(created.error(), source::ErrSourceExists)) {
      if (const auto* existing = base::As<source::Source>(created.error())) return *existing;
    }
    return base::Error::Wrap("create source", created.error());
  }
  // Another server writes this repository: the source here only reads it,
  // under the inviter's cloud id, so that its snapshots are found.
  source::UpdateSourceRequest ro;
  ro.ReadOnly = true;
  base::Status st = d_.sourceService->Update(ctx, created->ID, ro);
  if (st.ok() && !cloud_id.empty()) {
    st = ombrel::simple::validateSourceCloudID(cloud_id);
    if (st.ok())
      st = d_.sourceRepo ? d_.sourceRepo->UpdateCloudID(ctx, created->ID, cloud_id)
                         : base::Status(base::Error("source store not available"));
  }
  if (!st.ok()) {
    if (auto del = d_.sourceService->Delete(ctx, created->ID, false, {}); !del.ok()) {
      InviteLog().Error("remove joined source after failed setup",
                        {{"source_id", created->ID}, {"error", del.error()}});
    }
    return st.error();
  }
  created->ReadOnly = true;
  if (!cloud_id.empty()) created->CloudID = cloud_id;
  return std::move(*created);
}

}  // namespace tarnel::services
