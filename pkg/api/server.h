// The HTTP API server: one per process.
//
// NewServer takes the application container (the start-up code makes it
// through NewAPIServer and holds it as an APIServer, api_server.h); the
// start-up code sets the TLS files, the ports and the log writer and calls
// Start, which builds a fresh
// route table, opens the main listener (HTTPS when TLS is on) and, with TLS,
// a second plain-HTTP listener on 127.0.0.1 for this machine's own tools.
//
// The server owns the listeners, the middleware (withAuth, withReadonly,
// the chains of both listeners), the route table and the request-level
// security tables (sessions and their revocations, login and request
// limiters, pending TOTP secrets, WebDAV sessions). The tables are private;
// handler families reach them only through the views of family.h, which the
// server implements. The handlers themselves live in their families (see
// routes.cpp): this header is included by the server's own files, its test
// fixture and benchmark, and the families' registration (routes_<family>.cpp),
// nothing else.
//
// Locks: `lifecycleMu_` serialises Start and Stop and is always taken before
// `mu_`. `mu_` guards the tables and is taken only around short table
// operations, never while calling a service, hashing a password or doing
// I/O. `tokenMu_` and `bgMu_` are never held together with another of these
// locks. Fields set before Start (configuration) are read without a lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/api/api_server.h"
#include "pkg/api/family.h"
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
#include "pkg/base/time.h"
#include "pkg/infra/certs/trust.h"

namespace tarnel::app {
struct Container;
}
namespace tarnel::rotatinglog {
class Writer;
}
namespace tarnel::cloud {
class OAuth2SessionManager;
}  // namespace tarnel::cloud
namespace tarnel::updatecheck {
class Checker;
}
namespace tarnel::api::http {
class Server;
}

namespace tarnel::api {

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
  // The clock of sessions, rate limits, lockouts, request timings, the
  // update check and the certificate status (default: system clock).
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

namespace testing {
class ServerPeer;
}

// Binds a handler method of a family object into a route handler; the
// handler keeps the object alive.
template <class Family>
http::Handler bindHandler(std::shared_ptr<Family> f, void (Family::*m)(http::ResponseWriter&, http::Request&)) {
  return [f = std::move(f), m](http::ResponseWriter& w, http::Request& r) { ((*f).*m)(w, r); };
}

class Server : public std::enable_shared_from_this<Server>,
               public APIServer,
               public ServerInfo,
               public SessionTable,
               public LoginGuard,
               public PendingTOTPTable,
               public WebDAVSessionTable,
               public BackgroundTasks,
               public RestartLimiter,
               public AIRateLimits,
               public RequestWindows,
               public OAuth2Sessions,
               public PeerAuth,
               public NotionMountTable {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Configuration, before Start, without locking (APIServer and tests).
  void SetPort(int port) { port_ = port; }
  void SetHTTPPort(int port) override { httpPort_ = port; }
  void SetListenAddr(std::string addr) { listenAddr_ = std::move(addr); }
  void SetTLS(std::string certFile, std::string keyFile) override {
    tlsCertFile_ = std::move(certFile);
    tlsKeyFile_ = std::move(keyFile);
  }
  void SetLogWriter(std::shared_ptr<rotatinglog::Writer> w) override { logWriter_ = std::move(w); }

  // The lifecycle (see APIServer).
  int HTTPPort() const override { return httpPort_; }
  int BoundPort() const override;
  base::Status Start() override;
  base::Status Stop() override;
  base::Status Drain() override;
  bool StartTrustPropagation(const base::Context& ctx) override;
  bool IsRunning() const;

  // The TLS state of this server for the diagnosis and the interface; never
  // fails (what cannot be read stays empty).
  certs::TLSStatus TLSInfo() const override;
  base::Status RepairTLS(TLSRepair action) override;

  // ServerInfo: listener facts, token and switches (read at construction).
  int Port() const override { return port_; }
  const std::string& ListenAddr() const override { return listenAddr_; }
  bool IsTLS() const override { return !tlsCertFile_.empty() && !tlsKeyFile_.empty(); }
  const std::string& TLSCertFile() const override { return tlsCertFile_; }
  bool localhostAuth() const override { return localhostAuth_; }
  std::string getClientIP(const http::Request& r) const override { return http::getClientIP(r, trustProxy_); }
  bool isReadonly(const http::Request& r) const override;
  std::string Token() const override;
  base::Result<std::string> RegenerateToken() override;
  bool trustProxy() const { return trustProxy_; }
  bool readonlyMode() const { return readonly_; }

  // --- For the families' registration ------------------------------------
  // The container the deps records are filled from.
  const std::shared_ptr<app::Container>& ctr() const { return ctr_; }
  // The settings operations of the login and token code, or nullptr when
  // there is no settings service.
  const std::shared_ptr<CoreSettings>& settings() const { return settings_; }
  const std::shared_ptr<base::Clock>& clock() const { return clock_; }
  const std::shared_ptr<updatecheck::Checker>& updateChecker() const { return updateChecker_; }
  const std::shared_ptr<rotatinglog::Writer>& logWriter() const { return logWriter_; }
  // The OAuth2 authorisation attempts in progress (for the cloud-backend
  // handlers): made by NewServer, or by Start after a Stop, closed by Stop
  // after the listeners; its sweep runs on the server's clock.
  std::shared_ptr<cloud::OAuth2SessionManager> oauthSessions() const override;
  // NotionMountTable: the manager made by the last Start, closed by Stop.
  std::shared_ptr<notionMountManager> notionMounts() const override;

  // Adds a row to the route table being built (only inside the register
  // functions that buildRouter calls; anything else is a registration
  // error).
  void handle(std::string_view pattern, http::Handler h);
  // The per-route wrappers: credentials (API token, session or trusted
  // localhost), the request limiter and the audit line; and the read-only
  // refusal of state-changing methods.
  http::Handler withAuth(http::Handler next);
  http::Handler withReadonly(http::Handler next);
  // The peer wire API's wrapper: the body cap, the bearer peer token (with
  // its failure limiter and last-seen stamp) and the read-only refusal.
  http::Handler withPeerToken(http::Handler next);

  // Named long-running handler tasks that Stop cancels: the context of a
  // new task, or false when one of that name is running.
  std::pair<base::Context, bool> acquireBackground(const std::string& name) override;
  void releaseBackground(const std::string& name) override;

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

  // SessionTable.
  std::string createSession(http::ResponseWriter& w, const http::Request& r) override;
  std::optional<base::Time> sessionExpiry(const std::string& token) const override;
  void endSession(const std::string& token) override;
  void clearAllSessions() override;
  int revokeOtherSessions(const std::string& keep) override;

  // LoginGuard.
  bool admitCredentialCheck(http::ResponseWriter& w, http::Request& r) override;
  void credentialCheckFailed(http::Request& r, std::string_view reason) override;
  bool validateTOTP(std::string_view secret, std::string_view code) override {
    return totpGuard_->validateTOTP(secret, code);
  }
  void loginFailed(const std::string& ip, std::string_view reason) override;
  void loginSucceeded(const std::string& ip) override;
  void logLoginAudit(const std::string& ip, bool success, std::string_view reason) override;
  bool admitPasswordSetup(const std::string& ip) override;
  int64_t auditLogFailures() const override;

  // PendingTOTPTable.
  void putPendingTOTP(const std::string& key, const std::string& secret) override;
  std::string pendingTOTP(const std::string& key) const override;
  void forgetPendingTOTP(const std::string& key, const std::string& secret) override;

  // WebDAVSessionTable.
  void addWebDAVSession(const std::string& token, const webdavSession& s) override;
  Check checkWebDAVSession(const std::string& token, webdavSession* session = nullptr) override;

  // RestartLimiter.
  int64_t countRestartRequest(const std::string& ip) override;

  // AIRateLimits.
  int64_t countDiagnoseRequest(const std::string& ip) override;
  int64_t countRepairRequest(const std::string& ip) override;

  // RequestWindows: the entries withAuth counts every request in
  // (rateLimiter_), counted once more.
  int64_t countInRequestWindow(const std::string& ip) override;

  // PeerAuth.
  bool admitPeerAttempt(http::ResponseWriter& w, http::Request& r, PeerAttempt kind) override;
  base::Result<PeerIdentity> verifyPeerToken(const base::Context& ctx, const std::string& token,
                                             const std::string& remoteAddr, bool recordLastSeen) override;
  std::string identifyPeerByToken(const http::Request& r) override;
  void invalidatePeerTokenCache() override;

  friend base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<app::Container> ctr, int port,
                                                         std::string listenAddr, ServerDeps deps);
  // Tests read and seed the tables through it (server_test_util.h).
  friend class testing::ServerPeer;

 private:
  Server() = default;

  std::string apiToken() const;
  // The listeners a request may come from (the one it came through, the
  // main one and the localhost one): the origins of pages this server
  // served.
  std::vector<http::ListenerAddr> listenersOf(const http::Request& r) const;
  void registerRoutes();
  void startCleanup();
  // The feedback retry task: it only waits for feedbackRetryStop_ and then
  // closes feedbackRetryDone_ (feedback is filed within its request; the
  // task keeps Stop's order of waits).
  void startFeedbackRetry();
  void cancelBackground();
  // One clean-up pass (the loop runs it every 5 minutes).
  void cleanupExpired();
  void cleanupExpiredRevocations();
  void loadRevokedSessions();
  // Caller holds mu_.
  void cleanupRateLimiters(base::Time now);
  bool isSessionRevoked(const std::string& token) const;
  struct peerTokenCacheEntry;
  // Counts one failed peer-token check of ip and answers 401 or 429.
  void recordPeerAuthFailure(http::ResponseWriter& w, const http::Request& r, const std::string& ip);
  void touchPeerLastSeen(const base::Context& ctx, peerTokenCacheEntry& e, const std::string& addr);
  void persistSessionRevocation(const std::string& token);
  void serveMain(std::shared_ptr<http::Server> srv, bool localhost);

  // Set by NewServer and never changed afterwards: read without a lock.
  std::shared_ptr<app::Container> ctr_;
  std::shared_ptr<CoreSettings> settings_;
  std::shared_ptr<base::Clock> clock_;
  http::PeerOwnerLookup ownerLookup_;
  std::unique_ptr<TOTPReplayGuard> totpGuard_;  // locks itself
  std::shared_ptr<http::handshakeLogLimiter> hsLogLimiter_;
  std::function<void(std::string_view)> hsErrorLog_;
  std::shared_ptr<updatecheck::Checker> updateChecker_;
  std::shared_ptr<cloud::OAuth2SessionManager> oauthSessions_;  // mu_
  std::shared_ptr<notionMountManager> notionMountMgr_;          // mu_
  bool localhostAuth_ = false;
  bool trustProxy_ = false;
  bool readonly_ = false;

  // Guarded by tokenMu_ (shared for reading).
  mutable std::shared_mutex tokenMu_;
  std::string token_;

  // Configuration: set before Start without a lock; httpPort_ is written
  // by Start (under lifecycleMu_ and mu_) once its listener is bound.
  int port_ = 0;
  int httpPort_ = 0;
  std::string listenAddr_;
  std::string tlsCertFile_;
  std::string tlsKeyFile_;
  std::shared_ptr<rotatinglog::Writer> logWriter_;

  // Serialises Start and Stop; taken before mu_.
  std::mutex lifecycleMu_;
  // The server mutex: guards every field from here to the end of the
  // security tables.
  mutable std::mutex mu_;
  // The listeners, their tasks and signals of the last Start (mu_).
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
  // The route table and chains of the last Start (mu_).
  std::shared_ptr<http::Router> router_;
  http::Handler mainChain_;
  http::Handler localhostChain_;

  // The security tables (mu_; handlers reach them only through the views).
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
  // "ip:" and the address) of the request that asked.
  std::unordered_map<std::string, std::string> pendingTOTP_;
  int64_t globalLoginFails_ = 0;
  base::Time globalLoginReset_;
  base::Time globalLoginLock_;
  int64_t auditLogFailCount_ = 0;
  // Hash of a revoked session token -> revocation time (Unix microseconds).
  std::unordered_map<std::string, int64_t> revokedSessionHashes_;

  // The route table being built by buildRouter (only during registration,
  // which runs under lifecycleMu_ and mu_ in Start, or in a test's thread).
  http::Router* building_ = nullptr;
  base::Status registerError_;

  // Successful peer-token checks by token hash (peerTokenCacheMu_, never
  // held with another lock).
  mutable std::shared_mutex peerTokenCacheMu_;
  std::unordered_map<std::string, std::shared_ptr<peerTokenCacheEntry>> peerTokenCache_;

  // Guarded by bgMu_.
  std::mutex bgMu_;
  std::optional<base::Context> bgCtx_;
  base::CancelFunc bgCancel_;
  std::unordered_set<std::string> bgTasks_;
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
