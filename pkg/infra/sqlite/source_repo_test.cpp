/*
 * Runs the source repository against a real, migrated SQLite file and checks what ends up in the
 * tables as well as what the reads give back. The fixture supplies a database in a temporary
 * directory, a fake clock that moves only when a test moves it, and small helpers for adding,
 * reading and running plain SQL. Most expectations are built as a whole Source, changed in the
 * fields a call may touch, and compared at once, so a column written by mistake shows up too.
 * Failures are provoked with dropped tables and refusing triggers, and the delete tests share one
 * table of dependents to count what is left.
 */
#include "pkg/infra/sqlite/source_repo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using source::Source;
using testing::CaptureLog;
using testing::Count;
using testing::OpenAt;
using testing::TempDir;
using Strings = std::vector<std::string>;

using base::testing::bg;
// Where the fixture sets the fake clock. It is in microseconds, so an expected instant five
// seconds later is written as kSourceT0 + 5'000'000.
const int64_t kSourceT0 = base::Time::Date(2026, 3, 1, 12, 0, 0, 0).UnixMicro();

// Gives nearly every column a value other than its default, so that a column that is skipped or
// swapped in a write does not read back equal by chance. The id, the timestamps and the
// last-result fields are left to the tests. The cloud id is built from the path, so two different
// paths never collide on it.
Source Full(const std::string& path) {
  Source s;
  s.CloudID = "dev1/" + path;
  s.DeviceID = "dev1";
  s.Hostname = "host";
  s.OS = "linux";  // not stored
  s.Path = path;
  s.Name = "Docs";
  s.Group = "work";
  s.Subgroup = "team";
  s.Enabled = true;
  s.Schedule = "daily";
  s.ScheduleConfig = R"({"hour":3})";
  s.Retention = "custom";
  s.RetentionCustom = R"({"keep":5})";
  s.RetentionMinCount = 4;
  s.ExcludePatterns = {"*.tmp", "node_modules"};
  s.EnableAI = true;
  s.WatchMode = "poll";
  s.CompressionType = "lz4";
  s.CompressionLvl = 7;
  s.ChunkConcurrency = 3;
  // CPU percent first, then megabytes of memory, as the JSON text expected in the first test
  // shows.
  s.ResourceLimits = {50, 512};
  s.IndexStatus = "ready";
  s.ChangeCursor = "cur-1";
  s.LastBackupAt = 111;
  s.FileCount = 12;
  s.TotalBytes = 3456;
  s.RepoPaths = {"/repo"};  // not stored
  s.SourceType = "folder";
  s.PluginID = "plug";
  s.Starred = true;
  s.ReadOnly = true;
  s.LastLockedFiles = 2;
  s.LastLockedPaths = {"/a", "/b"};
  s.LastLockedAt = 222;
  s.VolumeBackupEnabled = true;
  s.VolumeSerial = "UUID-1";
  s.VolumeLabel = "USB";
  return s;
}

// What a read gives back of a record: no OS or paths.
Source Stored(Source s) {
  s.OS.clear();
  s.RepoPaths.clear();
  return s;
}

// Each test gets a new fixture and with it an empty database, so ids start at 1 and tests do not
// see each other's rows.
class SourceRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use db without
    // checking it.
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    clock = std::make_shared<base::FakeClock>(base::Time::FromUnixMicro(kSourceT0));
    repo = NewSourceRepo(db, clock);
  }
  // Creates a source with little more than a path, leaving its cloud id empty. It uses EXPECT
  // because the fatal ASSERT macros return without a value and cannot stand in a function that
  // returns one.
  int64_t Add(const std::string& path, bool enabled = true) {
    Source s;
    s.Path = path;
    s.Name = path;
    s.Enabled = enabled;
    auto st = repo->Create(bg, &s);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return s.ID;
  }
  // A failed read is reported and gives an empty Source, so the comparison in the caller fails as
  // well instead of reading through an empty optional.
  Source Get(int64_t id) {
    auto r = repo->GetByID(bg, id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && r->has_value() ? **r : Source{};
  }
  Strings Paths(int64_t id) {
    auto r = repo->GetRepoPaths(bg, id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Strings{};
  }
  // The ASSERT ends only this helper; the calling test goes on after a failed statement, with the
  // failure recorded.
  void Exec(const std::string& sql, Args args = {}) {
    auto r = db->Exec(bg, sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  // Looks at the first column of the stored row without going through scanSource, which turns NULL
  // into an empty value. Its two marker texts keep a missing row, a NULL and an empty text apart.
  std::string Text(const std::string& sql, Args args = {}) {
    std::string out = "<no row>";
    (void)db->QueryRow(bg, sql, args, [&](const Row& r) -> base::Status {
      out = r.IsNull(0) ? "<null>" : r.Text(0);
      return base::Status();
    });
    return out;
  }
  void Populate(int64_t id);
  // Members are destroyed in reverse order, so the repository and the database handle go before
  // the directory that holds the file.
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<SourceRepo> repo;
};

// Covers both directions: the fields Create takes from the record and the ones it ignores. The
// record goes in with id 999 and CreatedAt 5 and must come out with the id of the first row and
// the clock's time.
TEST_F(SourceRepoTest, CreateStoresEveryWrittenFieldAndSetsIdAndTimes) {
  Source s = Full("/data/docs");
  s.ID = 999;  // ignored
  s.CreatedAt = 5;
  s.LastStatus = "failed";  // not written by Create
  s.LastError = "x";
  s.LastFinishedAt = 9;
  ASSERT_TRUE(repo->Create(bg, &s).ok());
  EXPECT_EQ(s.ID, 1);
  EXPECT_EQ(s.CreatedAt, kSourceT0);
  EXPECT_EQ(s.UpdatedAt, kSourceT0);

  // Create writes up to updated_at; the locked-file, volume and last-result
  // columns take the table's defaults.
  Source want = Stored(s);
  want.LastLockedFiles = 0;
  want.LastLockedPaths.clear();
  want.LastLockedAt = 0;
  want.VolumeBackupEnabled = false;
  want.VolumeSerial.clear();
  want.VolumeLabel.clear();
  want.LastStatus.clear();
  want.LastError.clear();
  want.LastFinishedAt = 0;
  // Compares the whole record, so it also shows that the status, error and finish time set above
  // were not written.
  EXPECT_EQ(Get(1), want);
  // Pins the stored JSON itself, which a round trip through encoder and decoder would not reveal
  // if both changed together.
  EXPECT_EQ(Text("SELECT resource_limits FROM sources WHERE id = 1"), R"({"max_cpu_percent":50,"max_memory_mb":512})");
}

// The four cases cross an empty or given type with a zero or given level and show that the two
// defaults are independent: "lz4" with 0 becomes "lz4" with 3, and an empty type with 9 becomes
// "zstd" with 9.
TEST_F(SourceRepoTest, CreateDefaultsAndNullableColumns) {
  struct Case {
    std::string ctype;
    int64_t level;
    std::string want_type;
    int64_t want_level;
  } cases[] = {{"", 0, "zstd", 3}, {"lz4", 0, "lz4", 3}, {"", 9, "zstd", 9}, {"none", 1, "none", 1}};
  int n = 0;
  for (const auto& c : cases) {
    Source s;
    // Every case needs its own path, since a taken one is refused.
    s.Path = "/p" + std::to_string(n++);
    s.CompressionType = c.ctype;
    s.CompressionLvl = c.level;
    ASSERT_TRUE(repo->Create(bg, &s).ok());
    Source got = Get(s.ID);
    EXPECT_EQ(got.CompressionType, c.want_type) << s.Path;
    EXPECT_EQ(got.CompressionLvl, c.want_level) << s.Path;
    // Empty optional texts and a zero instant are NULL, and read back empty.
    EXPECT_EQ(Text("SELECT schedule_config FROM sources WHERE id = ?", {s.ID}), "<null>");
    EXPECT_EQ(Text("SELECT retention_custom FROM sources WHERE id = ?", {s.ID}), "<null>");
    EXPECT_EQ(Text("SELECT change_cursor FROM sources WHERE id = ?", {s.ID}), "<null>");
    EXPECT_EQ(Text("SELECT last_backup_at FROM sources WHERE id = ?", {s.ID}), "<null>");
    // Limits that are not set leave no keys in the JSON, so the stored text is an empty object.
    EXPECT_EQ(Text("SELECT resource_limits FROM sources WHERE id = ?", {s.ID}), "{}");
    EXPECT_TRUE(got.ScheduleConfig.empty());
    EXPECT_EQ(got.LastBackupAt, 0);
  }
}

// Each refused record differs from the first in one of the two values and repeats the other, so
// each uniqueness rule is met alone.
TEST_F(SourceRepoTest, CreateRefusesTakenPathAndCloudIdButNotTwoEmptyCloudIds) {
  Source a = Full("/a");
  ASSERT_TRUE(repo->Create(bg, &a).ok());
  Source same_path = Full("/a");
  same_path.CloudID = "other";
  Source same_cloud = Full("/b");
  same_cloud.CloudID = a.CloudID;
  for (Source* s : {&same_path, &same_cloud}) {
    auto st = repo->Create(bg, s);
    ASSERT_FALSE(st.ok());
    // rfind with position 0 can match only at the start of the text, which makes it a test for the
    // prefix. The same idiom is used throughout these tests.
    EXPECT_EQ(st.error().message().rfind("source create: ", 0), 0u) << st.error().message();
  }
  Source e1, e2;
  e1.Path = "/e1";
  e2.Path = "/e2";
  EXPECT_TRUE(repo->Create(bg, &e1).ok());
  // Two sources that both lack a cloud id must be able to stand side by side, as Add creates them
  // that way.
  EXPECT_TRUE(repo->Create(bg, &e2).ok());
}

// Shows the two ways of reporting a miss: GetByID fails with ErrSourceNotFound, while the lookups
// by path and cloud id succeed with an empty optional.
TEST_F(SourceRepoTest, LookupsMissAndFailAsTheirCallersExpect) {
  int64_t id = Add("/data");
  // Set through SQL because Add leaves the cloud id empty.
  Exec("UPDATE sources SET cloud_id = 'c-1' WHERE id = ?", {id});

  auto missing = repo->GetByID(bg, 99);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "source 99 not found");
  EXPECT_TRUE(base::Is(missing, source::ErrSourceNotFound));

  // The lookups run while this array is being built; the loop below only inspects their results.
  struct Case {
    std::string name;
    base::Result<std::optional<Source>> got;
    bool found;
  } cases[] = {
      {"path exact", repo->GetByPath(bg, "/data"), true},
      {"path differs in case", repo->GetByPath(bg, "/Data"), false},
      {"path not normalised", repo->GetByPath(bg, "/data/"), false},
      {"cloud id", repo->GetByCloudID(bg, "c-1"), true},
      {"cloud id unknown", repo->GetByCloudID(bg, "c-2"), false},
      {"cloud id empty", repo->GetByCloudID(bg, ""), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got->has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ((*c.got)->ID, id) << c.name;
    }
  }
}

// Once the tables are out of reach, every read has to report the database error under its own
// prefix. GetByID in particular must not pass it off as "not found".
TEST_F(SourceRepoTest, ReadsReturnDatabaseFailuresWithTheirPrefix) {
  Add("/a");
  Exec("DROP TABLE source_repositories");
  // Renaming takes the table away from the queries, which then fail on the name sources.
  Exec("ALTER TABLE sources RENAME TO sources_gone");
  // A read that wrongly succeeds becomes the text "ok", which matches no expected prefix and so
  // fails the check.
  auto prefix = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  struct Case {
    std::string want;
    std::string got;
  } cases[] = {
      {"source list: ", prefix(repo->List(bg))},
      {"source list enabled: ", prefix(repo->ListEnabled(bg))},
      {"source get by id: ", prefix(repo->GetByID(bg, 1))},
      {"source get by path: ", prefix(repo->GetByPath(bg, "/a"))},
      {"source get by cloud_id: ", prefix(repo->GetByCloudID(bg, "x"))},
      {"source count enabled: ", prefix(repo->CountEnabled(bg))},
      {"source get repo paths: ", prefix(repo->GetRepoPaths(bg, 1))},
      {"source get all repo paths: ", prefix(repo->GetAllRepoPaths(bg))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.rfind(c.want, 0), 0u) << c.got;
}

// Ids 1, 2 and 3 are handed out, then the first is moved to 10. The expected order is 2, 3, 10,
// where the order of insertion would give 10, 2, 3. Only the second source is disabled, so the
// enabled list is 3, 10 and the count 2.
TEST_F(SourceRepoTest, ListsAreInAscendingIdAndEnabledFilters) {
  int64_t a = Add("/z", true);
  int64_t b = Add("/a", false);
  int64_t c = Add("/m", true);
  // Ids in the table decide the order, not the insertion or the path.
  Exec("UPDATE sources SET id = 10 WHERE id = ?", {a});
  auto ids = [](const base::Result<std::vector<Source>>& r) {
    std::vector<int64_t> out;
    if (r.ok())
      for (const auto& s : *r) out.push_back(s.ID);
    return out;
  };
  EXPECT_EQ(ids(repo->List(bg)), (std::vector<int64_t>{b, c, 10}));
  EXPECT_EQ(ids(repo->ListEnabled(bg)), (std::vector<int64_t>{c, 10}));
  EXPECT_EQ(*repo->CountEnabled(bg), 2);
}

// Each case stores one raw text in one JSON column and states what the read makes of it and which
// message it logs. A column that cannot be decoded must leave the read successful and the field at
// its default.
TEST_F(SourceRepoTest, JsonColumnsReadLeniently) {
  int64_t id = Add("/j");
  struct Case {
    std::string column, stored;
    Strings want_patterns, want_locked;
    source::ResourceLimits want_limits;
    std::string log;
  } cases[] = {
      {"exclude_patterns", "[]", {}, {}, {}, ""},
      {"exclude_patterns", "null", {}, {}, {}, ""},
      {"exclude_patterns", "", {}, {}, {}, ""},
      {"exclude_patterns", R"(["a","b"])", {"a", "b"}, {}, {}, ""},
      {"exclude_patterns", "not json", {}, {}, {}, "parse exclude patterns failed"},
      {"exclude_patterns", R"({"a":1})", {}, {}, {}, "parse exclude patterns failed"},
      {"last_locked_paths", R"(["/x"])", {}, {"/x"}, {}, ""},
      {"last_locked_paths", "[1", {}, {}, {}, "parse last locked paths failed"},
      {"resource_limits", R"({"max_cpu_percent":20})", {}, {}, {20, 0}, ""},
      {"resource_limits", "", {}, {}, {}, ""},
      {"resource_limits", "{bad", {}, {}, {}, "parse resource limits failed"},
  };
  for (const auto& c : cases) {
    // Puts all three columns back to their empty forms first, so that a bad text from the previous
    // case cannot log again in this one.
    Exec("UPDATE sources SET exclude_patterns = '[]', last_locked_paths = '[]', resource_limits = '{}'");
    // The column name is joined into the statement because SQL parameters can stand only for
    // values, not for names.
    Exec("UPDATE sources SET " + c.column + " = ? WHERE id = ?", {c.stored, id});
    // Created just before the read, so that its counts cover this one case.
    CaptureLog logs;
    Source s = Get(id);
    EXPECT_EQ(s.ExcludePatterns, c.want_patterns) << c.column << " " << c.stored;
    EXPECT_EQ(s.LastLockedPaths, c.want_locked) << c.column << " " << c.stored;
    EXPECT_EQ(s.ResourceLimits, c.want_limits) << c.column << " " << c.stored;
    if (c.log.empty()) {
      // All three decoder messages contain "failed", so a count of zero covers them together.
      EXPECT_EQ(logs.Count("failed"), 0u) << c.stored;
    } else {
      // Exactly one line for each bad column; the next check looks for the component field that
      // logDecodeFailure adds.
      EXPECT_EQ(logs.Count(c.log), 1u) << c.stored;
      EXPECT_EQ(logs.Count("sourcerepo"), 1u);
    }
  }
}

// Stores a last result first, then updates with a record that carries a different status and
// CreatedAt. The read must show the new fields together with the old creation time and the old
// result.
TEST_F(SourceRepoTest, UpdateRewritesTheRecordButNotCreationOrLastResult) {
  Source s = Full("/u");
  ASSERT_TRUE(repo->Create(bg, &s).ok());
  ASSERT_TRUE(repo->UpdateLastBackupResult(bg, s.ID, "failed", "disk full", 77).ok());

  // Without this step the new updated_at would equal the old one and an Update that forgot it
  // would pass.
  clock->Advance(std::chrono::seconds(5));
  Source changed = Full("/u2");
  changed.ID = s.ID;
  changed.Name = "Renamed";
  changed.Enabled = false;
  // Emptied on purpose: clearing a field must reach the row, as [] for the lists and as NULL for
  // the optional text.
  changed.ExcludePatterns.clear();
  changed.LastLockedPaths.clear();
  changed.ScheduleConfig.clear();
  changed.LastStatus = "success";  // not written by Update
  changed.CreatedAt = 1;           // not written by Update
  ASSERT_TRUE(repo->Update(bg, &changed).ok());
  const int64_t t1 = kSourceT0 + 5'000'000;
  EXPECT_EQ(changed.UpdatedAt, t1);

  Source want = Stored(changed);
  want.CreatedAt = kSourceT0;
  want.LastStatus = "failed";
  want.LastError = "disk full";
  want.LastFinishedAt = 77;
  EXPECT_EQ(Get(s.ID), want);
  EXPECT_EQ(Text("SELECT last_locked_paths FROM sources WHERE id = ?", {s.ID}), "[]");
  EXPECT_EQ(Text("SELECT schedule_config FROM sources WHERE id = ?", {s.ID}), "<null>");

  // An unknown id is no error and touches nothing.
  Source ghost = Full("/ghost");
  ghost.ID = 42;
  EXPECT_TRUE(repo->Update(bg, &ghost).ok());
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sources"), 1);
  // Reads the first source again, so an UPDATE without its WHERE clause would be caught here.
  EXPECT_EQ(Get(s.ID), want);
}

// Each case pairs a call with the change it should make to the record. All fields that the change
// leaves out must stay as they were, apart from updated_at, which every one of these calls moves
// to t1.
TEST_F(SourceRepoTest, NarrowUpdatesTouchOnlyTheirColumns) {
  const int64_t t1 = kSourceT0 + 60'000'000;
  struct Case {
    std::string name;
    std::function<base::Status(int64_t)> op;
    std::function<void(Source*)> want;
  } cases[] = {
      {"UpdateStats", [&](int64_t id) { return repo->UpdateStats(bg, id, 10, 20); },
       [&](Source* s) {
         s->LastBackupAt = t1;
         s->FileCount = 10;
         s->TotalBytes = 20;
       }},
      {"UpdateRecoveryStats", [&](int64_t id) { return repo->UpdateRecoveryStats(bg, id, 555, 11, 22); },
       [&](Source* s) {
         s->LastBackupAt = 555;
         s->FileCount = 11;
         s->TotalBytes = 22;
       }},
      {"UpdateLastBackupAt", [&](int64_t id) { return repo->UpdateLastBackupAt(bg, id); },
       [&](Source* s) { s->LastBackupAt = t1; }},
      {"UpdateLockedFiles",
       [&](int64_t id) {
         return repo->UpdateLockedFiles(bg, id, {"/x", "/y", "/z"}, 333);
       },
       [&](Source* s) {
         s->LastLockedFiles = 3;
         s->LastLockedPaths = {"/x", "/y", "/z"};
         s->LastLockedAt = 333;
       }},
      {"UpdateLockedFiles empty", [&](int64_t id) { return repo->UpdateLockedFiles(bg, id, {}, 444); },
       [&](Source* s) {
         s->LastLockedFiles = 0;
         s->LastLockedPaths.clear();
         s->LastLockedAt = 444;
       }},
      {"UpdateCloudID", [&](int64_t id) { return repo->UpdateCloudID(bg, id, "new/cloud"); },
       [&](Source* s) { s->CloudID = "new/cloud"; }},
      {"SetVolumeBinding on", [&](int64_t id) { return repo->SetVolumeBinding(bg, id, true, "S2", "L2"); },
       [&](Source* s) {
         s->VolumeBackupEnabled = true;
         s->VolumeSerial = "S2";
         s->VolumeLabel = "L2";
       }},
      {"SetVolumeBinding off", [&](int64_t id) { return repo->SetVolumeBinding(bg, id, false, "S2", "L2"); },
       [&](Source* s) {
         s->VolumeBackupEnabled = false;
         s->VolumeSerial.clear();
         s->VolumeLabel.clear();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Set back for each case so that the new rows start at kSourceT0 and the later move to t1
    // shows in updated_at.
    clock->Set(base::Time::FromUnixMicro(kSourceT0));
    Source s = Full("/n" + std::to_string(n++));
    ASSERT_TRUE(repo->Create(bg, &s).ok());
    Source other = Full("/other" + std::to_string(n));
    ASSERT_TRUE(repo->Create(bg, &other).ok());
    // Taken from the database and not from Full, because Create leaves some columns at their
    // defaults.
    Source before = Get(s.ID);
    Source before_other = Get(other.ID);
    clock->Set(base::Time::FromUnixMicro(t1));
    ASSERT_TRUE(c.op(s.ID).ok()) << c.name;
    Source want = before;
    c.want(&want);
    want.UpdatedAt = t1;
    EXPECT_EQ(Get(s.ID), want) << c.name;
    // The second source guards against a statement that changes more rows than the one asked for.
    EXPECT_EQ(Get(other.ID), before_other) << c.name;
    EXPECT_TRUE(c.op(12345).ok()) << c.name << " on an unknown id";
  }
  // The path /n4 belongs to the fifth case, the update with an empty list, as n starts at 0. It
  // checks that the column holds an empty array and not NULL.
  EXPECT_EQ(Text("SELECT last_locked_paths FROM sources WHERE path = '/n4'"), "[]");
}

// The cases write to the same row one after another, so each must replace all that the previous
// one left. "completed" and "success" drop the text, the other statuses listed keep it, and finish
// times of 0 and -5 become the clock's time.
TEST_F(SourceRepoTest, LastBackupResultKeepsErrorsOnlyForFailuresAndCutsThem) {
  std::string long_text;
  // Makes 500 runes in 1000 bytes. The expected 600 bytes are 300 whole letters; a limit counted
  // in bytes would give a different text.
  for (int i = 0; i < 500; ++i) long_text += "é";  // two bytes each
  const int64_t id = Add("/r");
  struct Case {
    std::string status, text;
    int64_t finished;
    std::string want_error;
    int64_t want_finished;
  } cases[] = {
      {"completed", "ignored", 10, "", 10},        {"success", "ignored", 10, "", 10},
      {"partial", "left out", 10, "left out", 10}, {"failed", "disk full", 11, "disk full", 11},
      {"cancelled", "stopped", 12, "stopped", 12}, {"failed", long_text, 13, long_text.substr(0, 600), 13},
      {"failed", "x", 0, "x", kSourceT0},          {"failed", "x", -5, "x", kSourceT0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(repo->UpdateLastBackupResult(bg, id, c.status, c.text, c.finished, "no_space", 4).ok());
    Source s = Get(id);
    EXPECT_EQ(s.LastStatus, c.status);
    EXPECT_EQ(s.LastError, c.want_error) << c.status << " " << c.text.size();
    EXPECT_EQ(s.LastFinishedAt, c.want_finished) << c.status;
    // The kind goes where the text goes; the links left out are kept always.
    EXPECT_EQ(s.LastErrorKind, c.want_error.empty() ? "" : "no_space") << c.status;
    EXPECT_EQ(s.LastSkippedLinks, 4) << c.status;
  }
}

// Covers both sides of the normal form: SetRepoPaths cleans what it writes, and the reads clean
// rows that reached the table another way.
TEST_F(SourceRepoTest, RepoPathsAreStoredNormalisedWithoutRepeats) {
  const int64_t a = Add("/a");
  const int64_t b = Add("/b");
  char cwd[4096];
  // The relative path rel/r is stored as an absolute one, so the expected text depends on the
  // directory in which the test runs.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

  // Six inputs give four rows: the first, second and fourth are spellings of /Backups/Repo, while
  // /backups/repo differs in case and counts as a path of its own.
  ASSERT_TRUE(
      repo->SetRepoPaths(
              bg, a, {"/Backups/Repo", "/Backups//Repo/", "cloud://2/x", "/Backups/./Repo", "/backups/repo", "rel/r"})
          .ok());
  // Local paths keep their case on Linux; scheme paths stay as written.
  EXPECT_EQ(Paths(a), (Strings{"/Backups/Repo", "/backups/repo", std::string(cwd) + "/rel/r", "cloud://2/x"}));
  // Counts the rows directly, because GetRepoPaths removes repeats too and would hide duplicates
  // in the table.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM source_repositories WHERE source_id = ?", {a}), 4);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM source_repositories WHERE repo_path = '/Backups/Repo'"), 1);

  // Rows written in another form by someone else come back normalised, once.
  Exec(
      "INSERT INTO source_repositories (source_id, repo_path) VALUES (?, '/E/Repo/'), (?, '/E/Repo'), (?, "
      "'/E//Repo')",
      {b, b, b});
  EXPECT_EQ(Paths(b), (Strings{"/E/Repo"}));
  auto all = repo->GetAllRepoPaths(bg);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[b], (Strings{"/E/Repo"}));
  EXPECT_EQ((*all)[a], Paths(a));

  // An empty list removes every row; a source without rows is no key.
  ASSERT_TRUE(repo->SetRepoPaths(bg, a, {}).ok());
  EXPECT_TRUE(Paths(a).empty());
  all = repo->GetAllRepoPaths(bg);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->count(a), 0u);
  ASSERT_TRUE(repo->ClearRepoPaths(bg, b).ok());
  EXPECT_TRUE(Paths(b).empty());
  // A source that does not exist has no paths; that is an empty list and not an error.
  EXPECT_TRUE(Paths(777).empty());
}

// The trigger lets /new in and refuses /boom, so the failure comes after the old rows were deleted
// and one new row was inserted. Both steps must be undone for the old list to be there again.
TEST_F(SourceRepoTest, FailedSetRepoPathsKeepsTheOldList) {
  const int64_t a = Add("/a");
  ASSERT_TRUE(repo->SetRepoPaths(bg, a, {"/old1", "/old2"}).ok());
  Exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON source_repositories WHEN NEW.repo_path = '/boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto st = repo->SetRepoPaths(bg, a, {"/new", "/boom"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("source set repo paths insert: ", 0), 0u) << st.error().message();
  EXPECT_EQ(Paths(a), (Strings{"/old1", "/old2"}));
}

// One row per dependent table for a source, plus its database-source
// configuration.
void SourceRepoTest::Populate(int64_t id) {
  const std::string sid = std::to_string(id);
  // A predictable session id, which the conditions in kDependents rebuild from the source id.
  const std::string sess = "sess-" + sid;
  // The session row comes before its events and phases, which refer to it. The source row itself
  // must have been added by the test beforehand.
  const std::string stmts[] = {
      "INSERT INTO snapshots (source_id, snapshot_time) VALUES (" + sid + ", 100)",
      "INSERT INTO snapshot_blob_refs (source_id, snapshot_time, repo_path, blob_hash) VALUES (" + sid +
          ", 100, '/r', 'h')",
      "INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time) VALUES (" + sid + ", '/r', 100)",
      "INSERT INTO snapshot_notes (source_id, repo_path, snapshot_time, content) VALUES (" + sid + ", '/r', 100, 'n')",
      "INSERT INTO pins (source_id, repo_path, snapshot_time) VALUES (" + sid + ", '/r', 100)",
      "INSERT INTO sync_jobs (source_id, repo_path, blob_key) VALUES (" + sid + ", '/r', 'k')",
      "INSERT INTO sync_repo_controls (source_id, repo_path) VALUES (" + sid + ", '/r')",
      "INSERT INTO backup_sessions (id, source_id, started_at) VALUES ('" + sess + "', " + sid + ", 1)",
      "INSERT INTO session_events (session_id, timestamp, message) VALUES ('" + sess + "', 1, 'm')",
      "INSERT INTO session_phases (session_id, phase, started_at) VALUES ('" + sess + "', 'scan', 1)",
      "INSERT INTO staging_sessions (id, source_id, staged_at) VALUES ('stage-" + sid + "', " + sid + ", 1)",
      "INSERT INTO patrol_results (run_at, source_id) VALUES (1, " + sid + ")",
      "INSERT INTO activity_logs (source_id, message) VALUES (" + sid + ", 'm')",
      "INSERT INTO source_repositories (source_id, repo_path) VALUES (" + sid + ", '/r')",
      "INSERT INTO db_configs (source_id, type, created_at, updated_at) VALUES (" + sid + ", 'postgres', 1, 1)",
  };
  for (const auto& s : stmts) Exec(s);
}

// A table and the condition that finds a source's rows in it. Populate and Add together leave
// exactly one such row in each table listed below.
struct Counted {
  const char* table;
  const char* where;  // selects the rows of source ?
};
// The tables of kDeleteSteps plus db_configs, which has no step there but must be empty afterwards
// too, and sources itself. The session tables need the second half of their condition: once
// backup_sessions is cleared the subselect finds nothing, and leftover events would go unseen
// without the match on 'sess-1'.
constexpr Counted kDependents[] = {
    {"snapshots", "source_id = ?"},
    {"snapshot_blob_refs", "source_id = ?"},
    {"snapshot_targets", "source_id = ?"},
    {"snapshot_notes", "source_id = ?"},
    {"pins", "source_id = ?"},
    {"sync_jobs", "source_id = ?"},
    {"sync_repo_controls", "source_id = ?"},
    {"session_events",
     "session_id IN (SELECT id FROM backup_sessions WHERE source_id = ?) OR session_id = 'sess-' || ?"},
    {"session_phases",
     "session_id IN (SELECT id FROM backup_sessions WHERE source_id = ?) OR session_id = 'sess-' || ?"},
    {"backup_sessions", "source_id = ?"},
    {"staging_sessions", "source_id = ?"},
    {"patrol_results", "source_id = ?"},
    {"activity_logs", "source_id = ?"},
    {"source_repositories", "source_id = ?"},
    {"db_configs", "source_id = ?"},
    {"sources", "id = ?"},
};

int64_t Rows(DB& db, const Counted& c, int64_t id) {
  const std::string where(c.where);
  const std::string sql = std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE " + where;
  // Conditions that build the session id hold two placeholders and need the id twice; the others
  // hold one.
  if (where.find("||") != std::string::npos) return Count(db, sql, {id, id});
  return Count(db, sql, {id});
}

// Two sources are filled alike and one is deleted, so each table is checked for rows left behind
// and for rows lost.
TEST_F(SourceRepoTest, DeleteEmptiesEveryDependentTableOfThatSourceOnly) {
  const int64_t a = Add("/a");
  const int64_t b = Add("/b");
  Populate(a);
  Populate(b);
  // Checks the starting point. Without it a table that Populate failed to fill would count as
  // emptied later.
  for (const auto& c : kDependents) ASSERT_EQ(Rows(*db, c, a), 1) << c.table;

  ASSERT_TRUE(repo->Delete(bg, a).ok());
  for (const auto& c : kDependents) {
    EXPECT_EQ(Rows(*db, c, a), 0) << c.table << " still holds rows of the deleted source";
    EXPECT_EQ(Rows(*db, c, b), 1) << c.table << " lost rows of the other source";
  }
  auto left = repo->GetByID(bg, a);
  EXPECT_TRUE(base::Is(left, source::ErrSourceNotFound));

  // An unknown id, or one deleted already, is no error.
  EXPECT_TRUE(repo->Delete(bg, a).ok());
  EXPECT_TRUE(repo->Delete(bg, 4242).ok());
}

// The missing tables are steps in the middle of the list, and activity_logs is cleared after both.
// Its zero count shows that the run went on past them and was committed.
TEST_F(SourceRepoTest, DeleteSkipsMissingTables) {
  const int64_t a = Add("/a");
  Populate(a);
  Exec("DROP TABLE patrol_results");
  Exec("DROP TABLE sync_repo_controls");
  ASSERT_TRUE(repo->deleteTx(bg, a).ok());
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sources"), 0);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM snapshots"), 0);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM activity_logs"), 0);
}

// Fails the delete at two places: in the middle of the cleanup, and at the source row after all
// the cleanup steps. In both cases every table must still hold its row.
TEST_F(SourceRepoTest, FailedDeleteRollsEverythingBack) {
  const int64_t a = Add("/a");
  Populate(a);
  Exec(
      "CREATE TRIGGER refuse_session_delete BEFORE DELETE ON backup_sessions "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The fake clock is not advanced in this test, so Delete has to return this error without
  // pausing for another attempt.
  auto st = repo->Delete(bg, a);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("source delete cleanup backup_sessions: ", 0), 0u) << st.error().message();
  // The statements before the failing one were undone.
  for (const auto& c : kDependents) EXPECT_EQ(Rows(*db, c, a), 1) << c.table;

  // Removed first, or the second delete would stop at the same step and never reach the source
  // row.
  Exec("DROP TRIGGER refuse_session_delete");
  Exec("CREATE TRIGGER refuse_source_delete BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'refused'); END");
  st = repo->deleteTx(bg, a);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("source delete: ", 0), 0u) << st.error().message();
  for (const auto& c : kDependents) EXPECT_EQ(Rows(*db, c, a), 1) << c.table;
}

// Delete is the one operation that waits out another writer: a busy first
// run is tried again after a pause on the repository's clock.
TEST_F(SourceRepoTest, DeleteRetriesWhileAnotherWriterHoldsTheDatabase) {
  const int64_t a = Add("/a");
  Populate(a);
  DatabaseOptions o = DefaultDBConfig();
  o.Path = dir.path().string() + "/tarnel.db";
  // Keeps SQLite's own wait for the lock short, so that the first run soon fails as busy and the
  // retry takes over.
  o.BusyTimeout = std::chrono::milliseconds(20);
  auto impatient_db = Open(o);
  ASSERT_TRUE(impatient_db.ok());
  // Shares the fixture's clock, through which the test sees the pause and ends it.
  auto impatient = NewSourceRepo(*impatient_db, clock);

  auto holder = db->Begin(bg);
  ASSERT_TRUE(holder.ok());
  // An update inside an open transaction takes the write lock, which is held until the commit
  // below.
  ASSERT_TRUE((*holder)->Exec(bg, "UPDATE sources SET name = 'held' WHERE id = ?", {a}).ok());

  // Starts as a failure, so a thread that never assigned it could not pass for a successful
  // delete.
  base::Status result = base::Error("not run");
  std::thread deleter([&] { result = impatient->Delete(bg, a); });
  // The first run met the lock and waits; the thread is joined on every path.
  EXPECT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sources WHERE id = ?", {a}), 1);
  // Must come before the clock moves, so that the second run finds the database free.
  EXPECT_TRUE((*holder)->Commit().ok());
  clock->Advance(std::chrono::milliseconds(500));
  // Also makes the result that the thread wrote visible here; reading it earlier would be a data
  // race.
  deleter.join();
  ASSERT_TRUE(result.ok()) << result.error().message();
  for (const auto& c : kDependents) EXPECT_EQ(Rows(*db, c, a), 0) << c.table;
}

// Sets the last-result fields as well, since this insert, unlike Create, must bring back the
// complete record.
TEST_F(SourceRepoTest, CreateWithIdKeepsTheIdAndEveryColumn) {
  Source s = Full("/restored");
  s.ID = 7;
  s.CreatedAt = 1234;
  s.LastStatus = "failed";
  s.LastError = "boom";
  s.LastFinishedAt = 99;
  ASSERT_TRUE(repo->CreateWithID(bg, &s).ok());
  EXPECT_EQ(s.ID, 7);
  EXPECT_EQ(s.CreatedAt, 1234);
  EXPECT_EQ(s.UpdatedAt, kSourceT0);
  EXPECT_EQ(Get(7), Stored(s));

  // A new source after it continues after the kept id.
  EXPECT_EQ(Add("/next"), 8);

  Source zero = Full("/zero");
  zero.ID = 3;
  // An id below the highest one is accepted as long as it is free. CreatedAt was left at 0 here,
  // so the clock's time is expected in its place.
  ASSERT_TRUE(repo->CreateWithID(bg, &zero).ok());
  EXPECT_EQ(zero.CreatedAt, kSourceT0);

  Source taken = Full("/taken");
  // Path and cloud id are new, so only the id can cause the refusal.
  taken.ID = 7;
  auto st = repo->CreateWithID(bg, &taken);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("source create: ", 0), 0u) << st.error().message();
  Source no_id = Full("/noid");
  EXPECT_FALSE(repo->CreateWithID(bg, &no_id).ok());
  // The three rows are 7, 8 and 3; neither refused record left one behind.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sources"), 3);
}

}  // namespace
}  // namespace tarnel::sqlite
