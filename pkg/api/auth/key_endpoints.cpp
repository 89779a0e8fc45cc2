// The keys family's endpoints (see key_endpoints.h).
#include "pkg/api/auth/key_endpoints.h"

#include <chrono>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/service.h"
#include "pkg/infra/machinekey/machinekey.h"

namespace tarnel::api {

namespace {

// Key export and import: the method and body are checked, then the
// repository service runs under a 30-second deadline of the request.
base::Result<base::Json> keyTransferBody(http::ResponseWriter& w, http::Request& r) {
  // Both failures write the full answer here and the returned error only tells the caller to stop,
  // so a caller must return at once and not write a second answer.
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "method not allowed");
    return base::Error("method");
  }
  auto body = readJSON(r);
  // Text that does not parse keeps the decoder's own message. JSON that parses but is no object,
  // such as [1], gets the fixed text, so both callers can read named fields from what they
  // receive.
  if (!body.ok() || !body->is_object()) {
    writeError(w, 400, "bad_request", body.ok() ? "json: cannot unmarshal into an object" : body.error().message());
    return base::Error("body");
  }
  return body;
}

bool containsText(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

void KeyEndpoints::KeyExport(http::ResponseWriter& w, http::Request& r) {
  auto body = keyTransferBody(w, r);
  if (!body.ok()) return;
  // The deadline derives from the request's context. Each path below calls cancel itself, so a new
  // early return here has to do the same.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(30));
  auto repos = d_.repositories;
  if (!repos) {
    cancel();
    writeError(w, 500, "internal_error", "repository service not available");
    return;
  }
  auto exported = repos->ExportKey(ctx, textOf(*body, "repo_path"), textOf(*body, "password"));
  cancel();
  if (!exported.ok()) {
    const std::string& msg = exported.error().message();
    // rfind with position 0 is a prefix test: a message that starts with "no encryption key found"
    // answers 404, while the same words later in the text answer 500. Rewording that message in
    // the service changes the status.
    writeError(w, msg.rfind("no encryption key found", 0) == 0 ? 404 : 500,
               msg.rfind("no encryption key found", 0) == 0 ? "not_found" : "internal_error", msg);
    return;
  }
  writeJSON(w, 200, repository::ToJson(*exported));
}

void KeyEndpoints::KeyImport(http::ResponseWriter& w, http::Request& r) {
  auto body = keyTransferBody(w, r);
  if (!body.ok()) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(30));
  auto repos = d_.repositories;
  if (!repos) {
    cancel();
    writeError(w, 500, "internal_error", "repository service not available");
    return;
  }
  // Kept in a variable because the success answer repeats it.
  const std::string path = textOf(*body, "repo_path");
  auto hash = repos->ImportKey(ctx, path, textOf(*body, "password"), textOf(*body, "salt"), textOf(*body, "data"),
                               textOf(*body, "key_hash"));
  cancel();
  if (!hash.ok()) {
    const std::string& msg = hash.error().message();
    // The order decides the code. Typed errors are matched first, then message texts from narrow
    // to broad, so "invalid data: decryption failed" answers wrong_password and not bad_request.
    // The text match is case-sensitive: a message with only "Invalid" in it falls through to 500.
    if (base::Is(hash.error(), repository::ErrRepositoryKeyDiffers)) {
      writeError(w, 409, "key_conflict", msg);
    } else if (base::Is(hash.error(), repository::ErrKeyDoesNotOpenRepository)) {
      writeError(w, 400, "key_mismatch", msg);
    } else if (containsText(msg, "wrong password") || containsText(msg, "decryption failed")) {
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
  // The hash comes from the service's result, not from the key_hash field of the request.
  writeJSON(w, 200, {{"status", "imported"}, {"repo_path", path}, {"key_hash", *hash}});
}

// Get() runs before the storage mode is read and its result is dropped, so the answer is 200
// whatever it returned.
void KeyEndpoints::KeySecurity(http::ResponseWriter& w, http::Request& r) {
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

void KeyEndpoints::KeySecurityConsent(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  // Read once, so the check and the success answer report the same mode.
  const std::string mode = machinekey::StorageMode();
  // Consent applies to the plaintext mode alone; any other mode answers 409 and records nothing.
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
  // needs_consent is written as a constant here, on the strength of GrantConsent having succeeded;
  // it is not asked again.
  writeJSON(w, 200, {{"consented", true}, {"key_storage", mode}, {"needs_consent", false}});
}

}  // namespace tarnel::api
