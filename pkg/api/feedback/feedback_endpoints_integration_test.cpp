// The feedback routes over a whole installation with a small fake tracker
// on 127.0.0.1: what the tracker receives, its answers, the body limit and
// the settings that switch the feature off; and the retry task that Stop
// waits for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/api/feedback/feedback_endpoints.h"
#include "pkg/api/testing/admin_api_fixture.h"
#include "pkg/base/json.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/services/notify/testing/notify_test_util.h"

namespace tarnel::api::testing {
namespace {

using base::Json;
using httpclient::testing::HTTPResponse;
using httpclient::testing::LoopbackServer;

class FeedbackAPI : public AdminAPIFixture {
 protected:
  // The tracker answers with `answer`; its address and the repository are
  // set for the test.
  void Tracker(std::string answer) {
    tracker = std::make_unique<LoopbackServer>([answer](const std::string&) { return answer; });
    url = std::make_unique<base::testing::ScopedEnv>("TARNEL_FEEDBACK_API_URL",
                                                     ("http://127.0.0.1:" + std::to_string(tracker->port())).c_str());
  }
  Answer Submit(const Json& report) { return a->Call("POST", "/api/v1/bug-reports", report); }

  std::unique_ptr<LoopbackServer> tracker;
  std::unique_ptr<base::testing::ScopedEnv> url;
  base::testing::ScopedEnv repo{"TARNEL_FEEDBACK_REPO", "owner/tracker"};
  base::testing::ScopedEnv token{"GITHUB_FEEDBACK_TOKEN", "ghp-test"};
};

TEST_F(FeedbackAPI, TheTrackerGetsOneIssue) {
  Tracker(HTTPResponse(201, R"({"html_url":"https://tracker.example/issues/1"})"));
  auto filed = Submit(Json{{"title", "Hi"}});
  ASSERT_EQ(filed.status, 200) << filed.body;
  ASSERT_EQ(tracker->requests().size(), 1u);
  auto req = services::testing::ParseRequest(tracker->requests()[0]);
  EXPECT_EQ(req.Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(req.Header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(req.Header("Authorization"), "Bearer ghp-test");
  // No description and no address: two empty lines, "---", the version
  // line and the system line.
  const std::string body = req.JSON()["body"];
  const std::string version = a->ctr->SettingsService->GetAppInfo(a->bg).Version;
  std::string expected = "\n\n---";
  if (!version.empty()) expected += "\n**版本**: " + version;
  EXPECT_EQ(body.substr(0, expected.size()), expected) << body;
  EXPECT_EQ(body.substr(body.rfind('\n') + 1).rfind("**系统**: linux/", 0), 0u) << body;
  EXPECT_EQ(a->Call("GET", "/api/v1/bug-reports").body, "[]\n");
}

TEST_F(FeedbackAPI, AnythingButACreatedIssueIsAFailure) {
  struct Case {
    std::string answer;
    int status;
  };
  const Case cases[] = {
      {HTTPResponse(201, R"({"html_url":"https://tracker.example/issues/2"})"), 200},
      {HTTPResponse(200, R"({"html_url":"https://tracker.example/issues/2"})"), 502},
      {HTTPResponse(500, R"({"message":"boom"})"), 502},
      {HTTPResponse(201, "not json"), 502},
      {httpclient::testing::kHangUp, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Tracker(c.answer);
    base::testing::CaptureLog log;
    auto got = Submit(Json{{"title", "t"}, {"description", "d"}});
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 502) {
      EXPECT_EQ(ErrorCode(got), "submit_failed");
      // The cause reaches the log only.
      EXPECT_EQ(ErrorMessage(got), "Internal server error");
      EXPECT_EQ(log.Count("create github issue failed"), 1u);
    }
  }
}

TEST_F(FeedbackAPI, ASilentTrackerTimesOut) {
  Tracker("");  // reads the request and never answers
  const auto start = std::chrono::steady_clock::now();
  auto got = Submit(Json{{"title", "t"}});
  EXPECT_EQ(got.status, 502);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
}

TEST_F(FeedbackAPI, BadReportsAndMissingSettings) {
  Tracker(HTTPResponse(201, R"({"html_url":"x"})"));
  EXPECT_EQ(ErrorMessage(Submit(Json{{"description", "no title"}})), "Title is required");
  EXPECT_EQ(ErrorMessage(a->Call("POST", "/api/v1/bug-reports", "{")), "Invalid JSON");
  // A report longer than 64 KiB is cut and no longer parses.
  auto big = Submit(Json{{"title", "t"}, {"description", std::string(70000, 'x')}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(ErrorMessage(big), "Invalid JSON");
  {
    base::testing::ScopedEnv none("GITHUB_FEEDBACK_TOKEN", nullptr);
    base::testing::CaptureLog log;
    auto off = Submit(Json{{"title", "t"}});
    EXPECT_EQ(off.status, 503);
    EXPECT_EQ(ErrorCode(off), "feedback_unavailable");
    EXPECT_EQ(log.Count("feedback submission skipped: GITHUB_FEEDBACK_TOKEN not set"), 1u);
    // The body is checked first.
    EXPECT_EQ(Submit(Json{{"title", ""}}).status, 400);
  }
  {
    base::testing::ScopedEnv none("TARNEL_FEEDBACK_REPO", nullptr);
    EXPECT_EQ(ErrorCode(Submit(Json{{"title", "t"}})), "feedback_unavailable");
  }
  EXPECT_EQ(tracker->requests().size(), 0u);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto one = a->Call(method, "/api/v1/bug-reports/12");
    EXPECT_EQ(one.status, 404);
    EXPECT_EQ(ErrorMessage(one),
              "Individual feedback reports are no longer addressable after migration to GitHub issues");
  }
  EXPECT_EQ(ErrorMessage(a->Call("PUT", "/api/v1/bug-reports", "{}")), "Use GET or POST");
}

TEST(FeedbackIssueBody, LinesInOrder) {
  const std::string full = feedbackIssueBody("text", "me@example.org", "1.2.3");
  EXPECT_EQ(full.rfind("text\n\n---\n**邮箱**: me@example.org\n**版本**: 1.2.3\n**系统**: linux/", 0), 0u) << full;
  const std::string bare = feedbackIssueBody("", "", "");
  EXPECT_EQ(bare.rfind("\n\n---\n**系统**: linux/", 0), 0u) << bare;
  EXPECT_EQ(bare.find('\n', std::string("\n\n---\n").size()), std::string::npos) << "no final line feed";
}

TEST_F(FeedbackAPI, StopWaitsForTheRetryTask) {
  // Start ran the retry task; Stop ends it and returns.
  EXPECT_TRUE(a->srv->IsRunning());
  EXPECT_TRUE(a->srv->Stop().ok());
  EXPECT_FALSE(a->srv->IsRunning());
  // A second start runs a fresh task that the next Stop ends again.
  ASSERT_TRUE(a->srv->Start().ok());
  EXPECT_TRUE(a->srv->Stop().ok());
}

}  // namespace
}  // namespace tarnel::api::testing
