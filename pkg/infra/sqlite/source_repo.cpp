// The sources table and source_repositories.
#include "pkg/infra/sqlite/source_repo.h"

#include <nlohmann/json.hpp>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/rows.h"

namespace tarnel::sqlite {

using source::Source;

namespace {

// The 43 columns of every read, in the order scanSource expects.
constexpr const char* kSourceColumns =
    "id, cloud_id, device_id, hostname, path, name, group_name, subgroup, enabled, schedule, schedule_config, "
    "retention, retention_custom, exclude_patterns, enable_ai, watch_mode, compression_type, compression_level, "
    "chunk_concurrency, resource_limits, index_status, change_cursor, last_backup_at, file_count, total_bytes, "
    "starred, read_only, source_type, plugin_id, created_at, updated_at, last_locked_files, last_locked_paths, "
    "last_locked_at, volume_backup_enabled, volume_serial, volume_label, last_status, last_error, last_finished_at, "
    "retention_min_count, last_error_kind, last_skipped_links";

// The limit that UpdateLastBackupResult hands to cutRunes. It counts runes, not bytes: 300
// two-byte letters are kept as 600 bytes.
constexpr size_t kMaxLastErrorRunes = 300;

// The decoders below report through this instead of returning an error, so one unreadable JSON
// column does not fail the read of its row, or of the whole list that the row belongs to.
void logDecodeFailure(const char* message, const base::Error& err) {
  base::Log().Error(message, {{"component", "sourcerepo"}, {"error", err.message()}});
}

// "" and "[]" are no entries; "null" too. Text that does not decode is
// logged and read as no entries.
std::vector<std::string> decodeStringList(const std::string& text, const char* failure_message) {
  // Answers the two common empty forms before the parser is involved. An empty text must be caught
  // here, as it is not valid JSON and would otherwise be logged as a failure.
  if (text.empty() || text == "[]") return {};
  auto j = base::JsonParse(text);
  if (!j.ok()) {
    logDecodeFailure(failure_message, j.error());
    return {};
  }
  // A stored null is an empty list and is not logged. It has to be tested before the array check,
  // which would report it.
  if (j->is_null()) return {};
  // Valid JSON of another shape, such as {"a":1}, is logged and read as empty, just like text that
  // does not parse.
  if (!j->is_array()) {
    logDecodeFailure(failure_message, base::Error("expected a JSON array of strings"));
    return {};
  }
  std::vector<std::string> out;
  for (const auto& v : *j) {
    if (!v.is_string()) {
      logDecodeFailure(failure_message, base::Error("expected a JSON array of strings"));
      // One entry of the wrong type drops the whole list, including the entries collected so far:
      // ["a", 1] reads as no entries, not as "a".
      return {};
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Starts from an explicit array so that an empty list is stored as [] and not as null, which a
// default JSON value would give. decodeStringList turns it back into an empty list.
std::string encodeStringList(const std::vector<std::string>& list) {
  base::Json j = base::Json::array();
  for (const auto& s : list) j.push_back(s);
  return base::JsonEncode(j);
}

std::string encodeResourceLimits(const source::ResourceLimits& r) { return base::JsonEncode(source::ToJson(r)); }

// Reads the text that encodeResourceLimits writes. Empty text gives default limits without a log
// line; text that fails to parse, or that FromJson refuses, gives the same defaults with one.
source::ResourceLimits decodeResourceLimits(const std::string& text) {
  source::ResourceLimits out;
  if (text.empty()) return out;
  auto j = base::JsonParse(text);
  // Folds both ways of failing, the parse and the conversion, into one status, so that a bad
  // column is logged once.
  base::Status st = j.ok() ? source::FromJson(*j, &out) : base::Status(j.error());
  if (!st.ok()) {
    logDecodeFailure("parse resource limits failed", st.error());
    // Returns a new object rather than out, which FromJson was handed and could have filled in
    // part before it failed.
    return source::ResourceLimits{};
  }
  return out;
}

// Reads by position, so each index must match the place of its column in kSourceColumns. A column
// inserted in the middle of that list shifts every index after it; one added at the end needs only
// a new last line here. OS and RepoPaths have no column and keep their defaults.
Source scanSource(const Row& r) {
  Source s;
  s.ID = r.Int(0);
  s.CloudID = r.Text(1);
  s.DeviceID = r.Text(2);
  s.Hostname = r.Text(3);
  s.Path = r.Text(4);
  s.Name = r.Text(5);
  s.Group = r.Text(6);
  s.Subgroup = r.Text(7);
  s.Enabled = r.Bool(8);
  s.Schedule = r.Text(9);
  s.ScheduleConfig = r.Text(10);
  s.Retention = r.Text(11);
  s.RetentionCustom = r.Text(12);
  s.ExcludePatterns = decodeStringList(r.Text(13), "parse exclude patterns failed");
  s.EnableAI = r.Bool(14);
  s.WatchMode = r.Text(15);
  s.CompressionType = r.Text(16);
  s.CompressionLvl = r.Int(17);
  s.ChunkConcurrency = r.Int(18);
  s.ResourceLimits = decodeResourceLimits(r.Text(19));
  s.IndexStatus = r.Text(20);
  s.ChangeCursor = r.Text(21);
  // nullIfZero stores a zero instant as NULL; this is the way back, so a source without a backup
  // reads as 0.
  s.LastBackupAt = r.IsNull(22) ? 0 : r.Int(22);
  s.FileCount = r.Int(23);
  s.TotalBytes = r.Int(24);
  s.Starred = r.Bool(25);
  s.ReadOnly = r.Bool(26);
  s.SourceType = r.Text(27);
  s.PluginID = r.Text(28);
  s.CreatedAt = r.Int(29);
  s.UpdatedAt = r.Int(30);
  s.LastLockedFiles = r.Int(31);
  s.LastLockedPaths = decodeStringList(r.Text(32), "parse last locked paths failed");
  s.LastLockedAt = r.Int(33);
  s.VolumeBackupEnabled = r.Bool(34);
  s.VolumeSerial = r.Text(35);
  s.VolumeLabel = r.Text(36);
  s.LastStatus = r.Text(37);
  s.LastError = r.Text(38);
  s.LastFinishedAt = r.Int(39);
  s.RetentionMinCount = static_cast<int32_t>(r.Int(40));
  s.LastErrorKind = r.Text(41);
  s.LastSkippedLinks = r.Int(42);
  return s;
}

// Used by the full writes for last_backup_at. The narrow updates bind their number directly, so a
// 0 given to UpdateRecoveryStats is stored as 0 and not as NULL; scanSource reads both as 0.
Arg nullIfZero(int64_t v) { return v == 0 ? Arg(nullptr) : Arg(static_cast<long long>(v)); }

// The default goes into the row only. The caller's record keeps its empty type until it is read
// again, and then shows "zstd".
std::string compressionTypeOf(const Source& s) { return s.CompressionType.empty() ? "zstd" : s.CompressionType; }
// Level 0 counts as unset and becomes 3, so a level of 0 cannot be stored by a full write. The
// type does not matter: "lz4" with level 0 is stored as "lz4" with 3.
int64_t compressionLevelOf(const Source& s) { return s.CompressionLvl == 0 ? 3 : s.CompressionLvl; }

// A source's fields as the parameters of the full writes (create, create
// with id, update), which share their leading columns. The encoded texts
// live here so that the parameters referring to them stay valid.
class SourceArgs {
 public:
  // Encodes the lists and limits once, at construction. Changes made to those fields of the source
  // afterwards do not reach the parameters, while the fields bound through s_ are read when an
  // Append method runs.
  explicit SourceArgs(const Source& s)
      : s_(s),
        excludes_(encodeStringList(s.ExcludePatterns)),
        limits_(encodeResourceLimits(s.ResourceLimits)),
        locked_(encodeStringList(s.LastLockedPaths)),
        ctype_(compressionTypeOf(s)) {}

  // cloud_id .. plugin_id, in the order of the sources table.
  void AppendWritable(std::vector<Arg>* out) const {
    // Adds 28 values by position. A change to this list has to be made in the column lists of
    // Create and Update and in kSourceColumns too, since the binding knows no names and a swap of
    // two texts would go unnoticed by SQLite.
    out->insert(out->end(), {s_.CloudID,
                             s_.DeviceID,
                             s_.Hostname,
                             s_.Path,
                             s_.Name,
                             s_.Group,
                             s_.Subgroup,
                             s_.Enabled,
                             s_.Schedule,
                             NullIfEmpty(s_.ScheduleConfig),
                             s_.Retention,
                             NullIfEmpty(s_.RetentionCustom),
                             excludes_,
                             s_.EnableAI,
                             s_.WatchMode,
                             ctype_,
                             compressionLevelOf(s_),
                             s_.ChunkConcurrency,
                             limits_,
                             s_.IndexStatus,
                             NullIfEmpty(s_.ChangeCursor),
                             nullIfZero(s_.LastBackupAt),
                             s_.FileCount,
                             s_.TotalBytes,
                             s_.Starred,
                             s_.ReadOnly,
                             s_.SourceType,
                             s_.PluginID});
  }

  // last_locked_files .. volume_label.
  void AppendLockAndVolume(std::vector<Arg>* out) const {
    // Adds six values. They are kept apart from AppendWritable because Create leaves these columns
    // to the table's defaults, and because the timestamps come between the two groups in the other
    // writes.
    out->insert(out->end(), {s_.LastLockedFiles, locked_, s_.LastLockedAt, s_.VolumeBackupEnabled, s_.VolumeSerial,
                             s_.VolumeLabel});
  }

 private:
  // A reference, not a copy: the source must outlive this object and the parameters built from it.
  const Source& s_;
  const std::string excludes_;
  const std::string limits_;
  const std::string locked_;
  const std::string ctype_;
};

// The first max runes of s (invalid bytes count one each and are kept).
std::string cutRunes(const std::string& s, size_t max) {
  // i counts bytes and n counts runes. With 500 two-byte letters and a max of 300 the loop ends at
  // n = 300 and i = 600, so the cut falls between letters and never inside one. A shorter text
  // ends the loop through i and is returned whole.
  size_t i = 0, n = 0;
  while (i < s.size() && n < max) {
    size_t size = 1;
    base::DecodeRune(s, i, &size);
    i += size;
    ++n;
  }
  return s.substr(0, i);
}

// Recognises the case by SQLite's message text, such as "no such table: pins". It works on wrapped
// errors as long as the wrapping keeps that text.
bool isNoSuchTable(const base::Error& err) { return err.message().find("no such table") != std::string::npos; }

// The tables cleared when a source goes, in an order that the foreign keys
// accept: snapshots before the source row, session details before their
// sessions.
struct CleanupStep {
  const char* table;
  const char* sql;
};
// Each statement takes the source id as its single parameter. The session tables have no source_id
// of their own and find their rows through backup_sessions, so they must run while those rows
// still exist.
constexpr CleanupStep kDeleteSteps[] = {
    {"snapshots", "DELETE FROM snapshots WHERE source_id = ?"},
    {"snapshot_blob_refs", "DELETE FROM snapshot_blob_refs WHERE source_id = ?"},
    {"snapshot_targets", "DELETE FROM snapshot_targets WHERE source_id = ?"},
    {"snapshot_notes", "DELETE FROM snapshot_notes WHERE source_id = ?"},
    {"pins", "DELETE FROM pins WHERE source_id = ?"},
    {"sync_jobs", "DELETE FROM sync_jobs WHERE source_id = ?"},
    {"sync_repo_controls", "DELETE FROM sync_repo_controls WHERE source_id = ?"},
    {"session_events",
     "DELETE FROM session_events WHERE session_id IN (SELECT id FROM backup_sessions WHERE source_id = ?)"},
    {"session_phases",
     "DELETE FROM session_phases WHERE session_id IN (SELECT id FROM backup_sessions WHERE source_id = ?)"},
    {"backup_sessions", "DELETE FROM backup_sessions WHERE source_id = ?"},
    {"staging_sessions", "DELETE FROM staging_sessions WHERE source_id = ?"},
    {"patrol_results", "DELETE FROM patrol_results WHERE source_id = ?"},
    {"activity_logs", "DELETE FROM activity_logs WHERE source_id = ?"},
    {"source_repositories", "DELETE FROM source_repositories WHERE source_id = ?"},
};

}  // namespace

std::shared_ptr<SourceRepo> NewSourceRepo(std::shared_ptr<DB> db, std::shared_ptr<base::Clock> clock) {
  return std::make_shared<SourceRepo>(std::move(db), std::move(clock));
}

// Callers that write the same instant to several places take it once into a local, so that the
// columns and the record agree exactly.
int64_t SourceRepo::now() const { return clock_->Now().UnixMicro(); }

// Shared body of List and ListEnabled, which differ in the WHERE clause and the error prefix. Rows
// are collected in a local vector, so a failure halfway returns the error and no partial list.
base::Result<std::vector<Source>> SourceRepo::list(const base::Context& ctx, bool enabled_only) {
  const std::string sql = std::string("SELECT ") + kSourceColumns + " FROM sources" +
                          (enabled_only ? " WHERE enabled = 1" : "") + " ORDER BY id ASC";
  std::vector<Source> out;
  base::Status st = db_->Query(ctx, sql, {}, [&](const Row& r) -> base::Status {
    out.push_back(scanSource(r));
    return base::Status();
  });
  if (!st.ok()) return base::Errorf(enabled_only ? "source list enabled: %w" : "source list: %w", st.error());
  return out;
}

base::Result<std::vector<Source>> SourceRepo::List(const base::Context& ctx) { return list(ctx, false); }

base::Result<std::vector<Source>> SourceRepo::ListEnabled(const base::Context& ctx) { return list(ctx, true); }

// Shared body of the single-row lookups. The where text is joined into the SQL as it stands, so it
// should be a constant with exactly one placeholder; the value travels in arg. A miss is an empty
// optional and not an error.
base::Result<std::optional<Source>> SourceRepo::getOne(const base::Context& ctx, std::string_view where, Arg arg,
                                                       const char* op) {
  const std::string sql = std::string("SELECT ") + kSourceColumns + " FROM sources WHERE " + std::string(where);
  std::optional<Source> out;
  base::Status st = db_->QueryRow(ctx, sql, {arg}, [&](const Row& r) -> base::Status {
    out = scanSource(r);
    return base::Status();
  });
  // Must come before the general check: QueryRow reports a miss as a failed status, which would
  // otherwise be returned as a database error.
  if (base::Is(st, ErrNoRows)) return std::optional<Source>();
  if (!st.ok()) return base::Errorf("%s: %w", op, st.error());
  return out;
}

// Unlike the lookups by path and cloud id, a miss is an error here, of the kind ErrSourceNotFound.
// A successful result therefore always holds a source.
base::Result<std::optional<Source>> SourceRepo::GetByID(const base::Context& ctx, int64_t id) {
  auto r = getOne(ctx, "id = ?", Arg(static_cast<long long>(id)), "source get by id");
  if (!r.ok()) return r.error();
  // A database failure has left the method one line earlier, so only a real miss gets this kind
  // and callers can tell the two apart.
  if (!r->has_value()) return base::Error::OfKind(source::ErrSourceNotFound, base::Format("source %d not found", id));
  return r;
}

// Compares with the stored text as given, without normalising: a source stored as /data is not
// found by /data/.
base::Result<std::optional<Source>> SourceRepo::GetByPath(const base::Context& ctx, const std::string& path) {
  return getOne(ctx, "path = ?", Arg(path), "source get by path");
}

base::Result<std::optional<Source>> SourceRepo::GetByCloudID(const base::Context& ctx, const std::string& cloud_id) {
  return getOne(ctx, "cloud_id = ?", Arg(cloud_id), "source get by cloud_id");
}

// COUNT(*) yields one row even for an empty table, so a missing row needs no case of its own as it
// does in getOne.
base::Result<int64_t> SourceRepo::CountEnabled(const base::Context& ctx) {
  int64_t n = 0;
  base::Status st =
      db_->QueryRow(ctx, "SELECT COUNT(*) FROM sources WHERE enabled = 1", {}, [&](const Row& r) -> base::Status {
        n = r.Int(0);
        return base::Status();
      });
  if (!st.ok()) return base::Errorf("source count enabled: %w", st.error());
  return n;
}

// An unknown source and one without paths look the same: both give an empty list and no error.
base::Result<std::vector<std::string>> SourceRepo::GetRepoPaths(const base::Context& ctx, int64_t id) {
  std::vector<std::string> raw;
  base::Status st = db_->Query(ctx, "SELECT repo_path FROM source_repositories WHERE source_id = ? ORDER BY repo_path",
                               {id}, [&](const Row& r) -> base::Status {
                                 raw.push_back(r.Text(0));
                                 return base::Status();
                               });
  if (!st.ok()) return base::Errorf("source get repo paths: %w", st.error());
  // Needed on reads as well, because the table can hold rows that SetRepoPaths did not write.
  // Stored /E/Repo, /E/Repo/ and /E//Repo come back as the one path /E/Repo.
  return repository::dedupRepoPaths(raw);
}

// One query for all sources, grouped by id in the map. A key comes into being with its first row,
// which is why a source without paths has none.
base::Result<std::map<int64_t, std::vector<std::string>>> SourceRepo::GetAllRepoPaths(const base::Context& ctx) {
  std::map<int64_t, std::vector<std::string>> raw;
  base::Status st =
      db_->Query(ctx, "SELECT source_id, repo_path FROM source_repositories ORDER BY source_id, repo_path", {},
                 [&](const Row& r) -> base::Status {
                   raw[r.Int(0)].push_back(r.Text(1));
                   return base::Status();
                 });
  if (!st.ok()) return base::Errorf("source get all repo paths: %w", st.error());
  // Binds by reference so that the cleaned list replaces the raw one inside the map that is
  // returned.
  for (auto& [id, paths] : raw) paths = repository::dedupRepoPaths(paths);
  return raw;
}

// Binds 31 values: the 28 of AppendWritable, both timestamps and the retention minimum. The
// locked-file, volume and last-result fields of the record are not written, so a caller that needs
// them stored uses CreateWithID or a later update.
base::Status SourceRepo::Create(const base::Context& ctx, Source* s) {
  // Declared before args and so destroyed after it; the parameters refer to texts held in here.
  const SourceArgs values(*s);
  const int64_t t = now();
  std::vector<Arg> args;
  values.AppendWritable(&args);
  args.insert(args.end(), {t, t, s->RetentionMinCount});
  auto r = db_->Exec(
      ctx,
      "INSERT INTO sources (cloud_id, device_id, hostname, path, name, group_name, subgroup, enabled, schedule, "
      "schedule_config, retention, retention_custom, exclude_patterns, enable_ai, watch_mode, compression_type, "
      "compression_level, chunk_concurrency, resource_limits, index_status, change_cursor, last_backup_at, "
      "file_count, total_bytes, starred, read_only, source_type, plugin_id, created_at, updated_at, "
      "retention_min_count) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      args);
  if (!r.ok()) return base::Errorf("source create: %w", r.error());
  // The record is changed only once the insert has succeeded; after a failure it is as the caller
  // passed it.
  s->ID = r->LastInsertID;
  s->CreatedAt = t;
  s->UpdatedAt = t;
  return base::Status();
}

// Binds 43 values in the order of kSourceColumns: the id, 28 writable ones, two timestamps, six
// for locks and volume and six more at the end. The order of the appends below is that order and
// must change together with the list.
base::Status SourceRepo::CreateWithID(const base::Context& ctx, Source* s) {
  // Refused before the database is touched, so that a record whose ID was never set does not end
  // up as a row with that number.
  if (s->ID <= 0) return base::Errorf("source create: id %d is not a row id", s->ID);
  const SourceArgs values(*s);
  const int64_t t = now();
  // A restored record with CreatedAt 1234 keeps 1234; one with 0 gets the present instant.
  // UpdatedAt is the present instant in both cases.
  const int64_t created = s->CreatedAt > 0 ? s->CreatedAt : t;
  std::vector<Arg> args{s->ID};
  values.AppendWritable(&args);
  args.insert(args.end(), {created, t});
  values.AppendLockAndVolume(&args);
  args.insert(args.end(), {s->LastStatus, s->LastError, s->LastFinishedAt, s->RetentionMinCount, s->LastErrorKind,
                           s->LastSkippedLinks});
  auto r = db_->Exec(ctx,
                     std::string("INSERT INTO sources (") + kSourceColumns +
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                         "?, ?, ?, ?, ?, ?, "
                         "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     args);
  if (!r.ok()) return base::Errorf("source create: %w", r.error());
  s->CreatedAt = created;
  s->UpdatedAt = t;
  return base::Status();
}

// Writes last_backup_at, file_count, total_bytes and the locked-file columns from the record too.
// A record that was read before one of the narrow updates ran puts the older values back, so pass
// one that is current.
base::Status SourceRepo::Update(const base::Context& ctx, Source* s) {
  const SourceArgs values(*s);
  const int64_t t = now();
  std::vector<Arg> args;
  values.AppendWritable(&args);
  // updated_at stands between the writable columns and the lock columns in the statement, so it
  // must be pushed between the two appends.
  args.push_back(t);
  values.AppendLockAndVolume(&args);
  args.push_back(s->RetentionMinCount);
  // Last, because it fills the placeholder of the WHERE clause.
  args.push_back(s->ID);
  auto r = db_->Exec(
      ctx,
      "UPDATE sources SET cloud_id = ?, device_id = ?, hostname = ?, path = ?, name = ?, group_name = ?, "
      "subgroup = ?, enabled = ?, schedule = ?, schedule_config = ?, retention = ?, retention_custom = ?, "
      "exclude_patterns = ?, enable_ai = ?, watch_mode = ?, compression_type = ?, compression_level = ?, "
      "chunk_concurrency = ?, resource_limits = ?, index_status = ?, change_cursor = ?, last_backup_at = ?, "
      "file_count = ?, total_bytes = ?, starred = ?, read_only = ?, source_type = ?, plugin_id = ?, updated_at = ?, "
      "last_locked_files = ?, last_locked_paths = ?, last_locked_at = ?, volume_backup_enabled = ?, "
      "volume_serial = ?, volume_label = ?, retention_min_count = ? WHERE id = ?",
      args);
  if (!r.ok()) return base::Errorf("source update: %w", r.error());
  s->UpdatedAt = t;
  return base::Status();
}

// Every attempt calls deleteTx anew and so begins its own transaction. The pauses between attempts
// run on the repository's clock, which lets a test drive them.
base::Status SourceRepo::Delete(const base::Context& ctx, int64_t id) {
  return withRetry(
      ctx, [&] { return deleteTx(ctx, id); }, *clock_);
}

// Does not look at how many rows were removed, which is why deleting an unknown or already deleted
// id succeeds. Errors name the table whose step failed.
base::Status SourceRepo::deleteTx(const base::Context& ctx, int64_t id) {
  auto tx = db_->Begin(ctx);
  if (!tx.ok()) return base::Errorf("source delete begin tx: %w", tx.error());
  for (const auto& step : kDeleteSteps) {
    auto r = (*tx)->Exec(ctx, step.sql, {id});
    // A missing table has nothing to clear, so the transaction goes on with the next step. Any
    // other failure undoes the steps already run.
    if (!r.ok() && !isNoSuchTable(r.error())) {
      (void)(*tx)->Rollback();
      return base::Errorf("source delete cleanup %s: %w", step.table, r.error());
    }
  }
  // Comes after the cleanup steps, since rows that refer to the source would make the foreign keys
  // refuse this. A missing sources table is an error here, unlike a missing dependent table.
  auto r = (*tx)->Exec(ctx, "DELETE FROM sources WHERE id = ?", {id});
  if (!r.ok()) {
    (void)(*tx)->Rollback();
    return base::Errorf("source delete: %w", r.error());
  }
  // The removal takes effect here. A failed commit is returned without a prefix of its own.
  return (*tx)->Commit();
}

// Deletes the old rows and inserts the new ones between Begin and Commit. An empty list leaves
// just the delete, so it clears the source's paths. The source row and its updated_at are not
// touched.
base::Status SourceRepo::SetRepoPaths(const base::Context& ctx, int64_t id, const std::vector<std::string>& paths) {
  // Done before Begin, so the transaction covers only the writes, and two spellings of one path
  // lead to a single insert.
  const std::vector<std::string> normal = repository::dedupRepoPaths(paths);
  auto tx = db_->Begin(ctx);
  if (!tx.ok()) return base::Errorf("source set repo paths begin: %w", tx.error());
  auto del = (*tx)->Exec(ctx, "DELETE FROM source_repositories WHERE source_id = ?", {id});
  if (!del.ok()) return base::Errorf("source set repo paths delete: %w", del.error());
  for (const auto& p : normal) {
    auto ins = (*tx)->Exec(ctx, "INSERT INTO source_repositories (source_id, repo_path) VALUES (?, ?)", {id, p});
    // Leaves before Commit, so neither the delete nor the earlier inserts take effect and the old
    // list stays.
    if (!ins.ok()) return base::Errorf("source set repo paths insert: %w", ins.error());
  }
  base::Status st = (*tx)->Commit();
  if (!st.ok()) return base::Errorf("source set repo paths commit: %w", st.error());
  return base::Status();
}

base::Status SourceRepo::ClearRepoPaths(const base::Context& ctx, int64_t id) {
  auto r = db_->Exec(ctx, "DELETE FROM source_repositories WHERE source_id = ?", {id});
  if (!r.ok()) return base::Errorf("source clear repo paths: %w", r.error());
  return base::Status();
}

// One instant serves as both last_backup_at and updated_at. An unknown id matches no row and is no
// error, which holds for the other narrow updates below as well.
base::Status SourceRepo::UpdateStats(const base::Context& ctx, int64_t id, int64_t file_count, int64_t total_bytes) {
  const int64_t t = now();
  auto r = db_->Exec(ctx,
                     "UPDATE sources SET last_backup_at = ?, file_count = ?, total_bytes = ?, updated_at = ? "
                     "WHERE id = ?",
                     {t, file_count, total_bytes, t, id});
  if (!r.ok()) return base::Errorf("source update stats: %w", r.error());
  return base::Status();
}

// Same columns as UpdateStats, but the time of the backup comes from the caller; only updated_at
// is the present instant.
base::Status SourceRepo::UpdateRecoveryStats(const base::Context& ctx, int64_t id, int64_t last_backup_at,
                                             int64_t file_count, int64_t total_bytes) {
  auto r = db_->Exec(ctx,
                     "UPDATE sources SET last_backup_at = ?, file_count = ?, total_bytes = ?, updated_at = ? "
                     "WHERE id = ?",
                     {last_backup_at, file_count, total_bytes, now(), id});
  if (!r.ok()) return base::Errorf("source update recovery stats: %w", r.error());
  return base::Status();
}

base::Status SourceRepo::UpdateLastBackupAt(const base::Context& ctx, int64_t id) {
  const int64_t t = now();
  auto r = db_->Exec(ctx, "UPDATE sources SET last_backup_at = ?, updated_at = ? WHERE id = ?", {t, t, id});
  if (!r.ok()) return base::Errorf("source update last backup at: %w", r.error());
  return base::Status();
}

// Writes all the last-result columns together, so nothing of an earlier result survives beside the
// new status. The number of skipped links is stored whatever the status is.
base::Status SourceRepo::UpdateLastBackupResult(const base::Context& ctx, int64_t id,
                                                const source::BackupStatus& status, const std::string& error_text,
                                                int64_t finished_at, const std::string& error_kind,
                                                int64_t skipped_links) {
  // Stay empty unless the status keeps its error, so a "completed" run clears an older text and
  // kind even when the caller passes some.
  std::string kept, keptKind;
  if (source::KeepsLastError(status)) {
    kept = cutRunes(error_text, kMaxLastErrorRunes);
    keptKind = error_kind;
  }
  const int64_t t = now();
  // A finish time of 0 or less means that none was given and becomes the same instant as
  // updated_at.
  if (finished_at <= 0) finished_at = t;
  auto r = db_->Exec(ctx,
                     "UPDATE sources SET last_status = ?, last_error = ?, last_finished_at = ?, last_error_kind = ?, "
                     "last_skipped_links = ?, updated_at = ? WHERE id = ?",
                     {status, kept, finished_at, keptKind, skipped_links, t, id});
  if (!r.ok()) return base::Errorf("source update last backup result: %w", r.error());
  return base::Status();
}

// The count is taken from the list itself, so the two columns agree. An empty list stores 0 and []
// along with the given instant.
base::Status SourceRepo::UpdateLockedFiles(const base::Context& ctx, int64_t id, const std::vector<std::string>& paths,
                                           int64_t at) {
  // A named local, because the parameter refers to the text while the statement runs.
  const std::string locked = encodeStringList(paths);
  auto r = db_->Exec(ctx,
                     "UPDATE sources SET last_locked_files = ?, last_locked_paths = ?, last_locked_at = ?, "
                     "updated_at = ? WHERE id = ?",
                     {static_cast<long long>(paths.size()), locked, at, now(), id});
  if (!r.ok()) return base::Errorf("source update locked files: %w", r.error());
  return base::Status();
}

base::Status SourceRepo::UpdateCloudID(const base::Context& ctx, int64_t id, const std::string& cloud_id) {
  auto r = db_->Exec(ctx, "UPDATE sources SET cloud_id = ?, updated_at = ? WHERE id = ?", {cloud_id, now(), id});
  if (!r.ok()) return base::Errorf("source update cloud_id: %w", r.error());
  return base::Status();
}

// Turning the binding off clears serial and label, whatever the caller passes, so a disabled
// source holds no old volume.
base::Status SourceRepo::SetVolumeBinding(const base::Context& ctx, int64_t id, bool enabled, const std::string& serial,
                                          const std::string& label) {
  // Lets both branches of the conditionals below name an existing string, so the choice makes no
  // copy.
  const std::string empty;
  auto r = db_->Exec(ctx,
                     "UPDATE sources SET volume_backup_enabled = ?, volume_serial = ?, volume_label = ?, "
                     "updated_at = ? WHERE id = ?",
                     {enabled, enabled ? serial : empty, enabled ? label : empty, now(), id});
  if (!r.ok()) return base::Errorf("source set volume binding: %w", r.error());
  return base::Status();
}

}  // namespace tarnel::sqlite
