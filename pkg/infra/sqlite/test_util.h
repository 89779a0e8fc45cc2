// Shared fixtures of the configuration-database tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/infra/sqlite/database.h"

namespace tarnel::sqlite::testing {

// Owns one directory for the lifetime of the object. Anything opened inside it should be closed
// before the object goes out of scope, because the destructor deletes the whole tree.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place and returns the same pointer, so the template
    // must be a writable array. path_ takes its copy before the array goes away.
    char tmpl[] = "/tmp/sqlite_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Records log lines while alive.
class CaptureLog {
 public:
  class Handler : public base::LogHandler {
   public:
    // Accepts every level, so debug records are captured too.
    bool Enabled(base::LogLevel) const override { return true; }
    void Handle(const base::LogRecord& r) override {
      // Log calls can come from background tasks while a test is counting, so both sides take mu.
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(base::FormatLogText(r));
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  // prev_ is declared before h_ and saved before the swap; the destructor puts that logger back.
  CaptureLog() : prev_(base::Log()), h_(std::make_shared<Handler>()) { base::SetDefaultLogger(base::Logger(h_)); }
  ~CaptureLog() { base::SetDefaultLogger(prev_); }
  size_t Count(std::string_view needle) {
    std::lock_guard<std::mutex> lk(h_->mu);
    size_t n = 0;
    // Adds one per matching line, not per occurrence: a line holding the needle twice still counts
    // once.
    for (const auto& l : h_->lines) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  base::Logger prev_;
  std::shared_ptr<Handler> h_;
};

// Gives nullptr when the database cannot be opened, so a caller must check before dereferencing.
inline std::shared_ptr<DB> OpenAt(const std::string& path) {
  DatabaseOptions o = DefaultDBConfig();
  o.Path = path;
  auto db = Open(o);
  if (!db.ok()) return nullptr;
  return *db;
}

// "type name: sql" of every schema object, sorted, for comparing schemas.
inline std::vector<std::string> SchemaOf(DB& db) {
  std::vector<std::string> out;
  (void)db.Query(base::Context::Background(),
                 "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name", {},
                 [&](const Row& r) -> base::Status {
                   // SQLite stores a NULL sql for the indexes it creates itself, and COALESCE
                   // turns that into an empty text. Such an entry still appears, ending after the
                   // colon.
                   out.push_back(r.Text(0) + " " + r.Text(1) + ": " + r.Text(2));
                   return base::Status();
                 });
  return out;
}

inline int64_t Count(DB& db, const std::string& sql, Args args = {}) {
  // Stays -1 when the query fails or yields no row, which keeps a failure apart from a real count
  // of 0.
  int64_t n = -1;
  (void)db.QueryRow(base::Context::Background(), sql, args, [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::Status();
  });
  return n;
}

}  // namespace tarnel::sqlite::testing
