// Read-only copies of user database files with VACUUM INTO.
#include "pkg/infra/sqlite/file_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/format.h"

namespace tarnel::sqlite {

namespace {

// Copies a database through a read-only connection, which this handle closes on every return path.
// VacuumInto opens the source, claims the target, then runs one statement that the context can
// interrupt.
struct Handle {
  sqlite3* db = nullptr;
  ~Handle() {
    if (db) sqlite3_close_v2(db);
  }
};

base::Status openReadOnly(const std::string& path, Handle* h) {
  int rc = sqlite3_open_v2(path.c_str(), &h->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can fail without giving a handle; the code alone must then supply the text.
    std::string msg = h->db ? sqlite3_errmsg(h->db) : sqlite3_errstr(rc);
    return base::Errorf("open sqlite: %s", msg);
  }
  return base::OkStatus();
}

}  // namespace

base::Status CheckReadable(const std::string& path) {
  Handle h;
  return openReadOnly(path, &h);
}

base::Status VacuumInto(const base::Context& ctx, const std::string& src, const std::string& dst) {
  Handle h;
  if (auto st = openReadOnly(src, &h); !st.ok()) return st;
  // Fails before `fail` exists, so a file that was already there is not unlinked.
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Errorf("sqlite backup (VACUUM INTO) failed: create %s: %s", dst, std::strerror(errno));
  }
  ::close(fd);
  auto fail = [&](const std::string& why) {
    ::unlink(dst.c_str());
    return base::Errorf("sqlite backup (VACUUM INTO) failed: %s", why);
  };
  sqlite3_stmt* st = nullptr;
  // VACUUM INTO accepts an existing target only if it is empty.
  int rc = sqlite3_prepare_v2(h.db, "VACUUM INTO ?", -1, &st, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(h.db));
  sqlite3_bind_text(st, 1, dst.c_str(), static_cast<int>(dst.size()), SQLITE_TRANSIENT);
  const base::Context* pctx = &ctx;
  // Called about every 1000 virtual machine instructions; a non-zero result makes the step end
  // with SQLITE_INTERRUPT.
  sqlite3_progress_handler(
      h.db, 1000, [](void* p) -> int { return static_cast<const base::Context*>(p)->Done() ? 1 : 0; },
      const_cast<base::Context*>(pctx));
  rc = sqlite3_step(st);
  // Copied now, because later calls on the connection may replace the message.
  std::string msg = rc == SQLITE_DONE ? "" : sqlite3_errmsg(h.db);
  sqlite3_finalize(st);
  sqlite3_progress_handler(h.db, 0, nullptr, nullptr);
  if (rc == SQLITE_DONE) return base::OkStatus();
  // Reports why the context ended instead of SQLite's "interrupted".
  if (rc == SQLITE_INTERRUPT && ctx.Done()) return fail(ctx.Err().error().message());
  return fail(msg);
}

}  // namespace tarnel::sqlite
