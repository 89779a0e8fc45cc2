// The recovery family's endpoints (see recovery_endpoints.h).
#include "pkg/api/repositories/recovery_endpoints.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/domain/recovery/recovery.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/repository/service.h"

namespace tarnel::api {

namespace {

// The body of a POST route and its required text fields, in order: another
// method answers 405 "Use POST", a body that does not decode 400 "Invalid
// JSON body", an empty required field 400 with its message; each returns
// nullopt. Optional fields are read from the body by the caller.
struct Required {
  const char* key;
  const char* message;
};
struct Fields {
  base::Json body;
  // Matched to the required fields by position only: with {kRepoPath, kPassword}, values[0] is the
  // path and values[1] the password. Reordering a caller's list means renumbering its indexes.
  std::vector<std::string> values;  // of the required fields, in order
};

// A nullopt means the response has already been written, so the caller must return without writing
// another. On success the whole body comes back too, for the optional fields.
std::optional<Fields> postFields(http::ResponseWriter& w, http::Request& r, std::initializer_list<Required> required) {
  auto body = postJSONBody(w, r);
  if (!body) return std::nullopt;
  Fields f{std::move(*body), {}};
  for (const auto& req : required) {
    f.values.push_back(textOf(f.body, req.key));
    // The first empty field ends the check, so a request with several empty fields hears only
    // about the earliest in the list.
    if (f.values.back().empty()) {
      writeError(w, 400, "bad_request", req.message);
      return std::nullopt;
    }
  }
  return f;
}

// Answers 400 `msg` when value is empty.
bool missingValue(http::ResponseWriter& w, const std::string& value, const char* msg) {
  if (!value.empty()) return false;
  writeError(w, 400, "bad_request", msg);
  return true;
}

// A template because the repository and recovery services are different types behind the same null
// check. It returns true once the 503 is written, and the handler must then stop.
template <class T>
bool repositoriesAbsent(http::ResponseWriter& w, const std::shared_ptr<T>& svc, const char* what) {
  if (svc) return false;
  writeError(w, 503, "service_unavailable", what);
  return true;
}

constexpr const char* kNoRepositories = "repository service not available";
constexpr const char* kNoRecovery = "recovery service not available";
constexpr Required kRepoPath{"repo_path", "repo_path is required"};
constexpr Required kPath{"path", "path is required"};
constexpr Required kPassword{"password", "password is required"};

}  // namespace

void RecoveryEndpoints::handleRecoveryCodeExport(http::ResponseWriter& w, http::Request& r) {
  auto f = postFields(w, r, {kRepoPath, kPassword});
  // The order matters here and in the handlers below: when f is empty the || stops before the
  // service check, so an error already answered is not followed by a 503. It also means a bad
  // request gets its 400 even when the service is absent.
  if (!f || repositoriesAbsent(w, d_.repositories, kNoRepositories)) return;
  auto code = d_.repositories->ExportRecoveryCode(r.ctx, f->values[0], f->values[1]);
  if (!code.ok()) {
    writeError(w, 500, "export_failed", code.error().message());
    return;
  }
  writeJSON(w, 200, {{"recovery_code", *code}});
}

void RecoveryEndpoints::handleRecoveryCodeImport(http::ResponseWriter& w, http::Request& r) {
  auto f = postFields(w, r, {kRepoPath, {"recovery_code", "recovery_code is required"}, kPassword});
  if (!f || repositoriesAbsent(w, d_.repositories, kNoRepositories)) return;
  const std::string& path = f->values[0];
  if (auto st = d_.repositories->ImportRecoveryCode(r.ctx, path, f->values[1], f->values[2]); !st.ok()) {
    // Two failures have their own codes so that a client can tell them apart: a differing key is a
    // 409 conflict, a key that does not open the repository a 400. Whatever else fails is a 500.
    if (base::Is(st.error(), repository::ErrRepositoryKeyDiffers)) {
      writeError(w, 409, "key_conflict", st.message());
    } else if (base::Is(st.error(), repository::ErrKeyDoesNotOpenRepository)) {
      writeError(w, 400, "key_mismatch", st.message());
    } else {
      writeError(w, 500, "import_failed", st.message());
    }
    return;
  }
  // A status that cannot be read reports the key as not unlocked.
  auto status = d_.repositories->GetStatus(r.ctx, path);
  // The import has succeeded by now, so a failed status lookup still answers 200. The ok() test
  // must come first, since status holds a value only then.
  writeJSON(w, 200, {{"status", "ok"}, {"unlocked", status.ok() && !status->Locked}});
}

void RecoveryEndpoints::handleRepoScan(http::ResponseWriter& w, http::Request& r) {
  auto f = postFields(w, r, {kPath});
  if (!f || repositoriesAbsent(w, d_.repositories, kNoRepositories)) return;
  auto scan = d_.repositories->ScanRepoInfo(r.ctx, f->values[0]);
  if (!scan.ok()) {
    writeError(w, 500, "scan_failed", scan.error().message());
    return;
  }
  writeJSON(w, 200, repository::ToJson(*scan));
}

void RecoveryEndpoints::handleRepoConnect(http::ResponseWriter& w, http::Request& r) {
  auto f = postFields(w, r, {kPath});
  if (!f || repositoriesAbsent(w, d_.repositories, kNoRepositories)) return;
  // Only the path is required. Password and recovery code are passed on as they are, empty or not,
  // and the service decides whether they suffice; its refusal comes back as a 400.
  auto res = d_.repositories->ConnectToRepository(r.ctx, f->values[0], textOf(f->body, "password"),
                                                  textOf(f->body, "recovery_code"));
  if (!res.ok()) {
    writeError(w, 400, "connect_failed", res.error().message());
    return;
  }
  // Runs only after a successful connect and before the answer is written. The callback is
  // optional, hence the test.
  if (d_.onConfigChange) d_.onConfigChange();
  writeJSON(w, 200, repository::ToJson(*res));
}

// Answers once StartRecovery has accepted the request. The same repo_path is then what the
// progress and cancel routes take to find the recovery.
void RecoveryEndpoints::handleRecoveryStart(http::ResponseWriter& w, http::Request& r) {
  auto f = postFields(w, r, {kRepoPath});
  if (!f || repositoriesAbsent(w, d_.recovery, kNoRecovery)) return;
  recovery::RecoveryRequest req;
  req.RepoPath = f->values[0];
  req.Password = textOf(f->body, "password");
  if (auto st = d_.recovery->StartRecovery(r.ctx, req); !st.ok()) {
    writeError(w, 500, "recovery_start_failed", st.message());
    return;
  }
  writeJSON(w, 200, {{"status", "started"}});
}

void RecoveryEndpoints::handleRecoveryCancel(http::ResponseWriter& w, http::Request& r) {
  auto f = postFields(w, r, {kRepoPath});
  if (!f || repositoriesAbsent(w, d_.recovery, kNoRecovery)) return;
  // Any failure to cancel is reported as 404, with the service's message giving the reason.
  if (auto st = d_.recovery->CancelRecovery(r.ctx, f->values[0]); !st.ok()) {
    writeError(w, 404, "not_found", st.message());
    return;
  }
  writeJSON(w, 200, {{"status", "cancelled"}});
}

void RecoveryEndpoints::handleRecoveryProgress(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  // A client that encodes twice sends %252Fsrv, which arrives here as %2Fsrv and becomes /srv
  // after the second decoding below. The emptiness check runs on the value as it arrived.
  std::string path = r.Query("repo_path");
  if (missingValue(w, path, "repo_path is required")) return;
  // Clients that encode the path themselves send it encoded twice: the
  // value is decoded once more, and kept as it came when that fails.
  if (auto again = http::QueryUnescape(path)) path = std::move(*again);
  if (repositoriesAbsent(w, d_.recovery, kNoRecovery)) return;
  auto p = d_.recovery->GetRecoveryProgress(r.ctx, path);
  if (!p.ok()) {
    writeError(w, 404, "not_found", p.error().message());
    return;
  }
  writeJSON(w, 200, recovery::ToJson(*p));
}

void RecoveryEndpoints::handleRepoIsEncrypted(http::ResponseWriter& w, http::Request& r) {
  auto f = postFields(w, r, {kPath});
  if (!f || repositoriesAbsent(w, d_.repositories, kNoRepositories)) return;
  // An unregistered path (or a failed lookup) reads as not encrypted.
  auto enc = d_.repositories->IsEncrypted(r.ctx, f->values[0]);
  // The value is read only when the lookup succeeded, so this route answers 200 even for a failed
  // one. A false here is therefore no proof that the repository is unencrypted.
  writeJSON(w, 200, {{"encrypted", enc.ok() && *enc}});
}

void RecoveryEndpoints::handleRepoUnlock(http::ResponseWriter& w, http::Request& r) {
  auto f = postFields(w, r, {kPath, kPassword});
  if (!f || repositoriesAbsent(w, d_.repositories, kNoRepositories)) return;
  if (auto st = d_.repositories->Unlock(r.ctx, f->values[0], f->values[1]); !st.ok()) {
    writeError(w, 400, "unlock_failed", st.message());
    return;
  }
  writeJSON(w, 200, {{"status", "unlocked"}});
}

void RecoveryEndpoints::handleRepoKeyProtection(http::ResponseWriter& w, http::Request& r) {
  auto f = postFields(w, r, {kPath});
  if (!f || repositoriesAbsent(w, d_.repositories, kNoRepositories)) return;
  auto mode = d_.repositories->KeyProtection(r.ctx, f->values[0]);
  if (!mode.ok()) {
    writeError(w, 400, "key_protection_failed", mode.error().message());
    return;
  }
  // Only the mode "legacy_plaintext" yields migratable true; any other mode string, including one
  // added later, yields false. MigrateLegacyKey serves the route for that migration.
  writeJSON(w, 200, {{"mode", *mode}, {"migratable", *mode == "legacy_plaintext"}});
}

void RecoveryEndpoints::handleRepoMigrateKey(http::ResponseWriter& w, http::Request& r) {
  auto f = postFields(w, r, {kPath, kPassword});
  if (!f || repositoriesAbsent(w, d_.repositories, kNoRepositories)) return;
  if (auto st = d_.repositories->MigrateLegacyKey(r.ctx, f->values[0], f->values[1]); !st.ok()) {
    writeError(w, 400, "migration_failed", st.message());
    return;
  }
  // The mode is a fixed text, not read back through KeyProtection, so it has to be kept in step
  // with what the migration produces.
  writeJSON(w, 200, {{"status", "migrated"}, {"mode", "qek1"}});
}

void RecoveryEndpoints::handleRepoChangePassword(http::ResponseWriter& w, http::Request& r) {
  // One message for any of the three fields.
  constexpr const char* kAll = "path, old_password and new_password are required";
  // The list order is also the argument order of ChangePassword below: values[1] is the old
  // password and values[2] the new one. Swapping two entries would compile and exchange them
  // silently.
  auto f = postFields(w, r, {{"path", kAll}, {"old_password", kAll}, {"new_password", kAll}});
  if (!f || repositoriesAbsent(w, d_.repositories, kNoRepositories)) return;
  if (auto st = d_.repositories->ChangePassword(r.ctx, f->values[0], f->values[1], f->values[2]); !st.ok()) {
    writeError(w, 400, "change_password_failed", st.message());
    return;
  }
  writeJSON(w, 200, {{"status", "changed"}});
}

}  // namespace tarnel::api
