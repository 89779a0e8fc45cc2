// Database-source configurations, their dump runs, and the vault tables.
#include "pkg/infra/sqlite/dbconfig_repo.h"

#include "pkg/base/log.h"

namespace tarnel::sqlite {

namespace {

using database::DBBackupTask;
using database::DBConfig;

// ScanConfig reads these columns by position, counted from 0, so a change in order or number must
// be made in both places. For example, ssl_mode is the ninth name and is read as column 8.
constexpr const char* kConfigCols =
    "id, source_id, type, host, port, database, username, password, ssl_mode, timeout_sec, extra_params, "
    "dump_options, created_at, updated_at";
// The order is tied to the indexes in ScanTask in the same way: error is the eighth name and is
// read as column 7.
constexpr const char* kTaskCols =
    "id, config_id, source_id, status, dump_path, size, duration_ms, error, started_at, completed_at";

// Builds a configuration from a row selected with kConfigCols. The row is valid only inside the
// callback, so everything is copied into the result, which may outlive the query. A NULL text
// column becomes an empty string and can't be told from one afterwards.
DBConfig ScanConfig(const Row& r) {
  DBConfig c;
  c.ID = r.Int(0);
  c.SourceID = r.Int(1);
  c.Type = r.Text(2);
  c.Host = r.Text(3);
  c.Port = r.Int(4);
  c.Database = r.Text(5);
  c.Username = r.Text(6);
  c.Password = r.Text(7);
  c.SSLMode = r.Text(8);
  c.TimeoutSec = r.Int(9);
  c.ExtraParams = r.Text(10);
  c.DumpOptions = r.Text(11);
  c.CreatedAt = r.Int(12);
  c.UpdatedAt = r.Int(13);
  return c;
}

// Does for kTaskCols what ScanConfig does for kConfigCols, and is shared by GetTask and ListTasks
// so that both fill a task alike.
DBBackupTask ScanTask(const Row& r) {
  DBBackupTask t;
  t.ID = r.Int(0);
  t.ConfigID = r.Int(1);
  t.SourceID = r.Int(2);
  t.Status = r.Text(3);
  t.DumpPath = r.Text(4);
  t.Size = r.Int(5);
  t.DurationMs = r.Int(6);
  t.Error = r.Text(7);
  t.StartedAt = r.Int(8);
  t.CompletedAt = r.Int(9);
  return t;
}

// Stores configurations and their dump tasks with single statements on the shared DB. No
// transaction joins the calls, so two calls in a row may run on different connections, and another
// writer may come between them.
class dbConfigRepo final : public database::DBRepo {
 public:
  explicit dbConfigRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  base::Result<std::vector<DBConfig>> ListConfigs(const base::Context& ctx, int64_t source_id) override {
    // Only the constant column list is joined into the SQL; the source id is bound. The last
    // argument is the format that List uses for a failure, and its %w takes the underlying error.
    return List(ctx, std::string("SELECT ") + kConfigCols + " FROM db_configs WHERE source_id = ? ORDER BY id",
                {source_id}, "list db configs: %w");
  }
  base::Result<std::vector<DBConfig>> ListAllConfigs(const base::Context& ctx) override {
    return List(ctx, std::string("SELECT ") + kConfigCols + " FROM db_configs ORDER BY id", {},
                "list all db configs: %w");
  }
  // Reads one configuration by id. A missing row is an error here and not an empty result, so a
  // returned value always comes from a stored row.
  base::Result<DBConfig> GetConfig(const base::Context& ctx, int64_t id) override {
    DBConfig c;
    base::Status st = db_->QueryRow(ctx, std::string("SELECT ") + kConfigCols + " FROM db_configs WHERE id = ?", {id},
                                    [&](const Row& r) {
                                      c = ScanConfig(r);
                                      return base::Status();
                                    });
    // The missing row has to be picked out before the general check, which would otherwise return
    // the bare ErrNoRows without the id. Id 7 gives "db config 7 not found". This new error does
    // not wrap ErrNoRows, so callers cannot test for that kind.
    if (base::Is(st, ErrNoRows)) return base::Errorf("db config %d not found", id);
    // Other failures are passed on as they are, without the prefix that the write methods add.
    if (!st.ok()) return st.error();
    return c;
  }
  // Works like GetConfig but looks up by source. It takes the first row the query gives, while
  // ListConfigs returns every configuration of the source.
  base::Result<DBConfig> GetConfigBySourceID(const base::Context& ctx, int64_t source_id) override {
    DBConfig c;
    base::Status st = db_->QueryRow(ctx, std::string("SELECT ") + kConfigCols + " FROM db_configs WHERE source_id = ?",
                                    {source_id}, [&](const Row& r) {
                                      c = ScanConfig(r);
                                      return base::Status();
                                    });
    if (base::Is(st, ErrNoRows)) return base::Errorf("db config for source %d not found", source_id);
    if (!st.ok()) return st.error();
    return c;
  }
  // Inserts the configuration and writes the new id back through c, which must not be null. Both
  // timestamps are stored as the caller set them.
  base::Status CreateConfig(const base::Context& ctx, DBConfig* c) override {
    auto r = db_->Exec(ctx,
                       "INSERT INTO db_configs (source_id, type, host, port, database, username, password, ssl_mode, "
                       "timeout_sec, extra_params, dump_options, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?)",
                       {c->SourceID, c->Type, c->Host, c->Port, c->Database, c->Username, c->Password, c->SSLMode,
                        c->TimeoutSec, c->ExtraParams, c->DumpOptions, c->CreatedAt, c->UpdatedAt});
    if (!r.ok()) return base::Errorf("create db config: %w", r.error());
    // The id is set only after a successful insert; on failure *c is left as it was.
    c->ID = r->LastInsertID;
    return base::Status();
  }
  // Overwrites the editable columns of the row with this id. source_id and created_at are not in
  // the statement, so changes to them in c are not stored. An id that matches no row still returns
  // success, because the affected row count is not looked at.
  base::Status UpdateConfig(const base::Context& ctx, const DBConfig& c) override {
    auto r = db_->Exec(ctx,
                       "UPDATE db_configs SET type = ?, host = ?, port = ?, database = ?, username = ?, password = ?, "
                       "ssl_mode = ?, timeout_sec = ?, extra_params = ?, dump_options = ?, updated_at = ? WHERE id = ?",
                       {c.Type, c.Host, c.Port, c.Database, c.Username, c.Password, c.SSLMode, c.TimeoutSec,
                        c.ExtraParams, c.DumpOptions, c.UpdatedAt, c.ID});
    if (!r.ok()) return base::Errorf("update db config: %w", r.error());
    return base::Status();
  }
  // Deleting an id that does not exist succeeds as well, so the call can be repeated.
  base::Status DeleteConfig(const base::Context& ctx, int64_t id) override {
    auto r = db_->Exec(ctx, "DELETE FROM db_configs WHERE id = ?", {id});
    if (!r.ok()) return base::Errorf("delete db config: %w", r.error());
    return base::Status();
  }
  // Inserts a task, sets its id, and then trims the history of the same configuration to the 50
  // highest ids. Insert and trim are separate statements, so the insert stands even when the trim
  // fails.
  base::Status CreateTask(const base::Context& ctx, DBBackupTask* t) override {
    auto r = db_->Exec(ctx,
                       "INSERT INTO db_backup_tasks (config_id, source_id, status, dump_path, size, duration_ms, "
                       "error, started_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {t->ConfigID, t->SourceID, t->Status, t->DumpPath, t->Size, t->DurationMs, t->Error,
                        t->StartedAt, t->CompletedAt});
    if (!r.ok()) return base::Errorf("create db backup task: %w", r.error());
    t->ID = r->LastInsertID;
    // The inner query picks the 50 tasks to keep and the outer one deletes the rest: with 51
    // tasks, the one with the lowest id goes. The configuration id is bound twice because both
    // levels need it; without the outer condition the tasks of all other configurations would be
    // deleted too.
    auto pruned = db_->Exec(ctx,
                            "DELETE FROM db_backup_tasks WHERE config_id = ? AND id NOT IN (SELECT id FROM "
                            "db_backup_tasks WHERE config_id = ? ORDER BY id DESC LIMIT 50)",
                            {t->ConfigID, t->ConfigID});
    // The task is already stored at this point, so an error would wrongly tell the caller that it
    // was not created. The failure is logged, and the next task of this configuration tries the
    // trim again.
    if (!pruned.ok()) {
      base::Log().Warn("failed to prune old db backup tasks", {{"config_id", t->ConfigID}, {"error", pruned.error()}});
    }
    return base::Status();
  }
  // Saves the progress and outcome of a task. config_id and source_id are not written, so a task
  // stays with the configuration it was created for. As in UpdateConfig, an id without a row is
  // not reported.
  base::Status UpdateTask(const base::Context& ctx, const DBBackupTask& t) override {
    auto r = db_->Exec(ctx,
                       "UPDATE db_backup_tasks SET status = ?, dump_path = ?, size = ?, duration_ms = ?, error = ?, "
                       "started_at = ?, completed_at = ? WHERE id = ?",
                       {t.Status, t.DumpPath, t.Size, t.DurationMs, t.Error, t.StartedAt, t.CompletedAt, t.ID});
    if (!r.ok()) return base::Errorf("update db backup task: %w", r.error());
    return base::Status();
  }
  base::Result<DBBackupTask> GetTask(const base::Context& ctx, int64_t id) override {
    DBBackupTask t;
    base::Status st = db_->QueryRow(ctx, std::string("SELECT ") + kTaskCols + " FROM db_backup_tasks WHERE id = ?",
                                    {id}, [&](const Row& r) {
                                      t = ScanTask(r);
                                      return base::Status();
                                    });
    if (base::Is(st, ErrNoRows)) return base::Errorf("db backup task %d not found", id);
    // Unlike GetConfig, this adds a prefix and keeps the original error in the chain through %w.
    if (!st.ok()) return base::Errorf("get db backup task: %w", st.error());
    return t;
  }
  // Returns the tasks of one configuration, highest id first. The query sets no limit of its own;
  // it is the trim in CreateTask that keeps the list short. A configuration without tasks gives an
  // empty vector and not an error.
  base::Result<std::vector<DBBackupTask>> ListTasks(const base::Context& ctx, int64_t config_id) override {
    std::vector<DBBackupTask> out;
    base::Status st = db_->Query(
        ctx, std::string("SELECT ") + kTaskCols + " FROM db_backup_tasks WHERE config_id = ? ORDER BY id DESC",
        {config_id}, [&](const Row& r) {
          out.push_back(ScanTask(r));
          return base::Status();
        });
    if (!st.ok()) return base::Errorf("list db backup tasks: %w", st.error());
    return out;
  }

 private:
  // Runs a configuration query for both list methods. The sql must select kConfigCols in that
  // order, and prefix must be a format with one %w for the error. args only refers to the caller's
  // values, which is enough because the query ends before this returns.
  base::Result<std::vector<DBConfig>> List(const base::Context& ctx, const std::string& sql, Args args,
                                           const char* prefix) {
    std::vector<DBConfig> out;
    base::Status st = db_->Query(ctx, sql, args, [&](const Row& r) {
      out.push_back(ScanConfig(r));
      return base::Status();
    });
    // If the query fails partway, the rows gathered so far are dropped, so a caller never gets a
    // partial list as a success.
    if (!st.ok()) return base::Errorf(prefix, st.error());
    return out;
  }

  std::shared_ptr<DB> db_;
};

using config::ConfigVaultRun;
using config::ConfigVaultTarget;

// The order must match the indexes in ScanTarget, as with the column lists above.
constexpr const char* kTargetCols = "id, type, path, webdav_url, webdav_username, webdav_password, enabled, created_at";

ConfigVaultTarget ScanTarget(const Row& r) {
  ConfigVaultTarget t;
  t.ID = r.Int(0);
  t.Type = r.Text(1);
  t.Path = r.Text(2);
  t.WebdavURL = r.Text(3);
  // User name and password are read as raw bytes, unlike the text columns around them, so bytes
  // that are not valid text come back unchanged.
  t.WebdavUsername = r.Blob(4);
  t.WebdavPassword = r.Blob(5);
  // A bool is bound as 1 or 0 when stored; on reading, any value other than 0 counts as enabled.
  t.Enabled = r.Int(6) != 0;
  t.CreatedAt = r.Int(7);
  return t;
}

// Stores vault targets with the same rules as dbConfigRepo: a missing row is an error for a read,
// but not for an update or a delete.
class vaultTargetRepo final : public config::ConfigVaultTargetRepo {
 public:
  explicit vaultTargetRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  base::Result<std::vector<ConfigVaultTarget>> List(const base::Context& ctx) override {
    std::vector<ConfigVaultTarget> out;
    base::Status st = db_->Query(ctx, std::string("SELECT ") + kTargetCols + " FROM config_vault_targets ORDER BY id",
                                 {}, [&](const Row& r) {
                                   out.push_back(ScanTarget(r));
                                   return base::Status();
                                 });
    if (!st.ok()) return base::Errorf("vault target list: %w", st.error());
    return out;
  }
  base::Result<ConfigVaultTarget> GetByID(const base::Context& ctx, int64_t id) override {
    ConfigVaultTarget t;
    base::Status st = db_->QueryRow(
        ctx, std::string("SELECT ") + kTargetCols + " FROM config_vault_targets WHERE id = ?", {id}, [&](const Row& r) {
          t = ScanTarget(r);
          return base::Status();
        });
    // Checked first so that the message names the id; the general branch below would wrap
    // ErrNoRows as a failed read instead.
    if (base::Is(st, ErrNoRows)) return base::Errorf("vault target %d not found", id);
    if (!st.ok()) return base::Errorf("vault target get: %w", st.error());
    return t;
  }
  base::Status Create(const base::Context& ctx, ConfigVaultTarget* t) override {
    auto r =
        db_->Exec(ctx,
                  "INSERT INTO config_vault_targets (type, path, webdav_url, webdav_username, webdav_password, "
                  "enabled, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {t->Type, t->Path, t->WebdavURL, t->WebdavUsername, t->WebdavPassword, t->Enabled, t->CreatedAt});
    if (!r.ok()) return base::Errorf("vault target create: %w", r.error());
    // The caller's object gets its id only once the row exists, so it can be passed to Update or
    // Delete afterwards.
    t->ID = r->LastInsertID;
    return base::Status();
  }
  // Replaces every column except id and created_at. Both credentials are always written, so a
  // caller that changes only the path must still pass the stored ones or they are overwritten.
  base::Status Update(const base::Context& ctx, const ConfigVaultTarget& t) override {
    auto r = db_->Exec(ctx,
                       "UPDATE config_vault_targets SET type = ?, path = ?, webdav_url = ?, webdav_username = ?, "
                       "webdav_password = ?, enabled = ? WHERE id = ?",
                       {t.Type, t.Path, t.WebdavURL, t.WebdavUsername, t.WebdavPassword, t.Enabled, t.ID});
    if (!r.ok()) return base::Errorf("vault target update: %w", r.error());
    return base::Status();
  }
  base::Status Delete(const base::Context& ctx, int64_t id) override {
    auto r = db_->Exec(ctx, "DELETE FROM config_vault_targets WHERE id = ?", {id});
    if (!r.ok()) return base::Errorf("vault target delete: %w", r.error());
    return base::Status();
  }

 private:
  std::shared_ptr<DB> db_;
};

// Keeps the log of vault runs. Through this class runs are only added and listed, and nothing here
// trims old ones as CreateTask does for dump tasks.
class vaultRunRepo final : public config::ConfigVaultRunRepo {
 public:
  explicit vaultRunRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  base::Result<std::vector<ConfigVaultRun>> List(const base::Context& ctx, int64_t target_id, int64_t limit) override {
    // Zero and negative limits mean the default of 50. Passed on to SQLite, 0 would return no rows
    // and a negative number would remove the limit.
    if (limit <= 0) limit = 50;
    std::vector<ConfigVaultRun> out;
    base::Status st = db_->Query(ctx,
                                 "SELECT id, target_id, status, error, timestamp FROM config_vault_runs WHERE "
                                 "target_id = ? ORDER BY timestamp DESC LIMIT ?",
                                 {target_id, limit}, [&](const Row& r) {
                                   // The fields are filled by position, so the order of the SELECT
                                   // list must match the order of the members in ConfigVaultRun.
                                   out.push_back(ConfigVaultRun{r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Int(4)});
                                   return base::Status();
                                 });
    if (!st.ok()) return base::Errorf("vault run list: %w", st.error());
    return out;
  }
  // Stores the run with the caller's timestamp, which decides its place in List, and sets run->ID
  // after the insert has succeeded.
  base::Status Create(const base::Context& ctx, ConfigVaultRun* run) override {
    auto r = db_->Exec(ctx, "INSERT INTO config_vault_runs (target_id, status, error, timestamp) VALUES (?, ?, ?, ?)",
                       {run->TargetID, run->Status, run->Error, run->Timestamp});
    if (!r.ok()) return base::Errorf("vault run create: %w", r.error());
    run->ID = r->LastInsertID;
    return base::Status();
  }

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace

// Returns the repository behind its interface, since the class itself is visible only in this
// file. It shares ownership of the DB, so the handle lives at least as long as the repository.
// Closing the DB still makes later calls fail with ErrDBClosed.
std::shared_ptr<database::DBRepo> NewDBConfigRepo(std::shared_ptr<DB> db) {
  return std::make_shared<dbConfigRepo>(std::move(db));
}
std::shared_ptr<config::ConfigVaultTargetRepo> NewConfigVaultTargetRepo(std::shared_ptr<DB> db) {
  return std::make_shared<vaultTargetRepo>(std::move(db));
}
// Several repositories may be given the same DB; they then share its pool and its limit on open
// connections.
std::shared_ptr<config::ConfigVaultRunRepo> NewConfigVaultRunRepo(std::shared_ptr<DB> db) {
  return std::make_shared<vaultRunRepo>(std::move(db));
}

}  // namespace tarnel::sqlite
