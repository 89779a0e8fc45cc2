/*
 * Checks invite, join and invite-info requests and passes them to the invite service. Each handler
 * tests the method, then the input, and only then asks for the service, so a malformed request
 * gets its own error even while the service is absent. The helpers write the error answer
 * themselves and report failure by false, null or nullopt, so the caller must return without
 * writing again.
 */
#include "pkg/api/team/team_endpoints.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/infra/services/sync/invite_service.h"

namespace tarnel::api {

using maintenance::requireMethod;

namespace {

// Limits one GenerateInvite call, on top of whatever limit the request's context already has.
constexpr auto kInviteTimeout = std::chrono::seconds(30);
constexpr auto kJoinTimeout = std::chrono::seconds(60);

// The body of an invite or a join; a body that does not decode, or a key of
// the wrong type, answers 400 "Invalid JSON: " and the reason.
std::optional<base::Json> teamBody(http::ResponseWriter& w, http::Request& r) {
  auto body = parseJSONBody(r);
  if (!body.ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON: " + body.error().message());
    return std::nullopt;
  }
  return *body;
}

// A text key: "" when absent; false for another type (answered 400).
bool textKey(http::ResponseWriter& w, const base::Json& body, const char* key, std::string* out) {
  // A null value counts as absent, and then *out is left untouched, so callers pass in an empty
  // string. On JSON that is not an object find gives end(), which also reads as absent.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (it->is_string()) {
    *out = it->get<std::string>();
    return true;
  }
  writeError(w, 400, "bad_request", std::string("Invalid JSON: ") + key + " must be a string");
  return false;
}

bool requirePassphrase(http::ResponseWriter& w, const std::string& passphrase) {
  if (!passphrase.empty()) return true;
  writeError(w, 400, "bad_request", "passphrase is required");
  return false;
}

}  // namespace

std::shared_ptr<app::Inviter> TeamEndpoints::inviter(http::ResponseWriter& w) const {
  // An unset getter and a getter that answers null end in the same 503. The returned pointer keeps
  // the service alive for as long as the handler uses it.
  auto svc = d_.invites ? d_.invites() : nullptr;
  if (!svc) writeError(w, 503, "service_unavailable", "Invite service not available");
  return svc;
}

void TeamEndpoints::handleTeamInvite(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST", "method not allowed")) return;
  auto body = teamBody(w, r);
  if (!body) return;
  int64_t sourceID = 0;
  // An absent or null source_id leaves 0, which is refused further down just like an explicit 0.
  // The type is checked before get, which would throw on a string; 3.0 is refused too, as it
  // parses as a float.
  if (auto it = body->find("source_id"); it != body->end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      writeError(w, 400, "bad_request", "Invalid JSON: source_id must be an integer");
      return;
    }
    sourceID = it->get<int64_t>();
  }
  std::string path, passphrase;
  // The || stops at the first key of a wrong type, so only one error is written. Wrong types are
  // reported before missing fields: {"passphrase":5} is told about the type, not about source_id.
  if (!textKey(w, *body, "cloud_repo_path", &path) || !textKey(w, *body, "passphrase", &passphrase)) return;
  if (sourceID == 0) {
    writeError(w, 400, "bad_request", "source_id is required");
    return;
  }
  if (path.empty()) {
    writeError(w, 400, "bad_request", "cloud_repo_path is required");
    return;
  }
  if (!requirePassphrase(w, passphrase)) return;
  auto svc = inviter(w);
  if (!svc) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kInviteTimeout);
  auto res = svc->GenerateInvite(ctx, sourceID, path, passphrase);
  // Called before the result is looked at, so the timeout is released on success and failure
  // alike.
  cancel();
  if (!res.ok()) {
    writeError(w, 500, "invite_failed", res.error().message());
    return;
  }
  writeJSON(w, 200, services::ToJson(*res));
}

void TeamEndpoints::handleTeamJoin(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST", "method not allowed")) return;
  auto body = teamBody(w, r);
  if (!body) return;
  std::string code, passphrase;
  if (!textKey(w, *body, "code", &code) || !textKey(w, *body, "passphrase", &passphrase)) return;
  if (code.empty()) {
    writeError(w, 400, "bad_request", "code is required");
    return;
  }
  if (!requirePassphrase(w, passphrase)) return;
  auto svc = inviter(w);
  if (!svc) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kJoinTimeout);
  auto res = svc->JoinTeam(ctx, code, passphrase);
  cancel();
  if (!res.ok()) {
    // A failed join is answered as a 400, where a failed invite is a 500. Returning here also
    // keeps the callbacks from running.
    writeError(w, 400, "join_failed", res.error().message());
    return;
  }
  // Both callbacks have returned before the client sees the 200.
  if (d_.onConfigChange) d_.onConfigChange();
  if (d_.onSourceChange) d_.onSourceChange();
  writeJSON(w, 200, services::ToJson(*res));
}

void TeamEndpoints::handleTeamInviteInfo(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET", "method not allowed")) return;
  const std::string code = r.Query("code");
  if (code.empty()) {
    writeError(w, 400, "bad_request", "code is required");
    return;
  }
  auto svc = inviter(w);
  if (!svc) return;
  // Needs only the code: no passphrase is asked for and no deadline is set, but the service must
  // already be there.
  auto info = svc->DecodeInviteInfo(code);
  if (!info.ok()) {
    writeError(w, 400, "invalid_code", info.error().message());
    return;
  }
  writeJSON(w, 200, services::ToJson(*info));
}

}  // namespace tarnel::api
