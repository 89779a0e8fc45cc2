// The configuration database: opening it with its fixed connection
// settings, the busy retry around writes, closing it, and its migrations.
//
// One pool exists per process; the composition root owns it, every
// repository object holds it, and only Close closes it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

struct DatabaseOptions {
  std::string Path;
  bool WAL = true;
  std::chrono::milliseconds BusyTimeout{60000};
  int MaxOpenConns = 4;
  int MaxIdleConns = 2;
  std::chrono::seconds ConnMaxIdleTime{30};
  std::chrono::seconds ConnMaxLifetime{3600};
  std::string Synchronous = "NORMAL";
  int64_t CacheSize = -64000;
  std::string TempStore = "MEMORY";
  int64_t MmapSize = 67108864;
};

DatabaseOptions DefaultDBConfig();
base::Result<std::shared_ptr<DB>> Open(const DatabaseOptions& opts);
// Folds the write-ahead log back into the file (errors ignored), then
// closes the pool.
base::Status Close(const std::shared_ptr<DB>& db);

// Busy: result code 5, or a text with "SQLITE_BUSY", "database is locked"
// or "(5)".
bool isBusyError(const base::Status& err);
// Up to 3 attempts of a write that meets a busy database, waiting 0.5 s,
// 1 s and 1.5 s after the busy failures; other errors return at once.
base::Status withRetry(const base::Context& ctx, const std::function<base::Status()>& op,
                       base::Clock& clock = *base::SystemClock());

// Info-level line with component "db".
template <class... A>
void mustLog(std::string_view format, const A&... args) {
  base::Log().Info(base::Format(format, args...), {{"component", "db"}});
}

// One schema version.
struct Migration {
  int Version = 0;
  std::string Description;
  std::vector<std::string> Statements;
  std::string Checksum;  // fixed expected checksum; empty: computed
  std::vector<std::string> AcceptedChecksums;

  std::string Expected() const;
  bool matchesStored(const std::string& stored) const;
};

// The migrations of this build, in ascending order.
const std::vector<Migration>& migrations();
// First 16 hex digits of SHA-256 over each statement followed by a zero byte.
std::string computeChecksum(const std::vector<std::string>& statements);
bool isAlreadyExistsError(const base::Error& err);
bool isUniqueConstraintError(const base::Error& err);

base::Status RunMigrations(DB& db);
// The same over a given list (tests migrate step by step with it).
base::Status RunMigrationList(DB& db, const std::vector<Migration>& list);
base::Status verifyAppliedMigrations(DB& db, const std::vector<Migration>& list);

}  // namespace tarnel::sqlite
