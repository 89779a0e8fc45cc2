// An in-memory SourceRepo for the tests of the packages that read and change
// sources, with switches that make single reads or writes fail. It keeps the
// SourceRepo contract (source_repo_contract.h runs on it), except that
// repository paths are kept as passed: Add and SetRepoPaths store the list
// without normalising it. Tests only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/domain/source/source.h"

namespace tarnel::source::testing {

// One mutex guards the records, paths and counters. The private list, findBy and edit take it
// themselves, while pathsOf expects it held; a method that holds mu must not call a locking one,
// as std::mutex is not recursive. A test that flips a switch while other threads use the fake has
// to hold mu.
class FakeSourceRepo : public SourceRepo {
 public:
  // Stores the record under its own ID, with those paths, as it stands.
  void Add(Source s, std::vector<std::string> paths = {}) {
    std::lock_guard l(mu);
    // Keeps later Create calls clear of this ID: after adding ID 7 to an empty fake, Create hands
    // out 8. Unlike Create, Add does not check for a taken path or cloud ID and replaces a record
    // with the same ID.
    nextID_ = std::max(nextID_, s.ID);
    paths_[s.ID] = std::move(paths);
    sources_[s.ID] = std::move(s);
  }
  // Returns a copy; an unknown ID throws std::out_of_range from at() instead of giving an Error.
  Source Get(int64_t id) {
    std::lock_guard l(mu);
    return sources_.at(id);
  }
  // Ignores failPaths, so a test can look at the stored paths even while GetRepoPaths fails for
  // that ID.
  std::vector<std::string> Paths(int64_t id) {
    std::lock_guard l(mu);
    return pathsOf(id);
  }

  bool failList = false;         // List and ListEnabled fail
  std::set<int64_t> failPaths;   // GetRepoPaths fails for these ids
  std::set<int64_t> failUpdate;  // Update fails for these ids
  // Counts Update calls that get past failUpdate, those for unknown IDs included; the narrow
  // updates made through edit are not counted.
  int updates = 0;
  // Counts ClearRepoPaths too, since that goes through SetRepoPaths.
  int setRepoPathsCalls = 0;
  // "now" of every write that stamps a time.
  int64_t now = 1'700'000'000'000'000;
  std::mutex mu;

  base::Result<std::vector<Source>> List(const base::Context&) override { return list(false); }
  base::Result<std::vector<Source>> ListEnabled(const base::Context&) override { return list(true); }
  // Not affected by failList.
  base::Result<int64_t> CountEnabled(const base::Context&) override {
    std::lock_guard l(mu);
    int64_t n = 0;
    for (const auto& [id, s] : sources_) n += s.Enabled ? 1 : 0;
    return n;
  }
  base::Result<std::optional<Source>> GetByID(const base::Context&, int64_t id) override {
    std::lock_guard l(mu);
    auto it = sources_.find(id);
    // A miss by ID is an error of kind ErrSourceNotFound, whereas GetByPath and GetByCloudID
    // answer ok with an empty optional.
    if (it == sources_.end()) return base::Error::OfKind(ErrSourceNotFound, base::Format("source %d not found", id));
    return std::optional<Source>(it->second);
  }
  base::Result<std::optional<Source>> GetByPath(const base::Context&, const std::string& path) override {
    return findBy([&](const Source& s) { return s.Path == path; });
  }
  base::Result<std::optional<Source>> GetByCloudID(const base::Context&, const std::string& cloud_id) override {
    return findBy([&](const Source& s) { return s.CloudID == cloud_id; });
  }
  base::Result<std::vector<std::string>> GetRepoPaths(const base::Context&, int64_t id) override {
    std::lock_guard l(mu);
    if (failPaths.count(id)) return base::Error("read repo paths");
    return pathsOf(id);
  }
  base::Result<std::map<int64_t, std::vector<std::string>>> GetAllRepoPaths(const base::Context&) override {
    std::lock_guard l(mu);
    std::map<int64_t, std::vector<std::string>> out;
    // ClearRepoPaths leaves an empty list under the ID, so empty lists are skipped and a cleared
    // source is absent from the result.
    for (const auto& [id, paths] : paths_)
      if (!paths.empty()) out.emplace(id, paths);
    return out;
  }

  base::Status Create(const base::Context&, Source* s) override {
    std::lock_guard l(mu);
    // The whole scan comes before the ID is taken, so a refused Create uses up no ID and leaves *s
    // as it was. Sources without a cloud ID do not clash with one another.
    for (const auto& [id, other] : sources_) {
      if (other.Path == s->Path || (!s->CloudID.empty() && other.CloudID == s->CloudID)) {
        return base::Error("source create: path or cloud id taken");
      }
    }
    // The ID and times are written to the caller's record first and then copied into the store, so
    // both agree.
    s->ID = ++nextID_;
    s->CreatedAt = now;
    s->UpdatedAt = now;
    sources_[s->ID] = *s;
    return base::OkStatus();
  }
  // An unknown id changes nothing.
  base::Status Update(const base::Context&, Source* s) override {
    std::lock_guard l(mu);
    // Checked before the counter, so a refused update changes neither the record nor updates.
    if (failUpdate.count(s->ID)) return base::Error("update source");
    ++updates;
    auto it = sources_.find(s->ID);
    if (it == sources_.end()) return base::OkStatus();
    s->UpdatedAt = now;
    // The creation time, last status, error text and finish time come from the stored record, so a
    // caller that saves a copy read before a backup ended does not undo what
    // UpdateLastBackupResult wrote. Of the caller's record, just UpdatedAt is changed.
    Source kept = *s;
    kept.CreatedAt = it->second.CreatedAt;
    kept.LastStatus = it->second.LastStatus;
    kept.LastError = it->second.LastError;
    kept.LastFinishedAt = it->second.LastFinishedAt;
    it->second = std::move(kept);
    return base::OkStatus();
  }
  // Erasing an unknown ID does nothing and is ok. nextID_ is not lowered, so a deleted ID is not
  // handed out again by Create.
  base::Status Delete(const base::Context&, int64_t id) override {
    std::lock_guard l(mu);
    sources_.erase(id);
    paths_.erase(id);
    return base::OkStatus();
  }
  base::Status SetRepoPaths(const base::Context&, int64_t id, const std::vector<std::string>& paths) override {
    std::lock_guard l(mu);
    ++setRepoPathsCalls;
    // Drops repeats and keeps the first of each in the order passed: {a, b, a} is stored as {a,
    // b}. The source itself need not exist.
    std::vector<std::string> kept;
    for (const auto& p : paths)
      if (std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(p);
    paths_[id] = std::move(kept);
    return base::OkStatus();
  }
  // Takes no lock here, because SetRepoPaths locks mu and a second lock would deadlock.
  base::Status ClearRepoPaths(const base::Context& ctx, int64_t id) override { return SetRepoPaths(ctx, id, {}); }

  base::Status UpdateStats(const base::Context&, int64_t id, int64_t file_count, int64_t total_bytes) override {
    return edit(id, [&](Source& s) {
      s.LastBackupAt = now;
      s.FileCount = file_count;
      s.TotalBytes = total_bytes;
    });
  }
  base::Status UpdateRecoveryStats(const base::Context&, int64_t id, int64_t last_backup_at, int64_t file_count,
                                   int64_t total_bytes) override {
    return edit(id, [&](Source& s) {
      s.LastBackupAt = last_backup_at;
      s.FileCount = file_count;
      s.TotalBytes = total_bytes;
    });
  }
  base::Status UpdateLastBackupAt(const base::Context&, int64_t id) override {
    return edit(id, [&](Source& s) { s.LastBackupAt = now; });
  }
  base::Status UpdateLastBackupResult(const base::Context&, int64_t id, const BackupStatus& status,
                                      const std::string& error_text, int64_t finished_at,
                                      const std::string& error_kind = "", int64_t skipped_links = 0) override {
    return edit(id, [&](Source& s) {
      s.LastStatus = status;
      // Error text and kind are blanked for a status that KeepsLastError rejects, so a success
      // clears what an earlier failure left. The skipped link count is stored for any status.
      s.LastError = KeepsLastError(status) ? error_text : std::string();
      s.LastErrorKind = KeepsLastError(status) ? error_kind : std::string();
      s.LastSkippedLinks = skipped_links;
      // A finish time of zero or below means the caller has none and becomes now.
      s.LastFinishedAt = finished_at > 0 ? finished_at : now;
    });
  }
  base::Status UpdateLockedFiles(const base::Context&, int64_t id, const std::vector<std::string>& paths,
                                 int64_t at) override {
    return edit(id, [&](Source& s) {
      // The count is derived from the list, so the two cannot disagree; an empty list resets it to
      // 0.
      s.LastLockedFiles = static_cast<int64_t>(paths.size());
      s.LastLockedPaths = paths;
      s.LastLockedAt = at;
    });
  }
  base::Status UpdateCloudID(const base::Context&, int64_t id, const std::string& cloud_id) override {
    return edit(id, [&](Source& s) { s.CloudID = cloud_id; });
  }
  base::Status SetVolumeBinding(const base::Context&, int64_t id, bool enabled, const std::string& serial,
                                const std::string& label) override {
    return edit(id, [&](Source& s) {
      s.VolumeBackupEnabled = enabled;
      // Switching the binding off drops the stored serial and label and ignores those passed in.
      s.VolumeSerial = enabled ? serial : std::string();
      s.VolumeLabel = enabled ? label : std::string();
    });
  }

 private:
  base::Result<std::vector<Source>> list(bool enabled_only) {
    std::lock_guard l(mu);
    if (failList) return base::Error("list sources");
    std::vector<Source> out;
    // Map order is ascending ID, which is the order the contract asks of both lists.
    for (const auto& [id, s] : sources_)
      if (!enabled_only || s.Enabled) out.push_back(s);
    return out;
  }
  // Answers the first match in ID order as a copy, or ok with an empty optional when nothing
  // matches.
  template <class Pred>
  base::Result<std::optional<Source>> findBy(Pred pred) {
    std::lock_guard l(mu);
    for (const auto& [id, s] : sources_)
      if (pred(s)) return std::optional<Source>(s);
    return std::optional<Source>();
  }
  // Applies f to the stored record under the lock and then stamps UpdatedAt. An unknown ID is ok
  // and f does not run. As mu is held, f must not call back into the locking methods.
  template <class F>
  base::Status edit(int64_t id, F f) {
    std::lock_guard l(mu);
    auto it = sources_.find(id);
    if (it == sources_.end()) return base::OkStatus();
    f(it->second);
    it->second.UpdatedAt = now;
    return base::OkStatus();
  }
  // The caller must hold mu. It uses find, so asking about an unknown ID adds no entry.
  std::vector<std::string> pathsOf(int64_t id) const {
    auto it = paths_.find(id);
    return it == paths_.end() ? std::vector<std::string>() : it->second;
  }

  std::map<int64_t, Source> sources_;
  std::map<int64_t, std::vector<std::string>> paths_;
  // The highest ID added or handed out; Create increments before use, so the first ID of an empty
  // fake is 1.
  int64_t nextID_ = 0;
};

}  // namespace tarnel::source::testing
