// The AI assistance routes over a whole installation: methods, the
// per-client windows of diagnoses and repairs, the body limit, hidden 5xx
// texts, notes stored or skipped, the instruction document, and the
// integration files written into a project folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/api/ai/ai_endpoints.h"
#include "pkg/api/testing/admin_api_ii_util.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/ai/ai.h"
#include "pkg/domain/snapshot/service.h"

namespace tarnel::api::testing {
namespace {

using base::Json;

class AIAssistAPI : public AdminAPIFixture {
 protected:
  // Sends a request from a chosen client address, so that each test can use a rate window of its
  // own. It carries the server's token, since a remote caller needs to prove itself, and goes
  // through the whole handler chain.
  Answer From(const std::string& ip, const std::string& method, const std::string& target, const std::string& body) {
    auto r = Remote(method, target, body, ip);
    r.header.Set("X-Tarnel-Token", a->srv->Token());
    r.header.Set("Content-Type", "application/json");
    return Serve(a->chain, r);
  }
};

TEST_F(AIAssistAPI, MethodsAndBodies) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  };
  // The method is checked first, so the GET cases need no valid body and take no place in the rate
  // windows. The 400 cases have the right method and fail on their content.
  const Case cases[] = {
      {"GET", "/api/v1/ai/generate-note", "", 405, "Use POST"},
      {"GET", "/api/v1/ai/diagnose", "", 405, "Use POST"},
      {"GET", "/api/v1/ai/repair", "", 405, "Use POST"},
      {"POST", "/api/v1/ai/skill", "{}", 405, "Use GET"},
      {"GET", "/api/v1/integrations/ai/sync", "", 405, "Use POST"},
      {"POST", "/api/v1/integrations/ai/skill-templates", "{}", 405, "Use GET"},
      {"POST", "/api/v1/ai/generate-note", "{}", 400, "source_id is required"},
      {"POST", "/api/v1/ai/repair", "{\"repair_id\":\"\"}", 400, "repair_id is required"},
      {"POST", "/api/v1/integrations/ai/sync", "{", 400, "Invalid JSON body"},
      {"POST", "/api/v1/integrations/ai/sync", "{}", 400, "project_dir is required"},
      {"GET", "/api/v1/integrations/ai/status", "", 400, "project_dir is required"},
      {"DELETE", "/api/v1/integrations/ai/diagnostics", "", 400, "project_dir is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto got = a->Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(ErrorMessage(got), c.message);
  }
  auto broken = a->Call("POST", "/api/v1/ai/diagnose", "{");
  EXPECT_EQ(broken.status, 400);
  // rfind from position 0 tests for a prefix. The rest is the parser's own wording, which is not
  // fixed here.
  EXPECT_EQ(ErrorMessage(broken).rfind("Invalid JSON: ", 0), 0u) << broken.body;

  // A body one byte over the limit is refused, one at the limit is read.
  std::string atLimit = "{\"scope\":\"repo_health\",\"repo_id\":\"" + std::string(4096 - 36, 'x') + "\"}";
  // The fixed parts of the text take 36 characters, 34 before the filler and 2 after it, so 4060
  // of "x" bring it to 4096.
  ASSERT_EQ(atLimit.size(), 4096u);
  auto fits = From("198.51.100.1", "POST", "/api/v1/ai/diagnose", atLimit);
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 300);
  EXPECT_EQ(fits.json["scope"], "repo_health");
  std::string over = atLimit;
  // The extra character goes in before the closing quote and brace, so the JSON stays valid at
  // 4097 bytes and only its length can be the reason for the refusal.
  over.insert(over.size() - 2, "x");
  auto tooLong = From("198.51.100.1", "POST", "/api/v1/ai/diagnose", over);
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(ErrorMessage(tooLong), "Invalid JSON: http: request body too large");
  // An empty scope is diagnosed as "auto".
  auto auto_ = From("198.51.100.1", "POST", "/api/v1/ai/diagnose", "{}");
  ASSERT_EQ(auto_.status, 200);
  EXPECT_EQ(auto_.json["scope"], "auto");
}

// Addresses .7 and .8 stand for two clients, and each must have its own count for each kind of
// request.
TEST_F(AIAssistAPI, DiagnosesAndRepairsAreLimitedPerClient) {
  // Twelve requests cross the limit: 1 to 10 are answered, while 11 and 12 get 429.
  for (int i = 1; i <= 12; ++i) {
    auto got = From("198.51.100.7", "POST", "/api/v1/ai/diagnose", "{\"scope\":\"tls\"}");
    SCOPED_TRACE(i);
    EXPECT_EQ(got.status, i <= 10 ? 200 : 429);
    if (i > 10) EXPECT_EQ(ErrorMessage(got), "Diagnose rate limit exceeded, please wait a minute");
  }
  // A second client is still admitted while the first is over its limit.
  EXPECT_EQ(From("198.51.100.8", "POST", "/api/v1/ai/diagnose", "{\"scope\":\"tls\"}").status, 200);
  // The window counts refused requests and requests with a bad body alike.
  for (int i = 1; i <= 6; ++i) {
    // The first client has used up its diagnoses, yet its repairs start from zero. The empty id
    // gives 400 five times, which shows that bad requests are counted, and the sixth gets 429.
    auto got = From("198.51.100.7", "POST", "/api/v1/ai/repair", "{\"repair_id\":\"\"}");
    SCOPED_TRACE(i);
    EXPECT_EQ(got.status, i <= 5 ? 400 : 429);
    if (i > 5) EXPECT_EQ(ErrorMessage(got), "Repair rate limit exceeded, please wait a minute");
  }
  // 400 rather than 429: the other client's repair window is untouched, so the request gets as far
  // as the check of its id.
  EXPECT_EQ(From("198.51.100.8", "POST", "/api/v1/ai/repair", "{\"repair_id\":\"\"}").status, 400);
}

TEST_F(AIAssistAPI, ServiceFailuresKeepTheirTextsInTheLog) {
  // A repair id that no current diagnosis offers fails in the service; the
  // client sees only the standard text.
  auto got = a->Call("POST", "/api/v1/ai/repair", Json{{"repair_id", "no_such_repair"}});
  EXPECT_EQ(got.status, 500) << got.body;
  // The error code passes unchanged, so a client can still tell which step failed.
  EXPECT_EQ(ErrorCode(got), "repair_error");
  // The handler writes a text of its own, but the chain around it replaces the message of a 5xx
  // answer with this one.
  EXPECT_EQ(ErrorMessage(got), "Internal server error");
}

TEST_F(AIAssistAPI, NotesWithoutSnapshotsAreNotStored) {
  auto s = AddSource(*a, "none");
  // With no snapshot_time the newest snapshot is looked for, and this source has none. The note is
  // still generated and returned.
  auto got = a->Call("POST", "/api/v1/ai/generate-note", Json{{"source_id", s.ID}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(got.json["note"].is_string());
  auto notes = a->ctr->SnapshotService->ListNotes(a->bg, s.ID);
  ASSERT_TRUE(notes.ok());
  EXPECT_TRUE(notes->empty());
}

TEST_F(AIAssistAPI, ANoteThatCannotBeStoredAnswers500WithoutItsCause) {
  auto s = AddSource(*a, "broken");
  AddSnapshotRecord(*a, s.ID, 1'700'000'000'000'000);
  // The table is dropped after the snapshot is recorded, so generating and listing still work and
  // storing the note is the first step to fail.
  ASSERT_TRUE(a->ctr->DB->Exec(a->bg, "DROP TABLE snapshot_notes").ok());
  // The time 0 resolves to the recorded snapshot. Without that record the handler would skip
  // storing and answer 200.
  auto got = a->Call("POST", "/api/v1/ai/generate-note", Json{{"source_id", s.ID}, {"snapshot_time", 0}});
  EXPECT_EQ(got.status, 500) << got.body;
  EXPECT_EQ(ErrorCode(got), "note_persist_failed");
  // The handler's message contains the database error, which must not reach the client.
  EXPECT_EQ(ErrorMessage(got), "Internal server error");
}

TEST_F(AIAssistAPI, SkillDocumentIsServedAsBuilt) {
  auto got = a->Call("GET", "/api/v1/ai/skill");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(got.header.Get("Cache-Control"), "public, max-age=3600");
  // The answer is compared with the built-in text as a whole. The checks below pin the header
  // fields that describe the document.
  EXPECT_EQ(got.body, std::string(EmbeddedSkillDocument()));
  EXPECT_EQ(got.body.rfind("---\nname: diagnose-and-repair\n", 0), 0u);
  EXPECT_NE(got.body.find("type: diagnose_repair\n"), std::string::npos);
  EXPECT_NE(got.body.find("safety: readonly_diagnose_write_repair\n"), std::string::npos);
}

TEST_F(AIAssistAPI, IntegrationFilesInAProjectFolder) {
  const std::string project = Beside(*a, "project");
  // The status route takes all three methods alike. It is asked before the sync, so each of the
  // ten tools must still be reported as not installed, also after the earlier rounds.
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto status = a->Call(method, "/api/v1/integrations/ai/status?project_dir=" + project);
    ASSERT_EQ(status.status, 200) << status.body;
    ASSERT_EQ(status.json.size(), 10u);
    for (const auto& t : status.json) EXPECT_EQ(t["installed"], false);
  }
  auto synced = a->Call("POST", "/api/v1/integrations/ai/sync", Json{{"project_dir", project}});
  ASSERT_EQ(synced.status, 200) << synced.body;
  ASSERT_FALSE(synced.json["generated_files"].empty());
  // The names in the answer are relative to the project folder, so they are joined to it before
  // the files are looked for.
  for (const auto& f : synced.json["generated_files"]) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(project) / f.get<std::string>())) << f;
  }
  auto diag = a->Call("GET", "/api/v1/integrations/ai/diagnostics?project_dir=" + project);
  ASSERT_EQ(diag.status, 200) << diag.body;
  EXPECT_EQ(diag.json["api_endpoint"], "http://127.0.0.1:0/api/v1");
  // The diagnostics tell only whether a token is set.
  EXPECT_EQ(diag.json["api_token_set"], true);
  // A relative folder is refused. The test asks for some explanation but does not fix its wording.
  auto refused = a->Call("POST", "/api/v1/integrations/ai/sync", Json{{"project_dir", "relative/dir"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(ErrorMessage(refused).empty());
}

}  // namespace
}  // namespace tarnel::api::testing
