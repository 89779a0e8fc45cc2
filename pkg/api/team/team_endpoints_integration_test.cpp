// The team invite routes between two installations of one test sharing a
// repository on the S3 server.
#include <gtest/gtest.h>

#include <string>

#include "pkg/api/testing/admin_api_fixture.h"
#include "pkg/base/json.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/source/source.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::api::testing {
namespace {

using base::Json;

class TeamInviteAPI : public AdminAPIFixture {};

constexpr const char* kPassphrase = "correct horse battery staple";

// StartInvites is not called in this test, so a request that got as far as the service would
// answer 503. Each 4xx in the table therefore shows that the check comes first. The invite cases
// add one field at a time, so the error moves from source_id to cloud_repo_path to passphrase.
TEST_F(TeamInviteAPI, RefusalsComeBeforeTheService) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"GET", "/api/v1/team/invite", "", 405, "method_not_allowed", "method not allowed"},
      {"GET", "/api/v1/team/join", "", 405, "method_not_allowed", "method not allowed"},
      {"POST", "/api/v1/team/invite-info", "", 405, "method_not_allowed", "method not allowed"},
      {"POST", "/api/v1/team/invite", "{}", 400, "bad_request", "source_id is required"},
      {"POST", "/api/v1/team/invite", R"({"source_id":3})", 400, "bad_request", "cloud_repo_path is required"},
      {"POST", "/api/v1/team/invite", R"({"source_id":3,"cloud_repo_path":"cloud://1/x"})", 400, "bad_request",
       "passphrase is required"},
      {"POST", "/api/v1/team/join", R"({"passphrase":"p"})", 400, "bad_request", "code is required"},
      {"POST", "/api/v1/team/join", R"({"code":"TI1.x"})", 400, "bad_request", "passphrase is required"},
      {"GET", "/api/v1/team/invite-info", "", 400, "bad_request", "code is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto got = a->Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(ErrorCode(got), c.code);
    EXPECT_EQ(ErrorMessage(got), c.message);
  }
  auto bad = a->Call("POST", "/api/v1/team/join", "{");
  EXPECT_EQ(bad.status, 400);
  // Only the prefix is compared, because the rest is the parser's own message.
  EXPECT_EQ(ErrorMessage(bad).rfind("Invalid JSON: ", 0), 0u) << bad.body;
  // Before the deferred start publishes the invite service.
  auto early = a->Call("GET", "/api/v1/team/invite-info?code=x");
  // The code "x" is not empty, so it passes the input check and stops at the absent service,
  // before anything could call it invalid.
  EXPECT_EQ(early.status, 503);
}

// Makes an invite on one installation and uses it on a second, first with a wrong passphrase and
// then with the right one. The failed attempt must come first: the zero counts and the empty
// backend list only mean something before a join has succeeded.
TEST_F(TeamInviteAPI, AnInviteIsJoinedWithItsPassphraseOnly) {
  auto s3 = fixtures::StartS3Server();
  ASSERT_TRUE(s3.ok()) << s3.error().message();
  auto made = a->Call("POST", "/api/v1/cloud/backends", repository::ToJson((*s3)->BackendConfig()));
  ASSERT_EQ(made.status, 201) << made.body;
  // "team" is the folder within the backend; the invite information has to show it again as
  // base_path.
  const std::string repoPath = repository::FormatCloudPath(made.json["id"].get<int64_t>(), "team");
  source::Source s;
  s.Path = "/home/u/shared";
  s.Name = "shared docs";
  s.Enabled = true;
  s.Schedule = "daily";
  s.Retention = "keep_all";
  s.WatchMode = "disabled";
  // Create has to come first, as it gets the source by pointer and the next line relies on s.ID.
  ASSERT_TRUE(a->ctr->SourceRepo->Create(a->bg, &s).ok());
  ASSERT_TRUE(a->ctr->SourceRepo->SetRepoPaths(a->bg, s.ID, {repoPath}).ok());
  // From here on the invite routes are expected to reach a service instead of answering 503.
  a->StartInvites();

  auto invite = a->Call("POST", "/api/v1/team/invite",
                        Json{{"source_id", s.ID}, {"cloud_repo_path", repoPath}, {"passphrase", kPassphrase}});
  ASSERT_EQ(invite.status, 200) << invite.body;
  const std::string code = invite.json["code"].get<std::string>();
  // The answer must not show the storage secret in plain text, although the invite carries the
  // credentials.
  EXPECT_EQ(invite.body.find((*s3)->secretKey()), std::string::npos);

  auto b = Second();
  b->StartInvites();
  // Asked before joining and without the passphrase, so these fields have to be readable from the
  // code alone.
  auto info = b->Call("GET", "/api/v1/team/invite-info?code=" + code);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json["source_name"], "shared docs");
  EXPECT_EQ(info.json["base_path"], "team");
  EXPECT_EQ(info.json["expired"], false);
  auto garbage = b->Call("GET", "/api/v1/team/invite-info?code=not-a-code");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(ErrorCode(garbage), "invalid_code");

  auto wrong = b->Call("POST", "/api/v1/team/join", Json{{"code", code}, {"passphrase", "not the passphrase"}});
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(ErrorCode(wrong), "join_failed");
  EXPECT_EQ(b->configChanges, 0);
  EXPECT_EQ(b->sourceChanges, 0);
  // A refused join must not leave a backend behind.
  EXPECT_EQ(b->Call("GET", "/api/v1/cloud/backends").json.size(), 0u);

  // Sends the same code again, so the failed attempt must not have used it up.
  auto joined = b->Call("POST", "/api/v1/team/join", Json{{"code", code}, {"passphrase", kPassphrase}});
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_GT(joined.json["source_id"].get<int64_t>(), 0);
  EXPECT_EQ(joined.json["source_name"], "shared docs");
  EXPECT_TRUE(joined.json.contains("pushed") && joined.json.contains("pulled"));
  // Exactly one call each: the successful join runs both callbacks once, and the refused one added
  // nothing.
  EXPECT_EQ(b->configChanges, 1);
  EXPECT_EQ(b->sourceChanges, 1);
  auto backends = b->Call("GET", "/api/v1/cloud/backends");
  // An ASSERT, because the next line reads element 0.
  ASSERT_EQ(backends.json.size(), 1u);
  // The second installation was never given this backend directly, so its endpoint can only have
  // come through the invite.
  EXPECT_EQ(backends.json[0]["endpoint"], (*s3)->endpoint());
}

}  // namespace
}  // namespace tarnel::api::testing
