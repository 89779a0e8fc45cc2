// The configuration snapshot and the configuration vault in every
// repository, reading them back, and restoring a configuration from them.
#include <cstring>
#include <set>

#include "ombrel-core/crypto/primitives.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/domain/auth/password.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/safety/cross_repo_guard.h"
#include "pkg/infra/services/safety/cross_repo_guard_internal.h"
#include "pkg/infra/services/safety/cross_repo_guard_store.h"

namespace tarnel::safety {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

namespace {

constexpr const char* kSnapshotFile = "config-snapshot.json";
constexpr const char* kVaultFile = "config-vault.dat";
// Written as the first four bytes of the record and compared before anything else in it is read.
constexpr std::string_view kVaultMagic = "QVV1";
constexpr uint32_t kVaultVersion = 2;
constexpr size_t kSaltSize = 32;
// Bytes 0 to 3 hold the magic, 4 to 7 the version, 8 to 39 the salt and 40 to 51 the nonce; the
// ciphertext with its tag starts at 52. encryptVaultPayload and DecryptVaultSnapshot both rely on
// these offsets, so a change here makes existing vaults unreadable.
constexpr size_t kVaultHeader = 8 + kSaltSize + ombrel::crypto::kNonceSize;  // 52

// The settings a snapshot carries, as raw values of the configuration store.
constexpr const char* kSnapshotSettings[] = {"language",
                                             "auto_start",
                                             "theme",
                                             "log_retention_days",
                                             "ai_note_retention_days",
                                             "max_concurrent_backups",
                                             "upload_rate_limit",
                                             "disk_write_rate_limit",
                                             "cross_repo_backup"};

// Wipes every text of a document that held secrets.
void wipeJson(Json& j) {
  // Walks arrays and object values down to their strings. Object keys and numbers are not
  // overwritten; the secrets placed in these documents are string values.
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    base::SecureWipe(s.data(), s.size());
  } else if (j.is_structured()) {
    for (auto& v : j) wipeJson(v);
  }
}

void wipeText(std::string& s) {
  // The characters are overwritten before clear, because clear resets the length and may leave
  // them in the buffer.
  base::SecureWipe(s.data(), s.size());
  s.clear();
}

base::SecretBytes deriveVaultKey(const base::SecretBytes& password, base::ByteView salt, base::Status* st) {
  // Sealing and opening both derive the key here. The record stores the salt but not these
  // parameters, so changing one of them would make vaults already written fail to open. On failure
  // the error goes to *st and the key is empty; callers check *st before they use the key.
  auto key = ombrel::crypto::Argon2id(base::AsString(password.view()), salt, 3, 65536, 4, 32);
  if (!key.ok()) {
    *st = base::Errorf("derive key: %w", key.error());
    return {};
  }
  return std::move(*key);
}

// One source as the snapshot keeps it (keys in order, empty ones left out
// where marked so).
Json snapshotSourceJson(const source::Source& s, const std::vector<std::string>& repo_paths) {
  Json j = Json::object();
  // The id is recorded, but parseSnapshotSource does not read it back: a restored source takes the
  // id that Create gives it.
  Put(j, "id", s.ID);
  PutOmit(j, "cloud_id", s.CloudID);
  PutOmit(j, "device_id", s.DeviceID);
  Put(j, "path", s.Path);
  Put(j, "name", s.Name);
  PutOmit(j, "group_name", s.Group);
  Put(j, "enabled", s.Enabled);
  Put(j, "schedule", s.Schedule);
  PutOmit(j, "schedule_config", s.ScheduleConfig);
  Put(j, "retention", s.Retention);
  PutOmit(j, "retention_custom", s.RetentionCustom);
  PutOmit(j, "retention_min_count", s.RetentionMinCount);
  // The list is stored as JSON text inside a string, so one pattern *.tmp becomes the string
  // ["*.tmp"] and an empty list the string null. The resource limits are nested the same way, and
  // parseSnapshotSource has to decode both a second time.
  Put(j, "exclude_patterns",
      s.ExcludePatterns.empty() ? std::string("null") : base::JsonEncode(Json(s.ExcludePatterns)));
  Put(j, "enable_ai", s.EnableAI);
  Put(j, "watch_mode", s.WatchMode);
  PutOmit(j, "compression_type", s.CompressionType);
  PutOmit(j, "compression_level", s.CompressionLvl);
  PutOmit(j, "chunk_concurrency", s.ChunkConcurrency);
  PutOmit(j, "resource_limits", base::JsonEncode(source::ToJson(s.ResourceLimits)));
  PutOmit(j, "repo_paths", repo_paths);
  Put(j, "starred", s.Starred);
  return j;
}

// A snapshot source back as a record to create, with its repository paths.
struct restoredSource {
  source::Source s;
  std::vector<std::string> repoPaths;
};

base::Result<restoredSource> parseSnapshotSource(const Json& j) {
  restoredSource out;
  auto& s = out.s;
  std::string exclude, limits;
  jsonrec::Reader r(j);
  r.Get("cloud_id", &s.CloudID)
      .Get("device_id", &s.DeviceID)
      .Get("path", &s.Path)
      .Get("name", &s.Name)
      .Get("group_name", &s.Group)
      .Get("enabled", &s.Enabled)
      .Get("schedule", &s.Schedule)
      .Get("schedule_config", &s.ScheduleConfig)
      .Get("retention", &s.Retention)
      .Get("retention_custom", &s.RetentionCustom)
      .Get("retention_min_count", &s.RetentionMinCount)
      .Get("exclude_patterns", &exclude)
      .Get("enable_ai", &s.EnableAI)
      .Get("watch_mode", &s.WatchMode)
      .Get("compression_type", &s.CompressionType)
      .Get("compression_level", &s.CompressionLvl)
      .Get("chunk_concurrency", &s.ChunkConcurrency)
      .Get("resource_limits", &limits)
      .Get("repo_paths", &out.repoPaths)
      .Get("starred", &s.Starred);
  // An error from the reader rejects the whole source. The two nested texts below are treated more
  // leniently: if one does not parse, that is logged and the source is still restored with the
  // field at its default.
  if (!r.ok()) return r.status().error();
  if (!exclude.empty()) {
    auto parsed = base::JsonParse(exclude);
    std::vector<std::string> patterns;
    // The parsed list is wrapped in a small object because JsonGet reads a named member.
    base::Status st = parsed.ok() ? base::JsonGet(Json{{"p", *parsed}}, "p", &patterns) : parsed.error();
    if (st.ok()) {
      s.ExcludePatterns = std::move(patterns);
    } else {
      guardLog().Error("parse exclude patterns failed", {{"error", st.error()}});
    }
  }
  if (!limits.empty()) {
    auto parsed = base::JsonParse(limits);
    source::ResourceLimits rl;
    base::Status st = parsed.ok() ? source::FromJson(*parsed, &rl) : parsed.error();
    if (st.ok()) {
      s.ResourceLimits = rl;
    } else {
      guardLog().Error("parse resource limits failed", {{"error", st.error()}});
    }
  }
  return out;
}

// The credentials of a stored backend as the vault keeps them.
Json vaultCredsJson(const repository::CloudBackend& b) {
  Json j = Json::object();
  // The id ties this entry to the backend of the same id in the snapshot. Endpoint, region, bucket
  // and the like are left out since the snapshot carries them; host and port are here because it
  // does not.
  Put(j, "id", b.ID);
  PutOmit(j, "access_key", b.Config.AccessKey);
  PutOmit(j, "secret_key", b.Config.SecretKey);
  PutOmit(j, "username", b.Config.Username);
  PutOmit(j, "password", b.Config.Password);
  PutOmit(j, "host", b.Config.Host);
  PutOmit(j, "port", b.Config.Port);
  PutOmit(j, "private_key", b.Config.PrivateKey);
  return j;
}

}  // namespace

// --- Plain functions ---

base::Result<base::SecretBytes> hexDecodeString(std::string_view text) {
  // Two digits make one byte, so an odd length is refused before the loop, which could otherwise
  // leave a digit unread. Empty text passes and gives an empty result, which decodeVaultPayload
  // drops.
  if (text.size() % 2 != 0) return base::Error("invalid hex string length");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  base::SecretBytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Error("invalid hex char");
    // The first digit is the high half: "4f" gives 4 and 15, hence 4 * 16 + 15 = 79.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::vector<std::string> remapCloudRepoPaths(const std::vector<std::string>& paths,
                                             const std::map<int64_t, int64_t>& ids) {
  // The result has the length and order of the input. RestoreConfigSnapshot depends on that when
  // it pairs remapped[i] with paths[i].
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    if (repository::IsCloudPath(p)) {
      const auto cp = repository::ParseCloudPath(p);
      if (auto it = ids.find(cp.BackendID); it != ids.end() && it->second != cp.BackendID) {
        out.push_back(repository::FormatCloudPath(it->second, cp.Folder));
        continue;
      }
    }
    out.push_back(p);
  }
  return out;
}

base::Result<base::Bytes> encryptVaultPayload(base::ByteView payload, const base::SecretBytes& password) {
  // Salt and nonce are drawn anew for each record, so sealing the same payload twice under one
  // password gives different keys and different bytes. GCM must not see a nonce twice under one
  // key.
  auto salt = base::RandomBytes(kSaltSize);
  if (!salt.ok()) return base::Errorf("generate salt: %w", salt.error());
  base::Status st;
  const base::SecretBytes key = deriveVaultKey(password, *salt, &st);
  if (!st.ok()) return st.error();
  auto nonce = base::RandomBytes(ombrel::crypto::kNonceSize);
  if (!nonce.ok()) return base::Errorf("generate nonce: %w", nonce.error());
  auto gcm = ombrel::crypto::Gcm::New(key.view());
  if (!gcm.ok()) return base::Errorf("create cipher: %w", gcm.error());
  // The buffer is sized for header, ciphertext and tag at once, because Seal writes straight into
  // it behind the header.
  base::Bytes out(kVaultHeader + payload.size() + ombrel::crypto::kTagSize);
  std::memcpy(out.data(), kVaultMagic.data(), 4);
  // The version is stored low byte first, so 2 becomes 02 00 00 00 and DecryptVaultSnapshot finds
  // it in byte 4.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(kVaultVersion >> (8 * i));
  std::copy(salt->begin(), salt->end(), out.begin() + 8);
  std::copy(nonce->begin(), nonce->end(), out.begin() + 8 + kSaltSize);
  if (auto sealed = (*gcm)->Seal(*nonce, payload, {}, out.data() + kVaultHeader); !sealed.ok()) {
    return base::Errorf("create GCM: %w", sealed.error());
  }
  return out;
}

base::Result<crossrepo::ConfigVault> DecryptVaultSnapshot(base::ByteView data, const base::SecretBytes& password) {
  // Checks run from the front of the record: 8 bytes are needed before the magic and version can
  // be read, and the full header is asked for only once the version is known. A short record of
  // another version is thus reported by its version, not its length.
  if (data.size() < 8) return base::Error("vault data too short");
  if (base::AsString(data.first(4)) != kVaultMagic) return base::Error("invalid vault magic: expected QVV1/QVV2");
  const int version = data[4];
  if (version == 1) return base::Errorf("unsupported vault version: %d (legacy format removed)", version);
  if (version != 2) return base::Errorf("unsupported vault version: %d", version);
  if (data.size() < kVaultHeader) return base::Error("QVV2 vault data too short");
  base::Status st;
  // The salt comes from the record itself, so the password is all the caller has to supply.
  const base::SecretBytes key = deriveVaultKey(password, data.subspan(8, kSaltSize), &st);
  if (!st.ok()) return st.error();
  auto gcm = ombrel::crypto::Gcm::New(key.view());
  if (!gcm.ok()) return base::Errorf("create cipher: %w", gcm.error());
  const base::ByteView sealed = data.subspan(kVaultHeader);
  // Without this check the subtraction below would wrap around for a record cut off inside its tag
  // and ask for a huge buffer.
  if (sealed.size() < ombrel::crypto::kTagSize) {
    return base::Errorf("decrypt failed (wrong password?): %w", base::Error(ombrel::crypto::ErrAuthFailed));
  }
  base::SecretBytes plain(sealed.size() - ombrel::crypto::kTagSize);
  // GCM verifies the tag over the ciphertext. A wrong password and a damaged record fail in the
  // same way and cannot be told apart, hence the question mark in the message. Nothing is parsed
  // unless this succeeds.
  if (auto opened = (*gcm)->Open(data.subspan(8 + kSaltSize, ombrel::crypto::kNonceSize), sealed, {}, plain.data());
      !opened.ok()) {
    return base::Errorf("decrypt failed (wrong password?): %w", opened.error());
  }
  return decodeVaultPayload(base::AsString(plain.view()));
}

base::Result<crossrepo::ConfigVault> decodeVaultPayload(std::string_view payload) {
  auto j = base::JsonParse(payload);
  if (!j.ok()) return base::Errorf("parse vault payload: %w", j.error());
  crossrepo::ConfigVault v;
  base::Status parsed = crossrepo::FromJson(*j, &v.Snapshot);
  if (parsed.ok()) {
    const Json* creds = base::JsonFind(*j, "cloud_credentials");
    // Null is what buildVaultSnapshot writes when there are no backends, so it passes along with
    // an absent member; any other value that is not an array fails the whole vault.
    if (creds && !creds->is_null() && !creds->is_array()) parsed = jsonrec::NotAnObject(*creds, "[]vaultCloudCreds");
    for (size_t i = 0; parsed.ok() && creds && creds->is_array() && i < creds->size(); ++i) {
      Json entry = (*creds)[i];
      int64_t id = 0;
      parsed = entry.is_object() ? base::JsonGet(entry, "id", &id) : jsonrec::NotAnObject(entry, "vaultCloudCreds");
      // Leaves the loop but not the function, so that the wipe of the whole document at the end
      // still runs.
      if (!parsed.ok()) break;
      // With the id taken out, the rest has the shape of a stored backend configuration, which
      // RestoreConfigSnapshot hands to ParseCloudBackendConfig. If an id occurs twice, the later
      // entry replaces the earlier one.
      entry.erase("id");
      std::string text = base::JsonEncode(entry);
      v.CloudCredentials[id] = base::SecretBytes(base::AsBytes(text));
      wipeText(text);
      wipeJson(entry);
    }
    const Json* keys = base::JsonFind(*j, "encryption_keys");
    for (size_t i = 0; parsed.ok() && keys && keys->is_array() && i < keys->size(); ++i) {
      std::string repo, hex;
      jsonrec::Reader r((*keys)[i]);
      r.Get("repo_path", &repo).Get("key_hex", &hex);
      auto key = r.ok() ? hexDecodeString(hex) : base::Result<base::SecretBytes>(base::Error("bad key entry"));
      wipeText(hex);
      // One bad key entry costs only that key and leaves the others usable, whereas a bad
      // credentials entry fails the vault.
      if (!key.ok() || key->empty()) continue;
      v.Keys.push_back({repo, std::move(*key)});
    }
  }
  // Comes before the error check so that the document is wiped on failure as well as on success.
  // What the caller needs has been copied into v by now.
  wipeJson(*j);
  if (!parsed.ok()) return base::Errorf("parse vault payload: %w", parsed.error());
  return v;
}

// --- The snapshot ---

std::vector<std::string> CrossRepoGuard::distinctRepoPaths(const base::Context& ctx,
                                                           const std::vector<source::Source>& sources) {
  std::vector<std::string> out;
  // Paths are compared as text and kept in the order first met, so a repository shared by several
  // sources under one spelling is written once per run. A source whose paths cannot be read adds
  // none.
  std::set<std::string> seen;
  for (const auto& s : sources) {
    auto paths = d_.SourceRepo->GetRepoPaths(ctx, s.ID);
    if (!paths.ok()) continue;
    for (const auto& p : *paths) {
      if (seen.insert(p).second) out.push_back(p);
    }
  }
  return out;
}

std::optional<crossrepo::ConfigSnapshot> CrossRepoGuard::buildConfigSnapshot(const base::Context& ctx) {
  crossrepo::ConfigSnapshot snap;
  snap.Version = 1;
  snap.CreatedAt = d_.Clock->Now().Local().FormatRFC3339();
  auto sources = d_.SourceRepo->List(ctx);
  // A failed source listing gives no snapshot at all. Going on would let a snapshot without
  // sources take the place of a full one in the repositories.
  if (!sources.ok()) {
    guardLog().Info("buildConfigSnapshot: list sources", {{"error", sources.error()}});
    return std::nullopt;
  }
  for (const auto& s : *sources) {
    auto paths = d_.SourceRepo->GetRepoPaths(ctx, s.ID);
    // If the paths cannot be read, the source is still recorded, just without repository paths.
    snap.Sources.push_back(snapshotSourceJson(s, paths.ok() ? *paths : std::vector<std::string>{}));
  }
  if (d_.CloudBackendRepo) {
    if (auto backends = d_.CloudBackendRepo->List(ctx); backends.ok()) {
      for (const auto& b : *backends) {
        // No credentials are copied here, because this part also goes into the plain snapshot
        // file. The vault adds them separately through vaultCredsJson.
        snap.CloudBackends.push_back({b.ID, b.Type, b.Name, b.Config.Endpoint, b.Config.Region, b.Config.Bucket,
                                      b.Config.URL, b.Config.BasePath, b.Config.InsecureTLS});
      }
    }
  }
  if (d_.ConfigRepo) {
    for (const char* key : kSnapshotSettings) {
      // Unreadable and empty settings are left out, so the snapshot lists only settings that have
      // a value.
      if (auto v = d_.ConfigRepo->Get(ctx, key); v.ok() && !v->empty()) snap.Settings[key] = *v;
    }
  }
  return snap;
}

void CrossRepoGuard::replicateConfigSnapshot(const base::Context& ctx, const std::vector<source::Source>& sources) {
  if (!d_.ConfigRepo) return;
  auto snap = buildConfigSnapshot(ctx);
  if (!snap) return;
  // The text is built once, so the repositories written in one run hold identical snapshots with
  // the same creation time.
  const std::string text = base::JsonEncodeIndent(crossrepo::ToJson(*snap), 2);
  int64_t written = 0;
  for (const auto& p : distinctRepoPaths(ctx, sources)) {
    if (ctx.Done()) break;
    if (writeConfigSnapshotToRepo(ctx, p, base::AsBytes(text), kSnapshotFile)) ++written;
  }
  if (written > 0) guardLog().Info("config snapshot written to repo(s)", {{"written", written}});
}

// The file's previous content becomes "<file>.prev" first; both are
// written whole (staged and renamed in a local folder).
bool CrossRepoGuard::writeConfigSnapshotToRepo(const base::Context& ctx, const std::string& repo_path,
                                               base::ByteView data, const std::string& file_name) {
  auto store = openStore(repo_path);
  if (!store) return false;
  const std::string key = crossRepoDirKey() + file_name;
  // An empty or unreadable current file is not moved to .prev, so it cannot push out the last good
  // content kept there.
  if (auto prev = store->read(ctx, key); prev.ok() && !prev->empty()) {
    // A failed .prev write is logged but does not stop the new content from being written; the
    // result tells only about the latter.
    if (auto st = store->writeAtomic(ctx, key + ".prev", *prev, 0700); !st.ok()) {
      if (store->cloud()) {
        guardLog().Error("put prev to cloud", {{"key", key + ".prev"}, {"error", st.error()}});
      } else {
        guardLog().Error("write prev file", {{"path", key + ".prev"}, {"error", st.error()}});
      }
    }
  }
  return store->writeAtomic(ctx, key, data, 0700).ok();
}

base::Result<base::Bytes> CrossRepoGuard::readCrossRepoFile(const base::Context& ctx, const std::string& repo_path,
                                                            const std::string& file_name) {
  std::unique_ptr<repoStore> store;
  if (repository::IsRemotePath(repo_path)) {
    // Opens the store itself rather than through openStore, which returns a bare null: here a
    // caller waits for an answer and needs to be told why the file could not be reached.
    if (!d_.CloudBackendRepo || !d_.BackendFactory) return base::Error("cloud deps not available");
    auto backend = cloud::CreateBackendFromCloudPath(base::Context::Background(), d_.CloudBackendRepo,
                                                     d_.BackendFactory.get(), repo_path, "");
    if (!backend.ok()) return base::Errorf("create cloud backend: %w", backend.error());
    store = newCloudStore(*backend, repository::ParseCloudPath(repo_path).BackendID);
  } else {
    store = newLocalStore(repo_path);
  }
  // Reads the current file alone; there is no fallback to the .prev copy.
  auto data = store->read(ctx, crossRepoDirKey() + file_name);
  if (!data.ok()) {
    return base::Errorf(file_name == kVaultFile ? "read config vault: %w" : "read config snapshot: %w", data.error());
  }
  return data;
}

base::Result<crossrepo::ConfigSnapshot> CrossRepoGuard::ReadConfigSnapshot(const base::Context& ctx,
                                                                           const std::string& repo_path) {
  auto data = readCrossRepoFile(ctx, repo_path, kSnapshotFile);
  if (!data.ok()) return data.error();
  auto j = base::JsonParse(base::AsString(*data));
  crossrepo::ConfigSnapshot snap;
  base::Status st = j.ok() ? crossrepo::FromJson(*j, &snap) : j.error();
  if (!st.ok()) return base::Errorf("parse config snapshot: %w", st.error());
  return snap;
}

// --- The vault ---

base::Result<base::Bytes> CrossRepoGuard::buildVaultSnapshot(const base::Context& ctx,
                                                             const base::SecretBytes& password) {
  auto snap = buildConfigSnapshot(ctx);
  if (!snap) return base::Error("build config snapshot failed");
  Json payload = crossrepo::ToJson(*snap);
  Json creds = Json::array();
  if (d_.CloudBackendRepo) {
    // A vault without the credentials of a backend that exists would
    // restore it unusable without saying so.
    auto backends = d_.CloudBackendRepo->List(ctx);
    if (!backends.ok()) return base::Errorf("list cloud backends: %w", backends.error());
    for (const auto& b : *backends) creds.push_back(vaultCredsJson(b));
  }
  // Written as null when there are no backends, a form decodeVaultPayload accepts.
  payload["cloud_credentials"] = creds.empty() ? Json() : creds;
  Json keys = Json::array();
  if (d_.KeyStore) {
    for (const auto& path : d_.KeyStore->ListKeys(ctx)) {
      auto key = d_.KeyStore->LoadKey(ctx, path);
      // A key that cannot be loaded is left out and the vault is still built, unlike a failed
      // backend listing, which stops it.
      if (!key.ok() || key->empty()) continue;
      keys.push_back(Json{{"repo_path", path}, {"key_hex", base::HexEncode(key->view())}});
    }
  }
  if (!keys.empty()) payload["encryption_keys"] = std::move(keys);
  // The order matters: the document is encoded before it is wiped, and plain takes its own copy of
  // the bytes before the text is wiped in turn.
  std::string text = base::JsonEncode(payload);
  wipeJson(payload);
  const base::SecretBytes plain(base::AsBytes(text));
  wipeText(text);
  return encryptVaultPayload(plain.view(), password);
}

base::Result<int64_t> CrossRepoGuard::WriteVaultSnapshot(const base::Context& ctx, const base::SecretBytes& password) {
  if (password.empty()) return base::Error("password is required");
  if (std::string weak = auth::weakPasswordReason(base::AsString(password.view())); !weak.empty()) {
    return base::Error(weak);
  }
  if (!d_.ConfigRepo) return base::Error("config repo not available");
  // The record is built and sealed once, so each repository gets the same bytes and the costly key
  // derivation runs a single time.
  auto record = buildVaultSnapshot(ctx, password);
  if (!record.ok()) return base::Errorf("build vault snapshot: %w", record.error());
  auto sources = d_.SourceRepo->List(ctx);
  if (!sources.ok()) return base::Errorf("list sources: %w", sources.error());
  int64_t written = 0;
  for (const auto& p : distinctRepoPaths(ctx, *sources)) {
    if (ctx.Done()) break;
    // A repository that cannot be written is simply not counted. The call can therefore succeed
    // with 0, and the count is the caller's only sign of how many repositories hold the new vault.
    if (writeConfigSnapshotToRepo(ctx, p, *record, kVaultFile)) ++written;
  }
  guardLog().Info("vault snapshot written to repo(s)", {{"written", written}});
  return written;
}

base::Result<crossrepo::ConfigVault> CrossRepoGuard::ReadConfigVault(const base::Context& ctx,
                                                                     const std::string& repo_path,
                                                                     const base::SecretBytes& password) {
  auto data = readCrossRepoFile(ctx, repo_path, kVaultFile);
  if (!data.ok()) return data.error();
  return DecryptVaultSnapshot(*data, password);
}

// --- The restore ---

base::Result<crossrepo::ConfigRestoreResult> CrossRepoGuard::RestoreConfigSnapshot(
    const base::Context& ctx, const crossrepo::ConfigSnapshot& snapshot,
    const std::optional<crossrepo::ConfigVault>& vault) {
  crossrepo::ConfigRestoreResult res;
  const bool trusted = vault.has_value();
  // When a vault is given, the snapshot argument is ignored altogether. The work then goes in a
  // fixed order: sources, backends, repository paths, keys. Paths have to wait for the backends
  // because their ids are known only then.
  const crossrepo::ConfigSnapshot& snap = trusted ? vault->Snapshot : snapshot;
  // Without the list a second source over an existing path could be made.
  auto existing = d_.SourceRepo->List(ctx);
  if (!existing.ok()) return base::Errorf("list sources: %w", existing.error());
  std::set<std::string> taken;
  for (const auto& s : *existing) taken.insert(s.Path);

  std::vector<std::pair<int64_t, std::vector<std::string>>> created;
  for (const auto& j : snap.Sources) {
    // Read separately so that the log can name the source even when the full parse fails.
    std::string path;
    (void)base::JsonGet(j, "path", &path);
    auto parsed = parseSnapshotSource(j);
    if (!parsed.ok()) {
      guardLog().Info("restore source", {{"error", parsed.error()}, {"source_path", path}});
      continue;
    }
    // taken also grows with each source created below, so two snapshot entries with the same path
    // yield one source.
    if (taken.count(parsed->s.Path)) continue;
    std::vector<std::string> paths = parsed->repoPaths;
    if (!trusted) {
      // A plain snapshot is anyone's to write: nothing of it runs, and no
      // backup goes anywhere but a local folder the user later turns on.
      parsed->s.Enabled = false;
      std::erase_if(paths, [](const std::string& p) { return repository::IsRemotePath(p); });
    }
    // Create fills in the new id, which is kept with the paths for the later SetRepoPaths call. If
    // that call fails, the source remains without its repository paths.
    if (auto st = d_.SourceRepo->Create(ctx, &parsed->s); !st.ok()) {
      guardLog().Info("restore source", {{"error", st.error()}, {"source_path", parsed->s.Path}});
      continue;
    }
    taken.insert(parsed->s.Path);
    ++res.SourcesCreated;
    if (!paths.empty()) created.emplace_back(parsed->s.ID, std::move(paths));
  }

  // Snapshot backend id -> the id of the same backend here.
  std::map<int64_t, int64_t> ids;
  if (trusted && d_.CloudBackendRepo) {
    auto stored = d_.CloudBackendRepo->List(ctx);
    // After a failed listing the loop does not run and ids stays empty, so no backend is created
    // twice and the cloud paths are dropped further down.
    if (!stored.ok()) {
      guardLog().Info("restore cloud backend", {{"error", stored.error()}, {"backend_id", int64_t{0}}});
    }
    for (size_t i = 0; stored.ok() && i < snap.CloudBackends.size(); ++i) {
      const auto& b = snap.CloudBackends[i];
      repository::CloudBackend nb;
      nb.Type = b.Type;
      nb.Name = b.Name;
      // If the credentials are missing or do not parse, nb goes on without them: it is compared,
      // and if need be created, in that state.
      if (auto it = vault->CloudCredentials.find(b.ID); it != vault->CloudCredentials.end()) {
        if (auto creds = repository::ParseCloudBackendConfig(base::AsString(it->second.view())); creds.ok()) {
          nb.Config = std::move(*creds);
        }
      }
      // These fields are set after the credentials are parsed, because that assignment replaces
      // the whole Config and would undo them.
      nb.Config.Type = b.Type;
      nb.Config.Name = b.Name;
      nb.Config.Endpoint = b.Endpoint;
      nb.Config.Region = b.Region;
      nb.Config.Bucket = b.Bucket;
      nb.Config.URL = b.URL;
      nb.Config.BasePath = b.BasePath;
      nb.Config.InsecureTLS = b.InsecureTLS;
      // An id means nothing on another installation: only the same
      // backend, credentials included, counts as present.
      for (const auto& e : *stored) {
        if (cloud::CloudConfigFromBackend(e, e.Config.BasePath).IsSameBackend(nb.Config)) {
          // If snapshot backend 3 matches the one stored here as 7, ids[3] becomes 7 and paths
          // naming 3 are later pointed at 7.
          ids[b.ID] = e.ID;
          break;
        }
      }
      if (!ids.count(b.ID)) {
        if (auto st = d_.CloudBackendRepo->Create(ctx, &nb); !st.ok()) {
          // No entry is made in ids after a failure, which is how the path step below knows to
          // leave this backend's paths out.
          guardLog().Info("restore cloud backend", {{"error", st.error()}, {"backend_id", b.ID}});
        } else {
          ids[b.ID] = nb.ID;
          ++res.CloudsCreated;
        }
      }
      cloud::ClearSensitive(&nb.Config);
    }
  }

  for (auto& [id, paths] : created) {
    std::vector<std::string> remapped = remapCloudRepoPaths(paths, ids);
    // A cloud path whose backend was not restored would name whatever
    // backend has that id here.
    std::vector<std::string> kept;
    // paths still holds the old ids, which is what ids is keyed by, while remapped holds the new
    // ones; so the test uses one and the result comes from the other at the same index.
    for (size_t i = 0; i < paths.size(); ++i) {
      if (repository::IsCloudPath(paths[i]) && !ids.count(repository::ParseCloudPath(paths[i]).BackendID)) continue;
      kept.push_back(remapped[i]);
    }
    // With nothing left to set, the call is skipped and the source stays without repositories
    // until the user assigns some.
    if (kept.empty()) continue;
    if (auto st = d_.SourceRepo->SetRepoPaths(ctx, id, kept); !st.ok()) {
      guardLog().Error("set repo paths", {{"source_id", id}, {"error", st.error()}});
    }
  }

  if (trusted && d_.KeyStore) {
    for (const auto& k : vault->Keys) {
      if (k.MasterKey.empty()) continue;
      // A key that is there, or may be (it cannot be read), is never
      // replaced: that would lose the repository's data.
      if (auto have = d_.KeyStore->LoadKey(ctx, k.RepoPath); have.ok()) {
        guardLog().Warn("restore key: repo already has a master key, refusing to overwrite", {{"repo", k.RepoPath}});
        // Counts only keys found present. One that could not be read is logged but enters neither
        // counter.
        ++res.KeysSkipped;
        continue;
      } else if (have.error().message().find("key not found") == std::string::npos) {
        guardLog().Info("restore key for", {{"error", have.error()}, {"repo", k.RepoPath}});
        continue;
      }
      if (auto st = d_.KeyStore->SaveKey(ctx, k.RepoPath, k.MasterKey.view()); !st.ok()) {
        guardLog().Info("restore key for", {{"error", st.error()}, {"repo", k.RepoPath}});
      } else {
        ++res.KeysRestored;
      }
    }
  }
  return res;
}

}  // namespace tarnel::safety
