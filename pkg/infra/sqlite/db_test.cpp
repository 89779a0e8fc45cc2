#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

TEST(OpenTest, CreatesTheFolderAndAppliesPragmasOnEveryConnection) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/db/tarnel.db");
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(std::filesystem::exists(d.path().string() + "/db/tarnel.db"));
  // A transaction holds the first connection, so the reads below run on a
  // second one: it must carry the pragmas as well.
  std::vector<std::unique_ptr<Tx>> held;
  // The write transaction stays open in the vector, so its connection cannot return to the pool
  // during the reads.
  held.push_back(std::move(*db->Begin(bg)));
  std::string mode;
  int64_t fk = -1, busy = -1, cache = 0;
  ASSERT_TRUE(db->QueryRow(bg, "PRAGMA journal_mode", {}, [&](const Row& r) -> base::Status {
                  mode = r.Text(0);
                  return base::Status();
                }).ok());
  fk = testing::Count(*db, "PRAGMA foreign_keys");
  busy = testing::Count(*db, "PRAGMA busy_timeout");
  cache = testing::Count(*db, "PRAGMA cache_size");
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(busy, 60000);
  // SQLite reads a negative cache size as KiB, so this is 64000 KiB and not a number of pages.
  EXPECT_EQ(cache, -64000);
  // SQLite reports temp_store as a number, and 2 stands for MEMORY.
  EXPECT_EQ(testing::Count(*db, "PRAGMA temp_store"), 2);
  EXPECT_EQ(testing::Count(*db, "PRAGMA journal_size_limit"), 67108864);
  held.clear();
}

// The database and the journal files SQLite makes beside it are private,
// whatever the process's umask, and a file left with a wider mode is
// narrowed at the next open.
TEST(OpenTest, DatabaseAndJournalFilesArePrivate) {
  TempDir d;
  const std::string path = (d.path() / "db" / "tarnel.db").string();
  auto mode = [](const std::string& p) {
    struct stat st {};
    // A missing file gives -1, which equals no mode, so the checks on the journal files also prove
    // that they exist.
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  };
  // With umask 022 a file created with the usual 0666 would end up as 0644, so seeing 0600 shows
  // that the mode was set on purpose.
  const mode_t old = ::umask(022);
  {
    auto db = OpenAt(path);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (v TEXT)").ok());
    // The write puts content in the write-ahead log, so the -wal and -shm files are there to be
    // examined while the database is open.
    ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES ('secret')").ok());
    EXPECT_EQ(mode(path), 0600);
    EXPECT_EQ(mode(path + "-wal"), 0600);
    EXPECT_EQ(mode(path + "-shm"), 0600);
    ASSERT_TRUE(db->Close().ok());
  }
  ::chmod(path.c_str(), 0644);
  {
    auto db = OpenAt(path);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(mode(path), 0600);
  }
  ::umask(old);
}

TEST(OpenTest, FileInPlaceOfTheFolderFails) {
  TempDir d;
  // The temporary stream closes at the end of the statement, leaving a regular file named db where
  // the open needs a folder.
  std::ofstream(d.path().string() + "/db") << "x";
  DatabaseOptions o = DefaultDBConfig();
  o.Path = d.path().string() + "/db/tarnel.db";
  auto db = Open(o);
  ASSERT_FALSE(db.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own wording free.
  EXPECT_EQ(db.error().message().rfind("create db directory: ", 0), 0u);
}

TEST(OpenTest, DefaultsMatchTheSettings) {
  // The path is empty by default, so a caller sets it before opening, as the test above does.
  DatabaseOptions o = DefaultDBConfig();
  EXPECT_EQ(o.Path, "");
  EXPECT_TRUE(o.WAL);
  EXPECT_EQ(o.BusyTimeout, 60s);
  EXPECT_EQ(o.MaxOpenConns, 4);
  EXPECT_EQ(o.MaxIdleConns, 2);
  EXPECT_EQ(o.ConnMaxIdleTime, 30s);
  EXPECT_EQ(o.ConnMaxLifetime, 3600s);
  EXPECT_EQ(o.MmapSize, 67108864);
}

TEST(DBTest, ParametersAreBoundNotSpliced) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, b BLOB, r REAL, n INTEGER)").ok());
  // If this were pasted into the SQL, its quote would end the literal and the rest would run as a
  // statement. Bound as a value, it must come back unchanged.
  const std::string evil = "x'); DROP TABLE t; --";
  // One value of each kind is bound: text, a blob that starts with a zero byte, a real and NULL.
  // The zero byte would cut the blob short if it were handled as a C string.
  auto r = db->Exec(bg, "INSERT INTO t (s, b, r, n) VALUES (?, ?, ?, ?)", {evil, base::Bytes{0, 1, 2}, 1.5, nullptr});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->LastInsertID, 1);
  EXPECT_EQ(r->RowsAffected, 1);
  std::string s;
  base::Bytes b;
  double real = 0;
  bool null = false;
  ASSERT_TRUE(db->QueryRow(bg, "SELECT s, b, r, n FROM t WHERE id = ?", {1}, [&](const Row& row) -> base::Status {
                  s = row.Text(0);
                  b = row.Blob(1);
                  real = row.Real(2);
                  null = row.IsNull(3);
                  return base::Status();
                }).ok());
  EXPECT_EQ(s, evil);
  EXPECT_EQ(b, (base::Bytes{0, 1, 2}));
  EXPECT_EQ(real, 1.5);
  EXPECT_TRUE(null);
  // The table holds only id 1, so asking for id 2 gives no row, and the lambda is never called.
  EXPECT_TRUE(base::Is(db->QueryRow(bg, "SELECT s FROM t WHERE id = ?", {2}, [](const Row&) { return base::Status(); }),
                       ErrNoRows));
  EXPECT_FALSE(db->Exec(bg, "INSERT INTO t (s) VALUES (?)", {}).ok());  // missing argument
  auto bad = db->Exec(bg, "INSERT INTO nope VALUES (1)");
  ASSERT_FALSE(bad.ok());
  // The number in parentheses is SQLite's primary result code, here 1 for a general error. The
  // isBusyError table below uses messages of the same shape.
  EXPECT_EQ(bad.error().message(), "no such table: nope (1)");
}

TEST(DBTest, ParametersFromAVectorBindInOrder) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (a TEXT, b INTEGER, c BLOB, d TEXT)").ok());
  // Built in steps, as a caller that shares the leading columns would.
  const std::string text = "first";
  const base::Bytes blob{9, 8};
  // Arg keeps a view of text and not a copy, so text and blob are named locals that outlive the
  // Exec call.
  std::vector<Arg> args{text, 7};
  args.push_back(blob);
  args.push_back(nullptr);
  auto r = db->Exec(bg, "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)", args);
  ASSERT_TRUE(r.ok()) << r.error().message();

  std::string a;
  int64_t b = 0;
  base::Bytes c;
  bool d_null = false;
  // The values follow the order of the placeholders in the WHERE clause, b and then a, and not the
  // order of the columns.
  std::vector<Arg> where{7, "first"};
  // Reading through a Tx covers the vector form on the second Querier implementation as well.
  auto tx = db->Begin(bg);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)
                  ->QueryRow(bg, "SELECT a, b, c, d FROM t WHERE b = ? AND a = ?", where,
                             [&](const Row& row) -> base::Status {
                               a = row.Text(0);
                               b = row.Int(1);
                               c = row.Blob(2);
                               d_null = row.IsNull(3);
                               return base::Status();
                             })
                  .ok());
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, 7);
  EXPECT_EQ(c, (base::Bytes{9, 8}));
  EXPECT_TRUE(d_null);

  // The count is checked for a vector as for a braced list.
  auto missing = db->Exec(bg, "INSERT INTO t (a, b) VALUES (?, ?)", std::vector<Arg>{"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "sql: expected 2 arguments, got 1");
  // One value too many is refused just like one too few.
  EXPECT_FALSE(db->Exec(bg, "INSERT INTO t (a) VALUES (?)", std::vector<Arg>{"x", "y"}).ok());
  // Only the first insert counts; the two refused ones left no row.
  EXPECT_EQ(testing::Count(*db, "SELECT COUNT(*) FROM t"), 1);
}

TEST(DBTest, TransactionRollsBackUnlessCommitted) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (v INTEGER)").ok());
  {
    // The unique_ptr inside this result owns the Tx, so the end of the block destroys it and rolls
    // the insert back.
    auto tx = db->Begin(bg);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO t VALUES (?)", {1}).ok());
    // Leaving the scope without Commit is an early return.
  }
  EXPECT_EQ(testing::Count(*db, "SELECT COUNT(*) FROM t"), 0);
  auto tx = db->Begin(bg);
  ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO t VALUES (?)", {2}).ok());
  ASSERT_TRUE((*tx)->Commit().ok());
  // A committed Tx accepts no further statements. The final count of 1 is the row with 2: the row
  // with 1 was rolled back and the row with 3 was refused.
  EXPECT_FALSE((*tx)->Exec(bg, "INSERT INTO t VALUES (3)").ok());
  EXPECT_EQ(testing::Count(*db, "SELECT COUNT(*) FROM t"), 1);
}

TEST(DBTest, CountOrZeroReadsTheFirstColumnAndTurnsFailuresIntoZero) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (v INTEGER)").ok());
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (1), (5), (9)").ok());
  struct Case {
    const char* name;
    std::string sql;
    std::vector<Arg> args;
    int64_t want;
  } cases[] = {
      {"count with bound values", "SELECT COUNT(*) FROM t WHERE v > ? AND v < ?", {1, 10}, 2},
      {"first row only", "SELECT v FROM t ORDER BY v DESC", {}, 9},
      {"no row", "SELECT v FROM t WHERE v > ?", {100}, 0},
      {"failing query", "SELECT COUNT(*) FROM missing_table", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(db->CountOrZero(bg, c.sql, c.args), c.want) << c.name;
}

TEST(DBTest, PoolNeverOpensMoreThanFourConnections) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (v INTEGER)").ok());
  std::vector<std::unique_ptr<Tx>> txs;
  // The open transaction takes one of the four connections, so at most three of the six readers
  // can run beside it and the others must wait for a free one.
  auto first = db->Begin(bg);
  ASSERT_TRUE(first.ok());
  // Readers beside the writer: four connections in use.
  std::atomic<int> peak{0};
  std::vector<std::thread> th;
  std::atomic<bool> release{false};
  for (int i = 0; i < 6; ++i) {
    th.emplace_back([&] {
      (void)db->Query(bg, "SELECT 1", {}, [&](const Row&) -> base::Status {
        peak = std::max(peak.load(), db->OpenConnections());
        while (!release.load()) std::this_thread::yield();
        return base::Status();
      });
    });
  }
  EXPECT_TRUE(base::testing::WaitUntil([&] { return db->OpenConnections() >= 4; }));
  EXPECT_EQ(db->OpenConnections(), 4);
  // Readers must be released before the joins, since those still spinning in their callbacks would
  // never finish.
  release = true;
  ASSERT_TRUE((*first)->Commit().ok());
  for (auto& t : th) t.join();
  EXPECT_LE(peak.load(), 4);
  EXPECT_LE(db->OpenConnections(), 2);  // at most two stay idle
}

TEST(DBTest, CancelledContextStopsTheStatement) {
  TempDir d;
  auto db = OpenAt(d.path().string() + "/t.db");
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  // The SQL is valid, so only the context cancelled beforehand can make this fail.
  auto r = db->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

TEST(CloseTest, NothingLeftInTheWriteAheadLog) {
  TempDir d;
  const std::string path = d.path().string() + "/t.db";
  auto db = OpenAt(path);
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (v TEXT)").ok());
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (?)", {"kept"}).ok());
  ASSERT_TRUE(Close(db).ok());
  EXPECT_FALSE(db->Exec(bg, "SELECT 1").ok());
  // The log may be gone or merely empty. The existence test comes first because file_size throws
  // for a missing file.
  EXPECT_TRUE(!std::filesystem::exists(path + "-wal") || std::filesystem::file_size(path + "-wal") == 0);
  // Reading the file alone, with the log removed, finds the row.
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  // With the log deleted, a row found here can only have come from the main database file.
  auto again = OpenAt(path);
  EXPECT_EQ(testing::Count(*again, "SELECT COUNT(*) FROM t WHERE v = ?", {"kept"}), 1);
}

TEST(IsBusyErrorTest, Table) {
  EXPECT_FALSE(isBusyError(base::Status()));
  EXPECT_TRUE(isBusyError(base::Error("database is locked")));
  EXPECT_TRUE(isBusyError(base::Error("SQLITE_BUSY: x")));
  // The code in parentheses is enough when the text says nothing about a lock: 5 is SQLITE_BUSY,
  // while the 1 in the last case is not.
  EXPECT_TRUE(isBusyError(base::Error("step failed (5)")));
  // The message gives no hint, so the attached code must decide. 517 is SQLITE_BUSY_SNAPSHOT,
  // which is 5 + 2 * 256, an extended form of 5.
  EXPECT_TRUE(isBusyError(base::Error::WithPayload("x", SqliteCode{5, 517})));
  EXPECT_FALSE(isBusyError(base::Error("no such table: t (1)")));
}

// Waits (real time, bounded) until the operation has been called n times and
// its caller sleeps on the clock again.
void AwaitCall(const std::atomic<int>& calls, int n, base::FakeClock& clock) {
  ASSERT_TRUE(base::testing::WaitUntil([&] { return calls.load() >= n; }));
  // An exact count catches an extra attempt that the wait above, which accepts n or more, would
  // let through.
  ASSERT_EQ(calls.load(), n);
  // If the clock moved before the sleep began, the sleeper would count its full wait from the
  // later time and the test would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
}

TEST(WithRetryTest, NonBusyErrorIsReturnedAtOnce) {
  base::FakeClock clock;
  int calls = 0;
  // This runs on the test's own thread with nobody to advance the clock, so returning at all shows
  // that no wait took place.
  base::Status st = withRetry(
      bg,
      [&] {
        ++calls;
        return base::Status(base::Error("no such table: x"));
      },
      clock);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.message(), "no such table: x");
}

TEST(WithRetryTest, BusyTwiceThenSuccessWaitsHalfAndOneSecond) {
  base::FakeClock clock;
  const base::Time start = clock.Now();
  std::atomic<int> calls{0};
  // Starting from an error means that the success check below passes only if withRetry really
  // returned success.
  base::Status result = base::Error("unset");
  std::thread t([&] {
    result = withRetry(
        bg,
        [&]() -> base::Status {
          if (++calls < 3) return base::Error("database is locked");
          return base::Status();
        },
        clock);
  });
  AwaitCall(calls, 1, clock);
  clock.Advance(500ms);
  AwaitCall(calls, 2, clock);
  // The second wait is one second, so after 999 ms the count must still be 2; the last millisecond
  // starts the third attempt. In total 500 + 999 + 1 = 1500 ms pass.
  clock.Advance(999ms);
  EXPECT_EQ(calls.load(), 2);
  clock.Advance(1ms);
  t.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(clock.Now().Sub(start), 1500ms);
}

TEST(WithRetryTest, AlwaysBusyReturnsTheThirdErrorAfterThreeSeconds) {
  base::FakeClock clock;
  std::atomic<int> calls{0};
  base::Status result;
  std::thread t([&] {
    // Numbering the errors shows which attempt's error is returned.
    result = withRetry(
        bg, [&]() -> base::Status { return base::Error(base::Format("database is locked #%d", ++calls)); }, clock);
  });
  int n = 0;
  // There is a wait after the third failure too: 500 + 1000 + 1500 = 3000 ms pass before the
  // caller gets the error.
  for (auto wait : {500ms, 1000ms, 1500ms}) {
    AwaitCall(calls, ++n, clock);
    clock.Advance(wait);
  }
  t.join();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(result.message(), "database is locked #3");
}

TEST(WithRetryTest, CancelDuringTheFirstWait) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(bg);
  int calls = 0;
  base::Status result;
  // ctx is a structured binding, and the init-capture gives the thread its own copy of it.
  std::thread t([&, ctx = ctx] {
    result = withRetry(
        ctx,
        [&] {
          ++calls;
          return base::Status(base::Error("database is locked"));
        },
        clock);
  });
  // Cancelling only once the thread sleeps makes the cancellation end the wait, after exactly one
  // call.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
  EXPECT_EQ(calls, 1);
  // The context's error replaces the busy error that started the wait.
  EXPECT_TRUE(base::Is(result, base::ErrCanceled));
}

TEST(WithRetryTest, RealBusyDatabaseCountsAsBusy) {
  TempDir d;
  const std::string path = d.path().string() + "/t.db";
  auto db = OpenAt(path);
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (v INTEGER)").ok());
  // Begin uses BEGIN IMMEDIATE, so the write lock is held from here on without any write.
  auto tx = db->Begin(bg);
  ASSERT_TRUE(tx.ok());
  // A second connection with no busy timeout meets the held write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  int rc = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  EXPECT_EQ(rc, SQLITE_BUSY);
  // The message is built before the handle is closed, because the text from sqlite3_errmsg belongs
  // to the connection. It has the form used above: text and then the code in parentheses.
  std::string msg = std::string(sqlite3_errmsg(other)) + " (" + std::to_string(rc) + ")";
  sqlite3_close(other);
  EXPECT_TRUE(isBusyError(base::Error(msg)));
}

}  // namespace
}  // namespace tarnel::sqlite
