// The small start-up steps: data directory, logging, crash log, legacy
// database files, the database itself, the device id and the manifest
// decrypt hook.
#include "pkg/bootstrap/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/boot_util.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/rotatinglog/rotatinglog.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/db.h"
#include "pkg/platform/file_lock.h"
#include "pkg/platform/signal.h"

namespace tarnel::bootstrap {

namespace {

// Prepares the data folder, the log outputs and the database for a starting server. The path that
// resolveDataDir returns is what the other steps build on: the lock file sits at its root, the
// logs under logs/ and the databases under db/. Legacy files have to be moved before initDatabase
// runs, since that opens only the path under db/. Failures that must stop the start come back as
// results; lesser ones are only logged through BootLog.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which bytes above 127
  // become where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool JSONLogFormat() { return Lower(Env("TARNEL_LOG_FORMAT")) == "json"; }

}  // namespace

base::Result<std::string> resolveDataDir(const std::string& dir) {
  std::string d = dir;
  if (d.empty()) d = Env("TARNEL_DATA_DIR");
  if (d.empty()) {
    // HOME is consulted only when both the argument and TARNEL_DATA_DIR are empty, so a process
    // without HOME still starts if either names a folder.
    std::string home = Env("HOME");
    if (home.empty()) return base::Errorf("failed to get user home directory: %w", base::Error("$HOME is not defined"));
    d = repository::DefaultDataDir(home);
  }
  if (auto st = ombrel::fsutil::MkdirAll(d, 0755); !st.ok())
    return base::Errorf("failed to create data directory: %w", st.error());
  return d;
}

// Without the JSON format the default logger stays untouched. The handler set here remains in use
// if initLogging cannot open its file.
void initSlogHandler() {
  if (!JSONLogFormat()) return;
  base::SetDefaultLogger(base::Logger(base::NewJSONHandler(base::StderrSink(), std::make_shared<base::LevelVar>())));
}

// A log file that fails to open does not end the function: the crash log is still tried, and the
// error is returned beside a null writer. Crash log failures are logged but never reach the
// returned status.
std::pair<std::shared_ptr<rotatinglog::Writer>, base::Status> initLogging(const std::string& data_dir) {
  std::string dir = data_dir + "/logs";
  std::shared_ptr<rotatinglog::Writer> writer;
  base::Status log_err;
  auto w = rotatinglog::New(dir, "tarnel.log", 10 * 1024 * 1024, 30);
  if (!w.ok()) {
    log_err = w.error();
    BootLog().Error("failed to init rotating log", {{"error", w.error()}});
  } else {
    writer = *w;
    bool debug = Env("TARNEL_DEBUG") == "1";
    // Both handlers share this one level, and TARNEL_DEBUG adds a second output without lowering
    // it from Info.
    auto level = std::make_shared<base::LevelVar>(base::LogLevel::Info);
    auto make = [&](base::LogSink sink) {
      return JSONLogFormat() ? base::NewJSONHandler(std::move(sink), level)
                             : base::NewTextHandler(std::move(sink), level);
    };
    std::shared_ptr<base::LogHandler> h = make(rotatinglog::Sink(writer));
    // The file handler goes into the list before h is replaced, so records reach both the file and
    // standard error.
    if (debug) h = base::NewMultiHandler({h, make(base::StderrSink())});
    base::SetDefaultLogger(base::Logger(h));
    BootLog().Info("rotating log initialized", {{"dir", dir}, {"debug", debug}});
  }

  std::string crash = dir + "/crash.log";
  // O_APPEND keeps the crash output of earlier runs.
  int fd = ::open(crash.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    BootLog().Error("failed to create crash log file",
                    {{"error", base::Format("open %s: %s", crash, std::strerror(errno))}});
    return {writer, log_err};
  }
  auto st = platform::SetCrashOutput(fd);
  ::close(fd);
  if (!st.ok()) {
    BootLog().Error("SetCrashOutput failed", {{"error", st.error()}});
  } else {
    BootLog().Info("crash log will be written", {{"path", crash}});
  }
  return {writer, log_err};
}

// Each file is handled on its own: a failed rename is logged, leaves the old file in place for the
// next start to retry, and does not stop the other. Once the old files are gone, a further run
// moves nothing.
void migrateLegacyDBFiles(const std::string& data_dir) {
  std::string db_dir = data_dir + "/db";
  (void)ombrel::fsutil::MkdirAll(db_dir, 0755);
  for (const char* name : {"tarnel.db", "tarnel-index.db"}) {
    std::string old_path = data_dir + "/" + name;
    std::string new_path = db_dir + "/" + name;
    if (!Exists(old_path)) continue;
    // This check is needed because rename silently replaces an existing target, which would
    // overwrite the database already in db/.
    if (!Exists(new_path)) {
      if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
        BootLog().Error(
            "failed to migrate legacy db file",
            {{"file", name}, {"error", base::Format("rename %s %s: %s", old_path, new_path, std::strerror(errno))}});
      } else {
        BootLog().Info("migrated legacy db file to db/", {{"file", name}});
      }
    } else {
      (void)::unlink(old_path.c_str());
      BootLog().Info("removed legacy db file (new location exists)", {{"file", name}});
    }
  }
}

base::Result<std::shared_ptr<sqlite::DB>> initDatabase(const std::string& data_dir) {
  auto start = base::Now();
  auto opts = sqlite::DefaultDBConfig();
  opts.Path = data_dir + "/db/tarnel.db";
  auto db = sqlite::Open(opts);
  if (!db.ok()) return base::Errorf("failed to open database: %w", db.error());
  // The handle is handed out only after the migrations succeed, so callers never see an unmigrated
  // schema.
  if (auto st = sqlite::RunMigrations(**db); !st.ok()) {
    return base::Errorf("failed to run migrations: %w", st.error());
  }
  BootLog().Info("main DB opened+migrated", {{"duration", base::Now().Sub(start)}});
  return *db;
}

// Only reports: no stored value is changed, and `created` merely picks the wording.
void reportSealedValuesNotOpened(sqlite::DB& db, base::ByteView key, bool created) {
  auto lost = sqlite::SealedValuesNotOpened(db, key);
  if (lost.empty()) return;
  std::string names;
  for (const auto& k : lost) names += (names.empty() ? "" : ", ") + k;
  BootLog().Warn(created ? "new machine key created; sealed values that cannot be opened with it"
                         : "sealed values cannot be opened with the machine key (keys/mk replaced or damaged); remote "
                           "login stays refused until the lost secrets are set up again from this machine",
                 {{"count", static_cast<int64_t>(lost.size())}, {"keys", names}});
}

base::Result<std::shared_ptr<void>> lockDataDir(const std::string& data_dir, base::Duration wait) {
  const std::string path = data_dir + "/server.lock";
  // O_NOFOLLOW makes the open fail if server.lock is a symbolic link. With O_CLOEXEC, a program
  // started from here cannot keep the lock alive after this process closes it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Errorf("open data folder lock %s: %s", path, base::ErrnoText(errno));
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  base::Status st = platform::LockFileNoWait(fd, platform::FileLockMode::Exclusive);
  // Any failure is retried, and the deadline is checked before each sleep, so the wait can overrun
  // by about one pause. A wait of 250 ms tries at roughly 0, 100, 200 and 300 ms; a wait of zero
  // tries once.
  while (!st.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = platform::LockFileNoWait(fd, platform::FileLockMode::Exclusive);
  }
  if (!st.ok()) {
    ::close(fd);
    return base::Errorf("data folder %s is in use by another server (%s is locked): %w", data_dir, path, st.error());
  }
  // The lock ends with the file: closing it is the release.
  return std::shared_ptr<void>(new int(fd), [](void* p) {
    // The descriptor lives on the heap so this deleter can reach it through the untyped pointer;
    // it runs when the last copy of the handle is dropped. The file itself stays on disk, so its
    // presence does not mean the lock is held.
    int* held = static_cast<int*>(p);
    ::close(*held);
    delete held;
  });
}

namespace {
// Taken when the program loads, before any work of this process can begin.
const base::Time g_process_start = base::Now();
}  // namespace

// The value is fixed during static initialisation, so every later call gives the same time,
// however long start-up has taken.
base::Time ProcessStartTime() { return g_process_start; }

}  // namespace tarnel::bootstrap
