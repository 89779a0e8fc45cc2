// Routes of the AI family and of the AI integration files.
#include "pkg/api/ai/ai_endpoints.h"
#include "pkg/api/ai/ai_integration_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

void registerAIRoutes(Server& s) {
  AIDeps d;
  AIIntegrationDeps i;
  // Without a container the service pointers stay null, yet the routes are registered all the
  // same; the template texts then fall back to the default language.
  if (auto ctr = s.ctr()) {
    d.notes = ctr->AIService;
    d.diagnose = ctr->DiagnoseService;
    d.snapshots = ctr->SnapshotService;
    i.settings = ctr->SettingsService;
  }
  auto clock = s.clock();
  // The clock is captured by value because the callback lives on in the endpoints after this
  // function returns.
  d.nowMicros = [clock] { return clock->Now().UnixMicro(); };
  // These references are weak because the server's routes hold the endpoints: a shared pointer
  // back to the server would close a cycle, and neither would be destroyed.
  d.limits = s.weak_from_this();
  d.info = s.weak_from_this();
  i.info = s.weak_from_this();
  // From here on d is moved from and must not be read; the same holds for i below.
  auto f = std::make_shared<AIEndpoints>(std::move(d));
  s.handle("/api/v1/ai/generate-note", s.withAuth(bindHandler(f, &AIEndpoints::handleAIGenerateNote)));
  s.handle("/api/v1/ai/diagnose", s.withAuth(bindHandler(f, &AIEndpoints::handleAIDiagnose)));
  s.handle("/api/v1/ai/repair", s.withAuth(bindHandler(f, &AIEndpoints::handleAIRepair)));
  s.handle("/api/v1/ai/skill", s.withAuth(bindHandler(f, &AIEndpoints::handleAISkill)));
  auto g = std::make_shared<AIIntegrationEndpoints>(std::move(i));
  s.handle("/api/v1/integrations/ai/sync", s.withAuth(bindHandler(g, &AIIntegrationEndpoints::handleAISync)));
  s.handle("/api/v1/integrations/ai/status", s.withAuth(bindHandler(g, &AIIntegrationEndpoints::handleAIStatus)));
  s.handle("/api/v1/integrations/ai/diagnostics",
           s.withAuth(bindHandler(g, &AIIntegrationEndpoints::handleAIDiagnostics)));
  s.handle("/api/v1/integrations/ai/skill-templates",
           s.withAuth(bindHandler(g, &AIIntegrationEndpoints::handleAISkillTemplates)));
}

}  // namespace tarnel::api
