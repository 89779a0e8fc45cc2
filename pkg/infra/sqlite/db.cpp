// The SQLite connection pool, statements and transactions.
#include "pkg/infra/sqlite/db.h"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "pkg/base/format.h"

namespace tarnel::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

// The low byte of a SQLite code is its primary code: 2067 (unique constraint) & 0xff gives 19. The
// text ends with that number in brackets, and isBusyError searches for "(5)" in it. Without a
// connection the message comes from the code alone.
base::Error SqlError(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error::WithPayload(base::Format("%s (%d)", msg, rc & 0xff), SqliteCode{rc & 0xff, ext});
}

}  // namespace

// Gives 0 for errors that carry no SQLite code, such as a context error or ErrNoRows.
int ErrorCode(const base::Error& err) {
  const SqliteCode* c = base::As<SqliteCode>(err);
  return c ? c->primary : 0;
}

int64_t Row::Int(int col) const { return sqlite3_column_int64(s_, col); }
double Row::Real(int col) const { return sqlite3_column_double(s_, col); }
bool Row::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
std::string Row::Text(int col) const {
  // The text must be fetched before its size, because sqlite3_column_text may convert the value
  // and sqlite3_column_bytes then reports the converted length. Using that length keeps embedded
  // zero bytes. NULL reads as an empty string, so callers that care must ask IsNull.
  const unsigned char* t = sqlite3_column_text(s_, col);
  if (!t) return std::string();
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}
base::Bytes Row::Blob(int col) const {
  const void* b = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (!b || n <= 0) return base::Bytes();
  const auto* p = static_cast<const uint8_t*>(b);
  return base::Bytes(p, p + n);
}

// One SQLite connection with its prepared-statement cache.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db), opened_(Clock::now()), last_used_(opened_) {}
  ~Conn() {
    // Statements are finalized first, because sqlite3_close_v2 keeps a connection alive for as
    // long as it has unfinalized statements.
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* raw() const { return db_; }
  Clock::time_point opened() const { return opened_; }
  Clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = Clock::now(); }

  // Runs one statement; rows go to fn when it is set.
  base::Status Run(const base::Context& ctx, std::string_view sql, Args args, const RowFn* fn, ExecResult* result) {
    if (ctx.Done()) return ctx.Err();
    sqlite3_stmt* st = nullptr;
    // The exact SQL text is the cache key and entries stay until the connection closes. Values
    // should therefore go through ? parameters; building them into the text would add a new
    // statement for each value.
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) {
      st = it->second;
    } else {
      int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
      if (rc != SQLITE_OK) return SqlError(db_, rc);
      if (!st) return base::Status();  // only white space or a comment
      cache_.emplace(std::string(sql), st);
    }
    // Runs on every way out from here, including errors. The reset ends the statement's hold on
    // the database and makes it reusable, clearing the bindings drops the copied values, and
    // removing the progress handler matters because it points to a context that may not outlive
    // this call.
    struct Reset {
      sqlite3_stmt* st;
      sqlite3* db;
      ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
      }
    } reset{st, db_};

    // SQLite numbers parameters from 1. Text and blobs are bound as SQLITE_TRANSIENT, so SQLite
    // makes its own copy of them.
    int idx = 1;
    for (const Arg& a : args) {
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              return sqlite3_bind_null(st, idx);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(st, idx, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(st, idx, v);
            } else if constexpr (std::is_same_v<T, std::string_view>) {
              return sqlite3_bind_text64(st, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
              // A null pointer would bind SQL NULL, so an empty blob passes a non-null pointer
              // with length 0 and is stored as an empty blob.
              return sqlite3_bind_blob64(st, idx, v.empty() ? "" : static_cast<const void*>(v.data()), v.size(),
                                         SQLITE_TRANSIENT);
            }
          },
          a.value());
      if (rc != SQLITE_OK) return SqlError(db_, rc);
      ++idx;
    }
    // Catches too few arguments: with two parameters and one argument idx ends at 2, and 1 differs
    // from 2. Unbound parameters would otherwise silently count as NULL. With too many, the extra
    // bind has already failed above.
    if (idx - 1 != sqlite3_bind_parameter_count(st)) {
      return base::Errorf("sql: expected %d arguments, got %d", sqlite3_bind_parameter_count(st), idx - 1);
    }

    // Long statements check the context now and then and stop when it ends.
    const base::Context* pctx = &ctx;
    sqlite3_progress_handler(
        db_, 1000, [](void* p) -> int { return static_cast<const base::Context*>(p)->Done() ? 1 : 0; },
        const_cast<base::Context*>(pctx));

    while (true) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        if (fn && *fn) {
          Row row(st);
          base::Status s = (*fn)(row);
          // An error from the callback ends the statement early and reaches the caller unchanged.
          if (!s.ok()) return s;
        }
        continue;
      }
      if (rc == SQLITE_DONE) break;
      // An interrupt raised by the progress handler is reported as the context's own error, not as
      // a SQL failure.
      if (rc == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
      return SqlError(db_, rc);
    }
    if (result) {
      // Both values belong to the connection, not the statement, so they are read before another
      // statement can run on it.
      result->RowsAffected = sqlite3_changes64(db_);
      result->LastInsertID = sqlite3_last_insert_rowid(db_);
    }
    return base::Status();
  }

  // Runs SQL text without parameters and without caching (pragmas, BEGIN).
  base::Status Plain(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      return base::Error::WithPayload(base::Format("%s (%d)", msg, rc & 0xff),
                                      SqliteCode{rc & 0xff, sqlite3_extended_errcode(db_)});
    }
    return base::Status();
  }

 private:
  sqlite3* db_;
  Clock::time_point opened_;
  Clock::time_point last_used_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// The bounded set of connections.
class Pool {
 public:
  explicit Pool(PoolOptions o) : opts_(std::move(o)) {}

  // Hands out a connection that the caller owns alone until Release. It prefers an idle one, opens
  // a new one while below the limit, and otherwise waits. Each wake-up checks everything again
  // from the top, so closing the pool or ending the context also ends the wait.
  base::Result<std::unique_ptr<Conn>> Acquire(const base::Context& ctx) {
    // Registered before the lock is taken, and destroyed after it is released, since the callback
    // locks the same mutex. Locking there means that a notification cannot fall between the Done
    // check and the wait.
    base::DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      if (closed_) return base::Error(ErrDBClosed);
      if (ctx.Done()) return ctx.Err().error();
      DropExpiredLocked();
      if (!idle_.empty()) {
        // The most recently used connection goes out first, so surplus ones stay untouched at the
        // front until they reach their idle limit.
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (open_ < opts_.MaxOpenConns) {
        // The slot is claimed before the lock is dropped for the slow open, so that parallel
        // callers cannot exceed MaxOpenConns. A failed open gives the slot back and wakes one
        // waiter to try it.
        ++open_;
        lk.unlock();
        auto c = OpenConn();
        if (!c.ok()) {
          lk.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      cv_.wait(lk);
    }
  }

  void Release(std::unique_ptr<Conn> c) {
    std::unique_ptr<Conn> drop;
    {
      std::lock_guard<std::mutex> lk(mu_);
      c->touch();
      bool expired = Clock::now() - c->opened() >= opts_.ConnMaxLifetime;
      // With MaxIdleConns at 2, four connections returned together leave two idle and two closed.
      // Those still out when the pool closes end here too, as closed_ is then set.
      if (closed_ || expired || static_cast<int>(idle_.size()) >= opts_.MaxIdleConns) {
        drop = std::move(c);
        --open_;
      } else {
        idle_.push_back(std::move(c));
      }
      // Wakes a waiter in both cases: either an idle connection is ready or a slot for a new one
      // is free.
      cv_.notify_one();
    }
    // `drop` closes outside the lock.
  }

  // Closes only the idle connections and does not wait for those in use. The swapped-out queue is
  // destroyed after the lock is released.
  base::Status Close() {
    std::deque<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
      cv_.notify_all();
    }
    return base::Status();
  }

  int Open() const {
    std::lock_guard<std::mutex> lk(mu_);
    return open_;
  }

 private:
  // The caller must hold mu_. There is no background timer: expired idle connections are dropped
  // when the next Acquire comes.
  void DropExpiredLocked() {
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->last_used() >= opts_.ConnMaxIdleTime || now - (*it)->opened() >= opts_.ConnMaxLifetime) {
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
  }

  base::Result<std::unique_ptr<Conn>> OpenConn() {
    sqlite3* raw = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, which relies on the pool giving
    // each connection to one user at a time.
    int rc = sqlite3_open_v2(opts_.Path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually returns a handle even when opening fails. The error is read from it first,
      // then it is closed.
      base::Error e = SqlError(raw, rc);
      sqlite3_close_v2(raw);
      return e;
    }
    auto c = std::make_unique<Conn>(raw);
    sqlite3_extended_result_codes(raw, 0);
    const std::string pragmas[] = {
        base::Format("PRAGMA busy_timeout = %d", static_cast<int64_t>(opts_.BusyTimeout.count())),
        base::Format("PRAGMA journal_mode = %s", opts_.WAL ? "WAL" : "DELETE"),
        base::Format("PRAGMA synchronous = %s", opts_.Synchronous),
        "PRAGMA foreign_keys = 1",
        base::Format("PRAGMA cache_size = %d", opts_.CacheSize),
        base::Format("PRAGMA temp_store = %s", opts_.TempStore),
        base::Format("PRAGMA mmap_size = %d", opts_.MmapSize),
        "PRAGMA journal_size_limit = 67108864",
    };
    for (const auto& p : pragmas) BASE_RETURN_IF_ERROR(c->Plain(p.c_str()));
    return c;
  }

  const PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  // Counts idle connections, those in use and those being opened.
  int open_ = 0;
  bool closed_ = false;
};

base::Status Querier::QueryRow(const base::Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  bool found = false;
  BASE_RETURN_IF_ERROR(Query(ctx, sql, args, [&](const Row& r) -> base::Status {
    // Further rows are skipped, not refused, and the statement still runs to its end. A query that
    // can match many rows should carry its own LIMIT.
    if (found) return base::Status();
    found = true;
    return fn(r);
  }));
  if (!found) return base::Error(ErrNoRows);
  return base::Status();
}

int64_t Querier::CountOrZero(const base::Context& ctx, std::string_view sql, Args args) {
  int64_t n = 0;
  base::Status st = QueryRow(ctx, sql, std::move(args), [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::Status();
  });
  return st.ok() ? n : 0;
}

base::Result<std::shared_ptr<DB>> DB::Open(const PoolOptions& opts) {
  return std::shared_ptr<DB>(new DB(std::make_shared<Pool>(opts)));
}

DB::~DB() { (void)pool_->Close(); }

namespace {
// Returns a connection to the pool when the call is done with it.
struct Lease {
  Pool& pool;
  std::unique_ptr<Conn> conn;
  ~Lease() {
    if (conn) pool.Release(std::move(conn));
  }
};
}  // namespace

base::Result<ExecResult> DB::Exec(const base::Context& ctx, std::string_view sql, Args args) {
  Lease l{*pool_, BASE_TRY(pool_->Acquire(ctx))};
  ExecResult r;
  BASE_RETURN_IF_ERROR(l.conn->Run(ctx, sql, args, nullptr, &r));
  return r;
}

// The callback runs while the connection is still leased, so a call to this DB from inside it
// needs a second connection.
base::Status DB::Query(const base::Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  Lease l{*pool_, BASE_TRY(pool_->Acquire(ctx))};
  return l.conn->Run(ctx, sql, args, &fn, nullptr);
}

base::Result<std::unique_ptr<Tx>> DB::Begin(const base::Context& ctx) {
  std::unique_ptr<Conn> c = BASE_TRY(pool_->Acquire(ctx));
  // IMMEDIATE takes the write lock at the start, so a busy database shows up here and not at a
  // later write within the transaction.
  base::Status s = c->Plain("BEGIN IMMEDIATE");
  if (!s.ok()) {
    pool_->Release(std::move(c));
    return s.error();
  }
  return std::unique_ptr<Tx>(new Tx(pool_, std::move(c)));
}

base::Status DB::Ping(const base::Context& ctx) {
  Lease l{*pool_, BASE_TRY(pool_->Acquire(ctx))};
  return l.conn->Run(ctx, "SELECT 1", {}, nullptr, nullptr);
}

base::Status DB::Close() { return pool_->Close(); }

int DB::OpenConnections() const { return pool_->Open(); }

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

// A transaction dropped without Commit is undone, which makes early error returns in callers roll
// back.
Tx::~Tx() {
  if (!done_) (void)Rollback();
}

base::Result<ExecResult> Tx::Exec(const base::Context& ctx, std::string_view sql, Args args) {
  if (done_) return base::Error("sql: transaction has already been committed or rolled back");
  ExecResult r;
  BASE_RETURN_IF_ERROR(conn_->Run(ctx, sql, args, nullptr, &r));
  return r;
}

base::Status Tx::Query(const base::Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  if (done_) return base::Error("sql: transaction has already been committed or rolled back");
  return conn_->Run(ctx, sql, args, &fn, nullptr);
}

base::Status Tx::Commit() {
  if (done_) return base::Error("sql: transaction has already been committed or rolled back");
  base::Status s = conn_->Plain("COMMIT");
  if (!s.ok()) {
    // A failed commit leaves the transaction open: undo it.
    (void)conn_->Plain("ROLLBACK");
  }
  // Set whatever the outcome, because the connection moves back to the pool and conn_ is null
  // afterwards. The done_ checks keep later calls away from it.
  done_ = true;
  pool_->Release(std::move(conn_));
  return s;
}

base::Status Tx::Rollback() {
  if (done_) return base::Error("sql: transaction has already been committed or rolled back");
  base::Status s = conn_->Plain("ROLLBACK");
  done_ = true;
  pool_->Release(std::move(conn_));
  return s;
}

}  // namespace tarnel::sqlite
