// The composition root: Bootstrap prepares the data directory, the logs, the
// configuration database and the application container, builds the core
// services, starts the API server and launches the deferred start of the
// background work; Shutdown stops everything again in a fixed order.
//
// Bootstrap runs once per process on the caller's thread. Everything it
// starts watches the services' context, which Result::Cancel ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/domain/staging/staging.h"

namespace ombrel::simple {
struct SourceRegistry;
}

namespace tarnel::app {
struct Container;
}
namespace tarnel::api {
class APIServer;
}
namespace tarnel::rotatinglog {
class Writer;
}
namespace tarnel::sqlite {
class DB;
}
namespace tarnel::event {
class Bus;
}
namespace tarnel::vault {
class KeyStore;
}
namespace tarnel::config {
class ConfigRepo;
}

namespace tarnel::bootstrap {

// The start-up settings.
struct Config {
  std::string DataDir;  // empty: TARNEL_DATA_DIR, else ~/.tarnel-backup
  int APIPort = 0;      // 0: TARNEL_API_PORT, else 9275
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool TLSAuto = false;
  std::string Version;
  // How long the API server keeps trying to open its port when it is taken
  // (a successor waits for its predecessor); zero: one attempt.
  base::Duration ListenRetry{0};
};

// What Bootstrap returns and Shutdown takes. Everything reachable from it
// lives until the process ends.
struct Result {
  std::shared_ptr<app::Container> Container;
  std::shared_ptr<api::APIServer> APIServer;
  std::shared_ptr<rotatinglog::Writer> LogWriter;  // null when the log file could not be opened
  std::function<void()> Cancel;                    // ends the services' context
  std::shared_ptr<void> DataDirLock;               // the data folder's lock, held while this lives
};

base::Result<std::shared_ptr<Result>> Bootstrap(const base::Context& ctx, const Config& cfg);

// The whole shutdown is given this long before the caller goes on anyway.
inline constexpr base::Duration kShutdownLimit = std::chrono::seconds(30);

// Cancels the services' context and stops the services in order on a task
// of its own, waiting at most `limit` for it.
void Shutdown(const base::Context& ctx, const std::shared_ptr<Result>& result, base::Duration limit = kShutdownLimit);
void shutdownServices(const Result& result);

// --- Start-up steps ------------------------------------------------------

// The data directory: `dir`, else TARNEL_DATA_DIR, else ~/.tarnel-backup;
// created with its parents (0755).
base::Result<std::string> resolveDataDir(const std::string& dir);
// Records before the log file opens: JSON lines on standard error when
// TARNEL_LOG_FORMAT is "json" in any case.
// The lock on <data_dir>/server.lock that keeps a second server off the
// same data folder: held (an open file with an exclusive flock, not passed
// to child processes) until the returned handle is dropped. Another holder
// is tried again for up to `wait` (a successor waits for its predecessor);
// then the start stops with an error naming the folder.
base::Result<std::shared_ptr<void>> lockDataDir(const std::string& data_dir, base::Duration wait);

void initSlogHandler();
// The rotating log <data>/logs/tarnel.log as the default logger's
// destination (and standard error too when TARNEL_DEBUG is "1"), then the
// crash log. Returns the writer (null on failure) and the log file's error.
std::pair<std::shared_ptr<rotatinglog::Writer>, base::Status> initLogging(const std::string& data_dir);
// Moves tarnel.db and tarnel-index.db from the data directory into db/.
void migrateLegacyDBFiles(const std::string& data_dir);
// Opens <data>/db/tarnel.db with the default settings and migrates it.
base::Result<std::shared_ptr<sqlite::DB>> initDatabase(const std::string& data_dir);
// Warns, naming them, of the sealed settings that the machine key cannot
// open: after a key made anew (`created`), or a key file replaced or
// damaged (remote login then stays refused until the lost login secrets
// are set up again on this machine).
void reportSealedValuesNotOpened(sqlite::DB& db, base::ByteView key, bool created);
// The registry of a cloud id in the repository "cloud://<backend id>/<prefix>",
// read through a short-lived store over the repository's backend.
base::Result<ombrel::simple::SourceRegistry> downloadRegistryFromCloud(const base::Context& ctx,
                                                                       const app::Container& c, int64_t backendID,
                                                                       const std::string& prefix,
                                                                       const std::string& cloudID);
// The staging service's note hook: the container's source registry updater
// spreads the source's registry, its pins and notes brought up to date, to
// every repository path (SpreadSourceRegistry), then uploads the spread
// registry to each cloud:// repository of the source (failures logged).
// Does nothing once the updater is gone.
staging::NoteCreatedHook stagingNoteHook(app::Container& c);
// Builds the core services into the container: the construction of every
// entry of the lifecycle list, in its order.
base::Status initCoreServices(const base::Context& ctx, app::Container& c, const std::string& data_dir);

// What the API server set-up decides from the configuration and the
// environment, before the server is made.
struct APIListenPlan {
  int Port = 0;
  std::string ListenAddr;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool TLSAuto = false;
  bool Headless = false;  // the headless rule turned automatic TLS on
  int HTTPPort = -1;      // the localhost port beside HTTPS; -1: left to the server
};
using GetEnvFunc = std::function<std::string(const std::string&)>;
// Steps 1-5 of the set-up (port, address, TLS files, automatic TLS).
APIListenPlan planAPIListen(const Config& cfg, const GetEnvFunc& getenv);
// The localhost plain-HTTP port beside HTTPS on `port`.
int localHTTPPort(int port, const GetEnvFunc& getenv);
// The names for the server certificate: own addresses and host name, the
// stored extra names, then TARNEL_TLS_EXTRA_SANS.
std::vector<std::string> certificateNames(const std::vector<std::string>& detected,
                                          const std::vector<std::string>& stored, const std::string& env_extra);
// This machine's non-loopback, non-link-local IPv4 addresses, then its
// host name when it is ASCII.
std::vector<std::string> detectServerSANs();

base::Result<std::shared_ptr<api::APIServer>> initAPIServer(const std::shared_ptr<app::Container>& c,
                                                            const std::string& data_dir,
                                                            std::shared_ptr<rotatinglog::Writer> log_writer,
                                                            const Config& cfg);

// The second half of start-up, run as a task of its own.
struct DeferredArgs {
  std::shared_ptr<app::Container> container;
  std::string data_dir;
  std::string version;
  int api_port = 0;
  // The process's start: uploads begun before it can no longer be running.
  base::Time process_start;
};
void StartDeferred(const base::Context& ctx, const DeferredArgs& args);

// The start of the running process.
base::Time ProcessStartTime();

}  // namespace tarnel::bootstrap
