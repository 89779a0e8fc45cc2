// The one-shot modes and the server run (see modes.h).
#include "pkg/bootstrap/modes.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "ombrel-core/fsutil/os_error.h"
#include "pkg/api/api_server.h"
#include "pkg/api/system/webui.h"
#include "pkg/api/trust/trust_endpoints.h"
#include "pkg/app/container.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/restart.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/config/settings.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/infra/certs/trust.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/services/common/version.h"
#include "pkg/infra/services/config/settings_service.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/platform/signal.h"

namespace tarnel::bootstrap {

// --- The modes' use of the start-up sequence and the local CA -------------

base::Status ensureLocalCert(const std::string& cert_dir) {
  auto cert = certs::EnsureLocalCert(cert_dir, {});
  if (!cert.ok()) return cert.error();
  return base::OkStatus();
}

base::Status trustLocalCA(const std::string& cert_dir) { return certs::TrustLocalCA(cert_dir); }

base::Status setWebUIPassword(const std::string& data_dir, const std::string&, const std::string& password) {
  // Only the database and the settings: no listener, no services, so the
  // password can be set beside a running server and nothing is left half
  // started when the process ends.
  auto opened = [](const base::Error& err) { return base::Error::WithCause(err.message(), ErrPasswordStoreOpen); };
  // The one-shot run keeps its terminal for its own messages.
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  machinekey::Init(data_dir);
  auto db = initDatabase(data_dir);
  if (!db.ok()) return opened(db.error());
  auto settings = services::NewSettingsService(sqlite::NewConfigRepo(*db), nullptr);
  auto st = settings->SetWebUIPassword(base::Context::Background(), password);
  (void)sqlite::Close(*db);
  return st;
}

int runServer(const RunSettings& s) {
  // 1. The version that the API and the settings report.
  services::setProgramVersion(s.version);
  // 2. The run's own context: a signal or a restart request ends its wait.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> exit_code{0};
  setExitRequestHandler([&exit_code, cancel = cancel](int code) {
    exit_code.store(code);
    cancel();
  });
  // The restart endpoint ends this run through the same wait.
  api::SetRestarter([] { return requestRestart(); });
  // Caught from here on, so that a signal during start-up is answered with
  // the orderly shutdown once start-up is done.
  auto signals = platform::NotifySignals({SIGINT, SIGTERM});

  Config cfg;
  cfg.DataDir = s.data_dir;
  cfg.APIPort = static_cast<int>(s.port);
  cfg.TLSCertFile = s.tls_cert_file;
  cfg.TLSKeyFile = s.tls_key_file;
  cfg.TLSAuto = s.tls_auto;
  cfg.Version = s.version;
  if (s.successor) cfg.ListenRetry = kSuccessorWait;
  // 3. Start-up.
  auto started = Bootstrap(ctx, cfg);
  if (!started.ok()) {
    debugLog(base::Format("runServer: bootstrap failed: %v", started.error()));
    std::fprintf(stderr, "tarnel-server: start-up failed: %s\n", started.error().message().c_str());
    api::SetRestarter(nullptr);
    setExitRequestHandler(nullptr);
    cancel();
    return 1;
  }
  std::shared_ptr<Result> r = *started;
  api::APIServer& srv = *r->APIServer;
  // 4.-5. The URL, for this process and for the URL file.
  const bool https = srv.IsTLS();
  const std::string url = ServerURL(https ? "https" : "http", srv.BoundPort());
  setServerURL(url);
  writeURLFile(url);
  // 6.-7. The report the watchdog parent reads.
  debugLog("Tarnel Backup server running");
  std::printf("  API: %s\n  Web UI: %s\n", url.c_str(), url.c_str());
  std::fflush(stdout);
  // 8. Details for the debug log. The API token itself never goes there.
  if (https && srv.HTTPPort() > 0) {
    debugLog(
        base::Format("  HTTP (localhost only): http://127.0.0.1:%d  [redirects non-local to HTTPS]", srv.HTTPPort()));
  }
  debugLog(srv.Token().empty() ? "  Token: none" : "  Token: set (see Settings in the Web UI)");
  debugLog(base::Format("  Data: %s", r->Container->DataDir));
  if (https) {
    debugLog("  HTTPS enabled with local CA. Browser should show secure connection.");
    debugLog("  If not trusted, run: tarnel-server --tls-trust");
  }
  if (auto* settings = r->Container->SettingsService.get()) {
    auto pw = settings->GetWebUIPassword(base::Context::Background());
    if ((!pw.ok() || pw->empty()) && srv.ListenAddr() == "0.0.0.0") {
      debugLog("  No password set. Visit the Web UI to create one, or run: tarnel-server --set-password YOUR_PASSWORD");
    }
  }
  // 9. The browser, half a second later.
  if (s.open && api::webUIAvailable()) {
    base::Go(ctx, [url](const base::Context& bctx) {
      if (!bctx.WaitFor(std::chrono::milliseconds(500))) openBrowserURL(url);
    });
  }
  // 10. Wait for a signal, or for a restart request.
  if (signals.ok()) {
    if (auto sig = (*signals)->Wait(ctx)) {
      debugLog(base::Format("Received %s, shutting down...", platform::SignalName(*sig)));
    }
  } else {
    ctx.Wait();
  }
  // 11. The orderly shutdown, bounded.
  Shutdown(base::Context::Background(), r);
  debugLog("Shutdown complete.");
  api::SetRestarter(nullptr);
  setExitRequestHandler(nullptr);
  cancel();
  return exit_code.load();
}

// --- Modes ----------------------------------------------------------------

namespace {

void Line(FILE* f, const std::string& s) { std::fprintf(f, "%s\n", s.c_str()); }

}  // namespace

int runTLSTrustMode(const std::string& data_dir) {
  std::string dir = data_dir + "/certs";
  // A failure to create the folder surfaces as the certificate failure.
  (void)ombrel::fsutil::MkdirAll(dir, 0700);
  if (auto st = ensureLocalCert(dir); !st.ok()) {
    Line(stderr, base::Format("failed to generate certs: %v", st.message()));
    return 1;
  }
  if (auto st = trustLocalCA(dir); !st.ok()) {
    Line(stderr, base::Format("failed to trust CA: %v", st.message()));
    Line(stderr, base::Format("You can manually install %s/ca.crt into your system trust store", dir));
    return 1;
  }
  Line(stdout, "Local CA installed to system trust store.");
  Line(stdout, base::Format("CA certificate: %s/ca.crt", dir));
  return 0;
}

int runPasswordMode(const std::string& data_dir, const std::string& version, const std::string& password) {
  if (password.size() < 4) {
    Line(stderr, "password must be at least 4 characters");
    return 1;
  }
  std::string db = data_dir + "/db/tarnel.db";
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0) {
    Line(stderr,
         base::Format("database not found at %s: %v", db, base::Format("stat %s: %s", db, std::strerror(errno))));
    return 1;
  }
  auto set = setWebUIPassword(data_dir, version, password);
  if (!set.ok()) {
    if (base::Is(set.error(), ErrPasswordStoreOpen)) {
      Line(stderr, base::Format("failed to initialize: %v", set.message()));
    } else {
      Line(stderr, base::Format("failed to set password: %v", set.message()));
    }
    return 1;
  }
  Line(stdout, "Web UI password set successfully.");
  return 0;
}

}  // namespace tarnel::bootstrap
