// The feedback family: a report from the web interface is filed at once as
// an issue of the receiving repository on the tracker, through its REST
// API with the token of GITHUB_FEEDBACK_TOKEN (read at every submission),
// and answered with the issue's address. Nothing is stored or retried: a
// report that cannot be filed is answered with an error.
//
// The tracker's API base address and the receiving repository ("owner/
// name") are settings of the build, TARNEL_FEEDBACK_API_URL and
// TARNEL_FEEDBACK_REPO, each overridden by the environment variable of the
// same name when that is set and not empty. Without a repository or a
// token the feature answers 503 feedback_unavailable.
//
// The user's e-mail address goes into the issue, which others may read,
// only when the report sets `share_email`.
#pragma once

#include <memory>
#include <string>

#include "pkg/api/family.h"
#include "pkg/base/error.h"

namespace tarnel::config {
class SettingsService;
}
namespace tarnel::httpclient {
class Client;
}

namespace tarnel::api {

class Server;

// The request body is read up to this many bytes; a longer one is cut and
// fails to parse.
inline constexpr size_t kFeedbackBodyLimit = 65536;

// The issue body: the description, an empty line, "---", the e-mail line
// (when given), the version line (when known) and the system line, joined
// by line feeds without a final one.
std::string feedbackIssueBody(const std::string& description, const std::string& email, const std::string& version);

struct FeedbackDeps {
  // The version line's source; absent: no version line.
  std::shared_ptr<config::SettingsService> settings;
  // The tracker's client (default: 15 s in all, no redirects).
  std::shared_ptr<httpclient::Client> client;
};

class FeedbackEndpoints {
 public:
  explicit FeedbackEndpoints(FeedbackDeps deps);
  void handleBugReports(http::ResponseWriter& w, http::Request& r);
  void handleBugReportByID(http::ResponseWriter& w, http::Request& r);

 private:
  void submitBugReport(http::ResponseWriter& w, http::Request& r);
  // Files the issue; answers its web address.
  base::Result<std::string> createGitHubIssue(const std::string& apiURL, const std::string& repo,
                                              const std::string& token, const std::string& title,
                                              const std::string& body);

  FeedbackDeps d_;
};

// Routes of the feedback family (routes_feedback.cpp).
void registerFeedbackRoutes(Server& s);

}  // namespace tarnel::api
