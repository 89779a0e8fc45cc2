// Token, password, key, command-line and key-security endpoints.
#include <cstdlib>

#include "pkg/api/server.h"
#include "pkg/api/settings_endpoints.h"
#include "pkg/api/totp_endpoints.h"
#include "pkg/app/container.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/repository/service.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/platform/process.h"

namespace tarnel::api {

namespace {

// Yields null when the server has no container, so a caller must test the result. The raw pointer
// is borrowed: the container keeps ownership.
config::SettingsService* settingsOf(const Server& s) { return s.ctr() ? s.ctr()->SettingsService.get() : nullptr; }

// "Password must be at least 10 characters" / "... letters and digits", or
// "" for a password strong enough.
std::string weakPasswordReason(std::string_view p) {
  // Length is counted in bytes and tested first, so a password that is both short and all digits
  // gets the length message.
  if (p.size() < 10) return "Password must be at least 10 characters";
  bool letter = false, digit = false;
  for (unsigned char c : p) {
    // ASCII letters are what counts: the bytes of an accented letter set neither flag, though they
    // do add to the length.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
    if (c >= '0' && c <= '9') digit = true;
  }
  if (!letter || !digit) return "Password must contain both letters and digits";
  return "";
}

// A body that is no object, a missing key and a value that is not a string all give "", so callers
// treat "" as "not supplied" and need no type checks of their own.
std::string textOf(const base::Json& b, const char* key) {
  if (b.is_object() && b.contains(key) && b[key].is_string()) return b[key].get<std::string>();
  return "";
}

// The folder of the running program, where the command-line client lives.
std::string appDir() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return "";
  size_t slash = exe->find_last_of('/');
  // A slash at position 0 is kept, so "/tarnel" gives "/" while "/usr/bin/tarnel" gives
  // "/usr/bin". An empty result means the folder is unknown.
  return slash == std::string::npos ? std::string() : exe->substr(0, slash == 0 ? 1 : slash);
}

// Compares whole colon-separated entries as plain text, so "/usr/bin" is not found in "/usr/bin2",
// and "/usr/bin/" does not match "/usr/bin" either.
bool pathHolds(const std::string& dir) {
  if (dir.empty()) return false;
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "";
  size_t start = 0;
  // The "<=" lets the last entry, even an empty one, be looked at. After it, start becomes size +
  // 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, dir) == 0 && end - start == dir.size()) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void Server::handleRegenerateToken(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  auto tok = RegenerateToken();
  if (!tok.ok()) {
    writeError(w, 500, "token_failed", tok.error().message());
    return;
  }
  // The new token goes out as part of the endpoint info, built for this request, so the client
  // gets both in one answer.
  writeJSON(w, 200, apiEndpointInfo(*this, r, *tok));
}

// While a password is set, changing or removing it takes the current one
// (and a valid one-time code when TOTP is on), so that a stolen session or
// token cannot lock the owner out. Writes the refusal and returns false.
static bool confirmCurrentPassword(Server& srv, config::SettingsService& s, http::ResponseWriter& w, http::Request& r,
                                   const base::Json& body) {
  auto stored = s.GetWebUIPassword(r.ctx);
  if (!stored.ok()) {
    writeError(w, 500, "internal_error", base::Errorf("read web ui password: %w", stored.error()).message());
    return false;
  }
  // With no password stored there is nothing to confirm, which is what lets the first password be
  // set.
  if (stored->empty()) return true;
  const std::string current = textOf(body, "current_password");
  // A missing field is answered before the attempt check below, so a client that merely has to ask
  // for the password does not use up an attempt.
  if (current.empty()) {
    writeError(w, 401, "current_password_required", "The current password is required to change it");
    return false;
  }
  // Every guess of the current password counts like a login attempt.
  if (!srv.admitCredentialCheck(w, r)) return false;
  if (!storedPasswordMatches(*stored, current)) {
    srv.credentialCheckFailed(r, "bad_current_password");
    writeError(w, 401, "unauthorized", "Authentication failed");
    return false;
  }
  auto on = s.HasWebUITOTP(r.ctx);
  // A failed read of the TOTP state is treated as "on": an error then asks for a code instead of
  // skipping the second factor.
  if (!on.ok() || *on) {
    const std::string code = textOf(body, "totp_code");
    // Reached only once the password has matched. An absent code is a prompt to the client and is
    // not recorded as a failed check.
    if (code.empty()) {
      writeError(w, 401, "totp_required", "TOTP code is required to change the password");
      return false;
    }
    auto secret = s.GetWebUITOTPSecret(r.ctx);
    // The order matters: the secret is dereferenced only after the read succeeded, and an empty
    // one is refused before validation. An unreadable secret and a wrong code get the same answer.
    if (!secret.ok() || secret->empty() || !srv.validateTOTP(*secret, code)) {
      srv.credentialCheckFailed(r, "bad_totp");
      writeError(w, 401, "invalid_totp", "Invalid TOTP code");
      return false;
    }
  }
  return true;
}

void Server::handleWebUIPassword(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "PUT" && r.method != "DELETE") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  auto* s = settingsOf(*this);
  if (!s) {
    writeError(w, 500, "internal_error", "settings service not available");
    return;
  }
  // Reports just whether a password is set; the stored value stays out of the answer.
  if (r.method == "GET") {
    auto stored = s->GetWebUIPassword(r.ctx);
    writeJSON(w, 200, {{"has_password", stored.ok() && !stored->empty()}});
    return;
  }
  base::Json body = base::Json::object();
  if (r.method == "PUT") {
    auto parsed = readJSON(r);
    // A missing "password" passes here and becomes "" below, so the body {} is answered with
    // weak_password, whereas {"password": 5} is a bad_request.
    if (!parsed.ok() || !parsed->is_object() || (parsed->contains("password") && !(*parsed)["password"].is_string())) {
      writeError(w, 400, "bad_request", "Invalid JSON body");
      return;
    }
    body = *parsed;
    // Strength is judged before the current password is confirmed, so a refused new password costs
    // no credential attempt.
    std::string weak = weakPasswordReason(textOf(body, "password"));
    if (!weak.empty()) {
      writeError(w, 400, "weak_password", weak);
      return;
    }
  } else {
    // DELETE carries the confirmation in an optional body.
    auto parsed = readJSON(r);
    // An absent or unreadable body leaves the empty object in place. If a password is set, the
    // confirmation then answers current_password_required instead of a JSON error.
    if (parsed.ok() && parsed->is_object()) body = *parsed;
  }
  // The refusal has already been written at this point, so a second response must not follow.
  if (!confirmCurrentPassword(*this, *s, w, r, body)) return;

  const bool put = r.method == "PUT";
  // Storing an empty string is how the password is removed, matching the empty() tests on reads.
  // PUT cannot get here with one, because the strength check has refused it.
  auto st = s->SetWebUIPassword(r.ctx, put ? textOf(body, "password") : std::string());
  if (!st.ok()) {
    writeError(w, 500, "internal_error", put ? "Failed to set password" : "Failed to remove password");
    return;
  }
  // Comes after the store has succeeded, so a failed write leaves the sessions alone.
  clearAllSessions();
  writeJSON(w, 200, {{"status", "ok"}});
}

namespace {

// Key export and import: the method and body are checked, then the
// repository service runs under a 30-second deadline of the request.
base::Result<base::Json> keyTransferBody(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "method not allowed");
    // The error only tells the handler to stop. Its text is not sent, since the response has been
    // written above; the same holds for the body error below.
    return base::Error("method");
  }
  auto body = readJSON(r);
  if (!body.ok() || !body->is_object()) {
    // Valid JSON of another type, such as a list, has no parse error to show, so it gets a fixed
    // message.
    writeError(w, 400, "bad_request", body.ok() ? "json: cannot unmarshal into an object" : body.error().message());
    return base::Error("body");
  }
  return body;
}

bool containsText(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

void Server::handleKeyExport(http::ResponseWriter& w, http::Request& r) {
  auto body = keyTransferBody(w, r);
  if (!body.ok()) return;
  // Each path out of the handler from here on has to call cancel() to release the deadline.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(30));
  auto repos = ctr() ? ctr()->RepositoryService : nullptr;
  if (!repos) {
    cancel();
    writeError(w, 500, "internal_error", "repository service not available");
    return;
  }
  // Fields that are absent or not strings arrive at the service as "", so judging them is left to
  // it.
  auto exported = repos->ExportKey(ctx, textOf(*body, "repo_path"), textOf(*body, "password"));
  cancel();
  if (!exported.ok()) {
    const std::string& msg = exported.error().message();
    // The status hangs on the wording of the service's error: rfind with position 0 matches only
    // at the start. Putting a prefix before "no encryption key found" would turn the 404 into a
    // 500.
    writeError(w, msg.rfind("no encryption key found", 0) == 0 ? 404 : 500,
               msg.rfind("no encryption key found", 0) == 0 ? "not_found" : "internal_error", msg);
    return;
  }
  writeJSON(w, 200, repository::ToJson(*exported));
}

void Server::handleKeyImport(http::ResponseWriter& w, http::Request& r) {
  auto body = keyTransferBody(w, r);
  if (!body.ok()) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(30));
  auto repos = ctr() ? ctr()->RepositoryService : nullptr;
  if (!repos) {
    cancel();
    writeError(w, 500, "internal_error", "repository service not available");
    return;
  }
  const std::string path = textOf(*body, "repo_path");
  auto hash = repos->ImportKey(ctx, path, textOf(*body, "password"), textOf(*body, "salt"), textOf(*body, "data"),
                               textOf(*body, "key_hash"));
  cancel();
  if (!hash.ok()) {
    const std::string& msg = hash.error().message();
    // Tests run from specific to general, and the first match wins. A message like "decryption
    // failed: invalid tag" contains "invalid" too, yet must be reported as wrong_password, so the
    // broad test stays last.
    if (containsText(msg, "wrong password") || containsText(msg, "decryption failed")) {
      writeError(w, 400, "wrong_password", msg);
    } else if (containsText(msg, "key hash mismatch")) {
      writeError(w, 400, "key_mismatch", msg);
    } else if (containsText(msg, "invalid")) {
      writeError(w, 400, "bad_request", msg);
    } else {
      writeError(w, 500, "internal_error", msg);
    }
    return;
  }
  // The path is echoed as the client sent it, while the hash is the one the service returned.
  writeJSON(w, 200, {{"status", "imported"}, {"repo_path", path}, {"key_hash", *hash}});
}

void Server::handleCLIStatus(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  const std::string dir = appDir();
  const bool inPath = pathHolds(dir);
  base::Json j = base::Json::object();
  // Being in PATH is what counts as installed, so this equals in_path. If the program's folder is
  // unknown, both are false and app_dir is empty.
  j["installed"] = inPath;
  if (inPath) j["path"] = dir + "/tarnel";
  j["in_path"] = inPath;
  j["app_dir"] = dir;
  writeJSON(w, 200, j);
}

void Server::handleInstallCLI(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  // The method is checked first, so a GET sees 405 and only a POST learns that the operation is
  // unsupported.
  writeError(w, 501, "unsupported_platform", "CLI install is not supported on this platform");
}

void Server::handleUninstallCLI(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  writeError(w, 501, "unsupported_platform", "CLI uninstall is not supported on this platform");
}

// The result of Get() is dropped, so the answer describes how the key is stored without carrying
// the key.
void Server::handleKeySecurity(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  (void)machinekey::Get();
  writeJSON(w, 200,
            {{"key_storage", machinekey::StorageMode()},
             {"needs_consent", machinekey::NeedsConsent()},
             {"platform", "linux"}});
}

void Server::handleKeySecurityConsent(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  const std::string mode = machinekey::StorageMode();
  // Consent applies to plaintext storage alone; in another mode the call is a conflict and no
  // marker is written.
  if (mode != machinekey::kModePlaintext) {
    writeError(w, 409, "not_applicable", "Consent is only needed when OS keychain is unavailable");
    return;
  }
  auto st = machinekey::GrantConsent();
  if (!st.ok()) {
    base::Log().Error("failed to write key security consent marker", {{"component", "api"}, {"error", st.message()}});
    writeError(w, 500, "consent_failed", st.message());
    return;
  }
  // needs_consent is a fixed false, not read again, because the grant has just succeeded. The mode
  // is the one read before it.
  writeJSON(w, 200, {{"consented", true}, {"key_storage", mode}, {"needs_consent", false}});
}

}  // namespace tarnel::api
