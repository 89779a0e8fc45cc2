// The administration API's acceptance cases, each over a whole
// installation and real servers: a cloud backend's life on the S3 server,
// failed connection tests that leave the stored records as they were, a
// device-code authorisation that ends in a backend, secrets masked and
// restored, and a feedback report filed with a fake tracker.
#include <gtest/gtest.h>

#include <string>

#include "pkg/api/request_helpers.h"
#include "pkg/api/testing/admin_api_fixture.h"
#include "pkg/base/json.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/services/notify/testing/notify_test_util.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::api::testing {
namespace {

using base::Json;

class AdminAPIDoneWhen : public AdminAPIFixture {};

// The request body comes from the fixture server's own configuration, so it carries the
// credentials in clear, which the answers must not repeat.
Json S3Config(const fixtures::S3Server& s3) { return repository::ToJson(s3.BackendConfig()); }

// A list that is not an array counts as 0. EXPECT is used because ASSERT cannot stand in a
// function that returns a value.
size_t BackendCount(AdminInstall& a) {
  auto list = a.Call("GET", "/api/v1/cloud/backends");
  EXPECT_EQ(list.status, 200);
  return list.json.is_array() ? list.json.size() : 0;
}

// The steps build on each other: the id from the create is used by the repositories, the rename,
// the connection test and the delete.
TEST_F(AdminAPIDoneWhen, CloudBackendLifecycle) {
  auto s3 = fixtures::StartS3Server();
  ASSERT_TRUE(s3.ok()) << s3.error().message();
  auto made = a->Call("POST", "/api/v1/cloud/backends", S3Config(**s3));
  ASSERT_EQ(made.status, 201) << made.body;
  // Two checks cover different leaks: the first looks for credential keys in the parsed answer,
  // the next for the secret's text anywhere in the raw body.
  EXPECT_FALSE(HoldsCredentialKey(made.json)) << made.body;
  EXPECT_EQ(made.body.find((*s3)->secretKey()), std::string::npos);
  const int64_t id = made.json["id"].get<int64_t>();
  ASSERT_GT(id, 0);

  // Two repositories are put on the backend so that its deletion has something to remove. They are
  // made in the order r1, r2, which the comparison after the delete relies on.
  for (const char* folder : {"r1", "r2"}) {
    auto repo =
        a->Call("POST", "/api/v1/repositories", Json{{"backend_id", id}, {"base_path", folder}, {"encrypt", false}});
    ASSERT_LT(repo.status, 300) << repo.body;
  }

  // A PATCH with the name alone renames and keeps every credential.
  auto renamed = a->Call("PATCH", "/api/v1/cloud/backends/" + std::to_string(id), Json{{"name", "renamed"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json["name"], "renamed");
  EXPECT_FALSE(HoldsCredentialKey(renamed.json));
  // The test names the backend by id alone, so it runs with the stored credentials. Its success
  // shows that the rename did not lose them.
  auto tested = a->Call("POST", "/api/v1/cloud/test", Json{{"backend_id", id}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.json["success"], true) << tested.body;

  auto gone = a->Call("DELETE", "/api/v1/cloud/backends/" + std::to_string(id));
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json["deleted"], true);
  // JSON arrays compare element by element in order, so the answer must list exactly these two
  // paths, r1 first.
  EXPECT_EQ(gone.json["removed_repositories"],
            (Json::array({repository::FormatCloudPath(id, "r1"), repository::FormatCloudPath(id, "r2")})));
  EXPECT_EQ(BackendCount(*a), 0u);
  // The delete must also take the repositories out of the list, not merely name them in its
  // answer.
  auto repos = a->Call("GET", "/api/v1/repositories");
  EXPECT_EQ(repos.body.find(repository::FormatCloudPath(id, "r1")), std::string::npos) << repos.body;
}

TEST_F(AdminAPIDoneWhen, FailedTestLeavesNoRecord) {
  auto s3 = fixtures::StartS3Server();
  ASSERT_TRUE(s3.ok()) << s3.error().message();
  // The S3 server checks no signature, so the wrong credential is the
  // access key, which it refuses.
  Json bad = S3Config(**s3);
  bad["access_key"] = "NOT-THE-KEY";
  // A failed connection is a result, not a failed request: the answer is 200 with success false.
  // The configuration travels in the body, so no record is needed, and none may remain.
  auto failed = a->Call("POST", "/api/v1/cloud/test", Json{{"config", bad}});
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.json["success"], false) << failed.body;
  EXPECT_EQ(BackendCount(*a), 0u);

  // The same configuration stored beforehand stays after its failed test.
  auto stored = a->Call("POST", "/api/v1/cloud/backends", bad);
  // Storing does not depend on a working connection: the configuration that has just failed its
  // test is still created with 201.
  ASSERT_EQ(stored.status, 201) << stored.body;
  auto again = a->Call("POST", "/api/v1/cloud/test", Json{{"config", bad}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["success"], false);
  // The count must be exactly 1: 0 would mean that the failed test removed the stored record, 2
  // that it added another.
  EXPECT_EQ(BackendCount(*a), 1u);
  auto kept = a->Call("GET", "/api/v1/cloud/backends/" + std::to_string(stored.json["id"].get<int64_t>()));
  EXPECT_EQ(kept.status, 200);
}

// The session id from the start links all the steps: the status is polled with it, and the backend
// is created from it.
TEST_F(AdminAPIDoneWhen, DeviceCodeToBackend) {
  // Headless: a browser flow asked for comes back as the device-code flow.
  auto start = a->Call("POST", "/api/v1/cloud/oauth2/start", Json{{"type", "googledrive"}, {"flow", "browser"}});
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.json["flow"], "device_code");
  EXPECT_FALSE(start.json.value("user_code", "").empty());
  const std::string session = start.json["session_id"].get<std::string>();
  const std::string status = "/api/v1/cloud/oauth2/status?session_id=" + session;

  // Declared outside the wait so that the last answer is still at hand for the checks after it.
  Answer polled;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        polled = a->Call("GET", status);
        // A status other than 200 also ends the wait, so an error is reported at once with its
        // body instead of after the full 30 seconds.
        return polled.status != 200 || polled.json.value("done", false);
      },
      std::chrono::seconds(30), base::testing::kApiPollStep));
  ASSERT_EQ(polled.status, 200) << polled.body;
  // The session can be done because it failed as well, so the absence of an error is checked
  // separately.
  EXPECT_FALSE(polled.json.contains("error")) << polled.body;
  // The word itself may not appear in the raw body, neither as a field name nor inside a value.
  EXPECT_EQ(polled.body.find("token"), std::string::npos);

  auto made = a->Call("POST", "/api/v1/cloud/backends",
                      Json{{"type", "googledrive"}, {"name", "drive"}, {"oauth2_session_id", session}});
  ASSERT_EQ(made.status, 201) << made.body;
  // The answer says that a token is held without showing it. The request carried only the session
  // id, so the token came from the session.
  EXPECT_EQ(made.json["has_token"], true);
  EXPECT_FALSE(HoldsCredentialKey(made.json));
  // The create consumed the session.
  auto after = a->Call("GET", status);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(ErrorMessage(after), "Session not found or expired");
}

TEST_F(AdminAPIDoneWhen, SecretsMaskedAndRestored) {
  struct Case {
    std::string secret;
    std::string shown;
  };
  const std::string cjk = "密钥密钥一二三四五六七八九十甲乙丙丁戊己庚辛壬癸";  // 24 code points
  // The table walks the boundary: up to 23 characters nothing but "****" is shown, from 24 on the
  // first and last four. Length counts in code points: the CJK secret is 24 of them but 72 bytes
  // in UTF-8, and a cut after four bytes would split its second character.
  const Case cases[] = {
      {"", ""},
      {"12345678", "****"},
      {"123456789", "****"},
      {"123456789012", "****"},
      {"12345678901234567890123", "****"},
      {"abcd5678901234567890wxyz", "abcd****wxyz"},
      {"abcd56789012345678901234567890123456WXYZ", "abcd****WXYZ"},
      {cjk, "密钥密钥****庚辛壬癸"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    Json cfg = Json::object();
    // For the empty secret the key is left out altogether. The read below falls back to "", so an
    // absent key and an empty value both pass.
    if (!c.secret.empty()) cfg["bot_token"] = c.secret;
    // This field is not a secret and has to come back unchanged beside the masked one.
    cfg["chat_id"] = "4242";
    auto put =
        a->Call("PUT", "/api/v1/notify/channels",
                Json{{"channels",
                      Json::array({Json{{"id", "tg"}, {"type", "telegram"}, {"enabled", true}, {"config", cfg}}})}});
    ASSERT_EQ(put.status, 200) << put.body;
    auto got = a->Call("GET", "/api/v1/notify/channels");
    ASSERT_EQ(got.status, 200);
    const Json& shown = got.json["channels"][0]["config"];
    EXPECT_EQ(shown.value("bot_token", ""), c.shown);
    EXPECT_EQ(shown["chat_id"], "4242");
    // The same table is run against the helper directly, so the API's answer and maskSecret cannot
    // drift apart unnoticed.
    EXPECT_EQ(maskSecret(c.secret), c.shown);
  }
  // The CJK mask is 12 code points with "****" at 5 to 8: a masked value.
  EXPECT_TRUE(isMaskedValue(maskSecret(cjk)));

  // A 46-character token saved back in its masked form keeps the stored one.
  const std::string token = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsawQx";
  ASSERT_EQ(token.size(), 46u);
  // Builds the whole body of the PUT. The two saves below differ only in the bot_token value.
  auto channel = [&](const std::string& value) {
    return Json{{"channels", Json::array({Json{{"id", "tg"},
                                               {"type", "telegram"},
                                               {"enabled", true},
                                               {"config", Json{{"bot_token", value}, {"chat_id", "1"}}}}})}};
  };
  ASSERT_EQ(a->Call("PUT", "/api/v1/notify/channels", channel(token)).status, 200);
  auto shown = a->Call("GET", "/api/v1/notify/channels");
  // The mask is taken from the answer rather than built here, so the save below sends back just
  // what a client would have read.
  const std::string masked = shown.json["channels"][0]["config"]["bot_token"].get<std::string>();
  EXPECT_EQ(masked, "1234****awQx");
  EXPECT_EQ(shown.body.find(token), std::string::npos);
  ASSERT_EQ(a->Call("PUT", "/api/v1/notify/channels", channel(masked)).status, 200);
  // The API shows only masks, so the stored token is read through the service, where all 46
  // characters can be compared.
  auto stored = a->ctr->SettingsService->GetNotifyChannels(a->bg);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->Channels.size(), 1u);
  EXPECT_EQ(stored->Channels[0].Config.at("bot_token"), token);
}

TEST_F(AdminAPIDoneWhen, FeedbackFiled) {
  // Each request gets the same 201 answer with an issue address, which the first report must pass
  // on as its url.
  httpclient::testing::LoopbackServer tracker([](const std::string&) {
    return httpclient::testing::HTTPResponse(201, R"({"html_url":"https://tracker.example/o/r/issues/7"})");
  });
  // The address needs the port, so the server is started first. The three variables are held by
  // locals that live to the end of the test, so both reports are sent with them in place.
  base::testing::ScopedEnv api("TARNEL_FEEDBACK_API_URL",
                               ("http://127.0.0.1:" + std::to_string(tracker.port())).c_str());
  base::testing::ScopedEnv repo("TARNEL_FEEDBACK_REPO", "owner/tracker");
  base::testing::ScopedEnv token("GITHUB_FEEDBACK_TOKEN", "ghp-test-token");

  // An email is given without share_email. The report is accepted, but the address must not reach
  // the issue.
  auto filed =
      a->Call("POST", "/api/v1/bug-reports",
              Json{{"title", "Restore is slow"}, {"description", "It takes long."}, {"email", "me@example.org"}});
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(filed.json["status"], "submitted");
  EXPECT_EQ(filed.json["url"], "https://tracker.example/o/r/issues/7");
  // The counterpart with share_email set. It also leaves out the description, which is not
  // required.
  auto shared = a->Call("POST", "/api/v1/bug-reports",
                        Json{{"title", "Shared"}, {"email", "me@example.org"}, {"share_email", true}});
  ASSERT_EQ(shared.status, 200) << shared.body;

  // The requests are kept in order of arrival: index 0 is the first report, index 1 the shared
  // one. A count of 2 also rules out repeated sends.
  auto got = tracker.requests();
  ASSERT_EQ(got.size(), 2u);
  auto first = services::testing::ParseRequest(got[0]);
  EXPECT_EQ(first.method, "POST");
  // The repository variable goes into the path: "owner/tracker" gives /repos/owner/tracker/issues.
  EXPECT_EQ(first.target, "/repos/owner/tracker/issues");
  EXPECT_EQ(first.Header("Authorization"), "Bearer ghp-test-token");
  const Json issue = first.JSON();
  EXPECT_EQ(issue["title"], "Restore is slow");
  EXPECT_EQ(issue["labels"], Json::array({"user-feedback"}));
  EXPECT_EQ(issue["body"].get<std::string>().find("me@example.org"), std::string::npos);
  // Only the shared report carries the address, on a labelled line of the issue's text.
  EXPECT_NE(services::testing::ParseRequest(got[1]).JSON()["body"].get<std::string>().find("**邮箱**: me@example.org"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnel::api::testing
