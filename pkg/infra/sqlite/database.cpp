// Opening, retrying against and closing the configuration database.
#include "pkg/infra/sqlite/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"

namespace tarnel::sqlite {

DatabaseOptions DefaultDBConfig() { return DatabaseOptions{}; }

base::Result<std::shared_ptr<DB>> Open(const DatabaseOptions& o) {
  std::filesystem::path parent = std::filesystem::path(o.Path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::Errorf("create db directory: %w", base::Error(ec.message()));
    std::filesystem::permissions(parent, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
  }
  // The database holds sealed secrets and password hashes: it is private
  // to its user. SQLite gives its journal, WAL and shared-memory files the
  // mode of the database file, so creating that one 0600 covers them; files
  // an older version left with a wider mode are narrowed.
  if (!o.Path.empty() && o.Path != ":memory:" && o.Path.rfind("file:", 0) != 0) {
    int fd = ::open(o.Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Errorf("open database: %s: %s", o.Path, base::ErrnoText(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::chmod((o.Path + suffix).c_str(), 0600);
  }
  PoolOptions p;
  p.Path = o.Path;
  p.BusyTimeout = o.BusyTimeout;
  p.WAL = o.WAL;
  p.Synchronous = o.Synchronous;
  p.CacheSize = o.CacheSize;
  p.TempStore = o.TempStore;
  p.MmapSize = o.MmapSize;
  p.MaxOpenConns = o.MaxOpenConns;
  p.MaxIdleConns = o.MaxIdleConns;
  p.ConnMaxIdleTime = o.ConnMaxIdleTime;
  p.ConnMaxLifetime = o.ConnMaxLifetime;
  auto db = DB::Open(p);
  if (!db.ok()) return base::Errorf("open database: %w", db.error());
  base::Status ping = (*db)->Ping(base::Context::Background());
  if (!ping.ok()) {
    (void)(*db)->Close();
    return base::Errorf("ping database: %w", ping.error());
  }
  return *db;
}

base::Status Close(const std::shared_ptr<DB>& db) {
  (void)db->Exec(base::Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)");
  return db->Close();
}

bool isBusyError(const base::Status& err) {
  if (err.ok()) return false;
  if (ErrorCode(err.error()) == 5) return true;
  const std::string& m = err.error().message();
  return m.find("SQLITE_BUSY") != std::string::npos || m.find("database is locked") != std::string::npos ||
         m.find("(5)") != std::string::npos;
}

base::Status withRetry(const base::Context& ctx, const std::function<base::Status()>& op, base::Clock& clock) {
  base::Status last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    last = op();
    if (last.ok() || !isBusyError(last)) return last;
    if (!clock.Sleep(ctx, std::chrono::milliseconds(500) * attempt)) return ctx.Err();
  }
  return last;
}

}  // namespace tarnel::sqlite
