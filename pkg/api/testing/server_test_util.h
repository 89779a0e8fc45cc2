// Shared fixtures of the API server tests: a settings fake, requests from
// local and remote callers, and a server over a fake clock.
#pragma once

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/api/server.h"
#include "pkg/app/container.h"
#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/bcrypt/bcrypt.h"
#include "pkg/infra/sqlite/auth_repos.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::api::testing {

// A bcrypt hash of password at the lowest cost (fast enough for tests).
inline std::string BcryptHash(const std::string& password) {
  auto h = bcrypt::Hash(password, 4);
  return h.ok() ? *h : std::string();
}

class FakeSettings : public CoreSettings {
 public:
  base::Result<std::string> GetAPIToken(const base::Context&) override {
    std::lock_guard lock(mu);
    if (failGetToken) return base::Error("store down");
    return token;
  }
  base::Status SetAPIToken(const base::Context&, std::string_view t) override {
    std::lock_guard lock(mu);
    ++setTokenCalls;
    if (failSetToken) return base::Error("seal failed");
    token = std::string(t);
    return base::OkStatus();
  }
  base::Result<std::string> GetWebUIPassword(const base::Context&) override {
    std::lock_guard lock(mu);
    return password;
  }
  // Stores a bcrypt hash, as the settings service does.
  base::Status SetWebUIPassword(const base::Context&, std::string_view p) override {
    std::lock_guard lock(mu);
    password = p.empty() ? std::string() : BcryptHash(std::string(p));
    return base::OkStatus();
  }
  base::Result<bool> HasWebUIPassword(const base::Context&) override {
    std::lock_guard lock(mu);
    if (failChecks) return base::Error("settings store unavailable");
    return !password.empty();
  }
  base::Result<std::string> GetWebUITOTPSecret(const base::Context&) override {
    std::lock_guard lock(mu);
    if (totpSecret.empty()) return base::Error("no totp secret");
    return totpSecret;
  }
  base::Result<bool> HasWebUITOTP(const base::Context&) override {
    std::lock_guard lock(mu);
    if (failChecks) return base::Error("settings store unavailable");
    return !totpSecret.empty();
  }
  std::vector<std::string> LostLoginSecrets(const base::Context&) override {
    std::lock_guard lock(mu);
    return lost;
  }
  // When set, the "is it set" checks fail as a broken store would.
  bool failChecks = false;
  // What LostLoginSecrets answers.
  std::vector<std::string> lost;

  std::mutex mu;
  std::string token;
  std::string password;
  std::string totpSecret;
  bool failGetToken = false;
  bool failSetToken = false;
  int setTokenCalls = 0;
};

inline std::shared_ptr<const http::ConnInfo> Conn(bool sameUser) {
  auto c = std::make_shared<http::ConnInfo>();
  c->peer_is_same_user = [sameUser] { return sameUser; };
  return c;
}

// A request from another machine (no localhost trust).
inline http::Request Remote(std::string method, std::string target, std::string body = {},
                            std::string ip = "203.0.113.7") {
  http::Request r = http::NewRequest(std::move(method), std::move(target), std::move(body));
  r.remote_addr = ip + ":40000";
  r.host = "backup.example:8443";
  r.header.Set("Host", r.host);
  r.conn = Conn(false);
  return r;
}

// A request from this machine; `sameUser` says whether the client process
// runs under the server's user id.
inline http::Request Local(std::string method, std::string target, std::string body = {}, bool sameUser = true) {
  http::Request r = http::NewRequest(std::move(method), std::move(target), std::move(body));
  r.remote_addr = "127.0.0.1:50000";
  r.host = "127.0.0.1:8443";
  r.header.Set("Host", r.host);
  auto c = std::make_shared<http::ConnInfo>();
  c->local_addr = "127.0.0.1:8443";  // the listener the request came through
  c->peer_is_same_user = [sameUser] { return sameUser; };
  r.conn = c;
  return r;
}

struct Answer {
  int status = 0;
  std::string body;
  base::Json json;
  http::Header header;
};

inline Answer Serve(const http::Handler& h, http::Request& r) {
  http::RecordingWriter w;
  h(w, r);
  Answer a;
  a.status = w.status();
  a.body = w.body();
  a.header = w.sent_header();
  auto j = base::JsonParse(a.body);
  if (j.ok()) a.json = *j;
  return a;
}

inline std::string ErrorCode(const Answer& a) {
  if (!a.json.is_object() || !a.json.contains("error")) return "";
  return a.json["error"].value("code", "");
}

// The message of an error answer ("" when the body is not a JSON object).
inline std::string ErrorMessage(const Answer& a) {
  return a.json.is_object() ? a.json["error"].value("message", "") : "";
}

// Six-digit TOTP code of a base32 secret at Unix time t (RFC 6238, SHA-1).
inline std::string TOTPCode(const std::string& secret, int64_t unix) {
  std::string key;
  int bits = 0, val = 0;
  for (char c : secret) {
    int v = (c >= 'A' && c <= 'Z') ? c - 'A' : (c >= '2' && c <= '7') ? c - '2' + 26 : -1;
    if (v < 0) continue;
    val = (val << 5) | v;
    bits += 5;
    if (bits >= 8) {
      key.push_back(static_cast<char>((val >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  uint64_t counter = static_cast<uint64_t>(unix / 30);
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char out[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, 8, out, &len);
  int off = out[19] & 0x0f;
  uint32_t bin = ((out[off] & 0x7f) << 24) | (out[off + 1] << 16) | (out[off + 2] << 8) | out[off + 3];
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%06u", bin % 1000000);
  return buf;
}

// The tests' reach into a server's private tables and clean-up passes;
// every call takes the server lock itself.
class ServerPeer {
 public:
  explicit ServerPeer(Server& s) : s_(s) {}
  void CleanupExpired() { s_.cleanupExpired(); }
  void CleanupExpiredRevocations() { s_.cleanupExpiredRevocations(); }
  void LoadRevokedSessions() { s_.loadRevokedSessions(); }
  void CancelBackground() { s_.cancelBackground(); }
  bool IsSessionRevoked(const std::string& token) {
    std::lock_guard lock(s_.mu_);
    return s_.isSessionRevoked(token);
  }
  void AddSession(const std::string& token, base::Time created, base::Time expires) {
    std::lock_guard lock(s_.mu_);
    s_.sessions_[token] = {created, expires};
  }
  bool HasSession(const std::string& token) {
    std::lock_guard lock(s_.mu_);
    return s_.sessions_.count(token) > 0;
  }
  std::optional<webdavSession> WebDAVSession(const std::string& token) {
    std::lock_guard lock(s_.mu_);
    auto it = s_.webdavTokens_.find(token);
    if (it == s_.webdavTokens_.end()) return std::nullopt;
    return it->second;
  }
  size_t WebDAVSessionCount() {
    std::lock_guard lock(s_.mu_);
    return s_.webdavTokens_.size();
  }
  bool HasPendingTOTP(const std::string& key) {
    std::lock_guard lock(s_.mu_);
    return s_.pendingTOTP_.count(key) > 0;
  }
  void SetAuditLogFailures(int64_t n) {
    std::lock_guard lock(s_.mu_);
    s_.auditLogFailCount_ = n;
  }
  // The request limiter's window of an address.
  void SetRequestWindow(const std::string& ip, int64_t count, base::Time resetAt) {
    std::lock_guard lock(s_.mu_);
    s_.rateLimiter_[ip] = {count, resetAt};
  }
  size_t RequestWindowCount() {
    std::lock_guard lock(s_.mu_);
    return s_.rateLimiter_.size();
  }
  // The login limiter's window of an address (lockedUntil zero: not locked).
  void SetLoginWindow(const std::string& ip, int64_t count, base::Time resetAt, base::Time lockedUntil) {
    std::lock_guard lock(s_.mu_);
    s_.loginRateLimiter_[ip] = {count, resetAt, lockedUntil};
  }
  bool HasLoginWindow(const std::string& ip) {
    std::lock_guard lock(s_.mu_);
    return s_.loginRateLimiter_.count(ip) > 0;
  }

 private:
  Server& s_;
};

// A server over a fake clock and fake settings, optionally with a
// configuration database in a temporary folder. Nothing listens.
class ServerFixture : public ::testing::Test {
 protected:
  void Build(bool withDB = false, std::string listen = "0.0.0.0") {
    ctr = std::make_shared<app::Container>();
    if (withDB) {
      dir = std::make_unique<base::testing::TempDir>("api-server");
      auto o = sqlite::DefaultDBConfig();
      o.Path = (dir->path() / "config.db").string();
      auto db = sqlite::Open(o);
      ASSERT_TRUE(db.ok()) << db.error().message();
      auto st = sqlite::RunMigrations(**db);
      ASSERT_TRUE(st.ok()) << st.message();
      ctr->DB = *db;
      ctr->RevokedSessionRepo = sqlite::NewRevokedSessionRepo(*db);
      ctr->LoginAuditRepo = sqlite::NewLoginAuditRepo(*db);
    }
    ServerDeps deps;
    deps.clock = clock;
    deps.settings = settings;
    auto s = NewServer(ctr, 0, listen, deps);
    ASSERT_TRUE(s.ok()) << s.error().message();
    srv = *s;
    auto r = srv->buildRouter();
    ASSERT_TRUE(r.ok()) << r.error().message();
    router = *r;
  }
  void TearDown() override {
    srv.reset();
    if (ctr && ctr->DB) (void)sqlite::Close(ctr->DB);
  }

  Answer Call(http::Request& r) { return Serve(router->AsHandler(), r); }

  // What the login stored, read through its repositories (Build(true)).
  std::vector<auth::LoginAuditRecord> AuditRecords() {
    auto r = ctr->LoginAuditRepo->ListRecent(base::Context::Background(), 100000);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<auth::LoginAuditRecord>{};
  }
  std::vector<auth::RevokedSession> RevokedRows() {
    std::vector<auth::RevokedSession> out;
    EXPECT_TRUE(ctr->RevokedSessionRepo
                    ->Each(base::Context::Background(), [&](const auth::RevokedSession& s) { out.push_back(s); })
                    .ok());
    return out;
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 3, 1, 12, 0, 0, 0));
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<app::Container> ctr;
  std::unique_ptr<base::testing::TempDir> dir;
  std::shared_ptr<Server> srv;
  std::shared_ptr<http::Router> router;
};

}  // namespace tarnel::api::testing
