// The schema migrations of the configuration database and the machinery
// that applies them, one transaction each, with a drift check of the
// checksums recorded in schema_version.
#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "pkg/base/bytes.h"
#include "pkg/infra/sqlite/database.h"

namespace tarnel::sqlite {

namespace {

// Holds the ordered schema steps and brings a database up to them. BuildMigrations assembles the
// list, migrations() keeps it for the life of the process, and RunMigrations hands it to
// RunMigrationList, which reads the highest recorded version, checks the checksums of steps
// already applied and runs the later ones. Each step commits together with its schema_version row.
// The checksum covers the SQL text itself, so rewording a released statement after version 1, even
// its spacing, makes databases that ran it fail the check unless the old checksum is listed as
// accepted.
constexpr const char* kNowMicros = "(strftime('%s','now') * 1000000)";

// A column default for times in microseconds. SQLite wants an expression default in parentheses,
// hence the outer pair. The clock is read in whole seconds, so second 1700000000 is stored as
// 1700000000000000 and rows made within one second get equal times. The text becomes part of the
// statements, so changing it changes the checksum of each step that uses it.
std::string Now() { return kNowMicros; }

// The initial schema: 15 tables, each followed by its indexes.
std::vector<std::string> InitialSchema() {
  // This is the starting point of a new database, which then runs all the later versions too. A
  // few later columns and one later table are already here, such as snapshots.trigger,
  // sources.last_status and sync_repo_controls; the steps that add them are written or handled so
  // that they do no harm on a new database.
  const std::string now = Now();
  // Each element is one statement. Adjacent literals join into one string, so a comma lost between
  // two elements would silently merge two statements. Where foreign keys are enforced, deleting a
  // source removes its source_repositories rows but is refused while it has snapshots.
  // snapshot_targets, pins and snapshot_notes have no foreign key, so their rows stay until
  // something deletes them.
  return {
      "CREATE TABLE sources (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  path TEXT NOT NULL UNIQUE,\n"
      "  name TEXT NOT NULL,\n"
      "  group_name TEXT NOT NULL DEFAULT '',\n"
      "  enabled INTEGER NOT NULL DEFAULT 1,\n"
      "  schedule TEXT NOT NULL DEFAULT 'manual',\n"
      "  retention TEXT NOT NULL DEFAULT 'keep_all',\n"
      "  retention_custom TEXT,\n"
      "  exclude_patterns TEXT NOT NULL DEFAULT '[]',\n"
      "  enable_ai INTEGER NOT NULL DEFAULT 0,\n"
      "  watch_mode TEXT NOT NULL DEFAULT 'auto',\n"
      "  index_status TEXT NOT NULL DEFAULT 'ready',\n"
      "  change_cursor TEXT,\n"
      "  last_backup_at INTEGER,\n"
      "  file_count INTEGER NOT NULL DEFAULT 0,\n"
      "  total_bytes INTEGER NOT NULL DEFAULT 0,\n"
      "  last_status TEXT NOT NULL DEFAULT '',\n"
      "  last_error TEXT NOT NULL DEFAULT '',\n"
      "  last_finished_at INTEGER NOT NULL DEFAULT 0,\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          ",\n"
          "  updated_at INTEGER NOT NULL DEFAULT " +
          now +
          "\n"
          ")",
      "CREATE INDEX IF NOT EXISTS idx_sources_enabled ON sources(enabled)",
      "CREATE INDEX IF NOT EXISTS idx_sources_group ON sources(group_name)",
      "CREATE TABLE source_repositories (\n"
      "  source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE,\n"
      "  repo_path TEXT NOT NULL,\n"
      "  PRIMARY KEY (source_id, repo_path)\n"
      ")",
      "CREATE TABLE repositories (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  path TEXT NOT NULL UNIQUE,\n"
      "  display_name TEXT NOT NULL DEFAULT '',\n"
      "  type TEXT NOT NULL DEFAULT 'local',\n"
      "  encrypted INTEGER DEFAULT 0,\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          "\n"
          ")",
      "CREATE TABLE cloud_backends (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  type TEXT NOT NULL,\n"
      "  name TEXT NOT NULL,\n"
      "  config_encrypted BLOB,\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          "\n"
          ")",
      "CREATE TABLE snapshots (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE RESTRICT,\n"
      "  snapshot_time INTEGER NOT NULL,\n"
      "  file_count INTEGER NOT NULL DEFAULT 0,\n"
      "  dir_count INTEGER NOT NULL DEFAULT 0,\n"
      "  deleted_count INTEGER NOT NULL DEFAULT 0,\n"
      "  total_size INTEGER NOT NULL DEFAULT 0,\n"
      "  new_files INTEGER NOT NULL DEFAULT 0,\n"
      "  changed_files INTEGER NOT NULL DEFAULT 0,\n"
      "  new_bytes INTEGER NOT NULL DEFAULT 0,\n"
      "  duration_ms INTEGER NOT NULL DEFAULT 0,\n"
      "  status TEXT NOT NULL DEFAULT 'complete',\n"
      "  trigger TEXT NOT NULL DEFAULT '',\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          ",\n"
          "  UNIQUE(source_id, snapshot_time)\n"
          ")",
      "CREATE INDEX IF NOT EXISTS idx_snapshots_source_time ON snapshots(source_id, snapshot_time DESC)",
      "CREATE INDEX IF NOT EXISTS idx_snapshots_status ON snapshots(status)",
      "CREATE TABLE snapshot_targets (\n"
      "  source_id INTEGER NOT NULL,\n"
      "  repo_path TEXT NOT NULL,\n"
      "  snapshot_time INTEGER NOT NULL,\n"
      "  status TEXT NOT NULL DEFAULT 'complete',\n"
      "  file_count INTEGER NOT NULL DEFAULT 0,\n"
      "  total_size INTEGER NOT NULL DEFAULT 0,\n"
      "  duration_ms INTEGER NOT NULL DEFAULT 0,\n"
      "  manifest_path TEXT,\n"
      "  error TEXT,\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          ",\n"
          "  PRIMARY KEY (source_id, repo_path, snapshot_time)\n"
          ")",
      "CREATE INDEX IF NOT EXISTS idx_snapshot_targets_source ON snapshot_targets(source_id, snapshot_time DESC)",
      "CREATE TABLE snapshot_notes (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  source_id INTEGER NOT NULL,\n"
      "  repo_path TEXT NOT NULL DEFAULT '',\n"
      "  snapshot_time INTEGER NOT NULL,\n"
      "  content TEXT NOT NULL,\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          ",\n"
          "  UNIQUE(source_id, repo_path, snapshot_time)\n"
          ")",
      "CREATE TABLE pins (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  source_id INTEGER NOT NULL,\n"
      "  repo_path TEXT NOT NULL DEFAULT '',\n"
      "  snapshot_time INTEGER NOT NULL,\n"
      "  note TEXT NOT NULL DEFAULT '',\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          ",\n"
          "  UNIQUE(source_id, repo_path, snapshot_time)\n"
          ")",
      "CREATE TABLE sync_jobs (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  source_id INTEGER NOT NULL,\n"
      "  repo_path TEXT NOT NULL,\n"
      "  blob_key TEXT NOT NULL,\n"
      "  status TEXT NOT NULL DEFAULT 'pending',\n"
      "  phase TEXT NOT NULL DEFAULT 'scan',\n"
      "  retries INTEGER NOT NULL DEFAULT 0,\n"
      "  error TEXT,\n"
      "  reason TEXT,\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          ",\n"
          "  started_at INTEGER,\n"
          "  finished_at INTEGER\n"
          ")",
      "CREATE INDEX IF NOT EXISTS idx_sync_jobs_claim ON sync_jobs(status, created_at) WHERE status = 'pending'",
      "CREATE INDEX IF NOT EXISTS idx_sync_jobs_source ON sync_jobs(source_id, repo_path)",
      "CREATE INDEX IF NOT EXISTS idx_sync_jobs_status ON sync_jobs(status)",
      "CREATE TABLE sync_repo_controls (\n"
      "  source_id INTEGER NOT NULL,\n"
      "  repo_path TEXT NOT NULL,\n"
      "  paused INTEGER NOT NULL DEFAULT 0,\n"
      "  backfill_status TEXT NOT NULL DEFAULT 'none',\n"
      "  backfill_progress REAL NOT NULL DEFAULT 0,\n"
      "  PRIMARY KEY (source_id, repo_path)\n"
      ")",
      "CREATE TABLE config_vault_targets (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  type TEXT NOT NULL,\n"
      "  path TEXT,\n"
      "  webdav_url TEXT,\n"
      "  webdav_username TEXT,\n"
      "  webdav_password BLOB,\n"
      "  enabled INTEGER NOT NULL DEFAULT 1,\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          "\n"
          ")",
      "CREATE TABLE config_vault_runs (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  target_id INTEGER NOT NULL REFERENCES config_vault_targets(id) ON DELETE CASCADE,\n"
      "  status TEXT NOT NULL,\n"
      "  error TEXT,\n"
      "  timestamp INTEGER NOT NULL DEFAULT " +
          now +
          "\n"
          ")",
      "CREATE INDEX IF NOT EXISTS idx_cvr_target ON config_vault_runs(target_id, timestamp DESC)",
      "CREATE TABLE activity_logs (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  source_id INTEGER,\n"
      "  level TEXT NOT NULL DEFAULT 'info',\n"
      "  stage TEXT,\n"
      "  message TEXT NOT NULL,\n"
      "  file_path TEXT,\n"
      "  bytes_processed INTEGER,\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          "\n"
          ")",
      "CREATE INDEX IF NOT EXISTS idx_logs_level ON activity_logs(level, created_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_logs_source ON activity_logs(source_id, created_at DESC)",
      "CREATE TABLE cleanup_logs (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  repo_path TEXT NOT NULL,\n"
      "  action TEXT NOT NULL,\n"
      "  blobs_removed INTEGER NOT NULL DEFAULT 0,\n"
      "  bytes_freed INTEGER NOT NULL DEFAULT 0,\n"
      "  dry_run INTEGER NOT NULL DEFAULT 0,\n"
      "  error TEXT,\n"
      "  created_at INTEGER NOT NULL DEFAULT " +
          now +
          "\n"
          ")",
      "CREATE INDEX IF NOT EXISTS idx_cleanup_repo ON cleanup_logs(repo_path, created_at DESC)",
      "CREATE TABLE app_config (\n"
      "  key TEXT PRIMARY KEY,\n"
      "  value TEXT NOT NULL,\n"
      "  encrypted INTEGER NOT NULL DEFAULT 0\n"
      ")",
  };
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so repeating a step gives "duplicate column name",
// which RunMigrationList skips. A NOT NULL column needs a default other than NULL here, because
// existing rows take their value from it.
std::string Add(const char* table, const char* column_def) {
  return std::string("ALTER TABLE ") + table + " ADD COLUMN " + column_def;
}

// Used by versions 44 and 45, which therefore have the same checksum. An edit here would change
// both and break the check on databases that recorded either.
std::vector<std::string> ActivityLogColumns44() {
  return {
      Add("activity_logs", "duration_ms INTEGER NOT NULL DEFAULT 0"),
      Add("activity_logs", "files_new INTEGER NOT NULL DEFAULT 0"),
      Add("activity_logs", "files_changed INTEGER NOT NULL DEFAULT 0"),
      Add("activity_logs", "files_deleted INTEGER NOT NULL DEFAULT 0"),
      Add("activity_logs", "uploaded_bytes INTEGER NOT NULL DEFAULT 0"),
      Add("activity_logs", "trace_id TEXT NOT NULL DEFAULT ''"),
      Add("activity_logs", "session_id TEXT NOT NULL DEFAULT ''"),
  };
}

// Shared by versions 61 and 62 in the same way: one list, two recorded steps, equal checksums.
std::vector<std::string> LockedFileColumns61() {
  return {
      Add("sources", "last_locked_files INTEGER NOT NULL DEFAULT 0"),
      Add("sources", "last_locked_paths TEXT NOT NULL DEFAULT '[]'"),
      Add("sources", "last_locked_at INTEGER NOT NULL DEFAULT 0"),
  };
}

// Repeats the table of the initial schema for databases whose version 1 did not have it. With IF
// NOT EXISTS the statement does nothing where the table is present, and it does not alter a table
// that has other columns.
std::string SyncRepoControls() {
  return "CREATE TABLE IF NOT EXISTS sync_repo_controls (\n"
         "  source_id INTEGER NOT NULL,\n"
         "  repo_path TEXT NOT NULL,\n"
         "  paused INTEGER NOT NULL DEFAULT 0,\n"
         "  backfill_status TEXT NOT NULL DEFAULT 'none',\n"
         "  backfill_progress REAL NOT NULL DEFAULT 0,\n"
         "  PRIMARY KEY (source_id, repo_path)\n"
         ")";
}

// Versions must rise from front to back and new steps belong at the end. The runner compares each
// step with the highest recorded version, not with the set of recorded ones: 4 is unused, and a
// step added now as version 4 would be skipped by a database that has reached 5. Such gaps cause
// no trouble by themselves.
std::vector<Migration> BuildMigrations() {
  const std::string now = Now();
  std::vector<Migration> m;
  // The empty Checksum makes Expected() compute one from the statements, and the empty last field
  // means that no older checksum is accepted for the step.
  auto add = [&](int v, std::string desc, std::vector<std::string> stmts) {
    m.push_back(Migration{v, std::move(desc), std::move(stmts), "", {}});
  };
  // Its CREATE TABLE statements lack IF NOT EXISTS on purpose of the runner's rule: in a database
  // that already has such a table but no recorded version, the step fails and rolls back instead
  // of adopting the table.
  add(1, "initial schema", InitialSchema());
  // One counter per blob and repository, so the same hash in two repositories is counted
  // separately. WITHOUT ROWID stores the rows in the primary key's own tree instead of keeping a
  // table and a key index.
  add(2, "blob reference counts",
      {"CREATE TABLE IF NOT EXISTS blob_ref_counts (\n"
       "  repo_path TEXT NOT NULL,\n"
       "  blob_hash TEXT NOT NULL,\n"
       "  ref_count INTEGER NOT NULL DEFAULT 0,\n"
       "  PRIMARY KEY (repo_path, blob_hash)\n"
       ") WITHOUT ROWID"});
  // Sources that exist at this point get zstd at level 1 through the defaults; no UPDATE is
  // needed.
  add(3, "per-source compression settings",
      {Add("sources", "compression_type TEXT NOT NULL DEFAULT 'zstd'"),
       Add("sources", "compression_level INTEGER NOT NULL DEFAULT 1")});
  // Keeps the number taken and recorded. Versions 5, 7, 8 and 9 run the same text and so share a
  // checksum. Putting real SQL into one of them would stop databases that have recorded it at the
  // drift check, and would not run there either.
  add(5, "no-op", {"SELECT 1"});
  // Without NOT NULL and a default, existing sources read NULL here, so readers must be ready for
  // NULL as well as for text.
  add(6, "schedule configuration", {Add("sources", "schedule_config TEXT")});
  add(7, "no-op", {"SELECT 1"});
  add(8, "no-op", {"SELECT 1"});
  add(9, "no-op", {"SELECT 1"});
  // The initial schema does not create this table, so on a new database IF EXISTS turns the step
  // into a no-op.
  add(10, "drop the file version index (kept in its own database)", {"DROP TABLE IF EXISTS file_version_index"});
  // The index names the column added just before it, so the two statements cannot change places.
  // Older log rows get snapshot_time 0.
  add(11, "activity log snapshot time",
      {Add("activity_logs", "snapshot_time INTEGER NOT NULL DEFAULT 0"),
       "CREATE INDEX IF NOT EXISTS idx_logs_snapshot ON activity_logs(source_id, snapshot_time)"});
  // Targets recorded before this step read 0 in all four columns, which cannot be told apart from
  // a run that really changed nothing.
  add(12, "snapshot target statistics",
      {Add("snapshot_targets", "deleted_count INTEGER NOT NULL DEFAULT 0"),
       Add("snapshot_targets", "new_files INTEGER NOT NULL DEFAULT 0"),
       Add("snapshot_targets", "changed_files INTEGER NOT NULL DEFAULT 0"),
       Add("snapshot_targets", "new_bytes INTEGER NOT NULL DEFAULT 0")});
  // Sessions have text ids supplied by the writer, while phases and events number themselves. Both
  // refer to backup_sessions without ON DELETE, so where foreign keys are enforced their rows must
  // be deleted before the session. started_at has no default and must be given; a finished_at of 0
  // stands for not finished yet.
  add(13, "backup sessions, phases and events",
      {"CREATE TABLE IF NOT EXISTS backup_sessions (\n"
       "  id TEXT PRIMARY KEY,\n"
       "  source_id INTEGER NOT NULL,\n"
       "  source_name TEXT NOT NULL DEFAULT '',\n"
       "  snapshot_time INTEGER NOT NULL DEFAULT 0,\n"
       "  status TEXT NOT NULL DEFAULT 'running',\n"
       "  trigger TEXT NOT NULL DEFAULT 'manual',\n"
       "  started_at INTEGER NOT NULL,\n"
       "  finished_at INTEGER NOT NULL DEFAULT 0,\n"
       "  duration_ms INTEGER NOT NULL DEFAULT 0,\n"
       "  total_files INTEGER NOT NULL DEFAULT 0,\n"
       "  new_files INTEGER NOT NULL DEFAULT 0,\n"
       "  changed_files INTEGER NOT NULL DEFAULT 0,\n"
       "  deleted_files INTEGER NOT NULL DEFAULT 0,\n"
       "  total_bytes INTEGER NOT NULL DEFAULT 0,\n"
       "  new_bytes INTEGER NOT NULL DEFAULT 0,\n"
       "  cached_bytes INTEGER NOT NULL DEFAULT 0,\n"
       "  hashed_bytes INTEGER NOT NULL DEFAULT 0,\n"
       "  uploaded_bytes INTEGER NOT NULL DEFAULT 0,\n"
       "  excluded_dirs INTEGER NOT NULL DEFAULT 0,\n"
       "  excluded_files INTEGER NOT NULL DEFAULT 0,\n"
       "  error_count INTEGER NOT NULL DEFAULT 0,\n"
       "  warning_count INTEGER NOT NULL DEFAULT 0,\n"
       "  repo_paths TEXT NOT NULL DEFAULT '[]',\n"
       "  is_lightweight INTEGER NOT NULL DEFAULT 0,\n"
       "  error_message TEXT NOT NULL DEFAULT ''\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_bs_source ON backup_sessions(source_id, started_at DESC)",
       "CREATE INDEX IF NOT EXISTS idx_bs_status ON backup_sessions(status, started_at DESC)",
       "CREATE INDEX IF NOT EXISTS idx_bs_time ON backup_sessions(started_at DESC)",
       "CREATE TABLE IF NOT EXISTS session_phases (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  session_id TEXT NOT NULL REFERENCES backup_sessions(id),\n"
       "  phase TEXT NOT NULL,\n"
       "  status TEXT NOT NULL DEFAULT 'running',\n"
       "  started_at INTEGER NOT NULL,\n"
       "  finished_at INTEGER NOT NULL DEFAULT 0,\n"
       "  duration_ms INTEGER NOT NULL DEFAULT 0,\n"
       "  metrics TEXT NOT NULL DEFAULT '{}'\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_sp_session ON session_phases(session_id, phase)",
       "CREATE TABLE IF NOT EXISTS session_events (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  session_id TEXT NOT NULL REFERENCES backup_sessions(id),\n"
       "  timestamp INTEGER NOT NULL,\n"
       "  level TEXT NOT NULL DEFAULT 'info',\n"
       "  category TEXT NOT NULL DEFAULT '',\n"
       "  message TEXT NOT NULL,\n"
       "  detail TEXT NOT NULL DEFAULT '{}'\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_se_level ON session_events(session_id, level)",
       "CREATE INDEX IF NOT EXISTS idx_se_session ON session_events(session_id, timestamp)"});
  // The retry index leads with status and continues with next_retry_at, so a query for one status
  // up to a given time reads one range of it. staged_at has no default and must be given on
  // insert.
  add(14, "staging sessions",
      {"CREATE TABLE IF NOT EXISTS staging_sessions (\n"
       "  id TEXT PRIMARY KEY,\n"
       "  source_id INTEGER NOT NULL,\n"
       "  source_name TEXT NOT NULL DEFAULT '',\n"
       "  status TEXT NOT NULL DEFAULT 'pending',\n"
       "  trigger TEXT NOT NULL DEFAULT 'api',\n"
       "  message TEXT NOT NULL DEFAULT '',\n"
       "  staged_at INTEGER NOT NULL,\n"
       "  started_at INTEGER NOT NULL DEFAULT 0,\n"
       "  finished_at INTEGER NOT NULL DEFAULT 0,\n"
       "  file_count INTEGER NOT NULL DEFAULT 0,\n"
       "  total_bytes INTEGER NOT NULL DEFAULT 0,\n"
       "  retry_count INTEGER NOT NULL DEFAULT 0,\n"
       "  max_retries INTEGER NOT NULL DEFAULT 3,\n"
       "  next_retry_at INTEGER NOT NULL DEFAULT 0,\n"
       "  error_message TEXT NOT NULL DEFAULT '',\n"
       "  staging_dir TEXT NOT NULL DEFAULT ''\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_ss_retry ON staging_sessions(status, next_retry_at)",
       "CREATE INDEX IF NOT EXISTS idx_ss_source ON staging_sessions(source_id, staged_at DESC)",
       "CREATE INDEX IF NOT EXISTS idx_ss_status ON staging_sessions(status, staged_at)"});
  add(15, "chunk concurrency", {Add("sources", "chunk_concurrency INTEGER NOT NULL DEFAULT 0")});
  // Two orders are indexed: all results newest first, and those of one source newest first. run_at
  // is supplied by the writer, as it has no default.
  add(16, "patrol results",
      {"CREATE TABLE IF NOT EXISTS patrol_results (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  run_at INTEGER NOT NULL,\n"
       "  source_id INTEGER NOT NULL,\n"
       "  source_name TEXT NOT NULL DEFAULT '',\n"
       "  repos_checked INTEGER NOT NULL DEFAULT 0,\n"
       "  missing_blobs INTEGER NOT NULL DEFAULT 0,\n"
       "  synced_blobs INTEGER NOT NULL DEFAULT 0,\n"
       "  synced_bytes INTEGER NOT NULL DEFAULT 0,\n"
       "  unrecoverable INTEGER NOT NULL DEFAULT 0,\n"
       "  duration_ms INTEGER NOT NULL DEFAULT 0,\n"
       "  error TEXT NOT NULL DEFAULT ''\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_patrol_run_at ON patrol_results(run_at DESC)",
       "CREATE INDEX IF NOT EXISTS idx_patrol_source ON patrol_results(source_id, run_at DESC)"});
  // The primary key starts with the source and the snapshot, which serves the question of what a
  // snapshot holds. idx_sbr_blob serves the reverse, which snapshots of a repository use a given
  // blob; the primary key cannot answer that without reading widely.
  add(17, "snapshot blob references",
      {"CREATE TABLE IF NOT EXISTS snapshot_blob_refs (\n"
       "  source_id INTEGER NOT NULL,\n"
       "  snapshot_time INTEGER NOT NULL,\n"
       "  repo_path TEXT NOT NULL,\n"
       "  blob_hash TEXT NOT NULL,\n"
       "  blob_size INTEGER NOT NULL DEFAULT 0,\n"
       "  PRIMARY KEY (source_id, snapshot_time, repo_path, blob_hash)\n"
       ") WITHOUT ROWID",
       "CREATE INDEX IF NOT EXISTS idx_sbr_blob ON snapshot_blob_refs(repo_path, blob_hash)",
       "CREATE INDEX IF NOT EXISTS idx_sbr_snapshot ON snapshot_blob_refs(source_id, snapshot_time, repo_path)"});
  add(18, "indexes for session triggers and activity lists",
      {"CREATE INDEX IF NOT EXISTS idx_bs_trigger ON backup_sessions(trigger)",
       "CREATE INDEX IF NOT EXISTS idx_al_created_at ON activity_logs(created_at DESC)",
       "CREATE INDEX IF NOT EXISTS idx_al_source_created ON activity_logs(source_id, created_at DESC)"});
  add(19, "resource limits", {Add("sources", "resource_limits TEXT NOT NULL DEFAULT ''")});
  // The UNIQUE constraint allows one row per source, repository and snapshot, so queuing the same
  // one again conflicts instead of adding a second row. last_retry_at stays NULL until it is set.
  add(20, "pending syncs",
      {"CREATE TABLE IF NOT EXISTS pending_syncs (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  source_id INTEGER NOT NULL,\n"
       "  repo_path TEXT NOT NULL,\n"
       "  snapshot_id TEXT NOT NULL,\n"
       "  status TEXT NOT NULL DEFAULT 'pending',\n"
       "  retry_count INTEGER NOT NULL DEFAULT 0,\n"
       "  last_retry_at INTEGER,\n"
       "  error_msg TEXT,\n"
       "  created_at INTEGER NOT NULL DEFAULT " +
           now +
           ",\n"
           "  UNIQUE(source_id, repo_path, snapshot_id)\n"
           ")",
       "CREATE INDEX IF NOT EXISTS idx_pending_syncs_repo ON pending_syncs(repo_path)",
       "CREATE INDEX IF NOT EXISTS idx_pending_syncs_status ON pending_syncs(status)"});
  add(21, "sync repository controls", {SyncRepoControls()});
  add(22, "starred sources", {Add("sources", "starred INTEGER NOT NULL DEFAULT 0")});
  // The initial schema has this column already. On a new database the ALTER therefore ends in
  // "duplicate column name" and is skipped, yet the version is recorded; on older databases it
  // adds the column.
  add(23, "snapshot trigger", {Add("snapshots", "trigger TEXT NOT NULL DEFAULT ''")});
  // Version 28 reads this column to tell where a note came from, so it has to exist by then.
  add(24, "pushed files of notes", {Add("snapshot_notes", "pushed_files TEXT NOT NULL DEFAULT ''")});
  // packs_affected is dropped again by version 32. It stays in this text all the same, because
  // databases that ran the step hold its checksum, and because 32 needs a column to drop.
  add(25, "delete audit log",
      {"CREATE TABLE IF NOT EXISTS delete_audit_log (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  repo_path TEXT NOT NULL,\n"
       "  action TEXT NOT NULL,\n"
       "  reason TEXT NOT NULL DEFAULT '',\n"
       "  trigger TEXT NOT NULL DEFAULT '',\n"
       "  source_id INTEGER,\n"
       "  blobs_affected INTEGER NOT NULL DEFAULT 0,\n"
       "  packs_affected INTEGER NOT NULL DEFAULT 0,\n"
       "  bytes_freed INTEGER NOT NULL DEFAULT 0,\n"
       "  details TEXT NOT NULL DEFAULT '{}',\n"
       "  dry_run INTEGER NOT NULL DEFAULT 0,\n"
       "  error TEXT,\n"
       "  created_at INTEGER NOT NULL DEFAULT " +
           now +
           "\n"
           ")",
       "CREATE INDEX IF NOT EXISTS idx_dal_action ON delete_audit_log(action, created_at DESC)",
       "CREATE INDEX IF NOT EXISTS idx_dal_repo ON delete_audit_log(repo_path, created_at DESC)",
       "CREATE INDEX IF NOT EXISTS idx_dal_source ON delete_audit_log(source_id, created_at DESC)",
       "CREATE INDEX IF NOT EXISTS idx_dal_trigger ON delete_audit_log(trigger, created_at DESC)"});
  add(26, "message keys",
      {Add("activity_logs", "message_key TEXT NOT NULL DEFAULT ''"),
       Add("session_events", "message_key TEXT NOT NULL DEFAULT ''")});
  // The rebuild in version 31 copies both columns by name and depends on this step. An
  // unreachable_at of 0 is the value for repositories without a recorded time.
  add(27, "repository reachability",
      {Add("repositories", "unreachable_at INTEGER NOT NULL DEFAULT 0"),
       Add("repositories", "unreachable_msg TEXT NOT NULL DEFAULT ''")});
  // Adds the column, then fills it for existing notes: a note with a non-empty pushed_files
  // becomes 'push', the others keep ''. The order matters, as the UPDATE writes the column that
  // the first statement creates.
  add(28, "note origin",
      {Add("snapshot_notes", "source TEXT NOT NULL DEFAULT ''"),
       "UPDATE snapshot_notes SET source = 'push' WHERE pushed_files != '' AND pushed_files IS NOT NULL"});
  // Works on the result of version 28. A note marked 'push' whose text does not begin with the
  // word in the pattern becomes 'ai'; the rest stay 'push'. Notes with an empty source are not
  // touched.
  add(29, "generated notes marked as ai",
      {"UPDATE snapshot_notes SET source = 'ai' WHERE source = 'push' AND content NOT LIKE 'Obsidian%'"});
  // The column may be NULL, but existing rows get the default. Version 31 copies it by name, so it
  // must come first.
  add(30, "repository format", {Add("repositories", "format TEXT DEFAULT 'ombrel'")});
  // Builds a new table, copies the rows with their ids, drops the old table and takes over its
  // name. The named columns make the copy independent of column order. The result differs from
  // version 1: ids are no longer AUTOINCREMENT, so the id of a deleted last row can be used again;
  // type has no default and must be given; display_name may be NULL; and created_at defaults to 0
  // instead of the current time.
  add(31, "rebuild repositories",
      {"CREATE TABLE repositories_new (\n"
       "  id INTEGER PRIMARY KEY,\n"
       "  path TEXT NOT NULL UNIQUE,\n"
       "  display_name TEXT,\n"
       "  type TEXT NOT NULL,\n"
       "  format TEXT DEFAULT 'ombrel',\n"
       "  encrypted INTEGER DEFAULT 0,\n"
       "  unreachable_at INTEGER NOT NULL DEFAULT 0,\n"
       "  unreachable_msg TEXT NOT NULL DEFAULT '',\n"
       "  created_at INTEGER NOT NULL DEFAULT 0\n"
       ")",
       "INSERT INTO repositories_new (id, path, display_name, type, format, encrypted, unreachable_at, "
       "unreachable_msg, created_at) SELECT id, path, display_name, type, format, encrypted, unreachable_at, "
       "unreachable_msg, created_at FROM repositories",
       "DROP TABLE repositories", "ALTER TABLE repositories_new RENAME TO repositories"});
  // Dropping a column that is already gone is not one of the errors the runner skips. The recorded
  // version is what keeps this statement from running twice.
  add(32, "drop packs_affected", {"ALTER TABLE delete_audit_log DROP COLUMN packs_affected"});
  // Each UPDATE touches only rows that hold NULL. The table built by version 31 declares these
  // columns NOT NULL, so there the step finds nothing to change.
  add(33, "repository defaults for old rows",
      {"UPDATE repositories SET unreachable_at = 0 WHERE unreachable_at IS NULL",
       "UPDATE repositories SET unreachable_msg = '' WHERE unreachable_msg IS NULL",
       "UPDATE repositories SET created_at = 0 WHERE created_at IS NULL"});
  // The index is partial: any number of sources may have the empty cloud_id, but a non-empty one
  // can belong to a single source. It lacks IF NOT EXISTS, so an index of this name that is
  // already present stops the migration instead of being skipped.
  add(34, "source cloud ids",
      {Add("sources", "cloud_id TEXT NOT NULL DEFAULT ''"), Add("sources", "device_id TEXT NOT NULL DEFAULT ''"),
       "CREATE UNIQUE INDEX idx_sources_cloud_id ON sources(cloud_id) WHERE cloud_id != ''"});
  add(35, "read-only sources", {Add("sources", "read_only INTEGER NOT NULL DEFAULT 0")});
  // Existing targets get 0. Version 39 deletes the rows marked 1, so a database that passes
  // through both steps in one run loses none.
  add(36, "back-filled targets", {Add("snapshot_targets", "backfilled INTEGER NOT NULL DEFAULT 0")});
  add(37, "source types",
      {Add("sources", "source_type TEXT NOT NULL DEFAULT ''"), Add("sources", "plugin_id TEXT NOT NULL DEFAULT ''")});
  add(38, "source subgroups", {Add("sources", "subgroup TEXT NOT NULL DEFAULT ''")});
  add(39, "remove back-filled targets", {"DELETE FROM snapshot_targets WHERE backfilled = 1"});
  // Changes each row in 'syncing', whatever its age, back to 'pending' and overwrites its former
  // error text. It runs once per database, at the upgrade, and is no general recovery for later
  // rows.
  add(40, "reset stuck pending syncs",
      {"UPDATE pending_syncs SET status = 'pending', error_msg = 'reset from stuck syncing state' WHERE status = "
       "'syncing'"});
  // Matches the beginning of the message and ignores the status, so rows in other states than
  // 'pending' go too. Rows whose error_msg is NULL do not match and stay.
  add(41, "drop in-progress pending syncs",
      {"DELETE FROM pending_syncs WHERE error_msg LIKE 'cloud sync already in progress%'"});
  // Narrower than version 41 in looking at 'pending' rows only, wider in taking a second message.
  // The first pattern is repeated for rows that were written after 41 had run.
  add(42, "drop lock-timeout pending syncs",
      {"DELETE FROM pending_syncs WHERE status='pending' AND (error_msg LIKE 'cloud sync already in progress%' OR "
       "error_msg LIKE 'cloud sync lock timeout%')"});
  add(43, "source host names", {Add("sources", "hostname TEXT NOT NULL DEFAULT ''")});
  // Where the columns are missing, all seven are added in one transaction, so a database has
  // either all of them from this step or none.
  add(44, "activity log run details", ActivityLogColumns44());
  // Runs the same seven statements again. After a complete version 44 each one fails as a
  // duplicate column and is skipped, and just the version is recorded; a database that lacks some
  // of the columns gets those.
  add(45, "activity log run details for databases that missed them", ActivityLogColumns44());
  add(46, "note authors",
      {Add("snapshot_notes", "author_device_id TEXT NOT NULL DEFAULT ''"),
       Add("snapshot_notes", "author_name TEXT NOT NULL DEFAULT ''")});
  // activity_logs.source_id has no foreign key, so a log row can outlive its source. A name stored
  // in the row itself can still be shown then.
  add(47, "activity log source names", {Add("activity_logs", "source_name TEXT NOT NULL DEFAULT ''")});
  // Where foreign keys are enforced, deleting a source deletes its configurations, and these in
  // turn their tasks. The task's own source_id has no such clause; it goes with the configuration.
  // created_at and updated_at of a configuration have no default and must be given.
  add(48, "database sources",
      {"CREATE TABLE IF NOT EXISTS db_configs (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  source_id INTEGER NOT NULL,\n"
       "  type TEXT NOT NULL,\n"
       "  host TEXT NOT NULL DEFAULT '',\n"
       "  port INTEGER NOT NULL DEFAULT 0,\n"
       "  database TEXT NOT NULL DEFAULT '',\n"
       "  username TEXT NOT NULL DEFAULT '',\n"
       "  password TEXT NOT NULL DEFAULT '',\n"
       "  ssl_mode TEXT NOT NULL DEFAULT '',\n"
       "  timeout_sec INTEGER NOT NULL DEFAULT 300,\n"
       "  extra_params TEXT NOT NULL DEFAULT '',\n"
       "  dump_options TEXT NOT NULL DEFAULT '',\n"
       "  created_at INTEGER NOT NULL,\n"
       "  updated_at INTEGER NOT NULL,\n"
       "  FOREIGN KEY (source_id) REFERENCES sources(id) ON DELETE CASCADE\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_db_configs_source ON db_configs(source_id)",
       "CREATE TABLE IF NOT EXISTS db_backup_tasks (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  config_id INTEGER NOT NULL,\n"
       "  source_id INTEGER NOT NULL,\n"
       "  status TEXT NOT NULL DEFAULT 'pending',\n"
       "  dump_path TEXT NOT NULL DEFAULT '',\n"
       "  size INTEGER NOT NULL DEFAULT 0,\n"
       "  duration_ms INTEGER NOT NULL DEFAULT 0,\n"
       "  error TEXT NOT NULL DEFAULT '',\n"
       "  started_at INTEGER NOT NULL DEFAULT 0,\n"
       "  completed_at INTEGER NOT NULL DEFAULT 0,\n"
       "  FOREIGN KEY (config_id) REFERENCES db_configs(id) ON DELETE CASCADE\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_db_tasks_config ON db_backup_tasks(config_id)",
       "CREATE INDEX IF NOT EXISTS idx_db_tasks_status ON db_backup_tasks(status)"});
  // The id is text made by the writer. A remote_id of 0 is the value for a report without a remote
  // number.
  add(49, "bug reports",
      {"CREATE TABLE IF NOT EXISTS bug_reports (\n"
       "  id TEXT PRIMARY KEY,\n"
       "  title TEXT NOT NULL,\n"
       "  description TEXT NOT NULL DEFAULT '',\n"
       "  email TEXT NOT NULL DEFAULT '',\n"
       "  app_version TEXT NOT NULL DEFAULT '',\n"
       "  os_info TEXT NOT NULL DEFAULT '',\n"
       "  remote_id INTEGER NOT NULL DEFAULT 0,\n"
       "  created_at INTEGER NOT NULL DEFAULT " +
           now +
           "\n"
           ")",
       "CREATE INDEX IF NOT EXISTS idx_bug_reports_created ON bug_reports(created_at DESC)"});
  // home_device_policy has the device as its primary key, so a device has at most one row and thus
  // one policy. Here policy_id must be set; version 56 relaxes that. The fingerprint index is not
  // unique, so two device rows may share a fingerprint. Times default to 0 in these tables and not
  // to the current time, so the writer has to supply them.
  add(50, "home policy and devices",
      {"CREATE TABLE IF NOT EXISTS home_policy (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  name TEXT NOT NULL DEFAULT 'Default Home Policy',\n"
       "  sources_json TEXT NOT NULL DEFAULT '[]',\n"
       "  target_repo_id INTEGER NOT NULL DEFAULT 0,\n"
       "  schedule_json TEXT NOT NULL DEFAULT '{}',\n"
       "  retention_json TEXT NOT NULL DEFAULT '{}',\n"
       "  enforce INTEGER NOT NULL DEFAULT 0,\n"
       "  created_at INTEGER NOT NULL DEFAULT 0,\n"
       "  updated_at INTEGER NOT NULL DEFAULT 0\n"
       ")",
       "CREATE TABLE IF NOT EXISTS home_devices (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  device_name TEXT NOT NULL,\n"
       "  fingerprint TEXT NOT NULL,\n"
       "  token_hash TEXT NOT NULL,\n"
       "  ip TEXT NOT NULL DEFAULT '',\n"
       "  status TEXT NOT NULL DEFAULT 'active',\n"
       "  last_seen_at INTEGER NOT NULL DEFAULT 0,\n"
       "  created_at INTEGER NOT NULL DEFAULT 0,\n"
       "  revoked_at INTEGER NOT NULL DEFAULT 0\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_home_devices_fingerprint ON home_devices(fingerprint)",
       "CREATE INDEX IF NOT EXISTS idx_home_devices_status ON home_devices(status)",
       "CREATE TABLE IF NOT EXISTS home_invite_codes (\n"
       "  code TEXT PRIMARY KEY,\n"
       "  master_fingerprint TEXT NOT NULL,\n"
       "  expires_at INTEGER NOT NULL,\n"
       "  used_at INTEGER NOT NULL DEFAULT 0,\n"
       "  used_by_device_id INTEGER DEFAULT NULL,\n"
       "  created_at INTEGER NOT NULL DEFAULT 0\n"
       ")",
       "CREATE TABLE IF NOT EXISTS home_device_policy (\n"
       "  device_id INTEGER PRIMARY KEY REFERENCES home_devices(id) ON DELETE CASCADE,\n"
       "  policy_id INTEGER NOT NULL REFERENCES home_policy(id),\n"
       "  override INTEGER NOT NULL DEFAULT 0,\n"
       "  override_data TEXT NOT NULL DEFAULT '{}',\n"
       "  updated_at INTEGER NOT NULL DEFAULT 0\n"
       ")"});
  add(51, "home policy target path", {Add("home_policy", "target_repo_path TEXT NOT NULL DEFAULT ''")});
  // One row per device, replaced as the status changes, so no history is kept here. Where foreign
  // keys are enforced the row goes with its device.
  add(52, "home device status",
      {"CREATE TABLE IF NOT EXISTS home_device_status (\n"
       "  device_id INTEGER PRIMARY KEY REFERENCES home_devices(id) ON DELETE CASCADE,\n"
       "  status_json TEXT NOT NULL DEFAULT '[]',\n"
       "  updated_at INTEGER NOT NULL DEFAULT 0\n"
       ")"});
  // Must stay ahead of version 56, whose copy selects additional_data from this table.
  add(53, "home device policy additional data",
      {Add("home_device_policy", "additional_data TEXT NOT NULL DEFAULT '[]'")});
  // The index leads with the device, so the commands of one device in one status can be found
  // without reading those of other devices.
  add(54, "home device commands",
      {"CREATE TABLE IF NOT EXISTS home_device_commands (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  device_id INTEGER NOT NULL REFERENCES home_devices(id) ON DELETE CASCADE,\n"
       "  type TEXT NOT NULL,\n"
       "  payload TEXT NOT NULL DEFAULT '{}',\n"
       "  result TEXT NOT NULL DEFAULT '',\n"
       "  status TEXT NOT NULL DEFAULT 'pending',\n"
       "  error TEXT NOT NULL DEFAULT '',\n"
       "  created_at INTEGER NOT NULL DEFAULT 0,\n"
       "  updated_at INTEGER NOT NULL DEFAULT 0\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_home_device_commands_status ON home_device_commands(device_id, status)"});
  // The older target_repo_path remains and its value is not carried over: an existing policy
  // starts with an empty list here, and readers have to consider both columns.
  add(55, "home policy target paths", {Add("home_policy", "target_repo_paths TEXT NOT NULL DEFAULT '[]'")});
  // Rebuilds the table so that policy_id may be NULL. The copy selects NULL for it, so each device
  // loses its link to a policy in this step, while override, override_data and additional_data are
  // kept. The old table has to be dropped before the new one can take its name.
  add(56, "home device policy with optional policy",
      {"CREATE TABLE IF NOT EXISTS home_device_policy_new (\n"
       "  device_id INTEGER PRIMARY KEY REFERENCES home_devices(id) ON DELETE CASCADE,\n"
       "  policy_id INTEGER DEFAULT NULL REFERENCES home_policy(id),\n"
       "  override INTEGER NOT NULL DEFAULT 0,\n"
       "  override_data TEXT NOT NULL DEFAULT '{}',\n"
       "  updated_at INTEGER NOT NULL DEFAULT 0,\n"
       "  additional_data TEXT NOT NULL DEFAULT '[]'\n"
       ")",
       "INSERT INTO home_device_policy_new (device_id, policy_id, override, override_data, updated_at, "
       "additional_data) SELECT device_id, NULL, override, override_data, updated_at, additional_data FROM "
       "home_device_policy",
       "DROP TABLE home_device_policy", "ALTER TABLE home_device_policy_new RENAME TO home_device_policy"});
  // A repository path can be registered as storage once. A sync session depends on both its device
  // and its storage, and where foreign keys are enforced it is deleted with whichever goes first.
  // source_id has no foreign key; 0 is its default.
  add(57, "home storage and sync sessions",
      {"CREATE TABLE IF NOT EXISTS home_storage (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  repo_path TEXT NOT NULL UNIQUE,\n"
       "  name TEXT NOT NULL DEFAULT '',\n"
       "  description TEXT NOT NULL DEFAULT '',\n"
       "  enabled INTEGER NOT NULL DEFAULT 1,\n"
       "  read_only INTEGER NOT NULL DEFAULT 0,\n"
       "  created_at INTEGER NOT NULL DEFAULT 0,\n"
       "  updated_at INTEGER NOT NULL DEFAULT 0\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_home_storage_enabled ON home_storage(enabled)",
       "CREATE TABLE IF NOT EXISTS home_sync_sessions (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  device_id INTEGER NOT NULL REFERENCES home_devices(id) ON DELETE CASCADE,\n"
       "  storage_id INTEGER NOT NULL REFERENCES home_storage(id) ON DELETE CASCADE,\n"
       "  source_id INTEGER NOT NULL DEFAULT 0,\n"
       "  status TEXT NOT NULL DEFAULT 'active',\n"
       "  started_at INTEGER NOT NULL DEFAULT 0,\n"
       "  updated_at INTEGER NOT NULL DEFAULT 0,\n"
       "  completed_at INTEGER NOT NULL DEFAULT 0,\n"
       "  manifest_path TEXT NOT NULL DEFAULT '',\n"
       "  error TEXT NOT NULL DEFAULT ''\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_home_sync_sessions_device_status ON home_sync_sessions(device_id, status)",
       "CREATE INDEX IF NOT EXISTS idx_home_sync_sessions_storage_status ON home_sync_sessions(storage_id, status)"});
  // The column comes first because the index names it. Storage that exists already gets 0, the
  // value for no backend.
  add(58, "home storage cloud backend",
      {Add("home_storage", "cloud_backend_id INTEGER NOT NULL DEFAULT 0"),
       "CREATE INDEX IF NOT EXISTS idx_home_storage_cloud_backend ON home_storage(cloud_backend_id)"});
  // repo_id is unique only within one device: two devices may report the same id, while a second
  // report from the same device conflicts and has to be an update. Many columns here have a
  // default but no NOT NULL, so an explicit NULL can be stored and readers must expect it.
  add(59, "home agent repositories and backup configurations",
      {"CREATE TABLE IF NOT EXISTS home_agent_local_repos (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  device_id INTEGER NOT NULL REFERENCES home_devices(id) ON DELETE CASCADE,\n"
       "  repo_id TEXT NOT NULL,\n"
       "  name TEXT NOT NULL DEFAULT '',\n"
       "  path TEXT NOT NULL,\n"
       "  available_bytes INTEGER DEFAULT 0,\n"
       "  used_bytes INTEGER DEFAULT 0,\n"
       "  snapshot_count INTEGER DEFAULT 0,\n"
       "  retention_json TEXT DEFAULT '',\n"
       "  source TEXT DEFAULT 'local',\n"
       "  reported_at INTEGER DEFAULT 0,\n"
       "  created_at INTEGER DEFAULT 0,\n"
       "  updated_at INTEGER DEFAULT 0,\n"
       "  UNIQUE(device_id, repo_id)\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_home_agent_local_repos_device ON home_agent_local_repos(device_id)",
       "CREATE TABLE IF NOT EXISTS home_backup_configs (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  device_id INTEGER NOT NULL REFERENCES home_devices(id) ON DELETE CASCADE,\n"
       "  source_path TEXT NOT NULL,\n"
       "  source_name TEXT DEFAULT '',\n"
       "  local_repo_ids TEXT DEFAULT '[]',\n"
       "  nas_storage_id INTEGER DEFAULT 0,\n"
       "  cloud_backend_ids TEXT DEFAULT '[]',\n"
       "  schedule_json TEXT DEFAULT '{}',\n"
       "  exclude_patterns TEXT DEFAULT '[]',\n"
       "  enabled INTEGER DEFAULT 1,\n"
       "  config_version INTEGER DEFAULT 1,\n"
       "  last_backup_at INTEGER DEFAULT 0,\n"
       "  last_backup_status TEXT DEFAULT '',\n"
       "  created_at INTEGER DEFAULT 0,\n"
       "  updated_at INTEGER DEFAULT 0\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_home_backup_configs_device ON home_backup_configs(device_id)"});
  // created_at defaults to 0, so the writer must set it or the row sorts as the oldest in both
  // indexes. The second index gives the entries of one address newest first.
  add(60, "login audit",
      {"CREATE TABLE IF NOT EXISTS login_audit_logs (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  ip TEXT NOT NULL DEFAULT '',\n"
       "  success INTEGER NOT NULL DEFAULT 0,\n"
       "  reason TEXT NOT NULL DEFAULT '',\n"
       "  created_at INTEGER NOT NULL DEFAULT 0\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_login_audit_logs_created ON login_audit_logs(created_at DESC)",
       "CREATE INDEX IF NOT EXISTS idx_login_audit_logs_ip ON login_audit_logs(ip, created_at DESC)"});
  add(61, "locked files of the last run", LockedFileColumns61());
  // Repeats version 61 for databases that recorded it without getting the columns. Elsewhere the
  // three statements are skipped as duplicates and just the version is added.
  add(62, "locked files of the last run for databases that missed them", LockedFileColumns61());
  // CHECK (id = 1) limits peer_device to a single row, the device itself. A peer is unique by
  // device_id, and a sync session by token_hash. peer_sync_sessions refers to peers and
  // repositories by plain values without foreign keys, so deleting a peer or a repository leaves
  // its sessions behind.
  add(63, "peer backup",
      {"CREATE TABLE IF NOT EXISTS peer_device (\n"
       "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
       "  device_id TEXT NOT NULL,\n"
       "  fingerprint TEXT NOT NULL DEFAULT '',\n"
       "  name TEXT NOT NULL DEFAULT '',\n"
       "  created_at INTEGER NOT NULL DEFAULT " +
           now +
           "\n"
           ")",
       "CREATE TABLE IF NOT EXISTS peers (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  device_id TEXT NOT NULL UNIQUE,\n"
       "  name TEXT NOT NULL DEFAULT '',\n"
       "  fingerprint TEXT NOT NULL DEFAULT '',\n"
       "  host TEXT NOT NULL DEFAULT '',\n"
       "  token TEXT NOT NULL DEFAULT '',\n"
       "  token_hash TEXT NOT NULL DEFAULT '',\n"
       "  our_token TEXT NOT NULL DEFAULT '',\n"
       "  paired_at INTEGER NOT NULL DEFAULT " +
           now +
           ",\n"
           "  last_seen_at INTEGER NOT NULL DEFAULT 0,\n"
           "  last_seen_ip TEXT NOT NULL DEFAULT '',\n"
           "  revoked_at INTEGER NOT NULL DEFAULT 0\n"
           ")",
       "CREATE INDEX IF NOT EXISTS idx_peers_device_id ON peers(device_id)",
       "CREATE TABLE IF NOT EXISTS peer_receive_repos (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  path TEXT NOT NULL UNIQUE,\n"
       "  name TEXT NOT NULL DEFAULT '',\n"
       "  created_at INTEGER NOT NULL DEFAULT " +
           now +
           "\n"
           ")",
       "CREATE TABLE IF NOT EXISTS peer_sync_sessions (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  token_hash TEXT NOT NULL UNIQUE,\n"
       "  peer_device_id TEXT NOT NULL,\n"
       "  repo_id INTEGER NOT NULL,\n"
       "  source_id INTEGER NOT NULL DEFAULT 0,\n"
       "  status TEXT NOT NULL DEFAULT 'active',\n"
       "  started_at INTEGER NOT NULL DEFAULT " +
           now +
           ",\n"
           "  updated_at INTEGER NOT NULL DEFAULT " +
           now +
           ",\n"
           "  completed_at INTEGER NOT NULL DEFAULT 0,\n"
           "  manifest_path TEXT NOT NULL DEFAULT '',\n"
           "  error TEXT NOT NULL DEFAULT ''\n"
           ")",
       "CREATE INDEX IF NOT EXISTS idx_peer_sync_sessions_peer ON peer_sync_sessions(peer_device_id)",
       "CREATE INDEX IF NOT EXISTS idx_peer_sync_sessions_repo ON peer_sync_sessions(repo_id)",
       "CREATE INDEX IF NOT EXISTS idx_peer_sync_sessions_status ON peer_sync_sessions(status)",
       "CREATE TABLE IF NOT EXISTS peer_invite_codes (\n"
       "  code TEXT PRIMARY KEY,\n"
       "  expires_at INTEGER NOT NULL,\n"
       "  used_at INTEGER NOT NULL DEFAULT 0\n"
       ")"});
  // The two statements on peers belong in this order, since the index needs the new column. Peers
  // that exist already get an empty our_token_hash, and the index is not unique, so they can share
  // it. In revoked_sessions the hash is the primary key, so revoking the same session again
  // conflicts.
  add(64, "peer token hashes and revoked sessions",
      {Add("peers", "our_token_hash TEXT NOT NULL DEFAULT ''"),
       "CREATE INDEX IF NOT EXISTS idx_peers_our_token_hash ON peers(our_token_hash)",
       "CREATE TABLE IF NOT EXISTS revoked_sessions (\n"
       "  token_hash TEXT PRIMARY KEY,\n"
       "  revoked_at INTEGER NOT NULL DEFAULT " +
           now +
           "\n"
           ")",
       "CREATE INDEX IF NOT EXISTS idx_revoked_sessions_revoked_at ON revoked_sessions(revoked_at)"});
  add(65, "peer CA certificates", {Add("peers", "ca_cert TEXT NOT NULL DEFAULT ''")});
  add(66, "peer device types", {Add("peers", "device_type TEXT NOT NULL DEFAULT ''")});
  add(67, "volume-bound sources",
      {Add("sources", "volume_backup_enabled INTEGER NOT NULL DEFAULT 0"),
       Add("sources", "volume_serial TEXT NOT NULL DEFAULT ''"),
       Add("sources", "volume_label TEXT NOT NULL DEFAULT ''")});
  // The initial schema already has these three columns, so a new database skips each statement as
  // a duplicate; older databases get them here.
  add(68, "last run result of sources",
      {Add("sources", "last_status TEXT NOT NULL DEFAULT ''"), Add("sources", "last_error TEXT NOT NULL DEFAULT ''"),
       Add("sources", "last_finished_at INTEGER NOT NULL DEFAULT 0")});
  add(69, "peer trust propagation",
      {Add("peers", "trust_sync_ca TEXT NOT NULL DEFAULT ''"),
       Add("peers", "trust_sync_error TEXT NOT NULL DEFAULT ''"),
       Add("peers", "trust_sync_at INTEGER NOT NULL DEFAULT 0")});
  add(70, "peer alternative addresses", {Add("peers", "alt_hosts TEXT NOT NULL DEFAULT ''")});
  // Repositories that exist already get '' as their owner, so readers must handle a repository
  // without one.
  add(71, "receive repository owners", {Add("peer_receive_repos", "owner_peer_device_id TEXT NOT NULL DEFAULT ''")});
  // The unfiltered pages of the two logs read newest first; without an index
  // on that order every page sorts the whole table.
  add(72, "log page order",
      {"CREATE INDEX IF NOT EXISTS idx_cleanup_created ON cleanup_logs(created_at DESC, id DESC)",
       "CREATE INDEX IF NOT EXISTS idx_dal_created ON delete_audit_log(created_at DESC, id DESC)"});
  // The unfiltered page of pending syncs reads newest first as well.
  add(73, "pending sync page order",
      {"CREATE INDEX IF NOT EXISTS idx_pending_syncs_created ON pending_syncs(created_at DESC, id DESC)"});
  // Without its own column a source's minimum count read back as 0, and
  // retention kept fewer snapshots than the user asked for.
  add(74, "retention minimum count of sources", {Add("sources", "retention_min_count INTEGER NOT NULL DEFAULT 0")});
  // What a page needs to say why a run, a source's last run or an upload
  // failed, and what a run left out.
  add(75, "error kinds and files left out of runs",
      {Add("backup_sessions", "error_kind TEXT NOT NULL DEFAULT ''"),
       Add("backup_sessions", "skipped_links INTEGER NOT NULL DEFAULT 0"),
       Add("backup_sessions", "skipped_link_paths TEXT NOT NULL DEFAULT '[]'"),
       Add("backup_sessions", "failed_files TEXT NOT NULL DEFAULT '[]'"),
       Add("sources", "last_error_kind TEXT NOT NULL DEFAULT ''"),
       Add("sources", "last_skipped_links INTEGER NOT NULL DEFAULT 0"),
       Add("pending_syncs", "error_kind TEXT NOT NULL DEFAULT ''")});
  // The next step is added above this line with a number higher than the last. Correct a released
  // step by adding another, as 45 and 62 do, and leave its text alone.
  return m;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can have for bytes above 127. The argument is a copy, so the caller's string is
// unchanged.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

// Yields the first 16 hexadecimal digits of a SHA-256, that is its first 8 bytes. The order of the
// statements and each character in them count.
std::string computeChecksum(const std::vector<std::string>& statements) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  const unsigned char zero = 0;
  for (const auto& s : statements) {
    EVP_DigestUpdate(c, s.data(), s.size());
    // The zero byte marks the end of a statement. Without it {"ab", "c"} and {"a", "bc"} would
    // feed the same bytes and get the same checksum.
    EVP_DigestUpdate(c, &zero, 1);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, md, &n);
  EVP_MD_CTX_free(c);
  return base::HexEncode(base::ByteView(md, n)).substr(0, 16);
}

// A Checksum set by hand takes precedence, so such a step keeps its identity even if its text
// changes. BuildMigrations leaves it empty, so its steps get the computed value.
std::string Migration::Expected() const { return Checksum.empty() ? computeChecksum(Statements) : Checksum; }

// A stored value passes if it is the current checksum or one of those listed as accepted for the
// step. Listing the old value is how a released statement can be reworded without stopping
// existing databases.
bool Migration::matchesStored(const std::string& stored) const {
  if (stored == Expected()) return true;
  return std::find(AcceptedChecksums.begin(), AcceptedChecksums.end(), stored) != AcceptedChecksums.end();
}

// Built on the first call, which C++ makes safe against concurrent callers, and kept until the
// program ends, so the reference stays valid.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = BuildMigrations();
  return list;
}

// Judges by the message text, in lower case. It covers "table x already exists", "index x already
// exists" and "duplicate column name: y"; RunMigrationList decides which of these may be skipped.
bool isAlreadyExistsError(const base::Error& err) {
  std::string m = Lower(err.message());
  return m.find("already exists") != std::string::npos || m.find("duplicate column name") != std::string::npos;
}

// Also goes by the text, as in "UNIQUE constraint failed: schema_version.version".
// RunMigrationList uses it just for the insert that records a version.
bool isUniqueConstraintError(const base::Error& err) {
  return Lower(err.message()).find("unique constraint failed") != std::string::npos;
}

// Compares what the database recorded with the list in the program and changes neither. It stops
// at the first mismatch, before a new step has run. Recorded versions that the list does not
// contain, such as those of a newer program, are not looked at.
base::Status verifyAppliedMigrations(DB& db, const std::vector<Migration>& list) {
  std::map<int64_t, std::string> stored;
  base::Status st =
      db.Query(base::Context::Background(), "SELECT version, checksum FROM schema_version ORDER BY version", {},
               [&](const Row& r) -> base::Status {
                 stored[r.Int(0)] = r.Text(1);
                 return base::Status();
               });
  if (!st.ok()) return base::Errorf("query schema_version for verification: %w", st.error());
  for (const auto& m : list) {
    // The initial schema is not compared, so its text may differ from the one a database was
    // created with.
    if (m.Version <= 1) continue;
    auto it = stored.find(m.Version);
    // Nothing to compare: the step has not been applied yet, or its row has an empty checksum.
    if (it == stored.end() || it->second.empty()) continue;
    if (!m.matchesStored(it->second)) {
      return base::Errorf(
          "schema drift detected: migration %d checksum mismatch (stored=%s, expected=%s) — database may have been "
          "modified externally",
          m.Version, it->second, m.Expected());
    }
    // Reached with an accepted older checksum. The stored value is not rewritten, so the message
    // appears at each start.
    if (it->second != m.Expected()) {
      mustLog("Migration %d: applied by an earlier release (stored=%s current=%s), accepted", m.Version, it->second,
              m.Expected());
    }
  }
  return base::Status();
}

base::Status RunMigrations(DB& db) { return RunMigrationList(db, migrations()); }

// Can be run at each start: with nothing new it creates no table, verifies, and passes over the
// whole list. An error ends the run, but the steps committed before it remain, so the next start
// continues with the one that failed.
base::Status RunMigrationList(DB& db, const std::vector<Migration>& list) {
  const auto ctx = base::Context::Background();
  // Done outside the step transactions, because the version has to be read before the first of
  // them begins.
  auto created = db.Exec(ctx,
                         "CREATE TABLE IF NOT EXISTS schema_version (\n"
                         "  version INTEGER PRIMARY KEY,\n"
                         "  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                         "  description TEXT NOT NULL,\n"
                         "  checksum TEXT NOT NULL\n"
                         ")");
  if (!created.ok()) return base::Errorf("create version table: %w", created.error());
  // MAX over an empty table is NULL and COALESCE turns it into 0, so a new database runs the list
  // from version 1.
  int64_t current = 0;
  base::Status st =
      db.QueryRow(ctx, "SELECT COALESCE(MAX(version), 0) FROM schema_version", {}, [&](const Row& r) -> base::Status {
        current = r.Int(0);
        return base::Status();
      });
  if (!st.ok()) return base::Errorf("read current version: %w", st.error());
  // With no recorded version there is nothing to verify.
  if (current > 0) {
    base::Status v = verifyAppliedMigrations(db, list);
    if (!v.ok()) return base::Errorf("migration precheck: %w", v.error());
  }
  for (const auto& m : list) {
    // `current` is read once, before the loop, and is not raised as steps commit; the rising order
    // of the list makes that enough.
    if (m.Version <= current) continue;
    const std::string expected = m.Expected();
    // One transaction per step. If version 40 fails, versions up to 39 are committed and recorded,
    // and no part of 40 remains, as SQLite rolls back schema changes too.
    auto tx = db.Begin(ctx);
    if (!tx.ok()) return base::Errorf("begin migration %d: %w", m.Version, tx.error());
    // Any return below rolls the transaction back, unless it was committed.
    for (const auto& sql : m.Statements) {
      auto r = (*tx)->Exec(ctx, sql);
      if (r.ok()) continue;
      const base::Error& err = r.error();
      // Any other failure, such as a syntax error or a missing table, ends the run and undoes the
      // statements of this step.
      if (!isAlreadyExistsError(err)) {
        return base::Errorf("migration %d stmt failed: %w\nSQL: %s", m.Version, err, sql);
      }
      // An existing object is acceptable in two cases: the statement says IF NOT EXISTS, or it is
      // an added column, which cannot say so. A plain CREATE TABLE that meets an existing table
      // gets to the error below, since that table may have a different shape.
      if (Upper(sql).find("IF NOT EXISTS") != std::string::npos ||
          Lower(err.message()).find("duplicate column name") != std::string::npos) {
        mustLog("Migration %d: idempotent skip: %v", m.Version, err);
        // The failed statement undid only itself, so the transaction is still usable and the
        // step's remaining statements run.
        continue;
      }
      return base::Errorf("migration %d: object already exists without idempotent statement: %w\nSQL: %s", m.Version,
                          err, sql);
    }
    // Written in the same transaction as the schema change, so a step cannot be in place without
    // its record, nor recorded without being in place.
    auto rec = (*tx)->Exec(ctx, "INSERT INTO schema_version (version, description, checksum) VALUES (?, ?, ?)",
                           {m.Version, m.Description, expected});
    if (!rec.ok()) {
      // Version is the primary key, so this means that another process recorded the step after
      // `current` was read. The rollback drops this run's copy of the work, and the loop goes on
      // with the next step.
      if (isUniqueConstraintError(rec.error())) {
        mustLog("Migration %d: version already recorded by another process, rolling back", m.Version);
        (void)(*tx)->Rollback();
        continue;
      }
      return base::Errorf("record migration %d: %w", m.Version, rec.error());
    }
    base::Status c = (*tx)->Commit();
    if (!c.ok()) return base::Errorf("commit migration %d: %w", m.Version, c.error());
    // Logged after the commit, so the line appears only for a step that is really in the database.
    mustLog("Migration %d applied: %s", m.Version, m.Description);
  }
  return base::Status();
}

}  // namespace tarnel::sqlite
