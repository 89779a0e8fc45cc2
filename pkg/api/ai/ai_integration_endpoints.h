// The AI integration routes: write the integration files of the AI coding
// tools into a project folder, report which of them are there, a
// diagnostics summary for a folder, and the texts of the files with the
// local API address and the API token for an install prompt.
#pragma once

#include <memory>
#include <string>

#include "pkg/api/family.h"

namespace tarnel::config {
class SettingsService;
}

namespace tarnel::api {

struct AIIntegrationDeps {
  // The user's language setting (absent: the default texts).
  std::shared_ptr<config::SettingsService> settings;
  // The listener facts and the API token.
  std::weak_ptr<ServerInfo> info;
};

// "<scheme>://127.0.0.1:<port>/api/v1": https when the server has both a
// certificate and a key file.
std::string localAPIBase(const ServerInfo& info);

class AIIntegrationEndpoints {
 public:
  explicit AIIntegrationEndpoints(AIIntegrationDeps deps) : d_(std::move(deps)) {}
  void handleAISync(http::ResponseWriter& w, http::Request& r);
  void handleAIStatus(http::ResponseWriter& w, http::Request& r);
  void handleAIDiagnostics(http::ResponseWriter& w, http::Request& r);
  void handleAISkillTemplates(http::ResponseWriter& w, http::Request& r);

 private:
  std::string language(const http::Request& r) const;
  // The CA file that scripts pin the server's certificate with ("" without
  // TLS).
  std::string caFile(const ServerInfo& info) const;

  AIIntegrationDeps d_;
};

}  // namespace tarnel::api
