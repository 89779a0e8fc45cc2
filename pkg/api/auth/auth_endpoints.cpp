// The auth family's endpoints (see auth_endpoints.h).
#include "pkg/api/auth/auth_endpoints.h"

#include <string>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/auth/auth.h"
#include "pkg/domain/auth/password.h"
#include "pkg/infra/bcrypt/bcrypt.h"

namespace tarnel::api {

namespace {

base::Context ContextOf(const http::Request& r) { return r.ctx; }

// Reads the login body: an object whose known fields are texts.
bool ReadTextFields(http::Request& r, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  auto body = readJSON(r);
  if (!body.ok() || !body->is_object()) return false;
  for (const auto& [key, out] : fields) {
    // An absent key passes and leaves the output empty, so a login without totp_code is a valid
    // body. A value of another type, as in {"password": 5}, fails the whole body; outputs filled
    // before that point must then be ignored.
    if (!base::JsonGet(*body, key, out).ok()) return false;
  }
  return true;
}

}  // namespace

// The order of the checks matters: admission by the guard comes before the body is read, the
// password before the second factor, and the session is created only when both have passed. Each
// refused credential goes to loginFailed with its own reason, which ends up in the audit.
void AuthEndpoints::Login(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST to login");
    return;
  }
  std::string ip = d_.server->getClientIP(r);
  // On refusal the guard has already written the answer (429 with Retry-After during a lock), so
  // nothing may be written after it.
  if (!d_.guard->admitCredentialCheck(w, r)) return;
  {
    std::string password, code;
    if (!ReadTextFields(r, {{"password", &password}, {"totp_code", &code}})) {
      writeError(w, 400, "bad_request", "Invalid request body");
      return;
    }
    if (!d_.settings) {
      writeError(w, 500, "internal_error", "Settings service not available");
      return;
    }
    auto ctx = ContextOf(r);
    // A password or second factor lost in a restore of the configuration
    // (the mirror keeps neither) must not leave a weaker login open to
    // other machines: only this machine's user may sign in until they are
    // set up again.
    if (!isDirectlyLocal(r) && !d_.settings->LostLoginSecrets(ctx).empty()) {
      // This happens before the password is compared, so the answer does not reveal whether the
      // password was right.
      d_.guard->loginFailed(ip, "login_secrets_lost");
      writeError(w, 403, "setup_required",
                 "The web interface password or two-factor secret was lost when the configuration was restored. "
                 "Set them up again on this machine.");
      return;
    }
    auto stored = d_.settings->GetWebUIPassword(ctx);
    if (!stored.ok() || stored->empty()) {
      // No password yet: the API token stands in for it.
      if (!base::ConstantTimeEqual(password, d_.server->Token())) {
        d_.guard->loginFailed(ip, "bad_token_fallback");
        writeError(w, 403, "password_not_set", "No password configured. Please set a password first.");
        return;
      }
    } else if (bcrypt::IsHash(*stored)) {
      // The form of the stored text selects the check: a bcrypt hash is verified here, and other
      // non-empty text is taken as a legacy plain password in the branch below.
      if (!bcrypt::Matches(password, *stored)) {
        d_.guard->loginFailed(ip, "bad_password");
        writeError(w, 401, "unauthorized", "Authentication failed");
        return;
      }
    } else {
      // An ordinary comparison could stop at the first differing byte, and its duration would tell
      // how much of a guess was right.
      if (!base::ConstantTimeEqual(password, *stored)) {
        d_.guard->loginFailed(ip, "bad_password");
        writeError(w, 401, "unauthorized", "Authentication failed");
        return;
      }
      // A legacy plain password is stored as a hash from now on.
      if (auto st = d_.settings->SetWebUIPassword(ctx, password); !st.ok()) {
        // A failed rewrite does not fail the login, since the password was right. The stored text
        // is still plain then, so the next login tries again.
        base::Log().Warn("lazy migrate web ui password to bcrypt failed", {{"error", st.error()}});
      }
    }
    auto totpOn = d_.settings->HasWebUITOTP(ctx);
    if (!totpOn.ok()) {
      // Whether a second factor is required cannot be told: deny.
      writeError(w, 500, "internal_error", "Failed to read login settings");
      return;
    }
    if (*totpOn) {
      // A missing code is a question to the client, not a failure: loginFailed is not called and
      // no audit row is written. The client asks its user and posts again with password and code
      // together.
      if (code.empty()) {
        base::Json body = {{"error", {{"code", "totp_required"}, {"message", "TOTP code required"}}},
                           {"totp_required", true}};
        writeJSON(w, 401, body);
        return;
      }
      auto secret = d_.settings->GetWebUITOTPSecret(ctx);
      // An unreadable secret is answered like a wrong code. The guard also refuses a code that has
      // already been used, even while it is still current.
      if (!secret.ok() || !d_.guard->validateTOTP(*secret, code)) {
        d_.guard->loginFailed(ip, "bad_totp");
        writeError(w, 401, "invalid_totp", "Invalid TOTP code");
        return;
      }
    }
    // Must not move above the second factor: a success resets the global failure count, so a
    // correct password alone would be enough to clear it.
    d_.guard->loginSucceeded(ip);
    d_.guard->logLoginAudit(ip, true, "");
    std::string token = d_.sessions->createSession(w, r);
    if (token.empty()) return;
    writeJSON(w, 200, {{"session_token", token}, {"expires_in", kSessionSeconds}});
  }
}

void AuthEndpoints::Logout(http::ResponseWriter& w, http::Request& r) {
  std::string token = sessionTokenOf(r);
  // Without a token there is no session to end, but the cookie is still cleared and the answer is
  // the same 200.
  if (!token.empty()) d_.sessions->endSession(token);
  // Browsers match cookies by name and path, so Path=/ must equal the path the cookie was set
  // with; Max-Age=0 then deletes it.
  w.header().Add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly");
  writeJSON(w, 200, {{"status", "logged_out"}});
}

void AuthEndpoints::Status(http::ResponseWriter& w, http::Request& r) {
  bool local = isDirectlyLocal(r);
  bool valid = false;
  if (std::string token = sessionTokenOf(r); !token.empty()) {
    auto expires = d_.sessions->sessionExpiry(token);
    // A session still in the table may have run out, so its expiry is compared with the clock
    // instead of relying on its presence.
    valid = expires && d_.clock->Now().Before(*expires);
  }
  // Being local is not enough by itself: without a session it counts only while localhost
  // authentication is switched on.
  bool authenticated = valid || (local && d_.server->localhostAuth());
  // When the store cannot tell, a password counts as set, so that no
  // caller is invited to set one up.
  bool hasPassword = false;
  if (d_.settings) hasPassword = d_.settings->HasWebUIPassword(ContextOf(r)).value_or(true);
  bool ro = d_.server->isReadonly(r);
  base::Json body;
  if (authenticated || local) {
    body = {{"authenticated", authenticated}, {"is_local", local}, {"has_password", hasPassword}, {"readonly", ro}};
  } else {
    body = {{"authenticated", false}, {"readonly", ro}};
    // A remote caller without a session is not sent is_local or has_password; it learns of a
    // missing password only through this field.
    if (!hasPassword) body["needs_setup"] = true;
  }
  writeJSON(w, 200, body);
}

void AuthEndpoints::RevokeSessions(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST to revoke sessions");
    return;
  }
  // The caller's own session is the one to keep. A caller using the API token has no session, so
  // the text is empty and every session ends.
  int n = d_.sessions->revokeOtherSessions(sessionTokenOf(r));
  writeJSON(w, 200, {{"revoked", n}, {"remaining", 1}});
}

void AuthEndpoints::SetupPassword(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  if (!isDirectlyLocal(r)) {
    writeError(w, 403, "local_only",
               "Initial password setup is only allowed from localhost. Use the desktop UI or CLI.");
    return;
  }
  std::string ip = d_.server->getClientIP(r);
  // Admission comes before the body is read, so weak passwords use up attempts too: after three, a
  // fourth within the hour gets 429 whatever it sends.
  if (!d_.guard->admitPasswordSetup(ip)) {
    writeError(w, 429, "rate_limited", "Too many setup attempts. Try again later.");
    return;
  }
  if (!d_.settings) {
    writeError(w, 500, "internal_error", "Settings service not available");
    return;
  }
  auto ctx = ContextOf(r);
  // This first look, taken without the lock, refuses the usual repeat before reading the body; the
  // one under the lock decides. A store that cannot answer is refused, or an existing password
  // might be overwritten.
  if (auto has = d_.settings->HasWebUIPassword(ctx); !has.ok()) {
    writeError(w, 500, "internal_error", "Failed to read password settings");
    return;
  } else if (*has) {
    writeError(w, 409, "already_configured", "Password already set. Use settings to change it.");
    return;
  }
  std::string password;
  if (!ReadTextFields(r, {{"password", &password}})) {
    writeError(w, 400, "bad_request", "Invalid request body");
    return;
  }
  if (std::string weak = auth::weakPasswordReason(password); !weak.empty()) {
    writeError(w, 400, "weak_password", weak);
    return;
  }
  // Two requests can both pass the first look. The one that gets the lock second has to look
  // again, or it would replace the password the first has just set.
  std::lock_guard setup(setupPasswordMu_);
  if (auto has = d_.settings->HasWebUIPassword(ctx); !has.ok()) {
    writeError(w, 500, "internal_error", "Failed to read password settings");
    return;
  } else if (*has) {
    writeError(w, 409, "already_configured", "Password already set. Use settings to change it.");
    return;
  }
  if (auto st = d_.settings->SetWebUIPassword(ctx, password); !st.ok()) {
    writeError(w, 500, "internal_error", "Failed to set password");
    return;
  }
  d_.guard->logLoginAudit(ip, true, "setup_password");
  std::string token = d_.sessions->createSession(w, r);
  if (token.empty()) return;
  writeJSON(w, 200, {{"status", "ok"}, {"session_token", token}, {"expires_in", kSessionSeconds}});
}

void AuthEndpoints::LoginAuditLogs(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  int limit = 100;
  std::string q = r.Query("limit");
  // Nine digits at most keep std::stoi in range, as 999999999 fits an int. Bad values are not
  // errors: "abc", "0" and "501" all leave the limit at 100.
  if (!q.empty() && q.size() <= 9 && q.find_first_not_of("0123456789") == std::string::npos) {
    int v = std::stoi(q);
    if (v >= 1 && v <= 500) limit = v;
  }
  if (!d_.loginAudit) {
    writeError(w, 500, "internal_error", "Failed to query audit logs");
    return;
  }
  auto records = d_.loginAudit->ListRecent(ContextOf(r), limit);
  if (!records.ok()) {
    writeError(w, 500, "internal_error", "Failed to query audit logs");
    return;
  }
  base::Json logs = base::Json::array();
  for (const auto& rec : *records) {
    logs.push_back({{"id", rec.ID},
                    {"ip", rec.IP},
                    {"success", rec.Success},
                    {"reason", rec.Reason},
                    {"created_at", rec.CreatedAt}});
  }
  // The size is taken now because the next line may move logs away. An empty listing is sent as
  // null, not as an empty array.
  size_t count = logs.size();
  writeJSON(w, 200, {{"logs", count == 0 ? base::Json(nullptr) : std::move(logs)}, {"count", count}});
}

}  // namespace tarnel::api
