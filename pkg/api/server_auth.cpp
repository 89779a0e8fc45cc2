// The server's authentication: the per-route wrappers (withAuth,
// withReadonly), the web-interface sessions with their persistent
// revocation list, the login limiter and the login audit log. The login
// endpoints themselves are the auth family (auth_endpoints.cpp).

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/api/http/middleware.h"
#include "pkg/api/http/server.h"
#include "pkg/api/redact.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/domain/auth/auth.h"
#include "pkg/infra/logutil/logutil.h"

namespace tarnel::api {

namespace {

constexpr int64_t kMaxBodyBytes = int64_t{64} << 20;
constexpr int64_t kRequestLimit = 600;
constexpr base::Duration kRequestWindow = std::chrono::seconds(60);
constexpr int64_t kLoginLimit = 5;
constexpr base::Duration kLoginWindow = std::chrono::seconds(60);
constexpr base::Duration kLoginLock = std::chrono::minutes(5);
constexpr int64_t kGlobalFailLimit = 50;
constexpr base::Duration kGlobalWindow = std::chrono::minutes(10);
constexpr base::Duration kGlobalLock = std::chrono::minutes(15);
constexpr int64_t kSetupLimit = 3;
constexpr base::Duration kSetupWindow = std::chrono::hours(1);

bool IsPostPutPatch(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

void SetSessionCookie(http::ResponseWriter& w, const http::Request& r, const std::string& token) {
  bool secure = r.tls || r.header.Get("X-Forwarded-Proto") == "https";
  std::string c =
      std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age=" + std::to_string(kSessionSeconds) + "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Strict";
  w.header().Add("Set-Cookie", c);
}

std::string RequestPath(const http::Request& r) { return redactRequestPath(r.path); }

enum class Attempt { kAllowed, kLocked, kJustLocked };

// Counts one attempt from ip against a per-address limiter: a window of
// `window` opens with the first attempt, and the attempt past `limit` in it
// locks the address out for `lock`. The caller holds the limiter's lock.
Attempt CountAttempt(std::unordered_map<std::string, loginRateLimitEntry>& limiter, const std::string& ip,
                     base::Time now, base::Duration window, int64_t limit, base::Duration lock) {
  auto it = limiter.find(ip);
  if (it != limiter.end() && !it->second.lockedUntil.IsZero() && !now.After(it->second.lockedUntil)) {
    return Attempt::kLocked;
  }
  if (it == limiter.end() || now.After(it->second.resetAt)) {
    limiter[ip] = loginRateLimitEntry{1, now.Add(window), base::Time()};
    return Attempt::kAllowed;
  }
  if (++it->second.count > limit) {
    it->second.lockedUntil = now.Add(lock);
    return Attempt::kJustLocked;
  }
  return Attempt::kAllowed;
}

// The body of a state-changing request, noting when it passes the limit.
class bodyLimitWatch : public http::BodyReader {
 public:
  bodyLimitWatch(std::unique_ptr<http::BodyReader> inner, std::shared_ptr<bool> tooLarge)
      : inner_(std::move(inner)), tooLarge_(std::move(tooLarge)) {}
  base::Result<size_t> Read(char* out, size_t n) override {
    auto got = inner_->Read(out, n);
    if (!got.ok() && base::Is(got.error(), http::ErrBodyTooLarge)) *tooLarge_ = true;
    return got;
  }

 private:
  std::unique_ptr<http::BodyReader> inner_;
  std::shared_ptr<bool> tooLarge_;
};

void answerBodyTooLarge(http::ResponseWriter& w) {
  // The rest of the body is never read: the connection ends after the answer.
  w.header().Set("Connection", "close");
  writeError(w, 413, "request_too_large", "Request body too large (at most 64 MiB)");
}

// Answers 413 in place of whatever the handler answers once the body has
// passed the limit (a body without a length only shows its size as it is
// read); what the handler writes after that is dropped.
class bodyLimitWriter : public http::ForwardingWriter {
 public:
  bodyLimitWriter(http::ResponseWriter& inner, std::shared_ptr<bool> tooLarge)
      : ForwardingWriter(inner), tooLarge_(std::move(tooLarge)) {}
  void WriteHeader(int status) override {
    if (replace()) return;
    sent_ = true;
    ForwardingWriter::WriteHeader(status);
  }
  base::Result<size_t> Write(std::string_view data) override {
    if (replace()) return data.size();
    sent_ = true;
    return ForwardingWriter::Write(data);
  }

 private:
  // True when the answer is (now) the 413.
  bool replace() {
    if (replaced_) return true;
    if (sent_ || !*tooLarge_) return false;
    replaced_ = true;
    answerBodyTooLarge(*Unwrap());
    return true;
  }
  std::shared_ptr<bool> tooLarge_;
  bool sent_ = false;
  bool replaced_ = false;
};

}  // namespace

std::string hashSessionToken(std::string_view token) { return base::Sha256Hex(token); }

std::string sessionTokenOf(const http::Request& r) {
  std::string_view h = r.header.Get(kSessionHeader);
  if (!h.empty()) return std::string(h);
  return r.Cookie(kSessionCookie).value_or("");
}

// ---- withAuth / withReadonly -------------------------------------------

http::Handler Server::withAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.header().Set("X-Frame-Options", "DENY");
    w.header().Set("Cache-Control", "no-store");
    auto tooLarge = std::make_shared<bool>(false);
    if (IsPostPutPatch(r.method)) {
      // A declared length past the limit is answered before any of the
      // body is read.
      if (r.content_length > kMaxBodyBytes) {
        answerBodyTooLarge(w);
        return;
      }
      if (!r.body) r.body = http::StringBody("");
      r.body = std::make_unique<bodyLimitWatch>(http::LimitBody(std::move(r.body), kMaxBodyBytes), tooLarge);
    }
    std::string ip = getClientIP(r);
    base::Time now = clock_->Now();
    bool limited = false;
    base::Time resetAt;
    {
      std::lock_guard lock(mu_);
      auto it = rateLimiter_.find(ip);
      if (it == rateLimiter_.end() || now.After(it->second.resetAt)) {
        rateLimiter_[ip] = rateLimitEntry{1, now.Add(kRequestWindow)};
      } else if (++it->second.count > kRequestLimit) {
        limited = true;
        resetAt = it->second.resetAt;
      }
    }
    if (limited) {
      writeErrorRetryAfter(w, 429, "rate_limited", "Too many requests, please try again later", resetAt.Sub(now));
      return;
    }

    auto refuse = [&](std::string_view kind, std::string_view message) {
      base::Log().Warn("api request", {{"component", "audit"},
                                       {"method", r.method},
                                       {"clientip", ip},
                                       {"path", RequestPath(r)},
                                       {"status", 401},
                                       {"auth", kind},
                                       {"trace_id", logutil::NewTraceID()}});
      writeError(w, 401, "unauthorized", message);
    };

    std::string_view kind;
    if (localhostAuth_ && isDirectlyLocal(r)) {
      if (isStateChangingMethod(r.method)) {
        // Only a page this server served may write through localhost
        // trust (a client that is no browser sends no Origin); the web
        // interface's development server on another port only in
        // development mode.
        std::string_view origin = r.header.Get("Origin");
        if (!origin.empty() && !http::isListenerOrigin(origin, listenersOf(r)) &&
            !(http::DevModeFromEnv() && isLocalhostOrigin(origin))) {
          base::Log().Warn("csrf blocked: cross-origin localhost auth", {{"component", "audit"},
                                                                         {"method", r.method},
                                                                         {"clientip", ip},
                                                                         {"path", RequestPath(r)},
                                                                         {"origin", origin},
                                                                         {"trace_id", logutil::NewTraceID()}});
          writeError(w, 403, "cross_origin_blocked", "Cross-origin requests require an API token");
          return;
        }
      }
      kind = "localhost";
    } else if (std::string_view tok = r.header.Get(kTokenHeader); !tok.empty()) {
      if (!base::ConstantTimeEqual(tok, apiToken())) {
        refuse("token", "Invalid or missing API token");
        return;
      }
      kind = "token";
    } else if (std::string st = sessionTokenOf(r); !st.empty()) {
      bool valid = false;
      {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(st);
        valid = it != sessions_.end() && !now.After(it->second.expiresAt) && !isSessionRevoked(st);
      }
      if (!valid) {
        refuse("session", "Session expired or invalid");
        return;
      }
      kind = "session";
    } else {
      refuse("none", "Invalid or missing API token");
      return;
    }

    if (isReadonly(r) && isStateChangingMethod(r.method)) {
      writeError(w, 403, "readonly", "This instance is in read-only mode");
      return;
    }
    // Every body these routes read is JSON. The body types a page of any
    // origin may send without a preflight are refused, so that no such
    // page reaches a route with a session cookie or localhost trust.
    if (isStateChangingMethod(r.method) && http::isSimpleFormContentType(r.header.Get("Content-Type"))) {
      writeError(w, 415, "unsupported_media_type", "Request body must be JSON (Content-Type: application/json)");
      return;
    }

    bool audited = r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS";
    const base::Time start = clock_->Now();
    bodyLimitWriter sized(w, tooLarge);
    http::responseWriter rw(sized);
    next(rw, r);
    if (*tooLarge) (void)sized.Write("");  // the handler wrote nothing after its read failed
    if (!audited) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().Sub(start)).count();
    base::Log().Info("api request", {{"component", "audit"},
                                     {"method", r.method},
                                     {"clientip", ip},
                                     {"auth", kind},
                                     {"path", RequestPath(r)},
                                     {"status", rw.status},
                                     {"duration_ms", static_cast<int64_t>(ms)},
                                     {"bytes_written", rw.bytesWritten},
                                     {"trace_id", logutil::NewTraceID()}});
  };
}

std::vector<http::ListenerAddr> Server::listenersOf(const http::Request& r) const {
  std::vector<http::ListenerAddr> out;
  if (r.conn) {
    if (auto split = http::SplitHostPort(r.conn->local_addr)) {
      int port = 0;
      for (char c : split->second) {
        if (c < '0' || c > '9' || port > 65535) {
          port = 0;
          break;
        }
        port = port * 10 + (c - '0');
      }
      if (port > 0) out.push_back({r.tls, port});
    }
  }
  out.push_back({IsTLS(), BoundPort()});
  if (IsTLS()) {
    std::lock_guard lock(mu_);
    if (httpServer_) out.push_back({false, httpServer_->Port()});
  }
  return out;
}

int64_t Server::countInRequestWindow(const std::string& ip) {
  const base::Time now = clock_->Now();
  std::lock_guard lock(mu_);
  auto it = rateLimiter_.find(ip);
  if (it == rateLimiter_.end() || now.After(it->second.resetAt)) {
    rateLimiter_[ip] = rateLimitEntry{1, now.Add(kRequestWindow)};
    return 1;
  }
  return ++it->second.count;
}

http::Handler Server::withReadonly(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (isReadonly(r) && isStateChangingMethod(r.method)) {
      writeError(w, 403, "readonly", "This instance is in read-only mode");
      return;
    }
    next(w, r);
  };
}

// ---- sessions ----------------------------------------------------------

std::string Server::createSession(http::ResponseWriter& w, const http::Request& r) {
  auto raw = base::RandomBytes(32);
  if (!raw.ok()) {
    writeError(w, 500, "internal_error", "Failed to generate session token");
    return "";
  }
  std::string token = base::HexEncode(*raw);
  {
    std::lock_guard lock(mu_);
    base::Time now = clock_->Now();
    if (sessions_.size() >= kMaxSessions) {
      auto oldest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (oldest == sessions_.end() || it->second.createdAt.Before(oldest->second.createdAt)) oldest = it;
      }
      if (oldest != sessions_.end()) sessions_.erase(oldest);
    }
    sessions_[token] = sessionEntry{now, now.Add(kSessionLifetime)};
  }
  SetSessionCookie(w, r, token);
  return token;
}

std::optional<base::Time> Server::sessionExpiry(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || isSessionRevoked(token)) return std::nullopt;
  return it->second.expiresAt;
}

void Server::endSession(const std::string& token) {
  std::lock_guard lock(mu_);
  persistSessionRevocation(token);
  sessions_.erase(token);
}

void Server::clearAllSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

int Server::revokeOtherSessions(const std::string& keep) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->first != keep) {
      persistSessionRevocation(it->first);
      it = sessions_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

bool Server::isSessionRevoked(const std::string& token) const {
  if (revokedSessionHashes_.empty()) return false;
  return revokedSessionHashes_.count(hashSessionToken(token)) > 0;
}

void Server::persistSessionRevocation(const std::string& token) {
  if (!ctr_ || !ctr_->RevokedSessionRepo) return;
  std::string key = hashSessionToken(token);
  int64_t at = clock_->Now().UnixMicro();
  auto res = ctr_->RevokedSessionRepo->Add(base::Context::Background(), key, at);
  if (!res.ok()) {
    base::Log().Warn("persist session revocation failed", {{"component", "api"}, {"error", res.error()}});
    return;
  }
  revokedSessionHashes_[key] = at;
}

void Server::loadRevokedSessions() {
  if (!ctr_ || !ctr_->RevokedSessionRepo) return;
  int64_t cutoff = clock_->Now().Add(-kSessionLifetime).UnixMicro();
  int loaded = 0;
  auto st = ctr_->RevokedSessionRepo->Each(base::Context::Background(), [&](const auth::RevokedSession& s) {
    if (s.TokenHash.empty() || s.RevokedAt < cutoff) return;
    revokedSessionHashes_[s.TokenHash] = s.RevokedAt;
    ++loaded;
  });
  if (!st.ok()) {
    if (loaded == 0) {
      base::Log().Warn("load revoked sessions failed (degraded mode: memory-only revocation)",
                       {{"component", "api"}, {"error", st.error()}});
    } else {
      base::Log().Warn("iterate revoked sessions failed (keeping partial revocation list)",
                       {{"component", "api"}, {"error", st.error()}});
    }
  }
  if (loaded > 0) base::Log().Info("loaded revoked sessions from DB", {{"component", "api"}, {"count", loaded}});
}

void Server::cleanupExpiredRevocations() {
  if (!ctr_ || !ctr_->RevokedSessionRepo) return;
  int64_t cutoff = clock_->Now().Add(-kSessionLifetime).UnixMicro();
  auto res = ctr_->RevokedSessionRepo->DeleteBefore(base::Context::Background(), cutoff);
  if (!res.ok()) {
    base::Log().Warn("cleanup expired revocations failed", {{"component", "api"}, {"error", res.error()}});
    return;
  }
  std::lock_guard lock(mu_);
  std::erase_if(revokedSessionHashes_, [&](const auto& kv) { return kv.second < cutoff; });
}

void Server::logLoginAudit(const std::string& ip, bool success, std::string_view reason) {
  if (!ctr_ || !ctr_->LoginAuditRepo) return;
  auto res = ctr_->LoginAuditRepo->Add(base::Context::Background(), ip, success, reason, clock_->Now().Unix());
  int64_t fails = 0;
  {
    std::lock_guard lock(mu_);
    auditLogFailCount_ = res.ok() ? 0 : auditLogFailCount_ + 1;
    fails = auditLogFailCount_;
  }
  if (res.ok()) return;
  if (fails >= 3) {
    base::Log().Error("audit log write failed repeatedly \u2014 investigation required",
                      {{"component", "api"},
                       {"consecutive_failures", fails},
                       {"last_error", res.error()},
                       {"hint", "check disk space and database integrity"}});
  } else {
    base::Log().Warn("login audit log write failed",
                     {{"error", res.error()}, {"ip", ip}, {"success", success}, {"reason", reason}});
  }
}

void Server::loginFailed(const std::string& ip, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (++globalLoginFails_ >= kGlobalFailLimit) {
      globalLoginLock_ = clock_->Now().Add(kGlobalLock);
      globalLoginFails_ = 0;
    }
  }
  logLoginAudit(ip, false, reason);
}

bool Server::admitCredentialCheck(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = getClientIP(r);
  base::Time now = clock_->Now();
  bool globalLocked = false;
  base::Time globalUntil;
  {
    std::lock_guard lock(mu_);
    if (!globalLoginLock_.IsZero() && now.Before(globalLoginLock_)) {
      globalLocked = true;
      globalUntil = globalLoginLock_;
    } else if (globalLoginReset_.IsZero() || now.After(globalLoginReset_)) {
      globalLoginFails_ = 0;
      globalLoginReset_ = now.Add(kGlobalWindow);
    }
  }
  if (globalLocked) {
    writeErrorRetryAfter(w, 429, "global_locked", "Too many login attempts globally. Please try again later.",
                         globalUntil.Sub(now));
    return false;
  }
  Attempt verdict;
  base::Time lockedUntil;
  {
    std::lock_guard lock(mu_);
    verdict = CountAttempt(loginRateLimiter_, ip, now, kLoginWindow, kLoginLimit, kLoginLock);
    if (auto it = loginRateLimiter_.find(ip); it != loginRateLimiter_.end()) lockedUntil = it->second.lockedUntil;
  }
  if (verdict != Attempt::kAllowed) {
    if (verdict == Attempt::kJustLocked) logLoginAudit(ip, false, "rate_limited");
    writeErrorRetryAfter(w, 429, "account_locked", "Too many login attempts. Please try again later.",
                         lockedUntil.IsZero() ? base::Duration(0) : lockedUntil.Sub(now));
    return false;
  }
  return true;
}

void Server::credentialCheckFailed(http::Request& r, std::string_view reason) { loginFailed(getClientIP(r), reason); }

void Server::loginSucceeded(const std::string& ip) {
  std::lock_guard lock(mu_);
  loginRateLimiter_.erase(ip);
  globalLoginFails_ = 0;
}

bool Server::admitPasswordSetup(const std::string& ip) {
  std::lock_guard lock(mu_);
  // A setup lock lasts one window.
  return CountAttempt(setupRateLimiter_, ip, clock_->Now(), kSetupWindow, kSetupLimit, kSetupWindow) ==
         Attempt::kAllowed;
}

int64_t Server::auditLogFailures() const {
  std::lock_guard lock(mu_);
  return auditLogFailCount_;
}

}  // namespace tarnel::api
