/*
 * Turns a posted report into a GitHub issue within the same request. submitBugReport reads a
 * bounded body, checks its fields, then reads the token and repository from the environment, so a
 * malformed report gets 400 even while the feature is off. The text from feedbackIssueBody then
 * goes to createGitHubIssue, whose result becomes either the issue's address or a 502. No state is
 * kept between requests beyond the deps, which are set up in the constructor.
 */
#include "pkg/api/feedback/feedback_endpoints.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/config/settings.h"
#include "pkg/infra/httpclient/httpclient.h"

#ifndef TARNEL_FEEDBACK_API_URL
#define TARNEL_FEEDBACK_API_URL "https://api.github.com"
#endif
#ifndef TARNEL_FEEDBACK_REPO
#define TARNEL_FEEDBACK_REPO ""
#endif

namespace tarnel::api {

namespace {

constexpr auto kTrackerTimeout = std::chrono::seconds(15);
// Bounds how much of a failed tracker answer is carried into the error text, and so into the log.
constexpr size_t kErrorBodyLimit = 1024;

base::Logger FeedbackLog() { return base::Log().With({{"component", "api"}}); }

// The environment variable when set and not empty, else the build's value.
std::string setting(const char* name, const char* built) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(built);
}

// The processor architecture as Go names it.
constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

// The body, up to the limit; a longer one is cut there.
base::Result<std::string> readLimited(http::Request& r) {
  std::string out;
  // A request without a body reads as empty text, which the JSON parser then rejects.
  if (!r.body) return out;
  char buf[8192];
  while (out.size() < kFeedbackBodyLimit) {
    // The last read shrinks to what the limit leaves: after 60000 bytes it asks for 5536, not
    // 8192, so out never exceeds 65536.
    const size_t want = std::min(sizeof buf, kFeedbackBodyLimit - out.size());
    auto n = r.body->Read(buf, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

// Each optional line brings its own leading line feed, so leaving one out leaves no gap. The
// system line is always last.
std::string feedbackIssueBody(const std::string& description, const std::string& email, const std::string& version) {
  std::string body = description + "\n\n---";
  if (!email.empty()) body += "\n**邮箱**: " + email;
  if (!version.empty()) body += "\n**版本**: " + version;
  body += base::Format("\n**系统**: linux/%s", kArch);
  return body;
}

FeedbackEndpoints::FeedbackEndpoints(FeedbackDeps deps) : d_(std::move(deps)) {
  // A client passed in is used as it is, with its own timeout and redirect rules; the defaults
  // apply only when none is given.
  if (!d_.client) {
    httpclient::Options o;
    o.timeout = kTrackerTimeout;
    o.followRedirects = false;
    d_.client = httpclient::New(o);
  }
}

void FeedbackEndpoints::handleBugReports(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    // Reports are not kept here, so the list is always empty.
    writeJSON(w, 200, base::Json::array());
  } else if (r.method == "POST") {
    submitBugReport(w, r);
  } else {
    writeError(w, 405, "method_not_allowed", "Use GET or POST");
  }
}

// Answers 404 whatever the method or id.
void FeedbackEndpoints::handleBugReportByID(http::ResponseWriter& w, http::Request&) {
  writeError(w, 404, "not_found",
             "Individual feedback reports are no longer addressable after migration to GitHub issues");
}

void FeedbackEndpoints::submitBugReport(http::ResponseWriter& w, http::Request& r) {
  auto raw = readLimited(r);
  if (!raw.ok()) {
    writeError(w, 400, "bad_request", "Invalid request body");
    return;
  }
  auto parsed = base::JsonParse(*raw);
  if (!parsed.ok() || !parsed->is_object()) {
    writeError(w, 400, "bad_request", "Invalid JSON");
    return;
  }
  std::string title, description, email;
  bool shareEmail = false;
  // An absent or null field stays empty, while another type ends the request with 400. Each pair
  // is a copy, but its pointer still leads to the local string.
  for (auto [key, out] : {std::pair{"title", &title}, {"description", &description}, {"email", &email}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) {
      writeError(w, 400, "bad_request", "Invalid JSON");
      return;
    }
    *out = it->get<std::string>();
  }
  // Only a JSON true shares the address: absent, null or false withholds it, and a text such as
  // "true" is refused with 400.
  if (auto it = parsed->find("share_email"); it != parsed->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      writeError(w, 400, "bad_request", "Invalid JSON");
      return;
    }
    shareEmail = it->get<bool>();
  }
  if (title.empty()) {
    writeError(w, 400, "bad_request", "Title is required");
    return;
  }
  const char* tokenVar = std::getenv("GITHUB_FEEDBACK_TOKEN");
  // getenv may return null, which must not reach the std::string constructor.
  const std::string token = tokenVar == nullptr ? "" : tokenVar;
  const std::string repo = setting("TARNEL_FEEDBACK_REPO", TARNEL_FEEDBACK_REPO);
  if (token.empty()) {
    FeedbackLog().Warn("feedback submission skipped: GITHUB_FEEDBACK_TOKEN not set");
    writeError(w, 503, "feedback_unavailable", "Feedback service is not configured");
    return;
  }
  if (repo.empty()) {
    FeedbackLog().Warn("feedback submission skipped: no receiving repository configured");
    writeError(w, 503, "feedback_unavailable", "Feedback service is not configured");
    return;
  }
  // Without a settings service the version is empty and feedbackIssueBody drops its line.
  const std::string version = d_.settings ? d_.settings->GetAppInfo(r.ctx).Version : "";
  const std::string body = feedbackIssueBody(description, shareEmail ? email : "", version);
  auto url = createGitHubIssue(setting("TARNEL_FEEDBACK_API_URL", TARNEL_FEEDBACK_API_URL), repo, token, title, body);
  if (!url.ok()) {
    // The cause, which can hold part of the tracker's answer, is logged here; the caller gets only
    // the general 502.
    FeedbackLog().Error("create github issue failed", {{"error", url.error()}});
    writeError(w, 502, "submit_failed", "Failed to submit feedback");
    return;
  }
  FeedbackLog().Info("feedback submitted as github issue", {{"url", *url}});
  base::Json j = base::Json::object();
  j["status"] = "submitted";
  j["url"] = *url;
  writeJSON(w, 200, j);
}

base::Result<std::string> FeedbackEndpoints::createGitHubIssue(const std::string& apiURL, const std::string& repo,
                                                               const std::string& token, const std::string& title,
                                                               const std::string& body) {
  base::Json issue = base::Json::object();
  issue["title"] = title;
  issue["body"] = body;
  issue["labels"] = base::Json::array({"user-feedback"});
  httpclient::Request req;
  req.method = "POST";
  // repo fills two path segments, so it has to be in owner/name form; apiURL should not end in a
  // slash, or the path would start with two.
  req.url = base::Format("%s/repos/%s/issues", apiURL, repo);
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Accept", "application/vnd.github+json"},
                 {"X-GitHub-Api-Version", "2022-11-28"},
                 {"Content-Type", "application/json"}};
  req.body = base::JsonEncode(issue);
  // Not the request's context: a user who goes away does not cancel a
  // submission under way; the client's own 15 s bound ends it.
  auto resp = d_.client->Do(base::Context::Background(), req, 1 << 20);
  if (!resp.ok()) return base::Errorf("github api request: %w", resp.error());
  // Only 201 means an issue was created. A 200 is a failure too, and so is a redirect, which the
  // default client does not follow.
  if (resp->status != 201) {
    return base::Errorf("github api status %d: %s", resp->status, resp->body.substr(0, kErrorBodyLimit));
  }
  auto decoded = base::JsonParse(resp->body);
  if (!decoded.ok()) return base::Errorf("decode response: %w", decoded.error());
  // The object check comes first because looking up a text key in an array or a number throws. In
  // an object a missing key reads as null, so it fails is_string and returns the error below.
  if (!decoded->is_object() || !(*decoded)["html_url"].is_string()) {
    return base::Error("decode response: no html_url in the answer");
  }
  return (*decoded)["html_url"].get<std::string>();
}

}  // namespace tarnel::api
