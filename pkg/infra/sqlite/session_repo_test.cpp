/*
 * Runs the session repository against a real database file and checks what comes back. Each test
 * starts on a freshly migrated database in its own temporary directory, writes rows through the
 * repository, and reads them back through it. Raw SQL on the same handle plants rows the
 * repository would not write itself, such as damaged JSON or missing columns, and counts what is
 * left in the tables. A derived fixture adds a fixed set of 215 sessions whose numbers the paging
 * expectations are worked out from. Sessions have to exist before their phases and events, so
 * those tests store the session first.
 */
#include "pkg/infra/sqlite/session_repo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <set>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using session::BackupSession;
using session::ListSessionsOptions;
using session::SessionEvent;
using session::SessionPhase;
using testing::Count;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;
// Session times are microseconds since the Unix epoch, so a day is 86,400,000,000. That exceeds 32
// bits, hence the LL on the first factor.
constexpr int64_t kDay = 86400LL * 1000000;

// Builds a session in memory without storing it. The source name is derived from the source id, so
// source 7 gives "src7", which the round-trip test expects back. Fields not set here keep their
// defaults until a test fills them in.
BackupSession Session(const std::string& id, int64_t source, const std::string& status, int64_t started_at,
                      const std::string& trigger = "manual") {
  BackupSession s;
  s.ID = id;
  s.SourceID = source;
  s.SourceName = "src" + std::to_string(source);
  s.Status = status;
  s.Trigger = trigger;
  s.StartedAt = started_at;
  return s;
}

// Gives each test its own database file, so no test sees another's rows. Members are destroyed in
// reverse order of declaration: repo and db let go of the database before dir is destroyed, so dir
// has to stay declared first.
class SessionRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    // The tables come from the migrations, so these run before the first repository call. Tests
    // that insert with raw SQL and omit columns also rely on the defaults set there.
    ASSERT_TRUE(RunMigrations(*db).ok());
    repo = NewSessionRepo(db);
  }
  // Creates the session, then writes its status and counters as a finished
  // run would.
  void Put(BackupSession s) {
    // Creating alone would drop the counters, error fields and duration, because the insert covers
    // only the columns known when a run starts. The update that follows carries the rest, and the
    // statistics tests depend on it.
    ASSERT_TRUE(repo->CreateSession(bg, s).ok()) << s.ID;
    ASSERT_TRUE(repo->UpdateSession(bg, s).ok()) << s.ID;
  }
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<SessionRepo> repo;
};

// What a run left out and the kind of its error survive the store; a row
// written before they were kept, or with a damaged list, reads as none.
TEST_F(SessionRepoTest, LeftOutFilesAndErrorKindRoundTripAndDamagedListsReadAsNone) {
  BackupSession s = Session("s1", 7, "failed", 1000);
  s.ErrorMessage = "all repositories failed: /r: no space left on device";
  s.ErrorKind = "no_space";
  s.SkippedLinks = 3;
  s.SkippedLinkPaths = {"a/link", "b/link"};
  // The first path holds literal quotes and a backslash followed by xff, not a raw byte. Storing
  // it therefore exercises the escaping of both characters in the JSON list.
  s.FailedFiles = {{"\"bad\\xff\"", "file name is not valid UTF-8"}, {"x.bin", "read x.bin: input/output error"}};
  Put(s);
  auto got = repo->GetSession(bg, "s1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ErrorKind, "no_space");
  EXPECT_EQ(got->SkippedLinks, 3);
  EXPECT_EQ(got->SkippedLinkPaths, s.SkippedLinkPaths);
  EXPECT_EQ(got->FailedFiles, s.FailedFiles);

  struct Case {
    const char* name;
    const char* stored;
    std::vector<session::FailedFile> want;
  };
  // Damage costs no more than the damaged entries: the row itself still reads without error. In
  // the last case four elements go in; the object without a path and the bare 7 are dropped, while
  // "p" stays with an empty error because only the path is required.
  const Case cases[] = {
      {"not JSON", "{oops", {}},
      {"not a list", R"({"path":"a"})", {}},
      {"entries without a path are skipped",
       R"([{"error":"e"},{"path":"p"},7,{"path":"q","error":"boom"}])",
       {{"p", ""}, {"q", "boom"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the column behind the repository's back. Each case replaces the previous one's
    // value in the same row, so the cases need no cleanup.
    ASSERT_TRUE(db->Exec(bg, "UPDATE backup_sessions SET failed_files = ? WHERE id = 's1'", {c.stored}).ok());
    auto row = repo->GetSession(bg, "s1");
    ASSERT_TRUE(row.ok()) << row.error().message();
    EXPECT_EQ(row->FailedFiles, c.want);
  }

  // A row as the table held it before: the columns' defaults.
  ASSERT_TRUE(db->Exec(bg,
                       "INSERT INTO backup_sessions (id, source_id, source_name, status, trigger, started_at) "
                       "VALUES ('old', 7, 'src7', 'completed', 'manual', 5)")
                  .ok());
  auto old = repo->GetSession(bg, "old");
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_EQ(old->ErrorKind, "");
  EXPECT_EQ(old->SkippedLinks, 0);
  EXPECT_TRUE(old->SkippedLinkPaths.empty());
  EXPECT_TRUE(old->FailedFiles.empty());
}

TEST_F(SessionRepoTest, CreateUpdateAndGetRoundTrip) {
  BackupSession s = Session("s1", 7, "running", 1000, "schedule");
  s.SnapshotTime = 900;
  s.RepoPaths = {"c:\\repo", "cloud://1/x"};
  ASSERT_TRUE(repo->CreateSession(bg, s).ok());

  auto got = repo->GetSession(bg, "s1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->SourceID, 7);
  EXPECT_EQ(got->SourceName, "src7");
  EXPECT_EQ(got->Trigger, "schedule");
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->SnapshotTime, 900);
  EXPECT_EQ(got->RepoPaths, s.RepoPaths);
  EXPECT_EQ(got->FinishedAt, 0);

  // The update writes the run's results but never the identity of the run.
  BackupSession u = s;
  u.SourceID = 99;
  u.SourceName = "renamed";
  u.Trigger = "api";
  u.StartedAt = 5;
  u.Status = "completed";
  u.FinishedAt = 3000;
  u.DurationMs = 2;
  // The counters from here to WarningCount run from 1 to 13 without repeats, so two columns
  // swapped in the update or in the read would show up as a mismatch.
  u.TotalFiles = 1;
  u.NewFiles = 2;
  u.ChangedFiles = 3;
  u.DeletedFiles = 4;
  u.TotalBytes = 5;
  u.NewBytes = 6;
  u.CachedBytes = 7;
  u.HashedBytes = 8;
  u.UploadedBytes = 9;
  u.ExcludedDirs = 10;
  u.ExcludedFiles = 11;
  u.ErrorCount = 12;
  u.WarningCount = 13;
  u.IsLightweight = true;
  u.ErrorMessage = "partly";
  u.RepoPaths = {"d:\\other"};
  ASSERT_TRUE(repo->UpdateSession(bg, u).ok());

  got = repo->GetSession(bg, "s1");
  ASSERT_TRUE(got.ok());
  // The expected row is the update with the four identity fields set back to their values at
  // creation. Comparing the JSON forms checks the encoded fields in one go; a new field is covered
  // once ToJson writes it and the update above gives it a value.
  BackupSession want = u;
  want.SourceID = 7;
  want.SourceName = "src7";
  want.Trigger = "schedule";
  want.StartedAt = 1000;
  EXPECT_EQ(base::JsonEncode(session::ToJson(*got)), base::JsonEncode(session::ToJson(want)));

  // An update of an unknown id is no error and touches nothing.
  EXPECT_TRUE(repo->UpdateSession(bg, Session("nope", 1, "failed", 1)).ok());
  // The count shows that the update did not insert the unknown id as a new row.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM backup_sessions"), 1);
}

// A missing id is an error, not an empty session. It matches ErrNoRows through base::Is, so a
// caller can tell "not there" from a failing database.
TEST_F(SessionRepoTest, GetUnknownSessionFailsWithTheMissingRowError) {
  auto got = repo->GetSession(bg, "missing");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrNoRows)) << got.error().message();
}

TEST_F(SessionRepoTest, RepoPathsAndLightweightColumnsAsStored) {
  Put(Session("empty", 1, "completed", 1));
  EXPECT_TRUE(repo->GetSession(bg, "empty")->RepoPaths.empty());

  // Three stored forms that hold no usable list: valid JSON that is null, text that is not JSON,
  // and an empty string. Each has to read as no paths, without failing the whole row.
  ASSERT_TRUE(db->Exec(bg,
                       "INSERT INTO backup_sessions (id, source_id, started_at, repo_paths, is_lightweight) "
                       "VALUES ('a', 1, 1, 'null', 5), ('b', 1, 1, 'not json', 0), ('c', 1, 1, '', 0)")
                  .ok());
  auto a = repo->GetSession(bg, "a");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->RepoPaths.empty());
  EXPECT_TRUE(a->IsLightweight);  // any non-zero value
  for (const char* id : {"b", "c"}) {
    auto r = repo->GetSession(bg, id);
    ASSERT_TRUE(r.ok()) << id;
    EXPECT_TRUE(r->RepoPaths.empty()) << id;
    EXPECT_FALSE(r->IsLightweight) << id;
  }
}

class SessionListTest : public SessionRepoTest {
 protected:
  // Source 1: 45 sessions, every third failed, trigger "schedule". Source 2:
  // 170 completed manual sessions. Start times are all different.
  void SetUp() override {
    SessionRepoTest::SetUp();
    // One transaction around the inserts means a single commit instead of 215.
    auto tx = db->Begin(bg);
    ASSERT_TRUE(tx.ok());
    // Start times run from 1000 to 1214. Source 1 has 1000 to 1044, of which 15 failed (i = 0, 3,
    // up to 42) and 30 completed. The expected numbers in the paging test follow from these, so a
    // change here has to be carried over there.
    for (int i = 0; i < 215; ++i) {
      const bool first = i < 45;
      auto r = (*tx)->Exec(bg,
                           "INSERT INTO backup_sessions (id, source_id, status, trigger, started_at) "
                           "VALUES (?, ?, ?, ?, ?)",
                           {"s" + std::to_string(i), first ? 1 : 2, first && i % 3 == 0 ? "failed" : "completed",
                            first ? "schedule" : "manual", 1000 + i});
      ASSERT_TRUE(r.ok());
    }
    ASSERT_TRUE((*tx)->Commit().ok());
  }
};

TEST_F(SessionListTest, FiltersPagesAndClamps) {
  struct Case {
    const char* name;
    ListSessionsOptions opts;
    size_t items;
    int64_t total;
    bool has_more;
    int64_t first_started_at;  // of the first item; newest first
  };
  // Worked example: source 1 starts at 1044, so skipping 20 puts 1024 first, and skipping 40
  // leaves 1004 down to 1000, five items. The newest failed session is i = 42, hence 1042. In each
  // row has_more is true exactly when the offset, with a negative one taken as 0, plus the items
  // returned is below the total.
  const Case cases[] = {
      {"no filter, limit 0 means 20", {0, "", "", 0, 0}, 20, 215, true, 1214},
      {"limit above 200 is 200", {0, "", "", 500, 0}, 200, 215, true, 1214},
      {"negative offset starts at the first", {0, "", "", 10, -5}, 10, 215, true, 1214},
      {"second page of a source", {1, "", "", 20, 20}, 20, 45, true, 1024},
      {"last page of a source", {1, "", "", 20, 40}, 5, 45, false, 1004},
      {"status filter counts only its sessions", {0, "failed", "", 50, 0}, 15, 15, false, 1042},
      {"all filters together", {1, "completed", "schedule", 100, 0}, 30, 30, false, 1044},
      {"trigger of another source", {1, "", "manual", 0, 0}, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    auto page = repo->ListSessions(bg, c.opts);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().message();
    EXPECT_EQ(page->Items.size(), c.items) << c.name;
    EXPECT_EQ(page->Total, c.total) << c.name;
    EXPECT_EQ(page->HasMore, c.has_more) << c.name;
    // An empty page has no front element, so the 0 in the last case is a filler that is not
    // compared.
    if (!page->Items.empty()) {
      EXPECT_EQ(page->Items.front().StartedAt, c.first_started_at) << c.name;
    }
    // The strict comparison is valid because the fixture gives no two sessions the same start
    // time; equal times would fail here.
    for (size_t i = 1; i < page->Items.size(); ++i) {
      EXPECT_GT(page->Items[i - 1].StartedAt, page->Items[i].StartedAt) << c.name;
    }
    for (const auto& s : page->Items) {
      // A source id of 0 and an empty status mean "no filter", so the items are checked only
      // against filters that are set.
      if (c.opts.SourceID > 0) {
        EXPECT_EQ(s.SourceID, c.opts.SourceID) << c.name;
      }
      if (!c.opts.Status.empty()) {
        EXPECT_EQ(s.Status, c.opts.Status) << c.name;
      }
    }
  }
}

TEST_F(SessionRepoTest, ListWithoutMatchesLeavesItemsAbsent) {
  auto page = repo->ListSessions(bg, ListSessionsOptions{});
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->Items.empty());
  EXPECT_EQ(page->Total, 0);
  EXPECT_FALSE(page->HasMore);
  // Without matches the items key stays in the JSON with the value null, not an empty array, and
  // clients see exactly that.
  EXPECT_EQ(base::JsonEncode(session::ToJson(*page)), R"({"items":null,"total":0,"has_more":false})");
}

TEST_F(SessionRepoTest, FilterValuesAreBoundNotSpliced) {
  Put(Session("s1", 1, "completed", 1));
  ListSessionsOptions o;
  // Spliced into the SQL text, this value would turn the condition into status = 'completed' OR
  // '1'='1' and match the stored session. Bound as a parameter it is one odd string that equals no
  // status, so the total is 0.
  o.Status = "completed' OR '1'='1";
  auto page = repo->ListSessions(bg, o);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->Total, 0);
}

TEST_F(SessionRepoTest, StatsOverCompletedAndFailedRuns) {
  // Read once, so the runs share a single start time and fall on one local day. The expected date
  // further down is computed from the same value.
  const int64_t now = base::Now().UnixMicro();
  struct Run {
    const char* id;
    const char* status;
    const char* trigger;
    int64_t duration, total, cached, new_bytes;
  };
  // The failed run has deliberately large numbers, so letting it into a figure meant for completed
  // runs would be obvious: the average duration would be 3874 instead of 1833. Run c has no total
  // bytes, to show that it adds nothing to the dedup rate.
  const Run runs[] = {
      {"a", "completed", "manual", 1000, 100, 50, 10},
      {"b", "completed", "schedule", 2000, 300, 0, 20},
      {"c", "completed", "schedule", 2500, 0, 0, 30},
      {"d", "failed", "watch", 9999, 1000, 1000, 1000},
  };
  for (const auto& r : runs) {
    BackupSession s = Session(r.id, 1, r.status, now - 1000, r.trigger);
    s.DurationMs = r.duration;
    s.TotalBytes = r.total;
    s.CachedBytes = r.cached;
    s.NewBytes = r.new_bytes;
    Put(s);
  }
  Put(Session("other-source", 2, "completed", now - 1000));
  // Ten days back lies outside the 7-day window but inside an unlimited one; the later calls use
  // this difference.
  Put(Session("too-old", 1, "completed", now - 10 * kDay));

  auto st = repo->GetSessionStats(bg, 1, 7);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->TotalSessions, 4);
  // Three completed runs out of four.
  EXPECT_DOUBLE_EQ(st->SuccessRate, 0.75);
  EXPECT_EQ(st->AvgDurationMs, 1833);  // 5500 / 3, truncated
  EXPECT_EQ(st->TotalNewBytes, 60);    // completed runs only
  // The rate is the sum of cached bytes over the sum of total bytes of the completed runs: 50 /
  // (100 + 300 + 0) = 0.125. Averaging the rates of the runs would give another number, and
  // including the failed run would give 0.75.
  EXPECT_DOUBLE_EQ(st->AvgDedupRate, 50.0 / 400.0);
  // Triggers are counted over all statuses, so the failed "watch" run appears here although it is
  // left out of the byte and duration figures.
  EXPECT_EQ(st->ByTrigger, (std::map<std::string, int64_t>{{"manual", 1}, {"schedule", 2}, {"watch", 1}}));
  ASSERT_EQ(st->ByDay.size(), 1u);
  EXPECT_EQ(st->ByDay[0].Sessions, 4);
  EXPECT_EQ(st->ByDay[0].NewBytes, 60);
  // Counts the failed runs of the day. It is not the sum of the sessions' ErrorCount, which these
  // runs leave unset.
  EXPECT_EQ(st->ByDay[0].Errors, 1);
  EXPECT_EQ(st->ByDay[0].Date, base::Time::FromUnixMicro(now - 1000).Local().Format("2006-01-02"));

  // No time limit takes the old run in; no source takes the other source in.
  EXPECT_EQ(repo->GetSessionStats(bg, 1, 0)->TotalSessions, 5);
  EXPECT_EQ(repo->GetSessionStats(bg, 0, 7)->TotalSessions, 5);
  // With neither limit, the four runs are joined by both the old one and the one of the other
  // source.
  EXPECT_EQ(repo->GetSessionStats(bg, 0, 0)->TotalSessions, 6);
}

TEST_F(SessionRepoTest, StatsWithoutSessions) {
  auto st = repo->GetSessionStats(bg, 0, 30);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->TotalSessions, 0);
  // With nothing to divide by, the rates and the average are plain zeros.
  EXPECT_EQ(st->SuccessRate, 0);
  EXPECT_EQ(st->AvgDurationMs, 0);
  EXPECT_EQ(st->AvgDedupRate, 0);
  EXPECT_TRUE(st->ByTrigger.empty());
  EXPECT_TRUE(st->ByDay.empty());
  // The two empty collections encode differently: by_trigger stays as an empty object, while
  // by_day is left out altogether.
  EXPECT_EQ(base::JsonEncode(session::ToJson(*st)),
            R"({"total_sessions":0,"success_rate":0,"total_new_bytes":0,"avg_duration_ms":0,"avg_dedup_rate":0,)"
            R"("by_trigger":{}})");
}

TEST_F(SessionRepoTest, ByDayKeepsTheLatestThirtyDaysOldestFirst) {
  // 40 days with sessions, at noon local time, two sessions on the newest.
  const base::Civil today = base::Now().civil();
  std::vector<std::string> dates;
  // Goes from the oldest day to the newest, so dates ends up in ascending order. The days lie two
  // apart, from 79 days ago to yesterday, which shows that the limit counts days that have
  // sessions, not calendar days. The day number passed on drops below 1, so LocalDate has to carry
  // it into earlier months.
  for (int d = 39; d >= 0; --d) {
    base::Time t = base::Time::LocalDate(today.year, today.month, today.day - 2 * d - 1, 12);
    dates.push_back(t.Local().Format("2006-01-02"));
    Put(Session("s" + std::to_string(d), 1, d == 0 ? "failed" : "completed", t.UnixMicro()));
    // One microsecond later is still the same local date, so the newest day holds two sessions,
    // one failed and one completed.
    if (d == 0) Put(Session("extra", 1, "completed", t.UnixMicro() + 1));
  }
  auto st = repo->GetSessionStats(bg, 1, 0);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->ByDay.size(), 30u);
  // Of the 40 dates the ten oldest are cut, so the first entry returned is dates[10] and the last
  // is dates[39].
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(st->ByDay[i].Date, dates[10 + i]) << i;
  EXPECT_EQ(st->ByDay.back().Sessions, 2);
  EXPECT_EQ(st->ByDay.back().Errors, 1);
  EXPECT_EQ(st->ByDay.front().Sessions, 1);
}

// Sets the process's time zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (const char* old = getenv("TZ")) old_ = old;
    // Tells an unset variable from one set to an empty string. The two mean different things to
    // the C library, and the destructor has to restore the right one.
    had_ = getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    // Makes the C library take over the new zone now; changing the variable alone does not
    // guarantee that for every time function.
    tzset();
  }
  // Restores the variable, or removes it if there was none, and then reloads the zone. As this
  // runs on scope exit, a test that returns early from a failed ASSERT does not leave its zone to
  // the tests after it.
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(SessionRepoTest, ByDayUsesTheLocalDate) {
  // Has to live until the end of the test, since the date is formed when the statistics are read,
  // not when the session is stored.
  ScopedTZ tz("EST5");  // UTC-5 all year
  // 23:30 local on 10 March is 04:30 UTC on 11 March.
  const base::Time late = base::Time::Date(2026, 3, 11, 4, 30, 0, 0);
  Put(Session("late", 1, "completed", late.UnixMicro()));
  auto st = repo->GetSessionStats(bg, 1, 0);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->ByDay.size(), 1u);
  // Grouping by the UTC date would give 2026-03-11 here.
  EXPECT_EQ(st->ByDay[0].Date, "2026-03-10");
}

TEST_F(SessionRepoTest, PurgeRemovesOldFinishedSessionsWithTheirPhasesAndEvents) {
  const int64_t now = base::Now().UnixMicro();
  // The purge below keeps 30 days. Two finished sessions are beyond that, at 40 and 31 days; the
  // running one is far older and must survive on its status alone; the recent one survives on its
  // age.
  Put(Session("old-done", 1, "completed", now - 40 * kDay));
  Put(Session("old-failed", 1, "failed", now - 31 * kDay));
  Put(Session("old-running", 1, "running", now - 400 * kDay));
  Put(Session("recent", 1, "completed", now - 2 * kDay));
  // One phase and two events for each of the four sessions, so 4 phases and 8 events exist before
  // the purge and half of each should remain.
  for (const char* id : {"old-done", "old-failed", "old-running", "recent"}) {
    SessionPhase p{0, id, "scan", "completed", now, 0, 0, ""};
    ASSERT_TRUE(repo->CreatePhase(bg, &p).ok());
    std::vector<SessionEvent> evs = {SessionEvent{0, id, now, "info", "c", "", "one", ""},
                                     SessionEvent{0, id, now, "warn", "c", "", "two", ""}};
    ASSERT_TRUE(repo->CreateEvents(bg, &evs).ok());
  }

  auto n = repo->PurgeOldSessions(bg, 30);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The result counts sessions only; the phases and events removed with them are not included.
  EXPECT_EQ(*n, 2);
  // The result of the query is ignored because a failed query would leave the set short, and the
  // comparison below would catch it.
  std::set<std::string> left;
  (void)db->Query(bg, "SELECT id FROM backup_sessions", {}, [&](const Row& r) -> base::Status {
    left.insert(r.Text(0));
    return base::Status();
  });
  EXPECT_EQ(left, (std::set<std::string>{"old-running", "recent"}));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM session_phases"), 2);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM session_events"), 4);
  // The total of 4 does not say whose events are left; this check shows that none belong to a
  // purged session.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM session_events WHERE session_id IN ('old-done', 'old-failed')"), 0);

  // A second purge with the same limit finds nothing more to delete and reports 0, not an error.
  EXPECT_EQ(*repo->PurgeOldSessions(bg, 30), 0);
}

TEST_F(SessionRepoTest, PhasesRoundTripInStartOrder) {
  Put(Session("s", 1, "running", 1));
  // The phase that starts later is created first, so order of insertion and order of start
  // disagree and the listing has to sort by start time.
  SessionPhase late{0, "s", "upload", "running", 300, 0, 0, ""};
  SessionPhase early{0, "s", "scan", "running", 100, 0, 0, R"({"files":3})"};
  ASSERT_TRUE(repo->CreatePhase(bg, &late).ok());
  ASSERT_TRUE(repo->CreatePhase(bg, &early).ok());
  // Creating a phase writes the new row's id back into the struct. The update below depends on it
  // to find the row.
  EXPECT_GT(late.ID, 0);
  EXPECT_GT(early.ID, late.ID);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM session_phases WHERE metrics = '{}'"), 1);  // none stored as {}

  late.Status = "completed";
  late.FinishedAt = 400;
  late.DurationMs = 100;
  late.MetricsJSON = R"({"bytes":9,"nested":{"a":[1,2]}})";
  // The name and start of a phase are fixed at creation, so the update must ignore both changes.
  // If the start of 1 were stored, "upload" would also move ahead of "scan" in the listing.
  late.Phase = "ignored";
  late.StartedAt = 1;
  ASSERT_TRUE(repo->UpdatePhase(bg, late).ok());

  auto phases = repo->ListPhases(bg, "s");
  ASSERT_TRUE(phases.ok());
  ASSERT_EQ(phases->size(), 2u);
  EXPECT_EQ((*phases)[0].Phase, "scan");
  EXPECT_EQ((*phases)[0].MetricsJSON, R"({"files":3})");
  const SessionPhase& up = (*phases)[1];
  EXPECT_EQ(up.ID, late.ID);
  EXPECT_EQ(up.Phase, "upload");
  EXPECT_EQ(up.StartedAt, 300);
  EXPECT_EQ(up.Status, "completed");
  EXPECT_EQ(up.FinishedAt, 400);
  EXPECT_EQ(up.DurationMs, 100);
  // Compared as parsed values, so the stored text may differ in spacing or key order as long as
  // its content is the same.
  EXPECT_EQ(base::JsonParse(up.MetricsJSON).value(), base::JsonParse(late.MetricsJSON).value());

  // A session without phases, even one that does not exist, gives an empty list and no error.
  EXPECT_TRUE(repo->ListPhases(bg, "other")->empty());
}

TEST_F(SessionRepoTest, MetricsAndDetailsThatAreNotObjectsReadAsNone) {
  Put(Session("s", 1, "running", 1));
  // Broken text, an array, a JSON null and an empty string: none is an object, so all of them read
  // as no metrics while their rows are still listed.
  ASSERT_TRUE(db->Exec(bg,
                       "INSERT INTO session_phases (session_id, phase, started_at, metrics) VALUES "
                       "('s', 'a', 1, 'oops'), ('s', 'b', 2, '[1]'), ('s', 'c', 3, 'null'), ('s', 'd', 4, '')")
                  .ok());
  ASSERT_TRUE(db->Exec(bg,
                       "INSERT INTO session_events (session_id, timestamp, message, detail) VALUES "
                       "('s', 1, 'm', '{broken')")
                  .ok());
  auto phases = repo->ListPhases(bg, "s");
  ASSERT_TRUE(phases.ok());
  ASSERT_EQ(phases->size(), 4u);
  for (const auto& p : *phases) EXPECT_EQ(p.MetricsJSON, "") << p.Phase;
  auto events = repo->ListEvents(bg, "s");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].DetailJSON, "");
  EXPECT_EQ((*events)[0].Level, "info");  // the table's default
}

// A phase or event whose session id has no row is refused, and the refused insert leaves nothing
// behind.
TEST_F(SessionRepoTest, PhasesAndEventsNeedTheirSession) {
  SessionPhase p{0, "ghost", "scan", "running", 1, 0, 0, ""};
  EXPECT_FALSE(repo->CreatePhase(bg, &p).ok());
  SessionEvent e{0, "ghost", 1, "info", "", "", "m", ""};
  EXPECT_FALSE(repo->CreateEvent(bg, &e).ok());
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM session_phases"), 0);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM session_events"), 0);
}

TEST_F(SessionRepoTest, EventsRoundTripInTimeOrder) {
  Put(Session("s", 1, "running", 1));
  // Time 50 falls between the batch's 10 and 90, so the listing has to interleave an event stored
  // first with those stored after it.
  SessionEvent single{0, "s", 50, "error", "upload", "backup.upload_failed", "upload failed", R"({"path":"a"})"};
  ASSERT_TRUE(repo->CreateEvent(bg, &single).ok());
  EXPECT_GT(single.ID, 0);
  std::vector<SessionEvent> batch = {SessionEvent{0, "s", 10, "info", "scan", "", "first", ""},
                                     SessionEvent{0, "s", 90, "warn", "scan", "k", "last", R"({"n":1})"}};
  ASSERT_TRUE(repo->CreateEvents(bg, &batch).ok());
  EXPECT_GT(batch[0].ID, single.ID);
  // Ids are handed back into the vector's own elements, in the vector's order.
  EXPECT_EQ(batch[1].ID, batch[0].ID + 1);

  auto events = repo->ListEvents(bg, "s");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].Message, "first");
  EXPECT_EQ((*events)[0].DetailJSON, "");
  // Compares the whole struct, id included, which works because CreateEvent filled in the id of
  // the local copy.
  EXPECT_EQ((*events)[1], single);
  EXPECT_EQ((*events)[2].MessageKey, "k");
  EXPECT_EQ((*events)[2].DetailJSON, R"({"n":1})");

  // A batch without events is accepted, so callers need not check for an empty one.
  std::vector<SessionEvent> none;
  EXPECT_TRUE(repo->CreateEvents(bg, &none).ok());
}

TEST_F(SessionRepoTest, EventBatchIsAllOrNothing) {
  Put(Session("s", 1, "running", 1));
  // The bad event comes last on purpose: the two before it are valid and would stay in the table
  // if each were committed by itself.
  std::vector<SessionEvent> batch = {SessionEvent{0, "s", 1, "info", "", "", "one", ""},
                                     SessionEvent{0, "s", 2, "info", "", "", "two", ""},
                                     SessionEvent{0, "no-such-session", 3, "info", "", "", "three", ""}};
  EXPECT_FALSE(repo->CreateEvents(bg, &batch).ok());
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM session_events"), 0);
}

}  // namespace
}  // namespace tarnel::sqlite
