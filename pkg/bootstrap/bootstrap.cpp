// Bootstrap: the start-up sequence, in its fixed order.
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/api/api_server.h"
#include "pkg/app/container.h"
#include "pkg/app/container_builder.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/boot_util.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/rotatinglog/rotatinglog.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::bootstrap {

base::Result<std::shared_ptr<Result>> Bootstrap(const base::Context& parent, const Config& cfg) {
  // 1. Start time, the services' context and the event bus.
  auto start = base::Now();
  auto [ctx, cancel] = base::WithCancel(parent);
  std::shared_ptr<event::Bus> events = event::NewBus();
  auto fail = [cancel = cancel](base::Error err) -> base::Result<std::shared_ptr<Result>> {
    cancel();
    return err;
  };
  // 2. The data directory.
  auto dir = resolveDataDir(cfg.DataDir);
  if (!dir.ok()) return fail(dir.error());
  const std::string data_dir = *dir;
  // 2a. One server per data folder.
  auto lock = lockDataDir(data_dir, cfg.ListenRetry);
  if (!lock.ok()) return fail(lock.error());
  // 3. Logging and the crash log.
  initSlogHandler();
  auto [log_writer, log_err] = initLogging(data_dir);
  if (!log_err.ok()) BootLog().Error("logging init had errors", {{"error", log_err.error()}});
  // 4. The machine key's folder (nothing is loaded yet).
  machinekey::Init(data_dir);
  // 5.-6. The configuration database.
  migrateLegacyDBFiles(data_dir);
  auto db = initDatabase(data_dir);
  if (!db.ok()) return fail(db.error());
  // 6a. The machine key, loaded now so that a damaged key file stops the
  // start here (with its message) rather than at the first sealed value.
  // A key made anew cannot open what the old one sealed: say which values.
  // A key file of the right size but the wrong bytes opens nothing either.
  const base::SecretBytes& mk = machinekey::Get();
  reportSealedValuesNotOpened(**db, mk.view(), machinekey::Created());
  // 7. The container with its repositories.
  auto container = app::initContainer(ctx, data_dir, *db, events);
  if (!container.ok()) return fail(container.error());
  BootLog().Info("DI container filled", {{"duration", base::Now().Sub(start)}});
  auto c = *container;
  // 8. Encrypted manifests open with any stored repository key.
  ombrel::simple::SetManifestDecryptHook(services::manifestDecryptHook(c->KeyStore));
  // 9. The core services.
  if (auto st = initCoreServices(ctx, *c, data_dir); !st.ok()) return fail(st.error());
  BootLog().Info("all services created", {{"duration", base::Now().Sub(start)}});
  // 9a. A password or TOTP secret that the restored configuration says was
  // set, but that the restore could not bring back (the mirror keeps no
  // secrets): remote login stays off until it is set up again here.
  if (c->SettingsService) {
    auto lost = c->SettingsService->LostLoginSecrets(ctx);
    if (!lost.empty()) {
      std::string names;
      for (const auto& k : lost) names += (names.empty() ? "" : ", ") + k;
      BootLog().Warn(
          "web interface login secrets missing after a configuration restore; remote login is refused until they "
          "are set up again from this machine",
          {{"missing", names}});
    }
  }
  // 10. The API server.
  auto srv = initAPIServer(c, data_dir, log_writer, cfg);
  if (!srv.ok()) return fail(srv.error());
  // 11. The diagnosis service's TLS providers: the API server's TLS state
  // and its certificate repairs.
  wireDiagnoseTLS(*c, *srv);
  // 12.-13. The deferred start, not waited for.
  BootLog().Info("core init took — starting deferred services in background", {{"took", base::Now().Sub(start)}});
  DeferredArgs args{c, data_dir, cfg.Version, (*srv)->BoundPort(), ProcessStartTime()};
  base::Go(ctx, [args](const base::Context& dctx) { StartDeferred(dctx, args); });
  // 14. Peer trust propagation (waits for the peer service the deferred
  // start makes, and gives up after a while when there is none).
  (*srv)->StartTrustPropagation(ctx);
  auto r = std::make_shared<Result>();
  r->Container = c;
  r->APIServer = *srv;
  r->LogWriter = log_writer;
  r->Cancel = [cancel = cancel] { cancel(); };
  r->DataDirLock = *lock;
  return r;
}

}  // namespace tarnel::bootstrap
