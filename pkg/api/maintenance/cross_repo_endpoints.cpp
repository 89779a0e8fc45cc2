/*
 * Answers the HTTP requests that configure, trigger and inspect cross-repository protection, the
 * ransomware lock and the configuration snapshot. A handler checks the method, then reads its
 * input, calls a service held in d_ and turns the result into JSON; routes that cannot work
 * without the guard test for it before reading input. The handlers keep no state of their own
 * between requests: what lasts lives in the services. Those services may be absent, and each route
 * has its own fallback, either an error or an empty answer. The checks write the error answer
 * themselves, so a handler must return at once when one fails.
 */
#include "pkg/api/maintenance/cross_repo_endpoints.h"

#include <optional>
#include <vector>

#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/auth/password.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/crossrepo/crossrepo.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/patrol/patrol.h"
#include "pkg/domain/retention/service.h"

namespace tarnel::api {

namespace {

// A POST body whose keys the reader takes; an undecodable body or a key of
// the wrong type answers 400 "Invalid JSON body".
template <class ReadFn>
bool readBody(http::ResponseWriter& w, http::Request& r, ReadFn read) {
  // The Get calls inside read are not checked one by one; rd.status() after them decides. The
  // variables that read fills may be used only when this returns true. On false the answer is
  // already written.
  auto body = parseJSONBody(r);
  if (!body.ok()) return maintenance::requireBodyRead(w, body.error());
  jsonrec::Reader rd(*body);
  read(rd);
  return maintenance::requireBodyRead(w, rd.status());
}

// The password of a body as secret bytes; the copy in text is wiped.
base::SecretBytes TakeSecret(std::string& text) {
  // The order matters: copy, wipe, then clear. clear() only resets the length, so wiping after it
  // would cover zero bytes. Callers find text empty afterwards, so a check that needs the password
  // as text must run before this call.
  base::SecretBytes s(base::AsBytes(text));
  base::SecureWipe(text.data(), text.size());
  text.clear();
  return s;
}

// The hint of the classification answer for a drive type; "" for the
// disaster-safe types.
std::string_view driveTypeHint(fsutil::DriveType t) {
  // An empty result makes handleClassifyPath leave the "hint" key out of its answer. A drive type
  // without a case of its own falls to the default and is reported as unknown.
  switch (t) {
    case fsutil::DriveType::Invalid: return "Path does not exist or is invalid.";
    case fsutil::DriveType::Local:
      return "Local fixed disk \u2014 not disaster-proof. A disk failure or ransomware will destroy both source and "
             "backup.";
    case fsutil::DriveType::CDROM: return "CD/DVD \u2014 read-only media. Not suitable for backup.";
    case fsutil::DriveType::RAMDisk: return "RAM disk \u2014 data lost on reboot. Not suitable for disaster recovery.";
    case fsutil::DriveType::Removable:
    case fsutil::DriveType::Network:
    case fsutil::DriveType::Cloud: return "";
    default: return "Unknown storage type \u2014 cannot verify disaster safety.";
  }
}

}  // namespace

// On false the 503 is already written and the caller must only return. Callers place it after the
// method check behind "||", so a request with the wrong method gets one answer, not two.
bool CrossRepoEndpoints::guardPresent(http::ResponseWriter& w) {
  if (d_.guard) return true;
  writeError(w, 503, "not_configured", "Cross-repo backup is not configured");
  return false;
}

// GET shows the stored settings, PUT and PATCH replace them. The guard is not required here:
// settings can be saved without one.
void CrossRepoEndpoints::handleCrossRepoBackup(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "PUT" && r.method != "PATCH") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  if (!d_.settings) {
    writeError(w, 503, "service_unavailable", "Settings service not available");
    return;
  }
  if (r.method == "GET") {
    auto c = d_.settings->GetCrossRepoBackup(r.ctx);
    if (!c.ok()) {
      writeError(w, 500, "internal_error", c.error().message());
      return;
    }
    // When no record is stored, the answer is a default-constructed configuration, not an error.
    writeJSON(w, 200, config::ToJson(c->value_or(config::CrossRepoBackupConfig{})));
    return;
  }
  // A missing key is false or 0: PATCH replaces the whole record like PUT.
  config::CrossRepoBackupConfig c;
  auto body = parseJSONBody(r);
  if (!body.ok() || !config::FromJson(*body, &c).ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  // Zero and negative numbers become defaults, so a body that names none of the four is stored as
  // 48, 30, 10 and 50. This runs before the save so that the store, the guard and the answer all
  // carry the same values.
  if (c.HourlyKeep <= 0) c.HourlyKeep = 48;
  if (c.DailyKeep <= 0) c.DailyKeep = 30;
  if (c.AutoRecoverMax <= 0) c.AutoRecoverMax = 10;
  if (c.AutoRecoverPct <= 0) c.AutoRecoverPct = 50;
  // Saving comes before the guard is told. If the save fails, the running guard keeps its earlier
  // configuration and does not drift from what is stored.
  if (auto st = d_.settings->SetCrossRepoBackup(r.ctx, c); !st.ok()) {
    writeError(w, 500, "internal_error", st.message());
    return;
  }
  if (d_.guard) d_.guard->SetConfig(c.Enabled, c.HourlyKeep, c.DailyKeep, c.AutoRecoverMax, c.AutoRecoverPct);
  writeJSON(w, 200, config::ToJson(c));
}

void CrossRepoEndpoints::handleClassifyPath(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "Method not allowed")) return;
  std::string path;
  auto body = parseJSONBody(r);
  // An undecodable body, a "path" of the wrong type and an empty path share one answer. The body
  // is dereferenced only after body.ok() held.
  if (!body.ok() || !jsonrec::Reader(*body).Get("path", &path).ok() || path.empty()) {
    writeError(w, 400, "bad_request", "Missing 'path' field");
    return;
  }
  const fsutil::DriveType t = d_.classify ? d_.classify(path) : fsutil::ClassifyPath(path);
  base::Json j = base::Json::object();
  j["path"] = path;
  j["drive_type"] = std::string(fsutil::DriveTypeString(t));
  j["disaster_safe"] = fsutil::IsDisasterProof(t);
  if (auto hint = driveTypeHint(t); !hint.empty()) j["hint"] = std::string(hint);
  writeJSON(w, 200, j);
}

void CrossRepoEndpoints::handleCrossRepoAlerts(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "GET", "Method not allowed")) return;
  // Starts as an array so that a missing guard or an empty list is answered as [] and not as null.
  base::Json a = base::Json::array();
  if (d_.guard) {
    for (const auto& alert : d_.guard->GetAlerts()) a.push_back(crossrepo::ToJson(alert));
  }
  writeJSON(w, 200, a);
}

void CrossRepoEndpoints::handleCrossRepoAlertsClear(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "Method not allowed")) return;
  if (d_.guard) d_.guard->ClearAlerts();
  writeJSON(w, 200, base::Json{{"cleared", true}});
}

void CrossRepoEndpoints::handleCrossRepoRecover(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "Use POST") || !guardPresent(w)) return;
  int64_t sourceID = 0;
  std::string repoPath;
  std::vector<std::string> names;
  // The method and the guard were checked above, so the body is read only for a request that can
  // be served. The three values are validated below in a fixed order, and the first bad one
  // decides the message.
  if (!readBody(w, r, [&](jsonrec::Reader& rd) {
        rd.Get("source_id", &sourceID).Get("repo_path", &repoPath).Get("manifests", &names);
      })) {
    return;
  }
  // sourceID starts at 0, so a body without the key fails here just like a zero or negative id.
  if (sourceID <= 0) {
    writeError(w, 400, "bad_request", "source_id is required");
    return;
  }
  if (repoPath.empty()) {
    writeError(w, 400, "bad_request", "repo_path is required");
    return;
  }
  if (names.empty()) {
    writeError(w, 400, "bad_request", "manifests list is required");
    return;
  }
  // The guard takes only plain manifest file names and skips the others.
  writeJSON(w, 200, crossrepo::ToJson(d_.guard->RecoverAll(r.ctx, sourceID, repoPath, names)));
}

void CrossRepoEndpoints::handleCrossRepoVerifyAlerts(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireGet(w, r)) return;
  // Fetched once and kept in p, so the alerts and the time below come from the same patrol even if
  // a later request would see another one.
  auto p = maintenance::readLate(d_.patrol);
  if (!p) {
    writeJSON(w, 200, base::Json{{"last_verify_time", nullptr}, {"alerts", base::Json::array()}});
    return;
  }
  base::Json alerts = base::Json::array();
  for (const auto& a : p->GetVerifyAlerts()) alerts.push_back(patrol::ToJson(a));
  const base::Time last = p->GetLastVerifyTime();
  base::Json j = base::Json::object();
  j["alerts"] = alerts;
  // A zero time means there is no verification to report and becomes JSON null, so clients do not
  // see a meaningless date. Other times are given in the server's local zone.
  j["last_verify_time"] = last.IsZero() ? base::Json() : base::Json(last.Local().FormatRFC3339());
  // Without a retention service the lock is reported as off.
  j["ransomware_locked"] = d_.retention ? d_.retention->IsRansomwareLocked() : false;
  writeJSON(w, 200, j);
}

void CrossRepoEndpoints::handleRansomwareLock(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "Use POST")) return;
  bool locked = false;
  if (!readBody(w, r, [&](jsonrec::Reader& rd) { rd.Get("locked", &locked); })) return;
  if (!d_.retention) {
    writeError(w, 503, "not_configured", "Retention service not available");
    return;
  }
  // The lock is stored before it changes; a change that could not be
  // stored is a failure, and the answer never shows a state not stored.
  if (auto st = d_.retention->SetRansomwareLock(r.ctx, locked); !st.ok()) {
    writeError(w, 500, "internal_error", st.message());
    return;
  }
  // Asks the service for its state instead of echoing the request, so the answer shows what is in
  // effect.
  writeJSON(w, 200, base::Json{{"ransomware_locked", d_.retention->IsRansomwareLocked()}});
}

void CrossRepoEndpoints::handleCrossRepoReplicate(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "Use POST") || !guardPresent(w)) return;
  // The status is 200 whatever Replicate returns; the caller learns the outcome from the body.
  writeJSON(w, 200, crossrepo::ToJson(d_.guard->Replicate(r.ctx)));
}

void CrossRepoEndpoints::handleCrossRepoVaultSnapshot(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "Use POST") || !guardPresent(w)) return;
  std::string password;
  if (!readBody(w, r, [&](jsonrec::Reader& rd) { rd.Get("password", &password); })) return;
  // Tested before the strength rule so that a missing password gets its own message.
  if (password.empty()) {
    writeError(w, 400, "bad_request", "password is required");
    return;
  }
  // The vault holds every master key and credential and goes into every
  // repository: its password must pass the web interface's strength rule.
  if (std::string weak = auth::weakPasswordReason(password); !weak.empty()) {
    // This path returns before TakeSecret, which does the wiping otherwise, so the text has to be
    // wiped here.
    base::SecureWipe(password.data(), password.size());
    writeError(w, 400, "bad_request", weak);
    return;
  }
  auto n = d_.guard->WriteVaultSnapshot(r.ctx, TakeSecret(password));
  if (!n.ok()) {
    // The cause goes to the log only; the client gets a fixed text.
    base::Log().Error("write vault snapshot failed", {{"component", "api"}, {"error", n.error().message()}});
    writeError(w, 500, "vault_error", "Failed to write vault snapshot");
    return;
  }
  writeJSON(w, 200, base::Json{{"written", *n}});
}

void CrossRepoEndpoints::handleCrossRepoConfigSnapshot(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireGet(w, r) || !guardPresent(w)) return;
  // Query decodes the value: "repo_path=%2Fa+b" gives "/a b". It returns an empty string for an
  // absent parameter and for a malformed escape, so both end in the 400 below.
  const std::string repoPath = r.Query("repo_path");
  if (repoPath.empty()) {
    writeError(w, 400, "bad_request", "repo_path query parameter is required");
    return;
  }
  auto snap = d_.guard->ReadConfigSnapshot(r.ctx, repoPath);
  // Any read failure is answered as 404; the log holds the actual reason.
  if (!snap.ok()) {
    base::Log().Error("read config snapshot failed",
                      {{"component", "api"}, {"repo_path", repoPath}, {"error", snap.error().message()}});
    writeError(w, 404, "not_found", "Config snapshot not found");
    return;
  }
  writeJSON(w, 200, crossrepo::ToJson(*snap));
}

void CrossRepoEndpoints::handleCrossRepoConfigRestore(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "Use POST") || !guardPresent(w)) return;
  std::string repoPath, password;
  bool dryRun = false;
  if (!readBody(w, r, [&](jsonrec::Reader& rd) {
        rd.Get("repo_path", &repoPath).Get("password", &password).Get("dry_run", &dryRun);
      })) {
    return;
  }
  // Taken before the remaining checks, so that the early returns below do not leave the password
  // behind in a plain string. An empty password gives an empty secret, which later means that no
  // vault is read.
  base::SecretBytes secret = TakeSecret(password);
  if (repoPath.empty()) {
    writeError(w, 400, "bad_request", "repo_path is required");
    return;
  }
  auto snap = d_.guard->ReadConfigSnapshot(r.ctx, repoPath);
  if (!snap.ok()) {
    base::Log().Error("read config snapshot for restore failed",
                      {{"component", "api"}, {"repo_path", repoPath}, {"error", snap.error().message()}});
    writeError(w, 404, "not_found", "Config snapshot not found");
    return;
  }
  // Ends before the vault is opened and before anything is restored. A dry run therefore says
  // nothing about whether the password is right.
  if (dryRun) {
    writeJSON(w, 200,
              base::Json{{"dry_run", true},
                         {"sources_count", snap->Sources.size()},
                         {"clouds_count", snap->CloudBackends.size()},
                         {"snapshot", crossrepo::ToJson(*snap)}});
    return;
  }
  // A vault that cannot be read (none, wrong password) leaves the restore
  // without credentials and keys; that is not reported.
  std::optional<crossrepo::ConfigVault> vault;
  // vault stays empty unless a password was given and the read succeeded. RestoreConfigSnapshot
  // runs in either case.
  if (!secret.empty()) {
    if (auto v = d_.guard->ReadConfigVault(r.ctx, repoPath, secret); v.ok()) vault = std::move(*v);
  }
  auto res = d_.guard->RestoreConfigSnapshot(r.ctx, *snap, vault);
  if (!res.ok()) {
    base::Log().Error("restore config snapshot failed", {{"component", "api"}, {"error", res.error().message()}});
    writeError(w, 500, "restore_error", "Failed to restore config snapshot");
    return;
  }
  writeJSON(w, 200, crossrepo::ToJson(*res));
}

}  // namespace tarnel::api
