// The token and password family's endpoints (see token_endpoints.h).
#include "pkg/api/auth/token_endpoints.h"

#include "pkg/api/auth/totp_endpoints.h"
#include "pkg/api/system/settings_endpoints.h"
#include "pkg/base/json.h"
#include "pkg/domain/auth/password.h"
#include "pkg/domain/config/settings.h"

namespace tarnel::api {

// Replaces the API token and reads, sets or removes the web-interface password. A password change
// runs in a fixed order: the new password is checked, the current one confirmed, the result
// stored, and only then are all sessions cleared. Confirmation shares the server's login guard, so
// wrong guesses here count against the caller's address.
void TokenEndpoints::RegenerateToken(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  auto tok = d_.server->RegenerateToken();
  if (!tok.ok()) {
    writeError(w, 500, "token_failed", tok.error().message());
    return;
  }
  writeJSON(w, 200, apiEndpointInfo(*d_.server, r, *tok));
}

bool TokenEndpoints::confirmCurrentPassword(http::ResponseWriter& w, http::Request& r, const base::Json& body) {
  config::SettingsService& s = *d_.settings;
  auto stored = s.GetWebUIPassword(r.ctx);
  if (!stored.ok()) {
    writeError(w, 500, "internal_error", base::Errorf("read web ui password: %w", stored.error()).message());
    return false;
  }
  // With no password stored there is nothing to confirm, so a first password needs neither a
  // current one nor a code.
  if (stored->empty()) return true;
  const std::string current = textOf(body, "current_password");
  // Answered before the guard is asked, so a forgotten field does not count as a guess.
  if (current.empty()) {
    writeError(w, 401, "current_password_required", "The current password is required to change it");
    return false;
  }
  // Every guess of the current password counts like a login attempt.
  if (!d_.guard->admitCredentialCheck(w, r)) return false;
  if (!storedPasswordMatches(*stored, current)) {
    d_.guard->credentialCheckFailed(r, "bad_current_password");
    writeError(w, 401, "unauthorized", "Authentication failed");
    return false;
  }
  auto on = s.HasWebUITOTP(r.ctx);
  // A failed read of the TOTP state is treated as on, so an error cannot drop the second factor.
  if (!on.ok() || *on) {
    const std::string code = textOf(body, "totp_code");
    if (code.empty()) {
      writeError(w, 401, "totp_required", "TOTP code is required to change the password");
      return false;
    }
    auto secret = s.GetWebUITOTPSecret(r.ctx);
    // The order matters: the secret is dereferenced only after ok() holds. An unreadable or empty
    // secret is refused just like a wrong code.
    if (!secret.ok() || secret->empty() || !d_.guard->validateTOTP(*secret, code)) {
      d_.guard->credentialCheckFailed(r, "bad_totp");
      writeError(w, 401, "invalid_totp", "Invalid TOTP code");
      return false;
    }
  }
  return true;
}

void TokenEndpoints::WebUIPassword(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "PUT" && r.method != "DELETE") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  auto* s = d_.settings.get();
  if (!s) {
    writeError(w, 500, "internal_error", "settings service not available");
    return;
  }
  if (r.method == "GET") {
    auto stored = s->GetWebUIPassword(r.ctx);
    writeJSON(w, 200, {{"has_password", stored.ok() && !stored->empty()}});
    return;
  }
  base::Json body = base::Json::object();
  if (r.method == "PUT") {
    auto parsed = readJSON(r);
    if (!parsed.ok() || !parsed->is_object() || (parsed->contains("password") && !(*parsed)["password"].is_string())) {
      writeError(w, 400, "bad_request", "Invalid JSON body");
      return;
    }
    body = *parsed;
    // Checked before the current password, so a weak choice is refused without using up a guess.
    std::string weak = auth::weakPasswordReason(textOf(body, "password"));
    if (!weak.empty()) {
      writeError(w, 400, "weak_password", weak);
      return;
    }
  } else {
    // DELETE carries the confirmation in an optional body.
    auto parsed = readJSON(r);
    // A missing or malformed body leaves the empty object, which then fails with
    // current_password_required if a password is set.
    if (parsed.ok() && parsed->is_object()) body = *parsed;
  }
  if (!confirmCurrentPassword(w, r, body)) return;

  const bool put = r.method == "PUT";
  // Removal stores an empty string, the value the checks above read as no password.
  auto st = s->SetWebUIPassword(r.ctx, put ? textOf(body, "password") : std::string());
  if (!st.ok()) {
    writeError(w, 500, "internal_error", put ? "Failed to set password" : "Failed to remove password");
    return;
  }
  // Reached only once the store succeeded, so a refused or failed change keeps sessions alive. The
  // caller's own session ends too.
  d_.sessions->clearAllSessions();
  writeJSON(w, 200, {{"status", "ok"}});
}

}  // namespace tarnel::api
