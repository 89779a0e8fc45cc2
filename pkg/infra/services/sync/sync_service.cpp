// The sync-control service over the pause table, the pending-sync store and
// the sync-job store.
#include "pkg/infra/services/sync/sync_service.h"

#include "pkg/base/format.h"
#include "pkg/infra/sqlite/db.h"
#include "pkg/infra/sqlite/int_list.h"

namespace tarnel::services {
namespace {

using sync::PendingSync;

// Each of the three stores may be null, and the methods check for it. Job calls and pause changes
// then fail with an error, while the other reads answer as if nothing were stored: not paused,
// empty lists, zero counts.
class syncService final : public sync::Service {
 public:
  syncService(std::shared_ptr<sync::SyncJobRepo> jobs, std::shared_ptr<sync::PendingSyncRepo> pending,
              std::shared_ptr<sqlite::DB> db)
      : syncRepo_(std::move(jobs)), pendingSyncRepo_(std::move(pending)), db_(std::move(db)) {}

  base::Status Enqueue(const base::Context& ctx, sync::SyncJob* job) override {
    if (!syncRepo_) return base::Error("sync job store not available");
    return syncRepo_->Create(ctx, job);
  }

  base::Result<std::vector<sync::SyncJob>> ListJobs(const base::Context& ctx, int64_t source_id) override {
    if (!syncRepo_) return base::Error("sync job store not available");
    return syncRepo_->List(ctx, source_id);
  }

  base::Result<sync::SyncRepoStatus> GetStatus(const base::Context& ctx, int64_t source_id,
                                               const std::string& repo_path) override {
    sync::SyncRepoStatus st;
    st.RepoPath = repo_path;
    // BASE_TRY leaves with the error when the pause lookup fails, so no half-filled status is
    // returned.
    st.Paused = BASE_TRY(IsRepoPaused(ctx, source_id, repo_path));
    return st;
  }

  base::Status Pause(const base::Context& ctx, int64_t source_id, const std::string& repo_path) override {
    return setPaused(ctx, source_id, repo_path, true);
  }

  // Writes a 0 and deletes nothing, so the row's other columns survive. Resuming a repository that
  // was never paused creates its row.
  base::Status Resume(const base::Context& ctx, int64_t source_id, const std::string& repo_path) override {
    return setPaused(ctx, source_id, repo_path, false);
  }

  base::Result<bool> IsRepoPaused(const base::Context& ctx, int64_t source_id, const std::string& repo_path) override {
    if (!db_) return false;
    bool paused = false;
    // COALESCE covers a row whose paused column is NULL. A missing row is a different case and
    // arrives as ErrNoRows below.
    auto st =
        db_->QueryRow(ctx, "SELECT COALESCE(paused, 0) FROM sync_repo_controls WHERE source_id = ? AND repo_path = ?",
                      {source_id, repo_path}, [&](const sqlite::Row& r) -> base::Status {
                        // Any non-zero value counts as paused here, while the listings ask for
                        // exactly 1. They agree because setPaused writes only 0 or 1.
                        paused = r.Int(0) != 0;
                        return base::OkStatus();
                      });
    if (!st.ok()) {
      // No row means the pair was never paused or resumed, which is the normal state and not a
      // failure.
      if (base::Is(st.error(), sqlite::ErrNoRows)) return false;
      return base::Error::Wrap("check repo paused", st.error());
    }
    return paused;
  }

  base::Result<std::vector<std::string>> ListPausedRepos(const base::Context& ctx, int64_t source_id) override {
    std::vector<std::string> out;
    if (!db_) return out;
    // The query sets no order, so callers must not rely on the order of the paths.
    auto st = query(ctx, "SELECT repo_path FROM sync_repo_controls WHERE source_id = ? AND paused = 1", {source_id},
                    "list paused repos", "scan paused repo", [&](const sqlite::Row& r) { out.push_back(r.Text(0)); });
    if (!st.ok()) return st.error();
    return out;
  }

  base::Result<std::map<int64_t, std::vector<std::string>>> ListAllPausedRepos(
      const base::Context& ctx, const std::vector<int64_t>& source_ids) override {
    std::map<int64_t, std::vector<std::string>> out;
    if (!db_ || source_ids.empty()) return out;
    // The ids are bound as one JSON text that json_each unpacks into rows: sources 7 and 8 go in
    // as a single list. The SQL stays the same for any number of ids.
    const std::string ids = sqlite::IntListJSON(source_ids);
    auto st = query(ctx,
                    "SELECT source_id, repo_path FROM sync_repo_controls "
                    "WHERE source_id IN (SELECT value FROM json_each(?)) AND paused = 1",
                    {ids}, "list all paused repos", "scan all paused repos",
                    [&](const sqlite::Row& r) { out[r.Int(0)].push_back(r.Text(1)); });
    if (!st.ok()) return st.error();
    return out;
  }

  base::Status CancelAll(const base::Context&, int64_t) override { return base::OkStatus(); }
  base::Status StartBackfill(const base::Context&, int64_t, const std::string&) override { return base::OkStatus(); }

  base::Result<PendingSyncPage> ListPendingSyncs(const base::Context& ctx, int64_t source_id, const std::string& status,
                                                 int limit, int offset) override {
    PendingSyncPage page;
    if (!pendingSyncRepo_) return page;
    base::Result<std::vector<PendingSync>> items = std::vector<PendingSync>{};
    // The first filter that applies decides alone. With source 7 and a status given, the status is
    // not used; limit goes to the status and full listings, offset only to the full one.
    if (source_id > 0) {
      items = pendingSyncRepo_->ListBySource(ctx, source_id);
    } else if (!status.empty()) {
      items = pendingSyncRepo_->ListByStatus(ctx, status, limit);
    } else {
      items = pendingSyncRepo_->ListAll(ctx, limit, offset);
    }
    if (!items.ok()) return items.error();
    page.Items = std::move(*items);
    auto total = pendingSyncRepo_->Count(ctx);
    // Counts the whole store, not the filtered items, so it can exceed what the page holds. A
    // failed count shows as 0 so that the items already read are still returned.
    page.Total = total.ok() ? *total : 0;
    return page;
  }

  base::Result<sync::PendingSyncSummary> PendingSyncsSummary(const base::Context& ctx) override {
    sync::PendingSyncSummary s;
    if (!pendingSyncRepo_) return s;
    // A count that fails becomes 0, so the summary itself never fails and one bad query does not
    // hide the others.
    auto count = [&](const char* status) {
      auto n = pendingSyncRepo_->CountByStatus(ctx, status);
      return n.ok() ? *n : 0;
    };
    s.Pending = count(sync::kPendingSyncPending);
    s.Syncing = count(sync::kPendingSyncSyncing);
    s.Complete = count(sync::kPendingSyncComplete);
    s.Abandoned = count(sync::kPendingSyncAbandoned);
    auto total = pendingSyncRepo_->Count(ctx);
    // Comes from its own query and not from adding up the four counts, so it can differ from their
    // sum when rows change in between.
    s.Total = total.ok() ? *total : 0;
    return s;
  }

 private:
  // One insert-or-update on the pair's row: a new row takes the column
  // defaults, an existing one keeps its other columns.
  base::Status setPaused(const base::Context& ctx, int64_t source_id, const std::string& repo_path, bool paused) {
    // The reads can answer "not paused" without a database, but a change that cannot be saved must
    // be reported.
    if (!db_) return base::Error("database not available");
    // SQLite accepts this ON CONFLICT target only if the table has a unique index or primary key
    // on the pair. In the update, excluded.paused is the value the insert tried to write.
    auto r = db_->Exec(ctx,
                       "INSERT INTO sync_repo_controls (source_id, repo_path, paused) VALUES (?, ?, ?) "
                       "ON CONFLICT(source_id, repo_path) DO UPDATE SET paused = excluded.paused",
                       {source_id, repo_path, paused ? 1 : 0});
    if (!r.ok()) {
      return base::Errorf(paused ? "pause repo %s for source %d: %w" : "resume repo %s for source %d: %w", repo_path,
                          source_id, r.error());
    }
    return base::OkStatus();
  }

  // Runs a listing query. A failure of the query itself is wrapped in
  // `what`, a row that cannot be read in `scanWhat`; rows read before a
  // later failure stay in the caller's result, which is then not returned.
  base::Status query(const base::Context& ctx, std::string_view sql, sqlite::Args args, const char* what,
                     const char* scanWhat, const std::function<void(const sqlite::Row&)>& onRow) {
    // Turns true at the first row and is not set back, so a failure after that point gets the scan
    // text even if the row itself was read. The callers have already checked db_ for null.
    bool scanning = false;
    auto st = db_->Query(ctx, sql, args, [&](const sqlite::Row& r) -> base::Status {
      scanning = true;
      onRow(r);
      return base::OkStatus();
    });
    if (!st.ok()) return base::Error::Wrap(scanning ? scanWhat : what, st.error());
    return base::OkStatus();
  }

  std::shared_ptr<sync::SyncJobRepo> syncRepo_;
  std::shared_ptr<sync::PendingSyncRepo> pendingSyncRepo_;
  std::shared_ptr<sqlite::DB> db_;
};

}  // namespace

// The only way to obtain the service, as its class is local to this file. A caller that needs just
// the pause calls can pass null for both job stores.
std::shared_ptr<sync::Service> NewSyncService(std::shared_ptr<sync::SyncJobRepo> jobs,
                                              std::shared_ptr<sync::PendingSyncRepo> pending,
                                              std::shared_ptr<sqlite::DB> db) {
  return std::make_shared<syncService>(std::move(jobs), std::move(pending), std::move(db));
}

}  // namespace tarnel::services
