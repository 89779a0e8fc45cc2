/*
 * Serves the AI integration routes as a thin layer between HTTP and the integration functions:
 * each handler checks its input, gathers the server facts it needs, calls those functions and
 * writes the result as JSON. The server is held weakly, so handlers that need its port, TLS state
 * or token lock it first and answer 503 once it is gone; the locked pointer then keeps it alive
 * until the handler returns. The status route needs no server facts and skips that step.
 */
#include "pkg/api/ai/ai_integration_endpoints.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pkg/api/request_helpers.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/integration/ai_files.h"
#include "pkg/integration/ai_templates.h"

namespace tarnel::api {

std::string localAPIBase(const ServerInfo& info) {
  return base::Format("%s://127.0.0.1:%d/api/v1", info.IsTLS() ? "https" : "http", info.Port());
}

std::string AIIntegrationEndpoints::language(const http::Request& r) const {
  return d_.settings ? d_.settings->GetLanguage(r.ctx) : std::string();
}

std::string AIIntegrationEndpoints::caFile(const ServerInfo& info) const {
  if (!info.IsTLS()) return "";
  // The CA is expected beside the server certificate, so "/data/certs/server.crt" gives
  // "/data/certs/ca.crt". The path is only computed; nothing here checks that the file exists.
  return (std::filesystem::path(info.TLSCertFile()).parent_path() / "ca.crt").string();
}

void AIIntegrationEndpoints::handleAISync(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  auto body = parseJSONBody(r);
  std::string projectDir;
  std::map<std::string, std::string> translations;  // accepted, not used
  // body.ok() must be tested first, since *body has no value to read after a failed parse.
  if (!body.ok() || !jsonrec::Reader(*body).Get("project_dir", &projectDir).Get("translations", &translations).ok()) {
    return writeError(w, 400, "bad_request", "Invalid JSON body");
  }
  if (projectDir.empty()) return writeError(w, 400, "bad_request", "project_dir is required");
  auto info = d_.info.lock();
  if (!info) return writeError(w, 503, "service_unavailable", "Server is stopping");
  auto templates = integration::GenerateWorkflowTemplates(localAPIBase(*info), language(r), caFile(*info));
  auto res = integration::SyncAIToolIntegrations(projectDir, templates);
  if (!res.ok()) return writeError(w, 400, "bad_request", res.error().message());
  writeJSON(w, 200, integration::ToJson(*res));
}

void AIIntegrationEndpoints::handleAIStatus(http::ResponseWriter& w, http::Request& r) {
  const std::string projectDir = r.Query("project_dir");
  if (projectDir.empty()) return writeError(w, 400, "bad_request", "project_dir is required");
  base::Json out = base::Json::array();
  for (const auto& s : integration::CheckAIToolStatus(projectDir)) out.push_back(integration::ToJson(s));
  writeJSON(w, 200, out);
}

void AIIntegrationEndpoints::handleAIDiagnostics(http::ResponseWriter& w, http::Request& r) {
  const std::string projectDir = r.Query("project_dir");
  if (projectDir.empty()) return writeError(w, 400, "bad_request", "project_dir is required");
  auto info = d_.info.lock();
  if (!info) return writeError(w, 503, "service_unavailable", "Server is stopping");
  // The diagnostics learn only whether a token exists, not the token itself.
  auto diag = integration::GetDiagnostics(projectDir, localAPIBase(*info), !info->Token().empty(),
                                          integration::IsCLIInstalled());
  writeJSON(w, 200, integration::ToJson(diag));
}

void AIIntegrationEndpoints::handleAISkillTemplates(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Use GET");
  auto info = d_.info.lock();
  if (!info) return writeError(w, 503, "service_unavailable", "Server is stopping");
  std::string lang = r.Query("note_lang");
  // A note_lang in the query wins over the user's stored language setting.
  if (lang.empty()) lang = language(r);
  const std::string base = localAPIBase(*info);
  const bool local = isDirectlyLocal(r);
  // The whole token goes only to a direct local caller that proved itself
  // with a session or the token: localhost trust alone lets in any local
  // process of this user.
  const std::string token = info->Token();
  const bool whole = local && (r.auth_kind == "session" || r.auth_kind == "token");
  base::Json out{{"api_endpoint", base},
                 {"is_local", local},
                 {"templates", integration::ToJson(integration::GenerateWorkflowTemplates(base, lang, caFile(*info)))},
                 {"prompt_labels", integration::ToJson(integration::GeneratePromptLabels(lang))}};
  // A caller entitled to the whole token gets no token field when none is set. Other callers find
  // the field in either case, with the masked token or "****".
  if (whole) {
    if (!token.empty()) out["token"] = token;
  } else {
    out["token"] = token.empty() ? std::string("****") : maskSecret(token);
  }
  writeJSON(w, 200, out);
}

}  // namespace tarnel::api
