// What a handler family reaches of the API server it is registered on.
//
// A family's handlers never see the server itself: its deps record names
// the container services it calls and, where it needs them, some of the
// narrow views below. The server implements every view; each one keeps its
// table behind the server's lock and hands out only short operations, so a
// handler never holds a server lock while it calls a service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/api/http/helpers.h"
#include "pkg/api/http/types.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"

namespace tarnel::cloud {
class OAuth2SessionManager;
}

namespace tarnel::api {

// The request helpers every handler uses (writeJSON, writeError, readJSON,
// isDirectlyLocal, generateToken ...), callable unqualified.
using http::generateToken;
using http::isDirectlyLocal;
using http::isLocalhostOrigin;
using http::isLoopbackPeer;
using http::isStateChangingMethod;
using http::readJSON;
using http::writeError;
using http::writeErrorRetryAfter;
using http::writeJSON;
using http::writeJSONText;

// Session lifetime, and the cookie and headers that carry a session token.
inline constexpr base::Duration kSessionLifetime = std::chrono::hours(8);
// The same lifetime in seconds, as the cookie and the login answer give it.
inline constexpr int64_t kSessionSeconds = 28800;
inline constexpr std::string_view kSessionCookie = "tarnel-session";
inline constexpr std::string_view kSessionHeader = "X-Session-Token";
inline constexpr std::string_view kTokenHeader = "X-Tarnel-Token";

// The session token of a request: X-Session-Token, else the cookie, else "".
std::string sessionTokenOf(const http::Request& r);

// The text field `key` of an object body; "" when it is absent or not a
// text.
std::string textOf(const base::Json& body, const char* key);

// The listener facts, the API token and the per-request switches. Read at
// request time, so that they follow the configuration made before Start.
class ServerInfo {
 public:
  virtual ~ServerInfo() = default;
  // The configured main port and listen address.
  virtual int Port() const = 0;
  virtual const std::string& ListenAddr() const = 0;
  virtual bool IsTLS() const = 0;
  // The server certificate file ("" without TLS); its folder holds the CA.
  virtual const std::string& TLSCertFile() const = 0;
  // Whether directly local callers are trusted without credentials.
  virtual bool localhostAuth() const = 0;
  // The caller's address (forwarded headers only when proxies are trusted).
  virtual std::string getClientIP(const http::Request& r) const = 0;
  // The read-only switch, or proxy trust and "X-Tarnel-Readonly: 1".
  virtual bool isReadonly(const http::Request& r) const = 0;
  // The current API token (64 lower-case hexadecimal characters).
  virtual std::string Token() const = 0;
  // Makes, stores and installs a new API token; the old one stays in force
  // when storing fails. Web-interface sessions are not affected.
  virtual base::Result<std::string> RegenerateToken() = 0;
};

// The web-interface sessions and their persistent revocation list.
class SessionTable {
 public:
  virtual ~SessionTable() = default;
  // Makes a session and sets its cookie; writes the 500 itself and returns
  // "" on failure.
  virtual std::string createSession(http::ResponseWriter& w, const http::Request& r) = 0;
  // The expiry of a known session that is not revoked; nullopt otherwise.
  virtual std::optional<base::Time> sessionExpiry(const std::string& token) const = 0;
  // Revokes one session (persistently) and forgets it.
  virtual void endSession(const std::string& token) = 0;
  virtual void clearAllSessions() = 0;
  // Revokes and forgets every session but `keep`; returns how many.
  virtual int revokeOtherSessions(const std::string& keep) = 0;
};

// The login limiter and the login audit: the gate of every password or
// one-time-code check, shared by the login, the password and the TOTP
// endpoints.
class LoginGuard {
 public:
  virtual ~LoginGuard() = default;
  // Counts one attempt of the caller's address in the login limiter. While
  // the address or the whole server is locked out it answers 429 and
  // returns false.
  virtual bool admitCredentialCheck(http::ResponseWriter& w, http::Request& r) = 0;
  // A wrong password or code outside the login: counted toward the global
  // lock and written to the login audit.
  virtual void credentialCheckFailed(http::Request& r, std::string_view reason) = 0;
  // RFC 6238 check with the server's replay guard.
  virtual bool validateTOTP(std::string_view secret, std::string_view code) = 0;
  // A failed login of ip: the global counter, then the audit row.
  virtual void loginFailed(const std::string& ip, std::string_view reason) = 0;
  // A successful login of ip: its limiter entry and the global counter
  // start again.
  virtual void loginSucceeded(const std::string& ip) = 0;
  // One row of the login audit (failures to write it are counted).
  virtual void logLoginAudit(const std::string& ip, bool success, std::string_view reason) = 0;
  // Counts one initial-password setup attempt of ip; false once the
  // address used up its attempts of the window.
  virtual bool admitPasswordSetup(const std::string& ip) = 0;
  // Consecutive failed writes of the login audit.
  virtual int64_t auditLogFailures() const = 0;
};

// TOTP secrets shown by the setup but not confirmed yet, keyed by the
// caller's session token (or "ip:" and its address).
class PendingTOTPTable {
 public:
  virtual ~PendingTOTPTable() = default;
  virtual void putPendingTOTP(const std::string& key, const std::string& secret) = 0;
  // The pending secret of key; "" when there is none.
  virtual std::string pendingTOTP(const std::string& key) const = 0;
  // Forgets key's secret, only while it is still `secret`.
  virtual void forgetPendingTOTP(const std::string& key, const std::string& secret) = 0;
};

struct webdavSession {
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;
  base::Time ExpiresAt;
};

// The WebDAV browsing sessions, keyed by the token in their URL.
class WebDAVSessionTable {
 public:
  enum class Check { kValid, kUnknown, kExpired };
  virtual ~WebDAVSessionTable() = default;
  virtual void addWebDAVSession(const std::string& token, const webdavSession& s) = 0;
  // Whether token names a live session; an expired one is dropped. A live
  // one is copied to *session when given.
  virtual Check checkWebDAVSession(const std::string& token, webdavSession* session = nullptr) = 0;
};

// The per-address window of restart requests.
class RestartLimiter {
 public:
  virtual ~RestartLimiter() = default;
  // Counts one restart request of ip and returns the requests of its
  // current one-minute window, this one included.
  virtual int64_t countRestartRequest(const std::string& ip) = 0;
};

// The per-address windows of the diagnosis and repair requests: fixed
// windows of 60 s that start with the first request after the previous
// one ended; refused requests count too.
class AIRateLimits {
 public:
  virtual ~AIRateLimits() = default;
  // Counts one request of ip and returns the requests of its current
  // window, this one included.
  virtual int64_t countDiagnoseRequest(const std::string& ip) = 0;
  virtual int64_t countRepairRequest(const std::string& ip) = 0;
};

// withAuth's per-address request windows, for a handler that counts its
// requests into them a second time (the staging push).
class RequestWindows {
 public:
  virtual ~RequestWindows() = default;
  // Counts one more request of ip in its withAuth window (a fresh window of
  // 60 s with a count of 1 when it has none or its window has ended) and
  // returns the window's count, this one included.
  virtual int64_t countInRequestWindow(const std::string& ip) = 0;
};

// Named long-running handler tasks under the server's one background
// context, which Stop cancels.
class BackgroundTasks {
 public:
  virtual ~BackgroundTasks() = default;
  // The background context and true when no task of that name runs (the
  // name is then taken); false when one does.
  virtual std::pair<base::Context, bool> acquireBackground(const std::string& name) = 0;
  // Frees the name; every task calls it on every way out.
  virtual void releaseBackground(const std::string& name) = 0;
};

// The OAuth2 authorisation attempts in progress, for the cloud families.
class OAuth2Sessions {
 public:
  virtual ~OAuth2Sessions() = default;
  // The server's session manager; null while the server has none (after
  // Stop). The manager locks itself.
  virtual std::shared_ptr<cloud::OAuth2SessionManager> oauthSessions() const = 0;
};

// The peer-token check of the peer wire API and the attempt limiters of the
// pairing handshakes. Successful checks are cached for 30 s per token hash
// (the cache never holds a token); failures are limited per address.
class PeerAuth {
 public:
  enum class PeerAttempt { kPair, kRepair };
  struct PeerIdentity {
    int64_t peerID = 0;  // 0: no active peer holds the token
    std::string deviceID;
  };
  virtual ~PeerAuth() = default;
  // Counts one pairing or repair attempt of the caller's address: five in a
  // minute pass, the sixth answers 429 and locks the address for 5 minutes.
  // False when it answered.
  virtual bool admitPeerAttempt(http::ResponseWriter& w, http::Request& r, PeerAttempt kind) = 0;
  // The active peer that holds token. Fails with ErrPeerServiceStarting
  // before the peer service exists, or with the failure to list the peers.
  // With recordLastSeen the peer's last sign of life is stored, at most
  // once a minute, with remoteAddr.
  virtual base::Result<PeerIdentity> verifyPeerToken(const base::Context& ctx, const std::string& token,
                                                     const std::string& remoteAddr, bool recordLastSeen) = 0;
  // The device id of the request's bearer, "" when none matches.
  virtual std::string identifyPeerByToken(const http::Request& r) = 0;
  // Empties the cache (after tokens change or a peer is revoked).
  virtual void invalidatePeerTokenCache() = 0;
};

inline const base::ErrorKind ErrPeerServiceStarting{"peer service not initialized yet"};

class notionMountManager;

// The Notion mount manager of the server's current start (the Notion
// family's mount endpoints).
class NotionMountTable {
 public:
  virtual ~NotionMountTable() = default;
  // The manager of the running server; null before the first Start and
  // after Stop.
  virtual std::shared_ptr<notionMountManager> notionMounts() const = 0;
};

// The token of "Authorization: Bearer <token>" (exactly "Bearer ", then the
// token trimmed); nullopt for any other form or an empty token.
std::optional<std::string> extractBearerToken(const http::Request& r);
// Lower-case hex SHA-256 of a peer token.
std::string hashPeerToken(std::string_view token);

}  // namespace tarnel::api
