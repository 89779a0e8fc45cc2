/*
 * Runs the activity and clean-up log service against a test database, with a clock that the tests
 * move by hand. Entries go in through WriteEntry, pass sampling and the queue, and count as rows
 * of activity_logs once the consumer has written them; rows that need a chosen creation time are
 * inserted by SQL instead. The consumer runs in its own task, so a test polls for a row count,
 * waits until the consumer sleeps before moving the clock, or closes the service, which flushes
 * the queue.
 */
#include "pkg/infra/services/config/log_service.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/testing.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/db.h"

// Options are written as designated initialisers naming only the filters a
// case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnel::services {
namespace {

using testing::TestDB;
namespace cfg = tarnel::config;

using base::testing::bg;
// Microseconds, the unit of created_at and snapshot_time: 60 s times 1,000,000 is 60,000,000.
constexpr int64_t kMinute = 60 * 1000000LL;

// Polls (real time, with room for a loaded machine) until pred holds.
bool Eventually(const std::function<bool()>& pred) { return base::testing::WaitUntil(pred); }

// The default stage is one that sampling keeps, so many entries with the same source and key all
// reach the table. With the stage "retention" repeats can be dropped.
cfg::LogWriteEntry Entry(int64_t source, const std::string& msg, const std::string& stage = "backup") {
  cfg::LogWriteEntry e;
  e.SourceID = source;
  e.Level = "info";
  e.Stage = stage;
  e.MessageKey = "backup.completed";
  e.Message = msg;
  return e;
}

// svc stays null until a test sets it, so a case can call StartService or build a logService
// itself with a small queue or no running consumer.
class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(t.db, nullptr); }
  void TearDown() override {
    if (svc) svc->Close();
  }
  void StartService() { svc = NewLogService(t.db, clock); }
  int64_t Rows() { return t.Count("SELECT COUNT(*) FROM activity_logs"); }
  // An activity row with a chosen creation time.
  void Insert(int64_t source, const std::string& level, const std::string& stage, const std::string& message,
              int64_t created_at, int64_t snapshot_time = 0, const std::string& file_path = "") {
    ASSERT_TRUE(t.db->Exec(bg,
                           "INSERT INTO activity_logs (source_id, level, stage, message, file_path, snapshot_time, "
                           "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           {source, level, stage, message, file_path, snapshot_time, created_at})
                    .ok());
  }
  int64_t NowUs() { return clock->Now().UnixMicro(); }

  TestDB t;
  // Starts at the real time because the database stamps the service's rows with its own clock;
  // from there it moves only when a test advances it.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Now());
  std::shared_ptr<logService> svc;
};

TEST_F(LogServiceTest, TwentyEntriesGoAsSixteenAtOnceThenFourOnTheTimer) {
  StartService();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(svc->WriteEntry(bg, Entry(1, "run " + std::to_string(i))).ok());
  ASSERT_TRUE(Eventually([&] { return Rows() == 16; })) << Rows();
  // The writer holds the other four and waits for its timer, which it set
  // again after the batch; only then may the clock move. It sleeps only
  // with its queue empty, so whatever it writes before the timer is written.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(Rows(), 16) << "the rest waits for the timer, which has not run out";
  clock->Advance(kLogFlushInterval);
  ASSERT_TRUE(Eventually([&] { return Rows() == 20; })) << Rows();
  // Queue order is kept.
  auto page = svc->List(bg, {.Limit = 50});
  ASSERT_TRUE(page.ok());
  // List gives the newest first, so the last entry queued leads the page. Stamps are whole seconds
  // and a batch can share one, so the order also depends on equal stamps being sorted by
  // insertion.
  ASSERT_EQ(page->Items.size(), 20u);
  EXPECT_EQ(page->Items.front().Message, "run 19");
  EXPECT_EQ(page->Items.back().Message, "run 0");
}

TEST_F(LogServiceTest, ALoneEntryIsWrittenWhenTheTimerRunsOut) {
  StartService();
  ASSERT_TRUE(svc->WriteEntry(bg, Entry(1, "alone")).ok());
  // The writer has set its timer and holds the entry.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(Rows(), 0);
  // Short of the timer the writer is not released (a released sleeper stops
  // counting at once), so it can have written nothing.
  clock->Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(clock->Sleepers(), 1u);
  EXPECT_EQ(Rows(), 0);
  // 499 + 1 = 500 ms, exactly kLogFlushInterval: the timer runs out when the clock reaches the
  // deadline, not only once it has passed it.
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Eventually([&] { return Rows() == 1; }));
}

TEST_F(LogServiceTest, EveryFieldIsStoredAsGiven) {
  StartService();
  // The numbers and texts all differ, so two columns swapped in the insert or in the read would
  // show. The initialiser is positional and must follow the field order of LogWriteEntry.
  cfg::LogWriteEntry e{7,  "Docs", "warn", "cloud_sync", "cloud_sync.aborted", "stopped", "/a/b", 11, 22, 33, 44, 55,
                       66, 77,     "tr-1", "sess-9"};
  // Rounded down because the stamp is: a row written at 10.7 s is stamped 10.0 s and would lie
  // before an unrounded start of 10.6 s.
  const int64_t before = base::Now().Unix() * 1000000;  // the database stamps whole seconds
  ASSERT_TRUE(svc->WriteEntry(bg, e).ok());
  cfg::LogWriteEntry empty;  // empty texts and zeros stay as they are, not the column defaults
  empty.Stage = "gc";
  ASSERT_TRUE(svc->WriteEntry(bg, empty).ok());
  svc->Close();
  auto page = svc->List(bg, {});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 2u);
  const cfg::LogEntry* got = page->Items[0].SourceID == 7 ? &page->Items[0] : &page->Items[1];
  const cfg::LogEntry* zero = got == &page->Items[0] ? &page->Items[1] : &page->Items[0];
  EXPECT_EQ(got->SourceName, "Docs");
  EXPECT_EQ(got->Level, "warn");
  EXPECT_EQ(got->Stage, "cloud_sync");
  EXPECT_EQ(got->MessageKey, "cloud_sync.aborted");
  EXPECT_EQ(got->Message, "stopped");
  EXPECT_EQ(got->FilePath, "/a/b");
  EXPECT_EQ(got->BytesProcessed, 11);
  EXPECT_EQ(got->SnapshotTime, 22);
  EXPECT_EQ(got->DurationMs, 33);
  EXPECT_EQ(got->FilesNew, 44);
  EXPECT_EQ(got->FilesChanged, 55);
  EXPECT_EQ(got->FilesDeleted, 66);
  EXPECT_EQ(got->UploadedBytes, 77);
  EXPECT_EQ(got->TraceID, "tr-1");
  EXPECT_EQ(got->SessionID, "sess-9");
  EXPECT_EQ(got->CreatedAt % 1000000, 0) << "whole seconds";
  // Stamped by the database's clock while the test ran, however long that took.
  EXPECT_GE(got->CreatedAt, before);
  EXPECT_LE(got->CreatedAt, base::Now().UnixMicro());
  EXPECT_EQ(zero->Level, "") << "the column default 'info' must not apply";
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM activity_logs WHERE source_id = 0 AND level = ''"), 1);
}

TEST_F(LogServiceTest, SamplingThinsRepeatedInfoOutsideTheKeptStages) {
  svc = std::make_shared<logService>(t.db, clock);
  auto info = [](int64_t src, const std::string& level, const std::string& stage, const std::string& key) {
    cfg::LogWriteEntry e;
    e.SourceID = src;
    e.Level = level;
    e.Stage = stage;
    e.MessageKey = key;
    return e;
  };
  EXPECT_FALSE(svc->shouldSample(info(1, "info", "retention", "retention.applied")));
  clock->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(svc->shouldSample(info(1, "info", "retention", "retention.applied")));
  EXPECT_FALSE(svc->shouldSample(info(2, "info", "retention", "retention.applied"))) << "per source";
  EXPECT_FALSE(svc->shouldSample(info(1, "info", "retention", "retention.other"))) << "per message key";
  // 10 s + 5 min 50 s = 6 min since the entry that was kept, which is past the window, so this one
  // is kept and starts a new window.
  clock->Advance(std::chrono::minutes(6) - std::chrono::seconds(10));
  EXPECT_FALSE(svc->shouldSample(info(1, "info", "retention", "retention.applied"))) << "six minutes after the first";
  // 299 s is one second short of the 300 s window that began with the entry just kept. Counted
  // from the very first entry it would be 360 + 299 = 659 s, and the entry would be let through.
  clock->Advance(std::chrono::seconds(299));
  EXPECT_TRUE(svc->shouldSample(info(1, "info", "retention", "retention.applied"))) << "window counts from the last";

  // Each row is outside sampling for one reason: the level is not info, the stage is gc, backup or
  // cloud_sync, or the message key is empty. The clock stands still over the three calls, so a
  // sampled combination would return true on the second.
  struct Case {
    const char* level;
    const char* stage;
    const char* key;
  } kept[] = {{"warn", "retention", "k"}, {"error", "retention", "k"}, {"info", "gc", "k"},
              {"info", "backup", "k"},    {"info", "cloud_sync", "k"}, {"info", "retention", ""}};
  for (const auto& c : kept) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(svc->shouldSample(info(9, c.level, c.stage, c.key))) << c.level << c.stage;
  }
}

TEST_F(LogServiceTest, SampledEntriesAreNotWritten) {
  StartService();
  cfg::LogWriteEntry e = Entry(3, "applied", "retention");
  e.MessageKey = "retention.applied";
  ASSERT_TRUE(svc->WriteEntry(bg, e).ok());
  clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(svc->WriteEntry(bg, e).ok());
  // Write goes through the same sampling, and the message text is not part of the key: "again" is
  // dropped although it differs from "applied". Dropped calls still return ok, so a caller cannot
  // tell them from queued ones.
  ASSERT_TRUE(svc->Write(bg, 3, "info", "retention", "retention.applied", "again", "", 0, 0).ok());
  svc->Close();
  EXPECT_EQ(Rows(), 1);
}

TEST_F(LogServiceTest, FullQueueWritesInTheCallersTask) {
  base::testing::CaptureLog log;
  // A queue of two with nobody emptying it makes the third entry find it full for certain; with a
  // running consumer that would depend on timing.
  svc = std::make_shared<logService>(t.db, clock, 2);  // consumer not started yet
  ASSERT_TRUE(svc->WriteEntry(bg, Entry(1, "queued 1")).ok());
  ASSERT_TRUE(svc->WriteEntry(bg, Entry(1, "queued 2")).ok());
  EXPECT_EQ(Rows(), 0);
  ASSERT_TRUE(svc->WriteEntry(bg, Entry(1, "direct")).ok());
  EXPECT_EQ(Rows(), 1) << "written before WriteEntry returned";
  EXPECT_EQ(log.Count("activity_logs channel full, writing synchronously"), 1u);
  // The consumer now takes the two waiting entries and Close waits for them: 1 direct + 2 queued =
  // 3 rows. The direct entry was stored ahead of the two queued before it, so a full queue breaks
  // the order of arrival.
  svc->Start();
  svc->Close();
  EXPECT_EQ(Rows(), 3);
}

TEST_F(LogServiceTest, CloseWritesWhatWasQueuedAndDropsLaterEntries) {
  base::testing::CaptureLog log;
  StartService();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(svc->WriteEntry(bg, Entry(1, "before close")).ok());
  svc->Close();  // the fake clock never moved: only the close flushes
  EXPECT_EQ(Rows(), 5);
  EXPECT_TRUE(svc->WriteEntry(bg, Entry(1, "after close")).ok());
  EXPECT_EQ(log.Count("activity_logs write after close dropped"), 1u);
  svc->Close();  // a second close is harmless
  EXPECT_EQ(Rows(), 5);
}

TEST_F(LogServiceTest, CloseForgetsOnlyOldSamplingKeys) {
  StartService();
  cfg::LogWriteEntry a = Entry(1, "", "retention"), b = Entry(2, "", "retention");
  ASSERT_TRUE(svc->WriteEntry(bg, a).ok());
  clock->Advance(std::chrono::minutes(4));
  ASSERT_TRUE(svc->WriteEntry(bg, b).ok());
  clock->Advance(std::chrono::minutes(2));
  // A key past its window is not removed by time alone: the keys are now 6 and 2 minutes old and
  // both are held. Close then drops the one older than the 5-minute window.
  EXPECT_EQ(svc->seenKeyCount(), 2u);
  svc->Close();
  EXPECT_EQ(svc->seenKeyCount(), 1u);
}

TEST_F(LogServiceTest, ListLimitsOffsetsAndEmptyResult) {
  StartService();
  auto tx = t.db->Begin(bg);
  ASSERT_TRUE(tx.ok());
  int64_t base = NowUs() - 1000 * 1000000LL;
  for (int i = 0; i < 520; ++i) {
    ASSERT_TRUE((*tx)
                    ->Exec(bg,
                           "INSERT INTO activity_logs (source_id, level, stage, message, created_at) "
                           "VALUES (1, 'info', 'backup', ?, ?)",
                           {"m" + std::to_string(i), base + i * 1000000LL})
                    .ok());
  }
  ASSERT_TRUE((*tx)->Commit().ok());

  // Limit 0 becomes 50, 1000 is capped at 500, and offset -3 counts as 0. With 520 rows, offset
  // 515 leaves m4 to m0. Offset 510 with limit 10 ends exactly at the last row, so HasMore is
  // false although the page is full.
  struct Case {
    int limit, offset;
    size_t wantItems;
    std::string wantFirst;
    bool wantMore;
  } cases[] = {
      {0, 0, 50, "m519", true},  {1000, 0, 500, "m519", true}, {10, -3, 10, "m519", true},
      {10, 515, 5, "m4", false}, {10, 510, 10, "m9", false},
  };
  for (const auto& c : cases) {
    auto page = svc->List(bg, {.Limit = c.limit, .Offset = c.offset});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->Total, 520);
    ASSERT_EQ(page->Items.size(), c.wantItems) << c.limit << "/" << c.offset;
    EXPECT_EQ(page->Items[0].Message, c.wantFirst) << c.limit << "/" << c.offset;
    EXPECT_EQ(page->HasMore, c.wantMore) << c.limit << "/" << c.offset;
  }
  auto none = svc->List(bg, {.SourceID = 99});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Items.empty());
  EXPECT_EQ(none->Total, 0);
  EXPECT_FALSE(none->HasMore);
  // An empty activity page encodes its items as null, while an empty clean-up page gives []; a
  // reader of the JSON has to accept both.
  EXPECT_EQ(base::JsonEncode(cfg::ToJson(*none)), R"({"items":null,"total":0,"has_more":false})");
}

TEST_F(LogServiceTest, ListFilters) {
  StartService();
  const int64_t now = NowUs();
  // Untied rows, those with snapshot_time 0, count as belonging to T when they were created within
  // a window around it: 9 minutes on either side is inside, 11 minutes before is outside.
  const int64_t T = now - 30 * kMinute;  // a snapshot time
  Insert(1, "info", "backup", "tied to T", now - 40 * kMinute, T);
  Insert(1, "info", "backup", "untied 9 min before T", T - 9 * kMinute);
  Insert(1, "warn", "backup", "untied 9 min after T", T + 9 * kMinute, 0, "/docs/a.txt");
  Insert(1, "info", "backup", "untied 11 min before T", T - 11 * kMinute);
  Insert(1, "error", "gc", "tied elsewhere", T + 1 * kMinute, T + 5);
  Insert(2, "info", "backup", "other source near T", T);
  Insert(1, "info", "scan", "copied 50% done", now - 2 * kMinute);
  Insert(1, "info", "scan", "150 items", now - 3 * kMinute);
  Insert(1, "info", "scan", "5 0 apart", now - 4 * kMinute, 0, "/x/5_0");

  // Results are compared as sets, so order plays no part. Total can be checked against the page
  // size only because the nine rows fit in the default limit of 50.
  auto messages = [&](const cfg::ListLogOptions& o) {
    auto page = svc->List(bg, o);
    EXPECT_TRUE(page.ok());
    std::set<std::string> out;
    if (page.ok()) {
      for (const auto& e : page->Items) out.insert(e.Message);
      EXPECT_EQ(page->Total, static_cast<int64_t>(page->Items.size()));
    }
    return out;
  };
  using S = std::set<std::string>;
  // "tied elsewhere" lies one minute from T but carries the time T + 5, so closeness does not
  // count for it. The row of source 2 lies exactly at T and is left out by the source filter.
  EXPECT_EQ(messages({.SourceID = 1, .SnapshotTime = T}),
            (S{"tied to T", "untied 9 min before T", "untied 9 min after T"}));
  EXPECT_EQ(messages({.SourceID = 1, .Level = "warn"}), (S{"untied 9 min after T"}));
  EXPECT_EQ(messages({.SourceID = 1, .Stage = "gc"}), (S{"tied elsewhere"}));
  EXPECT_EQ(messages({.Search = "50%"}), (S{"copied 50% done", "150 items"})) << "percent acts as a wildcard";
  EXPECT_EQ(messages({.Search = "A.TXT"}), (S{"untied 9 min after T"})) << "file paths match, ASCII case folded";
  EXPECT_EQ(messages({.Search = "5_0"}), (S{"5 0 apart"})) << "underscore matches one character";
  EXPECT_EQ(messages({.Search = "'; DROP TABLE activity_logs; --"}), S{});
  // Both ends are inclusive: the two rows lie exactly on the start and the end, and the one 4
  // minutes before now is outside.
  EXPECT_EQ(messages({.SourceID = 1, .StartTime = now - 3 * kMinute, .EndTime = now - 2 * kMinute}),
            (S{"copied 50% done", "150 items"}));
  EXPECT_EQ(Rows(), 9);
}

TEST_F(LogServiceTest, UpdateSnapshotTimeTiesOnlyRecentUntiedEntriesOfTheSource) {
  StartService();
  const int64_t now = NowUs();
  const int64_t T = now - kMinute;
  // Of the four rows only the first meets all conditions: the same source, snapshot_time still 0,
  // and created close enough before T. Five minutes is inside and eleven outside.
  Insert(1, "info", "backup", "recent", T - 5 * kMinute);
  Insert(1, "info", "backup", "old", T - 11 * kMinute);
  Insert(1, "info", "backup", "tied", T - 2 * kMinute, 12345);
  Insert(2, "info", "backup", "other", T - 2 * kMinute);
  ASSERT_TRUE(svc->UpdateSnapshotTime(bg, 1, T).ok());
  auto snap = [&](const std::string& msg) {
    return t.Count("SELECT snapshot_time FROM activity_logs WHERE message = ?", {msg});
  };
  EXPECT_EQ(snap("recent"), T);
  EXPECT_EQ(snap("old"), 0);
  EXPECT_EQ(snap("tied"), 12345);
  EXPECT_EQ(snap("other"), 0);
}

TEST_F(LogServiceTest, StatsCountByLevelAndRecency) {
  StartService();
  const int64_t now = NowUs();
  Insert(1, "info", "backup", "a", now - 60 * kMinute);
  Insert(1, "error", "backup", "b", now - 2 * 24 * 60 * kMinute);
  Insert(1, "warn", "backup", "c", now - 10 * 24 * 60 * kMinute);
  Insert(2, "info", "backup", "d", now - kMinute);
  // Source 0 means all sources. The ages are 1 hour, 2 days, 10 days and 1 minute, so two rows
  // fall in the last 24 hours, three in the last 7 days, and the ten-day row only in Total.
  auto all = svc->GetLogStats(bg, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Total, 4);
  EXPECT_EQ(all->ByLevel, (std::map<std::string, int64_t>{{"error", 1}, {"info", 2}, {"warn", 1}}));
  EXPECT_EQ(all->Last24h, 2);
  EXPECT_EQ(all->Last7d, 3);
  auto one = svc->GetLogStats(bg, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Total, 3);
  EXPECT_EQ(one->Last24h, 1);
  EXPECT_EQ(one->ByLevel.count("info"), 1u);
  auto empty = svc->GetLogStats(bg, 42);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(base::JsonEncode(cfg::ToJson(*empty)), R"({"total":0,"by_level":{},"last_24h":0,"last_7d":0})");
}

TEST_F(LogServiceTest, PurgeOldRemovesOnlyOldActivity) {
  StartService();
  const int64_t now = NowUs();
  const int64_t day = 24 * 60 * kMinute;
  Insert(1, "info", "backup", "91 days", now - 91 * day);
  Insert(1, "info", "backup", "89 days", now - 89 * day);
  Insert(1, "info", "backup", "a minute", now - kMinute);
  ASSERT_TRUE(svc->WriteCleanupLog(bg, "/repo", "gc", 1, 2, false, "").ok());
  // Ages the clean-up row far past the cut-off, so its survival below shows that the purge leaves
  // that table alone.
  ASSERT_TRUE(t.db->Exec(bg, "UPDATE cleanup_logs SET created_at = ?", {now - 200 * day}).ok());
  auto n = svc->PurgeOld(bg, 90);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Rows(), 2);
  // Zero days puts the cut-off at now, so the row one minute old goes too; no minimum age guards
  // recent entries.
  n = svc->PurgeOld(bg, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM cleanup_logs"), 1) << "the clean-up log is not purged";
}

TEST_F(LogServiceTest, CleanupLogWriteListAndPage) {
  StartService();
  ASSERT_TRUE(svc->WriteCleanupLog(bg, "/r1", "gc", 10, 1000, false, "").ok());
  ASSERT_TRUE(svc->WriteCleanupLog(bg, "/r1", "verify", 0, 0, true, "blob missing").ok());
  ASSERT_TRUE(svc->WriteCleanupLog(bg, "patrol", "all-repos", 0, 0, false, "").ok());
  ASSERT_TRUE(svc->WriteCleanupLog(bg, "/r2", "gc", 5, 50, false, "").ok());
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM cleanup_logs WHERE error = ''"), 3) << "empty error text stored as given";

  // A limit of 0 asks for the default. The rows are written moments apart, so newest first must
  // also hold among equal stamps.
  auto all = svc->GetCleanupLogs(bg, 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].RepoPath, "/r2") << "newest first";
  EXPECT_EQ((*all)[2].Error, "blob missing");
  EXPECT_TRUE((*all)[2].DryRun);
  EXPECT_EQ((*all)[3].BlobsRemoved, 10);
  EXPECT_EQ((*all)[3].BytesFreed, 1000);
  EXPECT_EQ(svc->GetCleanupLogs(bg, 2)->size(), 2u);

  // An empty path or action means no filter on it. Two gc rows match, so a limit of 1 gives Total
  // 2, one item and more to come.
  auto gc = svc->ListCleanupLogs(bg, "", "gc", 1, 0);
  ASSERT_TRUE(gc.ok());
  EXPECT_EQ(gc->Total, 2);
  ASSERT_EQ(gc->Items.size(), 1u);
  EXPECT_TRUE(gc->HasMore);
  auto r1gc = svc->ListCleanupLogs(bg, "/r1", "gc", 0, 0);
  ASSERT_TRUE(r1gc.ok());
  ASSERT_EQ(r1gc->Items.size(), 1u);
  EXPECT_FALSE(r1gc->HasMore);
  EXPECT_EQ(base::JsonEncode(cfg::ToJson(r1gc->Items[0])).find("\"error\""), std::string::npos);

  auto none = svc->ListCleanupLogs(bg, "/nowhere", "", 0, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(base::JsonEncode(cfg::ToJson(*none)), R"({"items":[],"total":0,"has_more":false})");
}

TEST_F(LogServiceTest, CleanupLogDefaultLimitIsFifty) {
  StartService();
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(svc->WriteCleanupLog(bg, "/r", "gc", i, 0, false, "").ok());
  EXPECT_EQ(svc->GetCleanupLogs(bg, -1)->size(), 50u);
  auto page = svc->ListCleanupLogs(bg, "/r", "", 0, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Items.size(), 50u);
  EXPECT_TRUE(page->HasMore);
}

TEST_F(LogServiceTest, ReadFailuresAreReturned) {
  StartService();
  // Closing first ends the consumer before its table disappears, so only the direct calls below
  // meet the missing tables.
  svc->Close();
  ASSERT_TRUE(t.db->Exec(bg, "DROP TABLE cleanup_logs").ok());
  ASSERT_TRUE(t.db->Exec(bg, "ALTER TABLE activity_logs RENAME TO activity_logs_gone").ok());
  auto list = svc->List(bg, {});
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message().rfind("count logs: ", 0), 0u) << list.error().message();
  EXPECT_FALSE(svc->GetLogStats(bg, 0).ok());
  EXPECT_FALSE(svc->PurgeOld(bg, 1).ok());
  EXPECT_FALSE(svc->UpdateSnapshotTime(bg, 1, 1).ok());
  EXPECT_FALSE(svc->WriteCleanupLog(bg, "/r", "gc", 0, 0, false, "").ok());
  EXPECT_FALSE(svc->GetCleanupLogs(bg, 1).ok());
  EXPECT_FALSE(svc->ListCleanupLogs(bg, "", "", 1, 0).ok());
}

TEST(LogServiceRealClockTest, BatchesAndTimerRunOnTheSystemClock) {
  TestDB t;
  ASSERT_NE(t.db, nullptr);
  auto svc = NewLogService(t.db);
  // 17 is one full batch of 16 plus one entry that has to wait for the 500 ms timer, here in real
  // time.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(svc->WriteEntry(bg, Entry(1, "real")).ok());
  EXPECT_TRUE(Eventually([&] { return t.Count("SELECT COUNT(*) FROM activity_logs") == 17; }))
      << "the full batch at once and the last entry when the timer runs out";
  svc->Close();
}

TEST(LogBusyErrorTest, RecognisesBusyTexts) {
  // The error is recognised by its text, and either phrase alone is enough.
  EXPECT_TRUE(isLogBusyError(base::Error("exec: SQLITE_BUSY (5)")));
  EXPECT_TRUE(isLogBusyError(base::Error("database is locked")));
  EXPECT_FALSE(isLogBusyError(base::Error("no such table: activity_logs")));
}

}  // namespace
}  // namespace tarnel::services
