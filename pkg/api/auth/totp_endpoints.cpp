// The TOTP family's endpoints (see totp_endpoints.h).
#include "pkg/api/auth/totp_endpoints.h"

#include <map>
#include <optional>

#include "pkg/api/totp/totp.h"
#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/config/settings.h"
#include "pkg/infra/bcrypt/bcrypt.h"

namespace tarnel::api {

// Session tokens are used as they stand, with no prefix. Setup and Confirm both build their key
// here, so a pending secret is found again when the caller presents the same token, or comes from
// the same address, in both calls.
std::string totpPendingKey(const ServerInfo& s, const http::Request& r) {
  std::string tok = sessionTokenOf(r);
  if (!tok.empty()) return tok;
  return "ip:" + s.getClientIP(r);
}

// bcrypt::Matches takes the password first and the hash second, the reverse of this function's own
// parameters. The caller must rule out an empty stored value, as Disable does, because an empty
// password has the same size.
bool storedPasswordMatches(std::string_view stored, std::string_view password) {
  if (bcrypt::IsHash(stored)) return bcrypt::Matches(password, stored);
  return stored.size() == password.size() && base::ConstantTimeEqual(stored, password);
}

namespace {

// The text fields of an object body; nullopt when the body is not one
// JSON object or a field has another type.
std::optional<std::map<std::string, std::string>> textFields(http::Request& r,
                                                             std::initializer_list<const char*> keys) {
  auto body = readJSON(r);
  if (!body.ok() || !body->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const char* k : keys) {
    // A missing or null field becomes "", so callers can index the keys they asked for without a
    // lookup check. {} and {"code":null} both give code "", while {"code":123456} fails the whole
    // body.
    if (!body->contains(k) || (*body)[k].is_null()) {
      out[k] = "";
    } else if ((*body)[k].is_string()) {
      out[k] = (*body)[k].get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

void TOTPEndpoints::Status(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  auto* s = d_.settings.get();
  if (!s) {
    writeJSON(w, 200, {{"totp_enabled", false}});
    return;
  }
  auto on = s->HasWebUITOTP(r.ctx);
  // A store that cannot answer gives 500 instead of false, so the client does not take "unknown"
  // for "off".
  if (!on.ok()) {
    writeError(w, 500, "internal_error", on.error().message());
    return;
  }
  writeJSON(w, 200, {{"totp_enabled", *on}});
}

void TOTPEndpoints::Setup(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  auto* s = d_.settings.get();
  if (!s) {
    writeError(w, 500, "internal_error", "Settings service not available");
    return;
  }
  auto on = s->HasWebUITOTP(r.ctx);
  if (!on.ok()) {
    writeError(w, 500, "internal_error", on.error().message());
    return;
  }
  // While a secret is active, a new one has to go through Disable, which asks for the password and
  // a code. Confirm asks for neither the password nor a code from the old secret.
  if (*on) {
    writeError(w, 409, "already_enabled", "TOTP is already enabled. Disable it first to reconfigure.");
    return;
  }
  auto secret = generateTOTPSecret();
  if (!secret.ok()) {
    writeError(w, 500, "internal_error", "Failed to generate TOTP secret");
    return;
  }
  const std::string key = totpPendingKey(*d_.server, r);
  // The secret is held in the pending table and the settings store stays untouched, so an
  // abandoned setup cannot lock the user out of the login.
  d_.pending->putPendingTOTP(key, *secret);
  writeJSON(w, 200, {{"secret", *secret}, {"otpauth_url", totpAuthURL(*secret, "tarnel-backup", "TarnelBackup")}});
}

void TOTPEndpoints::Confirm(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  auto fields = textFields(r, {"code"});
  if (!fields) {
    writeError(w, 400, "bad_request", "Invalid request body");
    return;
  }
  auto* s = d_.settings.get();
  if (!s) {
    writeError(w, 500, "internal_error", "Settings service not available");
    return;
  }
  const std::string key = totpPendingKey(*d_.server, r);
  // An empty string stands for "no entry". This lookup comes before the code is validated, so a
  // caller without a setup gets 400 even with a valid code.
  std::string secret = d_.pending->pendingTOTP(key);
  if (secret.empty()) {
    writeError(w, 400, "no_pending", "No pending TOTP setup. Call /setup first.");
    return;
  }
  // On false the handler returns without writing, relying on the guard, which is handed w, for the
  // response.
  if (!d_.guard->admitCredentialCheck(w, r)) return;
  if (!d_.guard->validateTOTP(secret, (*fields)["code"])) {
    // The pending entry is left in place, so the caller can retry with another code without
    // running Setup again.
    d_.guard->credentialCheckFailed(r, "bad_totp");
    writeError(w, 401, "invalid_code", "Invalid TOTP code");
    return;
  }
  // Save first, forget second: if the save fails, the pending secret is still there and can be
  // confirmed with a later code.
  auto st = s->SetWebUITOTPSecret(r.ctx, secret);
  if (!st.ok()) {
    writeError(w, 500, "internal_error", "Failed to save TOTP secret");
    return;
  }
  d_.pending->forgetPendingTOTP(key, secret);
  base::Log().Info("WebUI TOTP enabled");
  writeJSON(w, 200, {{"totp_enabled", true}});
}

void TOTPEndpoints::Disable(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  auto fields = textFields(r, {"password", "code"});
  if (!fields) {
    writeError(w, 400, "bad_request", "Invalid request body");
    return;
  }
  auto* s = d_.settings.get();
  if (!s) {
    writeError(w, 500, "internal_error", "Settings service not available");
    return;
  }
  auto stored = s->GetWebUIPassword(r.ctx);
  // An unreadable password and an unset one get the same 403, so the second factor is not removed
  // without a password to check against.
  if (!stored.ok() || stored->empty()) {
    writeError(w, 403, "password_not_set", "Password must be set before managing TOTP");
    return;
  }
  if (!d_.guard->admitCredentialCheck(w, r)) return;
  // The password comes before the TOTP state, so "totp_required" is told to a caller who has
  // already given the right password.
  if (!storedPasswordMatches(*stored, (*fields)["password"])) {
    d_.guard->credentialCheckFailed(r, "bad_password");
    writeError(w, 401, "unauthorized", "Authentication failed");
    return;
  }
  auto on = s->HasWebUITOTP(r.ctx);
  // A store that cannot tell counts as "enabled": the code is required.
  if (!on.ok() || *on) {
    const std::string& code = (*fields)["code"];
    // A missing code returns before credentialCheckFailed, so it is not reported to the guard as a
    // wrong one.
    if (code.empty()) {
      writeError(w, 401, "totp_required", "TOTP code is required to disable 2FA");
      return;
    }
    auto secret = s->GetWebUITOTPSecret(r.ctx);
    // The tests run left to right, so validateTOTP is not reached with an unread or empty secret.
    // Those cases get the same answer as a wrong code.
    if (!secret.ok() || secret->empty() || !d_.guard->validateTOTP(*secret, code)) {
      d_.guard->credentialCheckFailed(r, "bad_totp");
      writeError(w, 401, "invalid_totp", "Invalid TOTP code");
      return;
    }
  }
  // Also reached when TOTP was already off. Clearing then goes ahead, and the caller gets the same
  // 200 as after a real removal.
  auto st = s->ClearWebUITOTP(r.ctx);
  if (!st.ok()) {
    writeError(w, 500, "internal_error", "Failed to disable TOTP");
    return;
  }
  base::Log().Info("WebUI TOTP disabled");
  writeJSON(w, 200, {{"totp_enabled", false}});
}

}  // namespace tarnel::api
