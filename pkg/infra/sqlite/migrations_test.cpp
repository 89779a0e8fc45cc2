/*
 * Runs the schema migrations against database files in temporary directories and checks the list
 * itself, the finished schema and the ways a run can stop. Most tests open a file, run either the
 * full list or a short one built in the test, and then read back schema_version, the catalogue or
 * the captured log. The failure cases plant one obstacle, such as a changed checksum or a table
 * that is in the way, and check the error text together with what was left in the database. The
 * last tests cover the constraints other code relies on and the sorting of errors by their
 * message.
 */
#include <gtest/gtest.h>

#include <set>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using testing::CaptureLog;
using testing::Count;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

// A migration that adds or drops a table has to change this set and the count of 44 checked
// further down. The comparison is for equality, so a table left behind by a rebuild fails the test
// just as a missing one does.
const std::set<std::string> kTables = {"sources",
                                       "source_repositories",
                                       "repositories",
                                       "cloud_backends",
                                       "snapshots",
                                       "snapshot_targets",
                                       "snapshot_notes",
                                       "pins",
                                       "snapshot_blob_refs",
                                       "blob_ref_counts",
                                       "sync_jobs",
                                       "sync_repo_controls",
                                       "pending_syncs",
                                       "backup_sessions",
                                       "session_phases",
                                       "session_events",
                                       "staging_sessions",
                                       "activity_logs",
                                       "cleanup_logs",
                                       "delete_audit_log",
                                       "patrol_results",
                                       "app_config",
                                       "config_vault_targets",
                                       "config_vault_runs",
                                       "db_configs",
                                       "db_backup_tasks",
                                       "peer_device",
                                       "peers",
                                       "peer_receive_repos",
                                       "peer_sync_sessions",
                                       "peer_invite_codes",
                                       "revoked_sessions",
                                       "login_audit_logs",
                                       "bug_reports",
                                       "home_policy",
                                       "home_devices",
                                       "home_invite_codes",
                                       "home_device_policy",
                                       "home_device_status",
                                       "home_device_commands",
                                       "home_storage",
                                       "home_sync_sessions",
                                       "home_agent_local_repos",
                                       "home_backup_configs"};

// The query status is dropped on purpose of simplicity in the callers: a failing query gives an
// empty or partial set, which then shows up as a mismatch. The type filter leaves out indexes,
// views and triggers, but SQLite's own tables are included.
std::set<std::string> Tables(DB& db) {
  std::set<std::string> out;
  (void)db.Query(bg, "SELECT name FROM sqlite_master WHERE type = 'table'", {}, [&](const Row& r) -> base::Status {
    out.insert(r.Text(0));
    return base::Status();
  });
  return out;
}

std::vector<std::string> Columns(DB& db, const std::string& table) {
  std::vector<std::string> out;
  (void)db.Query(bg, "SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}, [&](const Row& r) -> base::Status {
    out.push_back(r.Text(0));
    return base::Status();
  });
  return out;
}

// The numbers 1 to 75 with 4 left out make 74 entries. Adding a migration means changing the size
// here, the last version, and the same figures in the tests below.
TEST(MigrationListTest, SeventyFourVersionsWithoutFour) {
  const auto& list = migrations();
  ASSERT_EQ(list.size(), 74u);
  EXPECT_EQ(list.front().Version, 1);
  EXPECT_EQ(list.back().Version, 75);
  EXPECT_EQ(list[0].Statements.size(), 27u);
  // Starts at 1 because each entry is compared with the one before it. Strictly rising versions
  // also rule out duplicates.
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_LT(list[i - 1].Version, list[i].Version);
    EXPECT_NE(list[i].Version, 4);
  }
  // These versions carry a statement without effect, yet they keep their place in the list and get
  // a row in schema_version, which is why 74 rows are expected after a full run.
  for (int v : {5, 7, 8, 9}) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Migration& m) { return m.Version == v; });
    // Has to stop the test here, since the next line dereferences the iterator.
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->Statements, std::vector<std::string>{"SELECT 1"});
  }
}

// Sixteen hex digits are the first 8 of the 32 bytes of the SHA-256 digest. An empty list hashes
// nothing at all, so its result is the known digest of empty input.
TEST(ChecksumTest, SixteenHexDigitsOfStatementsWithZeroBytes) {
  // SHA-256 of the empty input begins e3b0c44298fc1c14.
  EXPECT_EQ(computeChecksum({}), "e3b0c44298fc1c14");
  EXPECT_EQ(computeChecksum({"SELECT 1"}).size(), 16u);
  // The zero byte separates statements: a split statement differs.
  EXPECT_NE(computeChecksum({"ab", "c"}), computeChecksum({"a", "bc"}));
  // One extra space changes the result: the text is hashed as written. Even reformatting the SQL
  // of a migration that databases have already recorded makes their stored checksum differ.
  EXPECT_NE(computeChecksum({"SELECT 1"}), computeChecksum({"SELECT  1"}));
  // Checksum is empty here, so the computed value is the expected one, and the last member adds a
  // second value that is accepted as well.
  Migration m{3, "d", {"SELECT 1"}, "", {"00000000deadbeef"}};
  EXPECT_TRUE(m.matchesStored(computeChecksum({"SELECT 1"})));
  EXPECT_TRUE(m.matchesStored("00000000deadbeef"));
  EXPECT_FALSE(m.matchesStored("ffffffffffffffff"));
  // A filled Checksum takes the place of the computed one, whatever the statements hash to.
  m.Checksum = "0123456789abcdef";
  EXPECT_EQ(m.Expected(), "0123456789abcdef");
}

TEST(RunMigrationsTest, FreshDatabaseGetsEveryTableAndVersion) {
  TempDir d;
  CaptureLog log;
  auto db = OpenAt(d.path().string() + "/db/tarnel.db");
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(RunMigrations(*db).ok());
  // One row for each list entry, so the statements without effect are counted too.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version"), 74);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version WHERE version = 4"), 0);
  EXPECT_EQ(Count(*db, "SELECT MAX(version) FROM schema_version"), 75);
  std::set<std::string> want = kTables;
  want.insert("schema_version");
  // SQLite creates this table itself once a table with AUTOINCREMENT exists, and lists it in
  // sqlite_master like any other.
  want.insert("sqlite_sequence");
  EXPECT_EQ(Tables(*db), want);
  EXPECT_EQ(kTables.size(), 44u);
  // The four groups of expected duplicate-column skips: 23, 45, 62 and 68.
  for (int v : {23, 45, 62, 68}) {
    // The text is a prefix without the column name, and one version may skip several columns, so
    // the count is a lower bound.
    EXPECT_GE(log.Count(base::Format("Migration %d: idempotent skip: duplicate column name", v)), 1u) << v;
  }
  EXPECT_EQ(log.Count("Migration 44: idempotent skip"), 0u);
  EXPECT_EQ(log.Count("Migration 75 applied: "), 1u);
  // Stored checksums are the computed ones.
  std::string stored;
  ASSERT_TRUE(
      db->QueryRow(bg, "SELECT checksum FROM schema_version WHERE version = 12", {}, [&](const Row& r) -> base::Status {
          stored = r.Text(0);
          return base::Status();
        }).ok());
  // begin and end come from separate calls, which works only because migrations() refers to the
  // same list each time.
  auto m12 = std::find_if(migrations().begin(), migrations().end(), [](const Migration& m) { return m.Version == 12; });
  EXPECT_EQ(stored, m12->Expected());
  // Column order of tables rebuilt or extended over time.
  EXPECT_EQ(Columns(*db, "repositories"),
            (std::vector<std::string>{"id", "path", "display_name", "type", "format", "encrypted", "unreachable_at",
                                      "unreachable_msg", "created_at"}));
  EXPECT_EQ(Columns(*db, "sources").size(), 43u);
  EXPECT_EQ(Columns(*db, "sources").back(), "last_skipped_links");
  // alt_hosts was added last, while the peer queries select it in the middle. That is harmless
  // because they name their columns and do not depend on the order in the table.
  EXPECT_EQ(Columns(*db, "peers").back(), "alt_hosts");
  auto dal = Columns(*db, "delete_audit_log");
  EXPECT_EQ(std::find(dal.begin(), dal.end(), "packs_affected"), dal.end());
}

TEST(RunMigrationsTest, ReopeningRunsNothing) {
  TempDir d;
  const std::string path = d.path().string() + "/tarnel.db";
  {
    // The inner scope closes the database before it is opened again, so the second run has only
    // the file to go by.
    auto db = OpenAt(path);
    ASSERT_TRUE(RunMigrations(*db).ok());
    ASSERT_TRUE(Close(db).ok());
  }
  // Capturing starts after the first run, so the lines that run logged do not count against the
  // zeros expected below.
  CaptureLog log;
  auto db = OpenAt(path);
  // Taken before the second run, so that an unwanted change to the schema shows even if nothing is
  // logged.
  auto before = testing::SchemaOf(*db);
  ASSERT_TRUE(RunMigrations(*db).ok());
  EXPECT_EQ(log.Count("applied: "), 0u);
  EXPECT_EQ(log.Count("idempotent skip"), 0u);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version"), 74);
  EXPECT_EQ(testing::SchemaOf(*db), before);
}

// Each round reopens the file with a list one entry longer: {1}, then {1, 2}, then {1, 2, 3}, then
// {1, 2, 3, 5}. One migration at a time therefore meets a database left by its predecessor, like
// an installation that took every upgrade singly. The result must equal a database migrated in one
// go.
TEST(RunMigrationsTest, StepByStepEndsIdenticalToFresh) {
  TempDir d;
  auto fresh = OpenAt(d.path().string() + "/fresh.db");
  ASSERT_TRUE(RunMigrations(*fresh).ok());
  const std::string path = d.path().string() + "/steps.db";
  std::vector<Migration> prefix;
  for (const auto& m : migrations()) {
    prefix.push_back(m);
    auto db = OpenAt(path);
    // Earlier entries are passed in again each time, so their recorded checksums are verified in
    // every round as well.
    ASSERT_TRUE(RunMigrationList(*db, prefix).ok()) << m.Version;
    ASSERT_TRUE(Close(db).ok());
  }
  auto steps = OpenAt(path);
  EXPECT_EQ(testing::SchemaOf(*steps), testing::SchemaOf(*fresh));
}

TEST(RunMigrationsTest, ChangedChecksumStopsTheOpenBeforeAnything) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  ASSERT_TRUE(RunMigrations(*db).ok());
  ASSERT_TRUE(db->Exec(bg, "UPDATE schema_version SET checksum = ? WHERE version = 12", {"ffffffffffffffff"}).ok());
  // Makes version 75 pending again. Without pending work the last check could not tell a run that
  // stopped early from one that had nothing to do.
  ASSERT_TRUE(db->Exec(bg, "DELETE FROM schema_version WHERE version = 75").ok());
  base::Status st = RunMigrations(*db);
  ASSERT_FALSE(st.ok());
  auto m12 = std::find_if(migrations().begin(), migrations().end(), [](const Migration& m) { return m.Version == 12; });
  EXPECT_EQ(st.message(),
            "migration precheck: schema drift detected: migration 12 checksum mismatch "
            "(stored=ffffffffffffffff, expected=" +
                m12->Expected() + ") — database may have been modified externally");
  // Nothing was applied: version 75 stays missing.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version WHERE version = 75"), 0);
}

// Three rows that the check has to pass over: a changed checksum on version 1, an empty one on
// version 20, and version 900, which has no entry in the list to compare with.
TEST(RunMigrationsTest, VersionOneAndEmptyChecksumsAreNotVerified) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  ASSERT_TRUE(RunMigrations(*db).ok());
  ASSERT_TRUE(db->Exec(bg, "UPDATE schema_version SET checksum = 'changed' WHERE version = 1").ok());
  ASSERT_TRUE(db->Exec(bg, "UPDATE schema_version SET checksum = '' WHERE version = 20").ok());
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO schema_version (version, description, checksum) VALUES (900, 'x', 'y')").ok());
  EXPECT_TRUE(RunMigrations(*db).ok());
}

TEST(RunMigrationsTest, AcceptedEarlierChecksumIsLogged) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  // A copy, because the test adds an accepted checksum and must leave the shared list as it is.
  std::vector<Migration> list = migrations();
  ASSERT_TRUE(RunMigrationList(*db, list).ok());
  auto& m3 = *std::find_if(list.begin(), list.end(), [](const Migration& m) { return m.Version == 3; });
  // The row and the list have to carry the same value. With only the row changed, the run would
  // stop with the mismatch error tested above.
  m3.AcceptedChecksums = {"1234567890abcdef"};
  ASSERT_TRUE(db->Exec(bg, "UPDATE schema_version SET checksum = '1234567890abcdef' WHERE version = 3").ok());
  CaptureLog log;
  EXPECT_TRUE(RunMigrationList(*db, list).ok());
  // The searched text ends at the equals sign, since the computed checksum follows it in the log
  // line.
  EXPECT_EQ(log.Count("Migration 3: applied by an earlier release (stored=1234567890abcdef current="), 1u);
}

// An object that already exists is tolerated only where the statement is written to be repeatable.
// A plain CREATE TABLE that meets an existing table is an error, and the whole version is undone.
TEST(RunMigrationsTest, PlainCreateMeetingAnExistingTableRollsBack) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  std::vector<Migration> upTo30, all = migrations();
  for (const auto& m : all) {
    // Brings the database to the state just before migration 31, which rebuilds repositories by
    // way of repositories_new.
    if (m.Version <= 30) upTo30.push_back(m);
  }
  ASSERT_TRUE(RunMigrationList(*db, upTo30).ok());
  // Occupies the name the rebuild needs, so its CREATE TABLE fails.
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE repositories_new (x INTEGER)").ok());
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO repositories (path, type) VALUES ('/r', 'local')").ok());
  base::Status st = RunMigrations(*db);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start of the text, so this tests for a prefix.
  EXPECT_EQ(st.message().rfind("migration 31: object already exists without idempotent statement: ", 0), 0u)
      << st.message();
  EXPECT_NE(st.message().find("\nSQL: CREATE TABLE repositories_new"), std::string::npos);
  EXPECT_EQ(Count(*db, "SELECT MAX(version) FROM schema_version"), 30);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM repositories"), 1);  // the rebuild was undone
}

// The first statement of version 2 succeeds and the second does not parse. The insert has to
// vanish with it, leaving table a empty, while version 1 was finished earlier and stays recorded.
TEST(RunMigrationsTest, FailingStatementNamesVersionAndSQL) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  std::vector<Migration> list = {
      {1, "one", {"CREATE TABLE a (x INTEGER)"}, "", {}},
      {2, "two", {"INSERT INTO a VALUES (1)", "SELEC nonsense"}, "", {}},
  };
  base::Status st = RunMigrationList(*db, list);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("migration 2 stmt failed: ", 0), 0u) << st.message();
  EXPECT_NE(st.message().find("\nSQL: SELEC nonsense"), std::string::npos);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM a"), 0);
  EXPECT_EQ(Count(*db, "SELECT MAX(version) FROM schema_version"), 1);
}

TEST(RunMigrationsTest, VersionRecordedByAnotherProcessIsRolledBack) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  CaptureLog log;
  // Version 2 meets its own row already recorded when it comes to record
  // itself, as when a second process migrated the same file first.
  std::vector<Migration> list = {
      {1, "one", {"CREATE TABLE a (x INTEGER)"}, "", {}},
      {2,
       "two",
       {"INSERT INTO a VALUES (1)",
        "INSERT INTO schema_version (version, description, checksum) VALUES (2, 'other', 'x')"},
       "",
       {}},
      {3, "three", {"INSERT INTO a VALUES (3)"}, "", {}},
  };
  // Finding the version already recorded does not count as a failure: the run goes on and reports
  // success.
  ASSERT_TRUE(RunMigrationList(*db, list).ok());
  EXPECT_EQ(log.Count("Migration 2: version already recorded by another process, rolling back"), 1u);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM a WHERE x = 1"), 0);  // its statements were undone
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM a WHERE x = 3"), 1);  // the next one still ran
}

// The steps build on one another and their order matters. Ids are written as literals because the
// tables start empty, so the first source, configuration and target get id 1.
TEST(SchemaTest, ConstraintsOfTheTables) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  ASSERT_TRUE(RunMigrations(*db).ok());
  auto exec = [&](const std::string& sql, Args args = {}) { return db->Exec(bg, sql, args); };
  // The lower bound is taken before the insert and the upper one after it, so a second that passes
  // in between does not break the test.
  const int64_t before = base::Now().Unix();
  ASSERT_TRUE(exec("INSERT INTO sources (path, name) VALUES ('/a', 'a')").ok());
  auto dup = exec("INSERT INTO sources (path, name) VALUES ('/a', 'b')");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(isUniqueConstraintError(dup.error()));
  ASSERT_TRUE(exec("INSERT INTO sources (path, name) VALUES ('/b', 'b')").ok());  // two empty cloud ids
  ASSERT_TRUE(exec("UPDATE sources SET cloud_id = 'd/1' WHERE path = '/a'").ok());
  // A cloud id is unique only once it is filled in: two empty ones were accepted above, the second
  // 'd/1' is refused.
  EXPECT_FALSE(exec("UPDATE sources SET cloud_id = 'd/1' WHERE path = '/b'").ok());
  // created_at defaults to the current second in microseconds.
  int64_t created = Count(*db, "SELECT created_at FROM sources WHERE path = '/a'");
  EXPECT_EQ(created % 1000000, 0);
  EXPECT_GE(created / 1000000, before);
  EXPECT_LE(created / 1000000, base::Now().Unix());

  // Cascades: repositories of a source and its database configurations.
  ASSERT_TRUE(exec("INSERT INTO source_repositories (source_id, repo_path) VALUES (1, '/r')").ok());
  ASSERT_TRUE(exec("INSERT INTO db_configs (source_id, type, created_at, updated_at) VALUES (1, 'sqlite', 0, 0)").ok());
  ASSERT_TRUE(exec("INSERT INTO db_backup_tasks (config_id, source_id) VALUES (1, 1)").ok());
  ASSERT_TRUE(exec("INSERT INTO snapshots (source_id, snapshot_time) VALUES (1, 5)").ok());
  // The same delete is tried again two lines on and then succeeds, so the snapshot was the only
  // thing holding it back.
  EXPECT_FALSE(exec("DELETE FROM sources WHERE id = 1").ok());  // snapshots restrict
  ASSERT_TRUE(exec("DELETE FROM snapshots").ok());
  ASSERT_TRUE(exec("DELETE FROM sources WHERE id = 1").ok());
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM source_repositories"), 0);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM db_backup_tasks"), 0);

  ASSERT_TRUE(exec("INSERT INTO config_vault_targets (type) VALUES ('local')").ok());
  ASSERT_TRUE(exec("INSERT INTO config_vault_runs (target_id, status) VALUES (1, 'ok')").ok());
  ASSERT_TRUE(exec("DELETE FROM config_vault_targets").ok());
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM config_vault_runs"), 0);

  // repositories: format defaults to ombrel, created_at to 0, ids reused.
  ASSERT_TRUE(exec("INSERT INTO repositories (path, type) VALUES ('/r1', 'local')").ok());
  ASSERT_TRUE(exec("INSERT INTO repositories (path, type) VALUES ('/r2', 'local')").ok());
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM repositories WHERE format = 'ombrel' AND created_at = 0"), 2);
  ASSERT_TRUE(exec("DELETE FROM repositories WHERE path = '/r2'").ok());
  // Ids were 1 and 2, and 2 was deleted. The next id is the highest present plus one, so 2 is
  // given out again. Stored references to a repository id can therefore come to mean a different
  // repository.
  auto again = exec("INSERT INTO repositories (path, type) VALUES ('/r3', 'local')");
  EXPECT_EQ(again->LastInsertID, 2);

  // Sessions with phases cannot be deleted.
  ASSERT_TRUE(exec("INSERT INTO backup_sessions (id, source_id, started_at) VALUES ('s', 1, 1)").ok());
  ASSERT_TRUE(exec("INSERT INTO session_phases (session_id, phase, started_at) VALUES ('s', 'scan', 1)").ok());
  EXPECT_FALSE(exec("DELETE FROM backup_sessions WHERE id = 's'").ok());

  // Peer tables.
  EXPECT_FALSE(exec("INSERT INTO peer_device (id, device_id) VALUES (2, 'x')").ok());
  EXPECT_TRUE(exec("INSERT INTO peer_device (id, device_id) VALUES (1, 'x')").ok());
  ASSERT_TRUE(exec("INSERT INTO peers (device_id) VALUES ('p')").ok());
  EXPECT_TRUE(isUniqueConstraintError(exec("INSERT INTO peers (device_id) VALUES ('p')").error()));
  ASSERT_TRUE(exec("INSERT INTO peer_sync_sessions (token_hash, peer_device_id, repo_id) VALUES ('h', 'p', 1)").ok());
  // Peer and repository differ, so the refusal comes from the token hash alone. GetByTokenHash can
  // thus find one row at most.
  EXPECT_FALSE(exec("INSERT INTO peer_sync_sessions (token_hash, peer_device_id, repo_id) VALUES ('h', 'q', 2)").ok());
  // Both times come from column defaults. SQLite keeps the current time fixed within one statement
  // step, so they are equal.
  EXPECT_EQ(Count(*db,
                  "SELECT COUNT(*) FROM peer_sync_sessions WHERE started_at = updated_at AND started_at % "
                  "1000000 = 0 AND started_at > 0"),
            1);
}

// Errors are sorted by their text. The capital D in the second case shows that case is ignored,
// and both constraint messages carry the same (19), so the number cannot tell them apart.
TEST(ErrorClassesTest, Table) {
  EXPECT_TRUE(isAlreadyExistsError(base::Error("table x already exists (1)")));
  EXPECT_TRUE(isAlreadyExistsError(base::Error("Duplicate column name: y")));
  EXPECT_FALSE(isAlreadyExistsError(base::Error("no such table: x")));
  EXPECT_TRUE(isUniqueConstraintError(base::Error("UNIQUE constraint failed: t.x (19)")));
  EXPECT_FALSE(isUniqueConstraintError(base::Error("NOT NULL constraint failed: t.x (19)")));
}

}  // namespace
}  // namespace tarnel::sqlite
