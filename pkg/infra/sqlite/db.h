// A thin RAII layer over SQLite: a bounded connection pool with the pragmas
// of the configuration database on every connection, prepared statements
// cached per connection, typed parameters and columns, and transactions that
// roll back unless committed.
//
// Every statement binds its values as parameters; SQL text is never built
// from values. A DB may be used from any number of tasks at once; a Tx
// belongs to the task that began it. Statements stop when their context
// ends (the context's error is returned).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

struct sqlite3_stmt;

namespace tarnel::sqlite {

// No row matched a QueryRow.
inline const base::ErrorKind ErrNoRows{"sql: no rows in result set"};
// The pool is closed.
inline const base::ErrorKind ErrDBClosed{"sql: database is closed"};

// The SQLite result codes of a failed statement, attached to its error.
struct SqliteCode {
  int primary = 0;
  int extended = 0;
};
// The primary result code in an error's chain, or 0.
int ErrorCode(const base::Error& err);

// One bound parameter.
class Arg {
 public:
  Arg(std::nullptr_t) : v_(nullptr) {}                                   // NOLINT
  Arg(int v) : v_(static_cast<int64_t>(v)) {}                            // NOLINT
  Arg(long v) : v_(static_cast<int64_t>(v)) {}                           // NOLINT
  Arg(long long v) : v_(static_cast<int64_t>(v)) {}                      // NOLINT
  Arg(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}                   // NOLINT
  Arg(double v) : v_(v) {}                                               // NOLINT
  Arg(const char* v) : v_(std::string_view(v)) {}                        // NOLINT
  Arg(std::string_view v) : v_(v) {}                                     // NOLINT
  Arg(const std::string& v) : v_(std::string_view(v)) {}                 // NOLINT
  Arg(base::ByteView v) : v_(v) {}                                       // NOLINT
  Arg(const base::Bytes& v) : v_(base::ByteView(v.data(), v.size())) {}  // NOLINT
  const auto& value() const { return v_; }

 private:
  std::variant<std::nullptr_t, int64_t, double, std::string_view, base::ByteView> v_;
};

// The parameters of one statement, in order: a braced list at the call, or
// a vector the caller builds when the values are put together in steps.
// Args only refers to the values; they must live until the call returns.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Arg> list) : args_(list.begin(), list.size()) {}  // NOLINT
  Args(const std::vector<Arg>& list) : args_(list) {}                          // NOLINT
  const Arg* begin() const { return args_.data(); }
  const Arg* end() const { return args_.data() + args_.size(); }
  size_t size() const { return args_.size(); }

 private:
  std::span<const Arg> args_;
};

// The current row of a query; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  int64_t Int(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  double Real(int col) const;
  // NULL reads as empty text.
  std::string Text(int col) const;
  base::Bytes Blob(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3_stmt* s_;
};
using RowFn = std::function<base::Status(const Row&)>;

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;
};

struct PoolOptions {
  std::string Path;
  std::chrono::milliseconds BusyTimeout{60000};
  bool WAL = true;
  std::string Synchronous = "NORMAL";
  int64_t CacheSize = -64000;
  std::string TempStore = "MEMORY";
  int64_t MmapSize = 67108864;
  int MaxOpenConns = 4;
  int MaxIdleConns = 2;
  std::chrono::seconds ConnMaxIdleTime{30};
  std::chrono::seconds ConnMaxLifetime{3600};
};

class Conn;
class Pool;

// Statements on one connection: the pool's (any free connection per call)
// or a transaction's.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args = {}) = 0;
  // Calls fn for every row; an error from fn stops the query and is returned.
  virtual base::Status Query(const base::Context& ctx, std::string_view sql, Args args, const RowFn& fn) = 0;
  // Calls fn for the first row; ErrNoRows when there is none.
  base::Status QueryRow(const base::Context& ctx, std::string_view sql, Args args, const RowFn& fn);
  // The first column of the first row as an integer, for counts shown as
  // figures: 0 when the query fails or gives no row.
  int64_t CountOrZero(const base::Context& ctx, std::string_view sql, Args args);
};

// A transaction: rolled back on destruction unless Commit succeeded.
class Tx : public Querier {
 public:
  ~Tx() override;
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args = {}) override;
  base::Status Query(const base::Context& ctx, std::string_view sql, Args args, const RowFn& fn) override;
  base::Status Commit();
  base::Status Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool done_ = false;
};

class DB : public Querier {
 public:
  static base::Result<std::shared_ptr<DB>> Open(const PoolOptions& opts);
  ~DB() override;

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args = {}) override;
  base::Status Query(const base::Context& ctx, std::string_view sql, Args args, const RowFn& fn) override;
  // Begins a write transaction (BEGIN IMMEDIATE).
  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx);
  // Checks that a connection can be opened and answers.
  base::Status Ping(const base::Context& ctx);
  // Closes every connection; later calls fail with ErrDBClosed.
  base::Status Close();

  // Connections open right now (in use and idle).
  int OpenConnections() const;

 private:
  explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace tarnel::sqlite
