// The per-source steps of a recovery: finding or creating the source,
// linking and registering the repository, storing its key from the
// password, and copying pins and notes back from the source's registry.
// Except for the first two, whose errors the caller reports as warnings,
// they only log their failures.
#include <sys/stat.h>

#include <set>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/recovery/recovery_service.h"
#include "pkg/infra/services/repository/repository_service.h"
#include "pkg/infra/services/source/source_registry_meta.h"

namespace tarnel::services {

namespace {

// Key files are about a hundred bytes; anything much larger is not one.
constexpr int64_t kMaxKeyFileSize = 64 * 1024;

base::Logger recoveryLog() { return base::Log().With({{"component", "recovery"}}); }

// Follows symbolic links and accepts any file type, directories included. Every stat failure, a
// permission error as well as a missing file, reads as absent.
bool sourceFileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

base::Result<base::SecretBytes> decryptRepoKey(base::ByteView data, std::string_view password) {
  return unlockKeyFileData(data, password);
}

// Looks the source up by path first and returns an existing record unchanged, so recovering the
// same path again neither creates a second source nor overwrites its name or ids with those of a
// manifest. Only a new source takes anything from `name` and `newest`; `newest` may be null, and
// the ids then keep their defaults.
base::Result<source::Source> recoveryService::recoverSource(const base::Context& ctx, const std::string& path,
                                                            const std::string& name, const recoveryManifest* newest) {
  auto found = d_.SourceRepo->GetByPath(ctx, path);
  if (!found.ok()) return found.error();
  if (found->has_value()) return **found;
  source::Source s;
  s.Path = path;
  s.Name = name;
  // The given name is kept only when it is non-empty and holds no path separator; otherwise the
  // last element of the path replaces it.
  if (s.Name.empty() || s.Name.find('/') != std::string::npos || s.Name.find('\\') != std::string::npos) {
    // Trailing separators go first, since otherwise the part after the last one would be empty:
    // "/home/u/docs/" becomes "/home/u/docs" and gives "docs". Both kinds of slash count on every
    // host, so "D:\work\" gives "work". The view borrows from `path`, and the result is copied
    // into the name.
    std::string_view p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    size_t cut = p.find_last_of("/\\");
    s.Name = std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
  }
  // A manifest header carries none of these settings, so every source created here starts with the
  // same fixed values.
  s.Enabled = true;
  s.Schedule = "manual";
  s.Retention = "smart";
  s.WatchMode = "auto";
  s.IndexStatus = "pending";
  // The ids its manifests are filed under, so that restore, browsing, later
  // backups and registry lookups find them (the cloud id was checked when
  // the manifest was read).
  if (newest) {
    s.CloudID = newest->CloudID;
    // A device id that fails the check is dropped rather than failing the recovery; the source is
    // still created, with its device id left at the default.
    if (ombrel::simple::validateCloudID(newest->DeviceID).ok()) s.DeviceID = newest->DeviceID;
  }
  // One clock reading fills both fields, so they are equal on a new record. It is the time of the
  // recovery, not of any snapshot.
  s.CreatedAt = s.UpdatedAt = d_.Clock->Now().UnixMicro();
  if (auto st = d_.SourceRepo->Create(ctx, &s); !st.ok()) return st.error();
  return s;
}

// Adds the repository to the source's list once; a repeated call finds it and writes nothing.
// Paths are compared as exact text, so "/mnt/a" and "/mnt/a/" count as two entries.
base::Status recoveryService::ensureRepoPath(const base::Context& ctx, int64_t source_id,
                                             const std::string& repo_path) {
  auto paths = d_.SourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok()) return paths.error();
  for (const auto& p : *paths) {
    if (p == repo_path) return base::OkStatus();
  }
  // SetRepoPaths is given the complete list, so the existing entries must be copied first: with
  // "/mnt/a" linked, adding "/mnt/b" passes both, in that order.
  std::vector<std::string> next = *paths;
  next.push_back(repo_path);
  return d_.SourceRepo->SetRepoPaths(ctx, source_id, next);
}

// Creates a record only where none is found, leaving an existing one untouched. `backend` may be
// null; it is used only to probe a cloud repository for its key file, whose presence is what marks
// a repository as encrypted.
void recoveryService::ensureRepoRecord(const base::Context& ctx, const std::string& repo_path,
                                       cloud::Backend* backend) {
  if (!d_.RepoRepo) return;
  auto existing = d_.RepoRepo->GetByPath(ctx, repo_path);
  if (existing.ok() && existing->has_value()) return;
  repository::Repository r;
  r.Path = repo_path;
  r.CreatedAt = d_.Clock->Now().UnixMicro();
  if (repository::IsCloudPath(repo_path)) {
    if (backend) {
      // A failed probe counts as no key file, so the record is then created as unencrypted.
      auto has = backend->Exists(ctx, ombrel::simple::KeyFileKey());
      r.Encrypted = has.ok() && *has;
    }
    // The record takes its backend's type (an unknown backend counts as S3).
    r.Type = "s3";
    auto parsed = repository::ParseCloudPath(repo_path);
    // Without a positive backend id the record gets no cloud configuration and keeps the type set
    // above. With one, the configuration is filled even if the backend's own record can't be
    // found.
    if (parsed.BackendID > 0) {
      r.CloudConfig = cloudView(parsed.BackendID, parsed.Folder);
      if (d_.CloudBackendRepo) {
        auto rec = d_.CloudBackendRepo->GetByID(ctx, parsed.BackendID);
        if (rec.ok() && rec->has_value()) r.Type = RecordTypeFor((*rec)->Type);
      }
    }
  } else {
    r.Type = "local";
    r.Encrypted = sourceFileExists(ombrel::simple::KeyFilePath(repo_path));
  }
  if (auto st = d_.RepoRepo->Create(ctx, &r); !st.ok()) {
    recoveryLog().Error("failed to create repo record", {{"error", st.error()}, {"repo", repo_path}});
  }
}

// Does nothing when a key is already stored, so a password given to a recovery never replaces one.
// Each failure is logged and ends the method before SaveKey or at it; the caller gets no result
// and learns of success only by asking the key store.
void recoveryService::tryUnlock(const base::Context& ctx, const std::string& repo_path, const std::string& password) {
  if (password.empty() || !d_.KeyStore || d_.KeyStore->HasKey(ctx, repo_path)) return;
  base::Result<base::Bytes> data =
      repository::IsCloudPath(repo_path)
          ? readCloudKeyFileForUnlock(ctx, repo_path)
          : ombrel::fsutil::ReadFile(ombrel::simple::KeyFilePath(repo_path), kMaxKeyFileSize);
  if (!data.ok()) {
    recoveryLog().Warn("WARNING: could not read repo.key for auto-unlock", {{"auto_unlock", data.error()}});
    return;
  }
  auto key = decryptRepoKey(*data, password);
  if (!key.ok()) {
    recoveryLog().Error("auto-unlock failed", {{"error", key.error()}});
    return;
  }
  // What is stored is the decrypted master key, not the password or the key file. The view borrows
  // from `key`, which must stay alive during the call.
  if (auto st = d_.KeyStore->SaveKey(ctx, repo_path, key->view()); !st.ok()) {
    recoveryLog().Error("WARNING: failed to save unlocked key", {{"error", st.error()}});
    return;
  }
  recoveryLog().Info("auto-unlocked encrypted repository", {{"repository", repo_path}});
}

// Opens a backend of its own from the stored backend record, because tryUnlock has only the
// repository path to pass on. Each step that fails returns an error naming that step, which
// tryUnlock logs.
base::Result<base::Bytes> recoveryService::readCloudKeyFileForUnlock(const base::Context& ctx,
                                                                     const std::string& repo_path) {
  auto parsed = repository::ParseCloudPath(repo_path);
  if (parsed.BackendID == 0) return base::Error("parse cloud path: invalid cloud path");
  if (!d_.CloudBackendRepo) return base::Error("cloud backend repo not available");
  auto rec = d_.CloudBackendRepo->GetByID(ctx, parsed.BackendID);
  if (!rec.ok()) return base::Error::Wrap(base::Format("cloud backend %d", parsed.BackendID), rec.error());
  if (!rec->has_value()) return base::Errorf("cloud backend %d not found", parsed.BackendID);
  if (!d_.Factory) return base::Errorf("create cloud backend: %w", base::Error("no cloud backend factory"));
  auto backend = d_.Factory->Create(cloud::CloudConfigFromBackend(**rec, parsed.Folder), "");
  if (!backend.ok()) return base::Errorf("create cloud backend: %w", backend.error());
  // The backend is closed before the result is examined, so a failed download closes it too.
  auto data = (*backend)->Get(ctx, ombrel::simple::KeyFileKey());
  (void)(*backend)->Close();
  if (!data.ok()) return base::Errorf("download key file: %w", data.error());
  return data;
}

// Merges the registry's pins and notes into the stores and never changes or deletes what is there.
// The source must already be stored, since `src.ID` becomes the owner of each restored entry.
void recoveryService::restoreSourceRegistryMetadata(const base::Context& ctx, const source::Source& src,
                                                    const std::string& repo_path) {
  const std::string cloudID = registryCloudID(src);
  // The cloud id names a folder below the data directory.
  if (!ombrel::simple::validateCloudID(cloudID).ok()) return;
  // A registry that can't be loaded ends the step without a log entry.
  auto reg = ombrel::simple::LoadSourceRegistry(repository::SourceRegistryDir(d_.DataDir, repo_path, cloudID), cloudID);
  if (!reg.ok()) return;
  const int64_t now = d_.Clock->Now().UnixMicro();
  if (!reg->Pins.empty() && d_.PinRepo) {
    std::set<std::string> have;
    auto list = d_.PinRepo->List(ctx, src.ID, "");
    if (list.ok()) {
      // Path and time together identify a pin. The time is a number and comes last, so a colon
      // inside a path causes no mix-up: path "x:1" with time 2 gives "x:1:2", and only that pair
      // does.
      for (const auto& p : *list) have.insert(base::Format("%s:%d", p.RepoPath, p.SnapshotTime));
    }
    for (const auto& rp : reg->Pins) {
      if (have.count(base::Format("%s:%d", rp.RepoPath, rp.SnapshotTime))) continue;
      // The values are matched to the fields of Pin by position, so reordering that struct's
      // fields would change what is stored here. A creation time of 0 is replaced by the time of
      // this run.
      snapshot::Pin p{src.ID, rp.RepoPath, rp.SnapshotTime, rp.Note, rp.CreatedAt == 0 ? now : rp.CreatedAt};
      // A pin that can't be stored is logged and the loop goes on, so one failure doesn't hold
      // back the others or the notes.
      if (auto st = d_.PinRepo->Create(ctx, p); !st.ok()) {
        base::Log().Warn("recovery: restore pin failed", {{"source_id", src.ID},
                                                          {"repo_path", rp.RepoPath},
                                                          {"snapshot_time", rp.SnapshotTime},
                                                          {"error", st.error()}});
      }
    }
  }
  if (!reg->Notes.empty() && d_.NoteRepo) {
    std::set<std::string> have;
    auto list = d_.NoteRepo->List(ctx, src.ID);
    if (list.ok()) {
      for (const auto& n : *list) have.insert(base::Format("%s:%d", n.RepoPath, n.SnapshotTime));
    }
    for (const auto& rn : reg->Notes) {
      // A note already stored for the same path and time wins over the registry's copy, even if
      // their contents differ.
      if (have.count(base::Format("%s:%d", rn.RepoPath, rn.SnapshotTime))) continue;
      snapshot::SnapshotNote n;
      n.SourceID = src.ID;
      n.RepoPath = rn.RepoPath;
      n.SnapshotTime = rn.SnapshotTime;
      n.Content = rn.Content;
      n.PushedFiles = rn.PushedFiles;
      n.Source = rn.Source;
      n.CreatedAt = rn.CreatedAt == 0 ? now : rn.CreatedAt;
      n.AuthorDeviceID = rn.AuthorDeviceID;
      n.AuthorName = rn.AuthorName;
      if (auto st = d_.NoteRepo->Create(ctx, &n); !st.ok()) {
        base::Log().Warn("recovery: restore note failed", {{"source_id", src.ID},
                                                           {"repo_path", rn.RepoPath},
                                                           {"snapshot_time", rn.SnapshotTime},
                                                           {"error", st.error()}});
      }
    }
  }
}

}  // namespace tarnel::services
