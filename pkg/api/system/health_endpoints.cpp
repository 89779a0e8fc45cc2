// The health family's endpoints (see health_endpoints.h).
#include "pkg/api/system/health_endpoints.h"

#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/infra/services/common/version.h"
#include "pkg/infra/updatecheck/updatecheck.h"

namespace tarnel::api {

void HealthEndpoints::Health(http::ResponseWriter& w, http::Request&) {
  int64_t failures = d_.guard->auditLogFailures();
  base::Json j = base::Json::object();
  // Three or more login-audit writes failing in a row means logins are no
  // longer recorded: still alive, but worth a look.
  const bool degraded = failures > 2;
  j["status"] = degraded ? "degraded" : "ok";
  j["version"] = services::programVersion();
  if (degraded) {
    j["warnings"] = base::Json::array({"audit_log_write_failing"});
    j["audit_log_consecutive_failures"] = failures;
  }
  writeJSON(w, 200, j);
}

void HealthEndpoints::UpdateCheck(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  const bool force = r.Query("refresh") == "1";
  const std::string current = services::programVersion();
  if (!d_.updateChecker) {
    updatecheck::Status s;
    s.Current = current;
    s.CheckedAt = d_.clock->Now().Unix();
    writeJSON(w, 200, updatecheck::ToJson(s));
    return;
  }
  writeJSON(w, 200, updatecheck::ToJson(d_.updateChecker->Status(r.ctx, current, force)));
}

}  // namespace tarnel::api
