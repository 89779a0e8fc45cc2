// Shared fixtures of the configuration-database tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/database.h"

namespace tarnel::sqlite::testing {

using base::testing::TempDir;

// Records log lines while alive.
using base::testing::CaptureLog;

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
                   out.push_back(r.Text(0) + " " + r.Text(1) + ": " + r.Text(2));
                   return base::Status();
                 });
  return out;
}

inline int64_t Count(DB& db, const std::string& sql, Args args = {}) {
  int64_t n = -1;
  (void)db.QueryRow(base::Context::Background(), sql, args, [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::Status();
  });
  return n;
}

}  // namespace tarnel::sqlite::testing
