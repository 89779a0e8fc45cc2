// DualWritePinRepo: pins in the pins table and one JSON file per pin.
#include <filesystem>

#include "ombrel-core/fsutil/atomic.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"
#include "pkg/infra/sqlite/dual_write_files.h"
#include "pkg/infra/sqlite/dual_write_note_pin_repo.h"

namespace tarnel::sqlite {
namespace {

base::Logger pinLogger() { return base::Log().With({{"component", "dualwritepinrepo"}}); }

// A missing, unparsable or ill-formed file all end as nullopt, so callers treat each of them as
// having no pin at that path.
std::optional<snapshot::Pin> readPin(const std::string& path) {
  auto text = readMirrorFile(path);
  if (!text.ok()) return std::nullopt;
  auto j = base::JsonParse(*text);
  if (!j.ok()) return std::nullopt;
  snapshot::Pin p;
  if (!snapshot::FromJson(*j, &p).ok()) return std::nullopt;
  return p;
}

}  // namespace

// The returned repo takes over both arguments: inner answers for the table rows, and dataDir is
// the folder that holds the pins directory.
std::shared_ptr<DualWritePinRepo> NewDualWritePinRepo(std::shared_ptr<snapshot::PinRepo> inner, std::string dataDir) {
  return std::make_shared<DualWritePinRepo>(std::move(inner), std::move(dataDir));
}

std::string DualWritePinRepo::pinsDir() const { return (std::filesystem::path(dataDir_) / "pins").string(); }

// A failed write is logged and not returned, so callers go on to the table whatever happened to
// the file.
void DualWritePinRepo::writeFile(const snapshot::Pin& p, const std::string& path) {
  base::Status st = ombrel::fsutil::WriteFileAtomic(path, base::AsBytes(base::JsonEncode(snapshot::ToJson(p))));
  if (!st.ok()) pinLogger().Error("write pin JSON failed", {{"error", st.message()}});
}

// Finds the file that holds a pin, or returns an empty string. The current name counts as soon as
// the file exists. A file under the legacy name must also be read and match in source, repository
// path and time, because the name alone is not taken as proof. Callers hold mu_.
std::string DualWritePinRepo::existingFile(int64_t source_id, const std::string& repo_path, int64_t snapshot_time) {
  std::string cur = pinsDir() + "/" + pinFileName(source_id, repo_path, snapshot_time);
  std::error_code ec;
  // The error_code overload does not throw; an error here reads as "no such file" and the legacy
  // name is tried next.
  if (std::filesystem::exists(cur, ec)) return cur;
  std::string old = pinsDir() + "/" + legacyPinFileName(source_id, repo_path, snapshot_time);
  auto p = readPin(old);
  if (p && p->SourceID == source_id && p->RepoPath == repo_path && p->SnapshotTime == snapshot_time) return old;
  return {};
}

// The file comes first, but neither a missing directory nor a failed write stops the row: the
// status returned is that of inner_ alone. mu_ stays held through the insert.
base::Status DualWritePinRepo::Create(const base::Context& ctx, const snapshot::Pin& p) {
  std::lock_guard lk(mu_);
  if (base::Status st = mkdirAll(pinsDir()); !st.ok()) {
    pinLogger().Error("create pins dir failed", {{"error", st.message()}});
  } else {
    writeFile(p, pinsDir() + "/" + pinFileName(p.SourceID, p.RepoPath, p.SnapshotTime));
  }
  return inner_->Create(ctx, p);
}

// The file has to go along with the row, since RecoverFromJSON would otherwise create the pin
// again from it. A failed removal is ignored and the row is still deleted.
base::Status DualWritePinRepo::Delete(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                      int64_t snapshot_time) {
  {
    std::lock_guard lk(mu_);
    std::string path = existingFile(source_id, repo_path, snapshot_time);
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
  return inner_->Delete(ctx, source_id, repo_path, snapshot_time);
}

// No repository path is given, so file names cannot be built; the directory is scanned and names
// are matched by source and time.
base::Status DualWritePinRepo::DeleteBySnapshotTimes(const base::Context& ctx, int64_t source_id,
                                                     const std::vector<int64_t>& times) {
  {
    std::lock_guard lk(mu_);
    if (auto entries = listDir(pinsDir())) {
      for (const auto& e : *entries) {
        if (e.isDir || !hasJSONExtension(e.name)) continue;
        for (int64_t t : times) {
          if (isFileOfSnapshot(e.name, source_id, t)) {
            std::error_code ec;
            std::filesystem::remove(pinsDir() + "/" + e.name, ec);
            // The file is gone after one match, so the remaining times need no check.
            break;
          }
        }
      }
    }
  }
  return inner_->DeleteBySnapshotTimes(ctx, source_id, times);
}

base::Result<std::vector<snapshot::Pin>> DualWritePinRepo::List(const base::Context& ctx, int64_t source_id,
                                                                const std::string& repo_path) {
  return inner_->List(ctx, source_id, repo_path);
}

base::Status DualWritePinRepo::UpdateNote(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                          int64_t snapshot_time, const std::string& note) {
  {
    std::lock_guard lk(mu_);
    std::string path = existingFile(source_id, repo_path, snapshot_time);
    if (!path.empty()) {
      if (auto p = readPin(path)) {
        // The pin is written back to the path it was found at, so a file with a legacy name keeps
        // that name. Without a readable file only the row changes.
        p->Note = note;
        writeFile(*p, path);
      }
    }
  }
  return inner_->UpdateNote(ctx, source_id, repo_path, snapshot_time, note);
}

// Calls inner_ directly, as the files are the input here and need no rewriting. Returns how many
// inserts succeeded: with three files, one unparsable and one refused by the table, the result is
// 1.
int64_t DualWritePinRepo::RecoverFromJSON(const base::Context& ctx) {
  auto entries = listDir(pinsDir());
  if (!entries) return 0;
  int64_t n = 0;
  for (const auto& e : *entries) {
    if (e.isDir || !hasJSONExtension(e.name)) continue;
    auto p = readPin(pinsDir() + "/" + e.name);
    // A pin with a zero source id or time cannot name a snapshot, so it is passed over.
    if (!p || p->SourceID == 0 || p->SnapshotTime == 0) continue;
    if (inner_->Create(ctx, *p).ok()) ++n;
  }
  if (n > 0) pinLogger().Info("recovered pins from JSON", {{"recovered", n}});
  return n;
}

}  // namespace tarnel::sqlite
