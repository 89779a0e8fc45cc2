// The API server's construction, lifecycle, clean-up loop and named
// background tasks.
#include "pkg/api/server.h"

#include <cstdlib>

#include "pkg/api/http/middleware.h"
#include "pkg/api/http/server.h"
#include "pkg/api/notion/notion_mount.h"
#include "pkg/api/system/webui.h"
#include "pkg/app/container.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/cloud/oauth2_flows.h"
#include "pkg/infra/updatecheck/updatecheck.h"

namespace tarnel::api {

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart. Checking the pointer first matters because building a std::string from null is
// undefined behaviour.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The match is exact and case-sensitive: "1" and "true" turn a switch on, while "TRUE", "yes" or
// an unset variable leave it off.
bool EnvOn(const char* name) {
  std::string v = EnvOr(name);
  return v == "1" || v == "true";
}

constexpr base::Duration kCleanupInterval = std::chrono::minutes(5);
// Stop and Drain each turn this into one end time that both listeners share, so it is the limit
// for the pair and not for each.
constexpr base::Duration kStopDeadline = std::chrono::seconds(10);
// Connection threads kept ready: the concurrent keep-alive clients the main
// listener is sized for (browser tabs, the command-line client, peers), and
// a few for this machine's own tools on the localhost listener.
constexpr int kMainWorkers = 64;
constexpr int kLocalhostWorkers = 4;

}  // namespace

// One-shot: nothing sets closed_ back to false, so whoever needs another round has to make a new
// Signal, as Server::Stop does. A second Close returns early, which lets several owners close the
// same signal.
void Signal::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
}

// The predicate covers both a spurious wake-up and a Close that came before the wait; in the
// latter case this returns at once.
void Signal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// True when the signal was closed before d ran out, false on a timeout.
bool Signal::WaitFor(base::Duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

// The environment variable wins over the address. An unset or unrecognised value, such as "yes",
// falls through to the default worked out from listenAddr.
bool localhostAuthDefault(std::string_view listenAddr) {
  bool on = listenAddr == "127.0.0.1" || listenAddr == "localhost" || listenAddr == "::1" || listenAddr == "0.0.0.0";
  std::string v = EnvOr("TARNEL_LOCALHOST_AUTH");
  if (v == "0" || v == "false" || v == "disabled") return false;
  if (v == "1" || v == "true" || v == "enabled") return true;
  return on;
}

// Builds a server that does not listen yet; Start does that. Null entries in deps are replaced by
// the real clock, the container's settings and a default error log. It fails when no token can be
// generated, or when a newly generated one cannot be stored.
base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<app::Container> ctr, int port, std::string listenAddr,
                                                ServerDeps deps) {
  std::shared_ptr<Server> s(new Server());
  s->ctr_ = std::move(ctr);
  s->clock_ = deps.clock ? deps.clock : base::SystemClock();
  // Reads s->ctr_ and not ctr, which was moved from two lines above.
  s->settings_ = deps.settings ? deps.settings : settingsFromContainer(s->ctr_);
  s->ownerLookup_ = std::move(deps.owner_lookup);
  auto bg = base::Context::Background();

  // The stored token, sealed again at every start so that a plain copy an
  // older installation left does not outlive this start.
  std::string token;
  if (s->settings_) {
    auto stored = s->settings_->GetAPIToken(bg);
    if (stored.ok()) {
      token = *stored;
    } else {
      // Clients holding the old token are refused from now on: say so.
      base::Log().Warn(
          "stored API token cannot be read (machine key changed or damaged, or the store failed); a new API token "
          "is made and clients must be given it",
          {{"component", "api"}, {"error", stored.error()}});
    }
  }
  bool generated = false;
  // Reached with an empty token in three cases: no settings store, a failed read, or a store that
  // holds none yet. Without a store the new token lives in memory and lasts as long as this
  // object.
  if (token.empty()) {
    auto t = generateToken();
    if (!t.ok()) return base::Error::Wrap("generate API token", t.error());
    token = *t;
    generated = true;
  }
  // The mount service (which hands the token to its helpers) is not part of
  // this build; nothing to tell.
  if (s->settings_) {
    auto st = s->settings_->SetAPIToken(bg, token);
    if (!st.ok()) {
      // A new token that was not stored would be lost at the next start and lock out clients that
      // had been given it, so that is an error. A token that was just read from the store is still
      // usable, so failing to write it back gives a warning.
      if (generated) return base::Error::Wrap("persist newly generated API token", st.error());
      base::Log().Warn("re-persisting existing API token failed", {{"component", "api"}, {"error", st.error()}});
    }
  }
  s->token_ = std::move(token);
  s->port_ = port;
  s->listenAddr_ = listenAddr.empty() ? "0.0.0.0" : std::move(listenAddr);
  // Needs listenAddr_ with its default filled in, so it must come after the line that sets it.
  s->localhostAuth_ = localhostAuthDefault(s->listenAddr_);
  s->trustProxy_ = EnvOn("TARNEL_TRUST_PROXY");
  s->readonly_ = EnvOn("TARNEL_READONLY");
  base::Log().Info("API server auth config", {{"component", "api"},
                                              {"listen_addr", s->listenAddr_},
                                              {"localhost_auth", s->localhostAuth_},
                                              {"trust_proxy", s->trustProxy_},
                                              {"readonly", s->readonly_}});
  s->hsLogLimiter_ = deps.error_log ? deps.error_log : http::newHTTPServerErrorLog(http::hsLogWindowFromEnv());
  // The log callback holds the limiter itself and not the server. Capturing s would make the
  // server own a callback that owns the server, and it would never be destroyed.
  auto limiter = s->hsLogLimiter_;
  s->hsErrorLog_ = [limiter](std::string_view line) { limiter->Write(line); };
  s->updateChecker_ = updatecheck::NewChecker(s->clock_);
  s->oauthSessions_ = cloud::NewOAuth2SessionManager(s->clock_);
  s->cleanupStop_ = std::make_shared<Signal>();
  s->cleanupDone_ = std::make_shared<Signal>();
  s->feedbackRetryStop_ = std::make_shared<Signal>();
  s->feedbackRetryDone_ = std::make_shared<Signal>();
  s->totpGuard_ = std::make_unique<TOTPReplayGuard>(s->clock_);
  return s;
}

base::Result<std::shared_ptr<APIServer>> NewAPIServer(std::shared_ptr<app::Container> ctr, int port,
                                                      std::string listenAddr) {
  auto s = NewServer(std::move(ctr), port, std::move(listenAddr));
  if (!s.ok()) return s.error();
  return std::shared_ptr<APIServer>(*s);
}

// Stop does the whole shutdown when the server is running. When running_ is already false it
// returns early, and the rest of this body ends what is left.
Server::~Server() {
  (void)Stop();
  // A main listener that ended by itself leaves its tasks running; they
  // hold a pointer to this server, so they end here.
  std::vector<std::shared_ptr<Signal>> done;
  std::function<void()> flusher;
  {
    // The signals and the flusher are taken out under mu_ and used after it is released, because a
    // serving task locks mu_ before it closes its signal.
    std::lock_guard lock(mu_);
    done.swap(serveDone_);
    flusher = std::move(hsStopLogFlusher_);
    hsStopLogFlusher_ = nullptr;
  }
  // These are null when NewServer returned an error before creating them, since the half-built
  // server is destroyed through here too. After a full Stop they are fresh signals that no task
  // waits on, and closing them does no harm.
  if (cleanupStop_) cleanupStop_->Close();
  if (feedbackRetryStop_) feedbackRetryStop_->Close();
  for (auto& d : done) d->Wait();
  if (flusher) flusher();
}

std::string Server::Token() const { return apiToken(); }

// Returns a copy made under the shared lock, so RegenerateToken can replace token_ while callers
// still use theirs.
std::string Server::apiToken() const {
  std::shared_lock lock(tokenMu_);
  return token_;
}

// Stores the new token first and swaps it in memory second. If the store fails, the old token
// stays in force in both places and the caller gets the error. The exclusive lock covers just the
// swap, so requests reading the token do not wait for the store.
base::Result<std::string> Server::RegenerateToken() {
  auto t = generateToken();
  if (!t.ok()) return base::Error::Wrap("generate API token", t.error());
  if (settings_) {
    auto st = settings_->SetAPIToken(base::Context::Background(), *t);
    if (!st.ok()) return base::Error::Wrap("persist regenerated API token", st.error());
  }
  {
    std::unique_lock lock(tokenMu_);
    token_ = *t;
  }
  return *t;
}

// The request header counts only when trustProxy_ is set, and it can only add the restriction:
// with readonly_ on, no header value lifts it.
bool Server::isReadonly(const http::Request& r) const {
  return readonly_ || (trustProxy_ && r.header.Get("X-Tarnel-Readonly") == "1");
}

bool Server::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Once a listener exists its own port is reported, which matters when port_ is 0 and the system
// picks one. Stop leaves server_ in place, so the last port is still reported afterwards.
int Server::BoundPort() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->Port() : port_;
}

// Empty until the first successful Start, which sets it together with the localhost chain and the
// router.
http::Handler Server::mainChain() const {
  std::lock_guard lock(mu_);
  return mainChain_;
}

http::Handler Server::localhostChain() const {
  std::lock_guard lock(mu_);
  return localhostChain_;
}

std::vector<std::string> Server::registeredPatterns() const {
  std::lock_guard lock(mu_);
  return router_ ? router_->Patterns() : std::vector<std::string>{};
}

// Runs one listener on its own task and records a signal that Stop waits for. The caller holds
// mu_, since serveDone_ is changed here without locking.
void Server::serveMain(std::shared_ptr<http::Server> srv, bool localhost) {
  auto done = std::make_shared<Signal>();
  serveDone_.push_back(done);
  // A weak pointer, so that a listener still serving does not keep the server alive.
  std::weak_ptr<Server> weak = weak_from_this();
  base::Go(
      base::Context::Background(),
      [srv, done, weak, localhost](const base::Context&) {
        auto st = srv->Serve();
        // ErrServerClosed is the ordinary result of a shutdown and is not logged as an error.
        if (!st.ok() && !base::Is(st, http::ErrServerClosed)) {
          base::Log().Error(localhost ? "API HTTP server error" : "API server error",
                            {{"component", "api"}, {"error", st.error()}});
        }
        // The localhost listener is an extra; losing it does not change running_, which follows
        // the main listener.
        if (!localhost) {
          if (auto self = weak.lock()) {
            std::lock_guard lock(self->mu_);
            // Only the server of this start: a later Start may have replaced it.
            if (self->server_ == srv) self->running_ = false;
          }
        }
        // Closed last, after running_ is updated, so whoever waits on it sees the task's work
        // finished.
        done->Close();
      },
      [done](const std::string& what) {
        // Stop waits for this signal: a body that threw still gives it.
        base::Log().Error("panic recovered", {{"component", "api"}, {"error", what}});
        done->Close();
      });
}

// Takes lifecycleMu_ before mu_, the same order as Stop, so that a start and a stop cannot overlap
// or deadlock. mu_ is held to the end, and getters on other threads wait until the start is over.
// On a server that is already running it does nothing and reports success.
base::Status Server::Start() {
  std::lock_guard life(lifecycleMu_);
  std::lock_guard lock(mu_);
  if (running_) return base::OkStatus();
  // A server started again after Stop gets a new store of attempts.
  if (!oauthSessions_) oauthSessions_ = cloud::NewOAuth2SessionManager(clock_);

  initWebUI();
  auto built = buildRouter();
  if (!built.ok()) return built.error();
  auto router = *built;

  // The router is shared by both chains and lives as long as they do.
  http::Handler table = [router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); };
  std::string csp(http::kContentSecurityPolicy);
  http::Handler main = http::withSecurityHeaders(csp, http::withCORS(table));
  // With TLS the main chain runs requireHTTPS first, then the security headers, CORS and the
  // router. The localhost chain puts the security headers outside requireHTTPS. It is built
  // without TLS as well, because localhostChain() hands it out either way.
  if (IsTLS()) main = http::requireHTTPS(trustProxy_, main);
  http::Handler local = http::withSecurityHeaders(csp, http::requireHTTPS(trustProxy_, http::withCORS(table)));

  http::ServerOptions opts;
  opts.addr = base::Format("%s:%d", listenAddr_, port_);
  opts.read_timeout = std::chrono::seconds(30);
  opts.write_timeout = std::chrono::seconds(60);
  opts.error_log = hsErrorLog_;
  opts.owner_lookup = ownerLookup_;
  opts.prestart_workers = kMainWorkers;
  if (IsTLS()) {
    opts.tls_cert_file = tlsCertFile_;
    opts.tls_key_file = tlsKeyFile_;
  }
  auto srv = std::make_shared<http::Server>(opts, main);
  // The port is bound before router_, server_ and running_ are set. A port in use therefore
  // returns an error with running_ still false and no task started, and Start can be called again.
  if (auto st = srv->Listen(); !st.ok()) return base::Errorf("listen on %s: %w", opts.addr, st.error());

  router_ = router;
  mainChain_ = main;
  localhostChain_ = local;
  server_ = srv;
  running_ = true;
  // A flusher from an earlier start is still there when the main listener ended by itself without
  // Stop; it is kept instead of starting a second one.
  if (!hsStopLogFlusher_) hsStopLogFlusher_ = hsLogLimiter_->startFlusher();
  startCleanup();
  // Every start has a new, empty Notion mount manager; the mounts an
  // earlier process left in the slots were detached by the mount service.
  notionMountMgr_ = newNotionMountManager(ctr_, clock_);
  startFeedbackRetry();
  loadRevokedSessions();

  // Dropped first so that a start without TLS, or one whose localhost listener fails, does not
  // keep an older listener.
  httpServer_.reset();
  if (IsTLS()) {
    http::ServerOptions hopts;
    hopts.addr = base::Format("127.0.0.1:%d", httpPort_);
    hopts.read_timeout = std::chrono::seconds(30);
    hopts.write_timeout = std::chrono::seconds(60);
    hopts.error_log = hsErrorLog_;
    hopts.owner_lookup = ownerLookup_;
    hopts.prestart_workers = kLocalhostWorkers;
    auto hsrv = std::make_shared<http::Server>(hopts, local);
    // Failing here is not fatal: the main listener is already bound, so the server goes on with
    // HTTPS alone.
    if (auto st = hsrv->Listen(); !st.ok()) {
      base::Log().Warn("failed to start HTTP listener, HTTPS only", {{"component", "api"}, {"error", st.error()}});
    } else {
      httpServer_ = hsrv;
      // Keeps the port that was really bound, so a later Start asks for that same one.
      httpPort_ = hsrv->Port();
      base::Log().Info("API HTTP listener (localhost only)", {{"component", "api"}, {"port", httpPort_}});
      serveMain(hsrv, true);
    }
  }
  serveMain(srv, false);
  return base::OkStatus();
}

// building_ points at the router only while registerRoutes runs. Registration returns nothing, so
// a failure is picked up from registerError_, which is cleared beforehand to keep an earlier
// attempt's error from failing this one.
base::Result<std::shared_ptr<http::Router>> Server::buildRouter() {
  auto router = std::make_shared<http::Router>();
  building_ = router.get();
  registerError_ = base::OkStatus();
  registerRoutes();
  building_ = nullptr;
  if (!registerError_.ok()) return registerError_.error();
  return router;
}

std::shared_ptr<notionMountManager> Server::notionMounts() const {
  std::lock_guard lock(mu_);
  return notionMountMgr_;
}

std::shared_ptr<cloud::OAuth2SessionManager> Server::oauthSessions() const {
  std::lock_guard lock(mu_);
  return oauthSessions_;
}

// Under mu_ it takes everything that must end out of the members, then waits with mu_ released,
// since the clean-up and serving tasks need that lock to finish. lifecycleMu_ stays held, so no
// Start can slip in between. A second call finds running_ false and returns OK.
base::Status Server::Stop() {
  std::lock_guard life(lifecycleMu_);
  std::shared_ptr<Signal> cleanupStop, cleanupDone, retryStop, retryDone;
  std::shared_ptr<http::Server> httpSrv, mainSrv;
  std::function<void()> flusher;
  std::vector<std::shared_ptr<Signal>> serving;
  std::shared_ptr<cloud::OAuth2SessionManager> oauth;
  std::shared_ptr<notionMountManager> notionMounts;
  {
    std::lock_guard lock(mu_);
    if (!running_ || !server_) return base::OkStatus();
    running_ = false;
    oauth = std::move(oauthSessions_);
    oauthSessions_.reset();
    notionMounts = std::move(notionMountMgr_);
    notionMountMgr_.reset();
    cleanupStop = cleanupStop_;
    cleanupDone = cleanupDone_;
    retryStop = feedbackRetryStop_;
    retryDone = feedbackRetryDone_;
    httpSrv = std::move(httpServer_);
    httpServer_.reset();
    mainSrv = server_;
    flusher = std::move(hsStopLogFlusher_);
    hsStopLogFlusher_ = nullptr;
    serving.swap(serveDone_);
  }
  // Background tasks are cancelled before the listeners shut down, so a task that watches its
  // context can wind up early.
  cancelBackground();
  cleanupStop->Close();
  cleanupDone->Wait();
  retryStop->Close();
  retryDone->Wait();
  // Every Notion mount goes down with the server: nothing would list,
  // reuse or unmount it after the next start.
  if (notionMounts) notionMounts->Close();
  {
    std::lock_guard lock(mu_);
    // The old signals are closed for good. With them in place, the tasks of the next Start would
    // see a stop request at once and end.
    cleanupStop_ = std::make_shared<Signal>();
    cleanupDone_ = std::make_shared<Signal>();
    feedbackRetryStop_ = std::make_shared<Signal>();
    feedbackRetryDone_ = std::make_shared<Signal>();
  }
  // One deadline for both servers.
  auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  // The time left until the shared deadline, held at zero once it has passed. If the localhost
  // listener takes 4 of the 10 seconds, the main one gets 6; if it takes all 10, the main one gets
  // 0 and not a negative wait.
  auto left = [&] {
    auto d = deadline - std::chrono::steady_clock::now();
    return std::chrono::duration_cast<base::Duration>(d.count() > 0 ? d : decltype(d)::zero());
  };
  if (httpSrv) (void)httpSrv->Shutdown(left());
  // Only the main listener's status is returned; the localhost one's is dropped.
  auto st = mainSrv->Shutdown(left());
  for (auto& d : serving) d->Wait();
  // After the listeners: no handler starts an attempt any more. Its close
  // ends the sweep and the device pollers.
  if (oauth) oauth->Close();
  // Comes after the serving tasks have ended, because until then they can still write lines to the
  // error log.
  if (flusher) flusher();
  return st;
}

// Waits for requests in progress but leaves running_ and the members as they are, so a later Stop
// still does its full work. It does not take lifecycleMu_ and works on its own references to both
// listeners.
base::Status Server::Drain() {
  std::shared_ptr<http::Server> httpSrv, mainSrv;
  {
    std::lock_guard lock(mu_);
    if (!running_ || !server_) return base::OkStatus();
    httpSrv = httpServer_;
    mainSrv = server_;
  }
  auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  auto left = [&] {
    auto d = deadline - std::chrono::steady_clock::now();
    return std::chrono::duration_cast<base::Duration>(d.count() > 0 ? d : decltype(d)::zero());
  };
  // Both stop accepting before either waits for its handlers.
  if (httpSrv) (void)httpSrv->Drain(base::Duration(0));
  (void)mainSrv->Drain(base::Duration(0));
  // The main listener is drained even when this one fails. If both fail, the localhost error is
  // the one returned.
  base::Status st = httpSrv ? httpSrv->Drain(left()) : base::OkStatus();
  base::Status mainSt = mainSrv->Drain(left());
  return st.ok() ? mainSt : st;
}

void Server::startFeedbackRetry() {
  auto stop = feedbackRetryStop_;
  auto done = feedbackRetryDone_;
  base::Go(
      base::Context::Background(),
      [stop, done](const base::Context&) {
        stop->Wait();
        done->Close();
      },
      [done](const std::string& what) {
        base::Log().Error("panic recovered", {{"component", "api"}, {"error", what}});
        done->Close();
      });
}

// Starts the periodic sweep. The task copies the signals and the clock and holds the server
// weakly, so sleeping for five minutes does not keep the server alive. The caller holds mu_.
void Server::startCleanup() {
  auto stop = cleanupStop_;
  auto done = cleanupDone_;
  auto clock = clock_;
  std::weak_ptr<Server> weak = weak_from_this();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Go(
      ctx,
      [stop, done, clock, weak, cancel = cancel](const base::Context& ctx) {
        // The stop signal ends the clock's sleep through the context.
        auto wakerDone = std::make_shared<Signal>();
        // Sleep watches a context while Stop closes a Signal, so this small task turns the one
        // into the other. Without it Stop would wait for up to a whole interval.
        base::Go(ctx, [stop, cancel, wakerDone](const base::Context&) {
          stop->Wait();
          cancel();
          wakerDone->Close();
        });
        while (clock->Sleep(ctx, kCleanupInterval)) {
          // Locked afresh on each pass and released at its end; a null result means the server is
          // gone and the loop can finish.
          auto self = weak.lock();
          if (!self) break;
          // A throw costs the rest of this pass, and the loop carries on with the next interval.
          auto st = base::CatchPanic([&] {
            self->cleanupExpired();
            self->cleanupExpiredRevocations();
          });
          if (st) base::Log().Error("cleanup panic recovered", {{"component", "api"}, {"error", *st}});
        }
        // When the loop ends because the server is gone, the waker may still be waiting on stop.
        // Closing it here releases the waker, and the wait below cannot hang. After an ordinary
        // stop this changes nothing.
        stop->Close();
        wakerDone->Wait();
        done->Close();
      },
      [done](const std::string& what) {
        base::Log().Error("cleanup panic recovered", {{"component", "api"}, {"error", what}});
        done->Close();
      });
}

// Keeps the per-address tables from growing without end. The caller holds mu_.
void Server::cleanupRateLimiters(base::Time now) {
  auto dropPlain = [&](std::unordered_map<std::string, rateLimitEntry>& m) {
    std::erase_if(m, [&](const auto& kv) { return kv.second.resetAt.Before(now); });
  };
  auto dropLogin = [&](std::unordered_map<std::string, loginRateLimitEntry>& m) {
    // An entry goes only when both its window and its lock have ended. With resetAt 12:01 and
    // lockedUntil 12:15, a sweep at 12:05 keeps it, so the lock is not lifted early, and one at
    // 12:20 removes it.
    std::erase_if(m,
                  [&](const auto& kv) { return kv.second.resetAt.Before(now) && kv.second.lockedUntil.Before(now); });
  };
  dropPlain(rateLimiter_);
  dropPlain(restartRateLimiter_);
  dropPlain(diagnoseRateLimiter_);
  dropPlain(repairRateLimiter_);
  dropLogin(loginRateLimiter_);
  dropLogin(setupRateLimiter_);
  dropLogin(peerPairRateLimiter_);
  dropLogin(peerTokenRateLimiter_);
  dropLogin(peerRepairRateLimiter_);
}

void Server::cleanupExpired() {
  std::lock_guard lock(mu_);
  base::Time now = clock_->Now();
  cleanupRateLimiters(now);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expiresAt.Before(now); });
  // Runs after the sessions are swept, so a pending secret goes in the same pass as the session
  // whose key it shares.
  std::erase_if(pendingTOTP_, [&](const auto& kv) { return sessions_.find(kv.first) == sessions_.end(); });
  std::erase_if(webdavTokens_, [&](const auto& kv) { return kv.second.ExpiresAt.Before(now); });
}

void Server::putPendingTOTP(const std::string& key, const std::string& secret) {
  std::lock_guard lock(mu_);
  pendingTOTP_[key] = secret;
}

// An empty string means that nothing is pending for the key.
std::string Server::pendingTOTP(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = pendingTOTP_.find(key);
  return it == pendingTOTP_.end() ? std::string() : it->second;
}

// Erases only if the stored secret is still the one the caller used. If putPendingTOTP has
// replaced it in the meantime, the newer one stays.
void Server::forgetPendingTOTP(const std::string& key, const std::string& secret) {
  std::lock_guard lock(mu_);
  auto it = pendingTOTP_.find(key);
  if (it != pendingTOTP_.end() && it->second == secret) pendingTOTP_.erase(it);
}

void Server::addWebDAVSession(const std::string& token, const webdavSession& s) {
  std::lock_guard lock(mu_);
  webdavTokens_[token] = s;
}

// An expired session is erased on sight instead of waiting for the sweep, so the first check
// answers kExpired and the next one kUnknown. session may be null and is filled in only for
// kValid. A session is still valid at the exact moment of ExpiresAt, which agrees with the sweep.
WebDAVSessionTable::Check Server::checkWebDAVSession(const std::string& token, webdavSession* session) {
  std::lock_guard lock(mu_);
  auto it = webdavTokens_.find(token);
  if (it == webdavTokens_.end()) return Check::kUnknown;
  if (it->second.ExpiresAt < clock_->Now()) {
    webdavTokens_.erase(it);
    return Check::kExpired;
  }
  if (session) *session = it->second;
  return Check::kValid;
}

// One more request of ip in a table of fixed one-minute windows (caller
// holds mu_): a fresh window with a count of 1 when ip has none or its
// window has ended; the window's count, this one included.
static int64_t countInMinuteWindow(std::unordered_map<std::string, rateLimitEntry>& table, const std::string& ip,
                                   base::Time now) {
  auto it = table.find(ip);
  // The comparison is strict, so the moment of resetAt still belongs to the old window. Requests
  // at 12:00:00, 12:00:30, 12:01:00 and 12:01:01 return 1, 2, 3 and 1. The window starts at its
  // first request and later ones do not extend it.
  if (it == table.end() || now.UnixMicro() > it->second.resetAt.UnixMicro()) {
    table[ip] = rateLimitEntry{1, now.Add(std::chrono::seconds(60))};
    return 1;
  }
  return ++it->second.count;
}

// Returns the count and refuses nothing itself; the limit is the caller's to apply. The restart,
// diagnose and repair tables are separate, so requests of one kind do not use up another's
// allowance.
int64_t Server::countRestartRequest(const std::string& ip) {
  const base::Time now = clock_->Now();
  std::lock_guard lock(mu_);
  return countInMinuteWindow(restartRateLimiter_, ip, now);
}

int64_t Server::countDiagnoseRequest(const std::string& ip) {
  const base::Time now = clock_->Now();
  std::lock_guard lock(mu_);
  return countInMinuteWindow(diagnoseRateLimiter_, ip, now);
}

int64_t Server::countRepairRequest(const std::string& ip) {
  const base::Time now = clock_->Now();
  std::lock_guard lock(mu_);
  return countInMinuteWindow(repairRateLimiter_, ip, now);
}

// Claims a name so that one task of that name runs at a time. On true the caller gets the shared
// context that Stop cancels and gives the name back with releaseBackground. On false the context
// is a plain one, and the caller must not release, since that would free the name of the task that
// holds it.
std::pair<base::Context, bool> Server::acquireBackground(const std::string& name) {
  std::lock_guard lock(bgMu_);
  // True on first use and after cancelBackground. A cancelled context cannot be revived, so a new
  // one is made and the names claimed under the old one are cleared.
  if (!bgCtx_ || bgCtx_->Done()) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    bgCtx_ = ctx;
    bgCancel_ = cancel;
    bgTasks_.clear();
  }
  if (bgTasks_.count(name)) return {base::Context::Background(), false};
  bgTasks_.insert(name);
  return {*bgCtx_, true};
}

void Server::releaseBackground(const std::string& name) {
  std::lock_guard lock(bgMu_);
  bgTasks_.erase(name);
}

void Server::cancelBackground() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(bgMu_);
    // Copied out so that the call happens without bgMu_, leaving tasks that wake up free to call
    // releaseBackground.
    cancel = bgCancel_;
  }
  cancel();
}

}  // namespace tarnel::api
