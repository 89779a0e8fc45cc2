// Routes of the feedback family.
#include "pkg/api/feedback/feedback_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

void registerFeedbackRoutes(Server& s) {
  FeedbackDeps d;
  // Without a container, settings stays null and issues are filed without a version line.
  if (auto ctr = s.ctr()) d.settings = ctr->SettingsService;
  auto f = std::make_shared<FeedbackEndpoints>(std::move(d));
  s.handle("/api/v1/bug-reports", s.withAuth(bindHandler(f, &FeedbackEndpoints::handleBugReports)));
  // The trailing slash makes this pattern take the paths below it, such as /api/v1/bug-reports/12.
  s.handle("/api/v1/bug-reports/", s.withAuth(bindHandler(f, &FeedbackEndpoints::handleBugReportByID)));
}

}  // namespace tarnel::api
