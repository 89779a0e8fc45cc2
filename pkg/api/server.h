// The HTTP API server: one per process.
//
// NewServer takes the application container; the start-up code sets the TLS
// files, the ports and the log writer and calls Start, which builds a fresh
// route table, opens the main listener (HTTPS when TLS is on) and, with TLS,
// a second plain-HTTP listener on 127.0.0.1 for this machine's own tools.
// Every handler is a method of Server and reaches the services through the
// container; the request-level state (sessions, rate limits, WebDAV
// sessions, pending TOTP secrets, revocations) lives here, guarded by `mu_`.
//
// Locks: `lifecycleMu_` serialises Start and Stop and is always taken before
// `mu_`. Handlers take `mu_` only around short table operations, never while
// calling a service, hashing a password or doing I/O. `tokenMu_`, `bgMu_` and
// `setupPasswordMu_` are never held together with another of these locks.
//
// Handler files: the system endpoints (health, status, TOTP, settings,
// token, keys, WebDAV sessions) live in their own files of this folder and
// register their routes from registerSystemRoutes (routes_system.cpp); their
// handler methods are declared in the marked block below.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/api/http/errlog.h"
#include "pkg/api/http/helpers.h"
#include "pkg/api/http/peer_owner.h"
#include "pkg/api/http/router.h"
#include "pkg/api/http/types.h"
#include "pkg/api/settings.h"
#include "pkg/api/totp/totp.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"
#include "pkg/infra/certs/trust.h"

namespace tarnel::app {
struct Container;
}
namespace tarnel::rotatinglog {
class Writer;
}
namespace tarnel::updatecheck {
class Checker;
}
namespace tarnel::api::http {
class Server;
}

namespace tarnel::api {

// The request helpers every handler uses (writeJSON, writeError, readJSON,
// getClientIP, isDirectlyLocal, generateToken ...), callable unqualified.
using http::generateToken;
using http::isDirectlyLocal;
using http::isLocalhostOrigin;
using http::isLoopbackPeer;
using http::isStateChangingMethod;
using http::readJSON;
using http::writeError;
using http::writeJSON;

// Session lifetime, and the cookie and headers that carry a session token.
inline constexpr base::Duration kSessionLifetime = std::chrono::hours(8);
inline constexpr std::string_view kSessionCookie = "tarnel-session";
inline constexpr std::string_view kSessionHeader = "X-Session-Token";
inline constexpr std::string_view kTokenHeader = "X-Tarnel-Token";
inline constexpr size_t kMaxSessions = 10;

struct rateLimitEntry {
  int64_t count = 0;
  base::Time resetAt;
};

struct loginRateLimitEntry {
  int64_t count = 0;
  base::Time resetAt;
  base::Time lockedUntil;  // zero: not locked
};

struct sessionEntry {
  base::Time createdAt;
  base::Time expiresAt;
};

struct webdavSession {
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;
  base::Time ExpiresAt;
};

// A one-shot signal: Close wakes every Wait, once.
class Signal {
 public:
  void Close();
  void Wait();
  bool Closed() const;
  // Waits up to d; true when closed.
  bool WaitFor(base::Duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// What tests and the start-up code may inject; every field has a default.
struct ServerDeps {
  // The clock of sessions, rate limits and lockouts (default: system clock).
  std::shared_ptr<base::Clock> clock;
  // The settings operations (default: the container's settings service,
  // absent when the container has none).
  std::shared_ptr<CoreSettings> settings;
  // Finds the user id owning a loopback client socket (default: the
  // kernel's socket tables).
  http::PeerOwnerLookup owner_lookup;
  // The error log of both HTTP servers (default: the throttle over the
  // server log, window from TARNEL_HANDSHAKE_LOG_WINDOW_SEC).
  std::shared_ptr<http::handshakeLogLimiter> error_log;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Configuration, before Start, without locking.
  void SetPort(int port) { port_ = port; }
  void SetHTTPPort(int port) { httpPort_ = port; }
  void SetListenAddr(std::string addr) { listenAddr_ = std::move(addr); }
  void SetTLS(std::string certFile, std::string keyFile) {
    tlsCertFile_ = std::move(certFile);
    tlsKeyFile_ = std::move(keyFile);
  }
  void SetLogWriter(std::shared_ptr<rotatinglog::Writer> w) { logWriter_ = std::move(w); }

  int Port() const { return port_; }
  // The bound port of the localhost listener after Start.
  int HTTPPort() const { return httpPort_; }
  const std::string& ListenAddr() const { return listenAddr_; }
  bool IsTLS() const { return !tlsCertFile_.empty() && !tlsKeyFile_.empty(); }
  // The bound port of the main listener after Start (Port() when it was 0).
  int BoundPort() const;

  // The current API token (64 lower-case hexadecimal characters).
  std::string Token() const { return apiToken(); }
  // Makes, stores and installs a new API token; the old one stays in force
  // when storing fails. Web-interface sessions are not affected.
  base::Result<std::string> RegenerateToken();

  base::Status Start();
  // The result of the main server's graceful shutdown (10 s for both).
  base::Status Stop();
  // The first step of a shutdown: both listeners close at once, requests
  // read from now on are answered 503, and the handlers running now are
  // waited for (10 s for both), so that the services behind them can be
  // closed next. Stop still ends the server.
  base::Status Drain();
  bool IsRunning() const;

  // The TLS state of this server for the diagnosis and the interface; never
  // fails (what cannot be read stays empty).
  certs::TLSStatus TLSInfo() const;
  // Starts the task that announces this machine's CA to paired peers; it
  // ends with ctx. Returns at once (false when TLS is off or switched off).
  bool StartTrustPropagation(const base::Context& ctx);

  // The switches read at construction.
  bool localhostAuth() const { return localhostAuth_; }
  bool trustProxy() const { return trustProxy_; }
  bool readonlyMode() const { return readonly_; }

  // --- Used by every handler file ---------------------------------------
  const std::shared_ptr<app::Container>& ctr() const { return ctr_; }
  // The settings operations, or nullptr when there is no settings service.
  CoreSettings* settings() const { return settings_.get(); }
  base::Time now() const { return clock_->Now(); }
  const std::shared_ptr<base::Clock>& clock() const { return clock_; }
  std::string apiToken() const;
  std::string getClientIP(const http::Request& r) const { return http::getClientIP(r, trustProxy_); }
  // The read-only switch, or proxy trust and "X-Tarnel-Readonly: 1".
  bool isReadonly(const http::Request& r) const;
  // RFC 6238 check with the server's replay guard.
  bool validateTOTP(std::string_view secret, std::string_view code) { return totpGuard_->validateTOTP(secret, code); }
  const std::shared_ptr<updatecheck::Checker>& updateChecker() const { return updateChecker_; }
  const std::shared_ptr<rotatinglog::Writer>& logWriter() const { return logWriter_; }
  // The failure count of login-audit writes (read by the health endpoint).
  int64_t auditLogFailures() const;

  // Route registration, only inside the register functions that Start calls.
  void handle(std::string_view pattern, http::Handler h);
  // The per-route wrappers.
  http::Handler withAuth(http::Handler next);
  http::Handler withReadonly(http::Handler next);

  // Named long-running handler tasks that Stop cancels.
  std::pair<base::Context, bool> acquireBackground(const std::string& name);
  void releaseBackground(const std::string& name);
  void cancelBackground();

  // Sessions (also used by the password and token endpoints).
  void clearAllSessions();
  int revokeOtherSessions(const std::string& keep);
  // The session token of a request: X-Session-Token, else the cookie.
  static std::string sessionTokenOf(const http::Request& r);
  // Writes the 500 itself and returns "" on failure.
  std::string createSession(http::ResponseWriter& w, const http::Request& r);

  // The whole chain of a listener around the route table of the last Start
  // (tests drive requests through it without sockets).
  http::Handler mainChain() const;
  http::Handler localhostChain() const;
  // Patterns registered by the last Start, in registration order.
  std::vector<std::string> registeredPatterns() const;
  // A new route table with every route family and "/" (Start uses it; tests
  // drive requests through it without sockets). Fails only on a pattern
  // that is malformed or registered twice.
  base::Result<std::shared_ptr<http::Router>> buildRouter();

  // One clean-up pass (the loop runs it every 5 minutes).
  void cleanupExpired();
  void cleanupExpiredRevocations();
  void loadRevokedSessions();

  // --- System endpoints (their own files) -------------------------------
  // Registers the health, status, index, TOTP, settings, token, key and
  // WebDAV-session routes (routes_system.cpp).
  void registerSystemRoutes();
  // Health, status, index and update.
  void handleHealth(http::ResponseWriter& w, http::Request& r);
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  void handleUpdateCheck(http::ResponseWriter& w, http::Request& r);
  void handleIndexHealth(http::ResponseWriter& w, http::Request& r);
  void handleDedupStats(http::ResponseWriter& w, http::Request& r);
  void handleIndexCompact(http::ResponseWriter& w, http::Request& r);
  void handleFixFirstSeen(http::ResponseWriter& w, http::Request& r);
  void handleIndexStats(http::ResponseWriter& w, http::Request& r);
  void handleWatchStatus(http::ResponseWriter& w, http::Request& r);
  void handleSnapshotSpaceEstimate(http::ResponseWriter& w, http::Request& r);
  // TOTP.
  void handleTOTPStatus(http::ResponseWriter& w, http::Request& r);
  void handleTOTPSetup(http::ResponseWriter& w, http::Request& r);
  void handleTOTPConfirm(http::ResponseWriter& w, http::Request& r);
  void handleTOTPDisable(http::ResponseWriter& w, http::Request& r);
  // Settings, API information, token, password, keys, command line.
  void handleSettings(http::ResponseWriter& w, http::Request& r);
  void handleApiInfo(http::ResponseWriter& w, http::Request& r);
  void handleCLIStatus(http::ResponseWriter& w, http::Request& r);
  void handleInstallCLI(http::ResponseWriter& w, http::Request& r);
  void handleUninstallCLI(http::ResponseWriter& w, http::Request& r);
  void handleRegenerateToken(http::ResponseWriter& w, http::Request& r);
  void handleWebUIPassword(http::ResponseWriter& w, http::Request& r);
  void handleKeySecurity(http::ResponseWriter& w, http::Request& r);
  void handleKeySecurityConsent(http::ResponseWriter& w, http::Request& r);
  void handleKeyExport(http::ResponseWriter& w, http::Request& r);
  void handleKeyImport(http::ResponseWriter& w, http::Request& r);
  // Certificates, SANs and restart.
  void handleCACert(http::ResponseWriter& w, http::Request& r);
  void handleCATrustStatus(http::ResponseWriter& w, http::Request& r);
  void handleTrustCA(http::ResponseWriter& w, http::Request& r);
  void handleTLSSANs(http::ResponseWriter& w, http::Request& r);
  void handleRestart(http::ResponseWriter& w, http::Request& r);
  // WebDAV browsing sessions and the /webdav/ tree.
  void handleWebDAVSession(http::ResponseWriter& w, http::Request& r);
  void handleWebDAV(http::ResponseWriter& w, http::Request& r);
  // --- end of the system endpoints ---------------------------------------

  // Login and sessions.
  void handleAuthLogin(http::ResponseWriter& w, http::Request& r);
  void handleAuthLogout(http::ResponseWriter& w, http::Request& r);
  void handleAuthStatus(http::ResponseWriter& w, http::Request& r);
  void handleAuthSetupPassword(http::ResponseWriter& w, http::Request& r);
  void handleLoginAuditLogs(http::ResponseWriter& w, http::Request& r);
  void handleRevokeSessions(http::ResponseWriter& w, http::Request& r);

  // The web interface ("/").
  void serveWebUI(http::ResponseWriter& w, http::Request& r);

  // The gate of every password or one-time-code check (login, changing or
  // removing the password, TOTP confirm and disable): counts one attempt of
  // the caller's address in the login limiter. While the address or the
  // whole server is locked out it answers 429 and returns false.
  bool admitCredentialCheck(http::ResponseWriter& w, http::Request& r);
  // A wrong password or code outside the login: counted toward the global
  // lock and written to the login audit.
  void credentialCheckFailed(http::Request& r, std::string_view reason);

  // The server mutex and the tables it guards (handlers: short operations
  // only). Public so that the handler files and their tests reach them.
  mutable std::mutex mu_;
  std::unordered_map<std::string, webdavSession> webdavTokens_;
  std::unordered_map<std::string, rateLimitEntry> rateLimiter_;
  std::unordered_map<std::string, loginRateLimitEntry> loginRateLimiter_;
  std::unordered_map<std::string, loginRateLimitEntry> setupRateLimiter_;
  std::unordered_map<std::string, rateLimitEntry> restartRateLimiter_;
  std::unordered_map<std::string, rateLimitEntry> diagnoseRateLimiter_;
  std::unordered_map<std::string, rateLimitEntry> repairRateLimiter_;
  std::unordered_map<std::string, loginRateLimitEntry> peerPairRateLimiter_;
  std::unordered_map<std::string, loginRateLimitEntry> peerTokenRateLimiter_;
  std::unordered_map<std::string, loginRateLimitEntry> peerRepairRateLimiter_;
  std::unordered_map<std::string, sessionEntry> sessions_;
  // TOTP secrets shown but not confirmed, keyed by the session token (or
  // another caller key) of the request that asked.
  std::unordered_map<std::string, std::string> pendingTOTP_;
  int64_t globalLoginFails_ = 0;
  base::Time globalLoginReset_;
  base::Time globalLoginLock_;
  int64_t auditLogFailCount_ = 0;
  // Hash of a revoked session token -> revocation time (Unix microseconds).
  std::unordered_map<std::string, int64_t> revokedSessionHashes_;

  // Caller holds mu_.
  bool isSessionRevoked(const std::string& token) const;
  void persistSessionRevocation(const std::string& token);

  friend base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<app::Container> ctr, int port,
                                                         std::string listenAddr, ServerDeps deps);

 private:
  Server() = default;

  void logLoginAudit(const std::string& ip, bool success, std::string_view reason);
  // Failure bookkeeping of a login (global counter), then the audit row.
  void loginFailed(const std::string& ip, std::string_view reason);
  void registerRoutes();
  void registerAuthRoutes();
  void startCleanup();
  void cleanupRateLimiters(base::Time now);
  void serveMain(std::shared_ptr<http::Server> srv, bool localhost);

  std::shared_ptr<app::Container> ctr_;
  std::shared_ptr<CoreSettings> settings_;
  std::shared_ptr<base::Clock> clock_;
  http::PeerOwnerLookup ownerLookup_;

  mutable std::shared_mutex tokenMu_;
  std::string token_;

  int port_ = 0;
  int httpPort_ = 0;
  std::string listenAddr_;
  std::string tlsCertFile_;
  std::string tlsKeyFile_;
  bool localhostAuth_ = false;
  bool trustProxy_ = false;
  bool readonly_ = false;

  std::shared_ptr<http::handshakeLogLimiter> hsLogLimiter_;
  std::function<void(std::string_view)> hsErrorLog_;

  std::mutex lifecycleMu_;
  // Guarded by mu_.
  bool running_ = false;
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<http::Server> httpServer_;
  std::function<void()> hsStopLogFlusher_;
  std::shared_ptr<Signal> cleanupStop_;
  std::shared_ptr<Signal> cleanupDone_;
  std::shared_ptr<Signal> feedbackRetryStop_;
  std::shared_ptr<Signal> feedbackRetryDone_;
  // The serving tasks of the last Start; joined by Stop and the destructor.
  std::vector<std::shared_ptr<Signal>> serveDone_;

  // The route table being built by Start (only during registration), and
  // the chains of the last Start.
  http::Router* building_ = nullptr;
  base::Status registerError_;
  std::shared_ptr<http::Router> router_;
  http::Handler mainChain_;
  http::Handler localhostChain_;

  std::mutex setupPasswordMu_;
  std::unique_ptr<TOTPReplayGuard> totpGuard_;

  std::mutex bgMu_;
  std::optional<base::Context> bgCtx_;
  base::CancelFunc bgCancel_;
  std::unordered_set<std::string> bgTasks_;

  std::shared_ptr<rotatinglog::Writer> logWriter_;
  std::shared_ptr<updatecheck::Checker> updateChecker_;
};

// Reads or makes the API token, reads the switches TARNEL_LOCALHOST_AUTH,
// TARNEL_TRUST_PROXY and TARNEL_READONLY, and builds the server's tables.
// An empty listen address means "0.0.0.0".
base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<app::Container> ctr, int port, std::string listenAddr,
                                                ServerDeps deps = {});

// The localhost-trust default of a listen address, after the
// TARNEL_LOCALHOST_AUTH override.
bool localhostAuthDefault(std::string_view listenAddr);

// Lower-case hex SHA-256 of a session token: the only form of a session
// token that reaches the database.
std::string hashSessionToken(std::string_view token);

}  // namespace tarnel::api
