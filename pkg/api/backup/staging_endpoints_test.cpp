// The staging push routes over the real staging service and its stores:
// what a push is refused with (and that a refused push stores nothing),
// the rel_path rules, the second count in withAuth's window, the AI note
// source and the batch lookup.
#include "pkg/api/backup/staging_endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/testing.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/staging/staging_service.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "pkg/infra/sqlite/staging_session_repo.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::Answer;
using testing::ErrorCode;

// Builds one entry of "files". Content travels as base64, and an empty string leaves the key out
// altogether, which asks the server to take the file from the source folder.
Json file(const std::string& rel, const std::string& action = "add", const std::string& content = "x") {
  Json f = {{"rel_path", rel}, {"action", action}};
  if (!content.empty()) f["content"] = base::Base64Encode(base::Bytes(content.begin(), content.end()));
  return f;
}

class StagingRoutesTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  // Sets up one enabled source with a real folder and a staging service whose data directory lies
  // next to it, both under the test database's temporary directory.
  void Extend() override {
    ASSERT_TRUE(db.db);
    auto sources = sqlite::NewSourceRepo(db.db);
    srcDir = db.dir.path() / "src";
    fs::create_directories(srcDir);
    // These 22 bytes are what a push without content copies; the size sums below depend on that
    // length.
    std::ofstream(srcDir / "on-disk.txt") << "from the source folder";
    source::Source s;
    s.Path = srcDir.string();
    s.Name = "docs";
    s.Enabled = true;
    ASSERT_TRUE(sources->Create(base::Context::Background(), &s).ok());
    // Create writes the new id into s, so it can be read only after the call.
    sourceID = s.ID;
    services::StagingServiceDeps d;
    d.Repo = std::make_shared<sqlite::StagingSessionRepo>(db.db);
    d.SourceRepo = sources;
    d.DataDir = (db.dir.path() / "data").string();
    svc = services::NewStagingService(std::move(d));
    // The container and the fixture share one service; the fixture keeps the concrete type so that
    // TearDown can close it.
    ctr->StagingService = svc;
  }
  void TearDown() override {
    // svc is still null if an assertion in Extend returned early.
    if (svc) svc->Close();
  }

  // The default address is not a loopback one, so these pushes go through the staging rate limit.
  Answer Push(const Json& body, const std::string& route = "/api/v1/staging/push",
              const std::string& ip = "203.0.113.7") {
    return Call(Authed("POST", route, body.dump(), ip));
  }
  // Uses the id of the source made in Extend; a test that needs another source or a missing field
  // writes its JSON by hand.
  Json Body(Json files) { return {{"source_id", sourceID}, {"message", "m"}, {"files", std::move(files)}}; }
  // A list of files is always an array: a one-element braced list given as
  // Json is an array under g++ but a copy of the element under clang.
  Json Body(std::initializer_list<Json> files) {
    Json list = Json::array();
    for (const auto& f : files) list.push_back(f);
    return Body(std::move(list));
  }
  // Batches on disk: a refused push leaves none.
  size_t Batches() {
    const fs::path dir = db.dir.path() / "data" / "staging";
    // Iterating a missing directory would throw, and before the first stored batch there may be
    // none.
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  Json Manifest(const std::string& id) {
    // The manifest is read from disk because it shows what was stored, such as trigger and note
    // source, and not just what the route answered. Text that doesn't parse gives a null value, so
    // comparing its fields with expected strings fails the test.
    auto j = base::JsonParse(base::testing::ReadFileText(db.dir.path() / "data" / "staging" / id / "manifest.json"));
    return j.ok() ? *j : Json();
  }

  services::testing::TestDB db;
  fs::path srcDir;
  int64_t sourceID = 0;
  std::shared_ptr<services::StagingService> svc;
};

TEST_F(StagingRoutesTest, RefusedPushesAnswerTheirCheckAndStoreNothing) {
  // One byte over the limit, used as a patch. A patch is sent as plain text, so it still fits in
  // the 64 MiB the route reads; as base64 content the same bytes would take about 70 million
  // characters, more than the 67,108,864 allowed. Oversized content is therefore tested by direct
  // call in the next test.
  const std::string big(kMaxStagingFileBytes + 1, 'p');
  Json manyFiles = Json::array();
  for (int i = 0; i < 501; ++i) manyFiles.push_back(file("f" + std::to_string(i)));
  Json deleteWithContent = file("gone.txt", "delete", "");
  deleteWithContent["content"] = "";
  // Each body breaks one rule and satisfies the checks that come before it, so the expected
  // message shows which check fired. In "long rel_path" the first file is good, which proves that
  // the index names the second one.
  struct Case {
    std::string name;
    Json body;  // null: the raw text below
    std::string raw;
    std::string message;
  } cases[] = {
      {"empty body", nullptr, "", "Invalid JSON: "},
      {"not JSON", nullptr, "{nope", "Invalid JSON: "},
      {"files of the wrong type", Json{{"source_id", 1}, {"files", "a"}}, "", "Invalid JSON: json: cannot unmarshal"},
      {"no source", Json{{"files", Json::array({file("a")})}}, "", "source_id is required"},
      {"no files", Json{{"source_id", 1}, {"files", Json::array()}}, "", "at least one file is required"},
      {"501 files", Body(manyFiles), "", "too many files: 501 (max 500)"},
      {"long message", Json{{"source_id", 1}, {"message", std::string(1001, 'm')}, {"files", {file("a")}}}, "",
       "message too long (max 1000 characters)"},
      {"no rel_path", Body({file("")}), "", "file[0]: rel_path is required"},
      {"long rel_path", Body({file("ok"), file(std::string(513, 'r'))}), "", "file[1]: rel_path too long (max 512)"},
      {"bad action", Body({file("a", "Add")}), "", "file[0]: invalid action \"Add\" (use add/modify/delete)"},
      {"content and patch", Body({Json{{"rel_path", "a"}, {"action", "modify"}, {"content", "eA=="}, {"patch", "p"}}}),
       "", "file[0]: content and patch are mutually exclusive"},
      {"patch on delete", Body({Json{{"rel_path", "a"}, {"action", "delete"}, {"patch", "p"}}}), "",
       "file[0]: patch not applicable to delete action"},
      {"patch on add", Body({Json{{"rel_path", "a"}, {"action", "add"}, {"patch", "p"}}}), "",
       "file[0]: patch not applicable to add action (use content instead)"},
      {"patch_base alone", Body({Json{{"rel_path", "a"}, {"action", "modify"}, {"patch_base", "ab"}}}), "",
       "file[0]: patch_base requires patch"},
      {"patch too large", Body({Json{{"rel_path", "a"}, {"action", "modify"}, {"patch", big}}}), "",
       "file[0]: patch too large (52428801 bytes, max 52428800)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call(Authed("POST", "/api/v1/staging/push", c.body.is_null() ? c.raw : c.body.dump()));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(ErrorCode(a), "bad_request");
    // rfind with position 0 is a prefix test: the parser's own wording after "Invalid JSON: " is
    // left open.
    EXPECT_EQ(a.json["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << a.body;
  }
  // Checked once after the loop: a batch left by any of the cases would show here.
  EXPECT_EQ(Batches(), 0u);

  // The wrong method is refused on both routes, as they share one core.
  for (const char* route : {"/api/v1/staging/push", "/api/v1/staging/push-ai"}) {
    auto get = Call(Authed("GET", route));
    EXPECT_EQ(get.status, 405) << route;
    EXPECT_EQ(get.json["error"]["message"], "Use POST") << route;
  }
}

TEST_F(StagingRoutesTest, SizeLimitsCountDecodedContentAndDeletionsCountOnlyInTheTotal) {
  // The per-file and total limits are checked on the decoded bytes; the
  // checks are called directly, since a body with 500 MiB of content is
  // far beyond the 64 MiB the route reads.
  staging::StagingRequest req;
  req.SourceID = 1;
  staging::FilePush add;
  add.RelPath = "big.bin";
  add.Action = "add";
  add.Content = base::Bytes(kMaxStagingFileBytes + 1, 0);
  req.Files = {add};
  EXPECT_EQ(checkStagingRequest(req), "file[0]: content too large (52428801 bytes, max 52428800)");

  staging::FilePush del = add;
  del.Action = "delete";
  req.Files = {del};
  EXPECT_EQ(checkStagingRequest(req), std::nullopt) << "a deletion's content is not held to the per-file limit";
  // Each deletion is one byte over 50 MiB, so ten of them come to 524288010 bytes, 10 over the
  // total limit. The per-file check lets them through, and the total alone refuses.
  req.Files.assign(10, del);
  EXPECT_EQ(checkStagingRequest(req), "total content too large (524288010 bytes, max 524288000)");

  staging::FilePush ok = add;
  // Exactly at the per-file limit; ten of these make 524288000 bytes, exactly the total limit.
  // Both comparisons are strict, so both limits are allowed values.
  ok.Content.resize(kMaxStagingFileBytes);
  req.Files.assign(10, ok);
  EXPECT_EQ(checkStagingRequest(req), std::nullopt) << "exactly 500 MiB passes";

  // 1000 characters of three bytes each pass, 1001 do not.
  req.Files = {ok};
  std::string message;
  for (int i = 0; i < 1000; ++i) message += "字";
  req.Message = message;
  EXPECT_EQ(checkStagingRequest(req), std::nullopt);
  req.Message += "字";
  EXPECT_EQ(checkStagingRequest(req), "message too long (max 1000 characters)");
}

TEST_F(StagingRoutesTest, RelPathRules) {
  // 302 bytes, well under the 512-byte limit, so the scheme check is what refuses it. The quoted
  // path must then be cut to 120 characters.
  const std::string longName = std::string(300, 'n') + ":x";
  // Shows which rule wins when several apply: "C:\x" and the UNC path are reported as not
  // relative, "C:x" by its volume, and "mailto:x" by its scheme instead of its colon. The NUL case
  // passes an explicit length, since the literal alone would end at the NUL.
  struct Case {
    std::string rel;
    std::string refusal;  // "": passes
  } cases[] = {
      {"a/b/c", ""},
      {"a\\b\\c.txt", ""},
      {"a/../b", ""},
      {"./a", ""},
      {"../x", "file[0]: rel_path contains path traversal"},
      {"a/../../b", "file[0]: rel_path contains path traversal"},
      {"..\\x", "file[0]: rel_path contains path traversal"},
      {"notes..txt", "file[0]: rel_path contains path traversal"},
      {"/etc/x", "file[0]: rel_path must be relative"},
      {"/x", "file[0]: rel_path must be relative"},
      {"\\x", "file[0]: rel_path must be relative"},
      {"\\\\srv\\share\\x", "file[0]: rel_path must be relative"},
      {"C:\\x", "file[0]: rel_path must be relative"},
      {std::string("a\0b", 3), "file[0]: rel_path contains a NUL byte"},
      {"C:x", "file[0]: rel_path must be relative to the source (volume \"C:\" in \"C:x\")"},
      {"mailto:x", "file[0]: rel_path must not carry a URI scheme (\"mailto:x\")"},
      {"dir/a:b", "file[0]: rel_path contains ':' which cannot be created on Windows (\"dir/a:b\")"},
      {longName, "file[0]: rel_path must not carry a URI scheme (\"" + std::string(120, 'n') + "…\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    staging::StagingRequest req;
    req.SourceID = 1;
    // Content stays empty, which an "add" may have, so the path is the only thing that can be
    // refused.
    staging::FilePush f;
    f.RelPath = c.rel;
    f.Action = "add";
    req.Files = {f};
    auto refusal = checkStagingRequest(req);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      // The full text is compared here, including the quoted path, unlike the prefix test for the
      // route's messages.
      EXPECT_EQ(refusal, c.refusal);
    }
  }
  // The route answers the refusal; "/etc/x" never reaches the staging
  // service.
  auto a = Push(Body({file("/etc/x")}));
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.json["error"]["message"], "file[0]: rel_path must be relative");
  EXPECT_EQ(Batches(), 0u);
}

TEST_F(StagingRoutesTest, PushStagesABatchAndTheSessionRouteReadsIt) {
  // The first file brings its content; the second has none and is copied from the source folder.
  // The expected size is therefore 5 bytes of "hello" plus the 22 bytes on disk.
  auto a = Push(Body({file("notes/a.txt", "add", "hello"), file("on-disk.txt", "modify", "")}));
  ASSERT_EQ(a.status, 202) << a.body;
  const std::string id = a.json["session_id"];
  EXPECT_EQ(a.json["status"], "staged");
  EXPECT_EQ(a.json["file_count"], 2);
  EXPECT_EQ(a.json["total_size"], 5 + 22);
  // Pushed content is stored under the batch's "files" directory at its own relative path, with
  // subfolders created as needed.
  EXPECT_EQ(base::testing::ReadFileText(db.dir.path() / "data" / "staging" / id / "files" / "notes" / "a.txt"),
            "hello");
  auto m = Manifest(id);
  EXPECT_EQ(m["trigger"], "api") << "an empty trigger becomes api";
  // Without a note source in the request, the plain route adds no key at all.
  EXPECT_FALSE(m.contains("note_source"));

  // Adding to the batch answers the batch's totals.
  Json more = Body({file("b.txt", "add", "bb")});
  // Naming an existing session adds to that batch instead of opening a new one.
  more["session_id"] = id;
  auto added = Push(more);
  ASSERT_EQ(added.status, 202) << added.body;
  EXPECT_EQ(added.json["session_id"], id);
  EXPECT_EQ(added.json["file_count"], 3);
  EXPECT_EQ(added.json["total_size"], 5 + 22 + 2);

  auto s = Call(Authed("GET", "/api/v1/staging/session?id=" + id));
  ASSERT_EQ(s.status, 200) << s.body;
  // The lookup must agree with the last push answer: 3 files and 5 + 22 + 2 = 29 bytes.
  EXPECT_EQ(s.json["id"], id);
  EXPECT_EQ(s.json["source_id"], sourceID);
  EXPECT_EQ(s.json["source_name"], "docs");
  EXPECT_EQ(s.json["status"], "staged");
  EXPECT_EQ(s.json["file_count"], 3);
  EXPECT_EQ(s.json["total_bytes"], 29);
  EXPECT_EQ(s.json["message"], "m");
  // Keys for a retry or an error are absent, not null, while nothing has failed.
  EXPECT_FALSE(s.json.contains("next_retry_at"));
  EXPECT_FALSE(s.json.contains("error_message"));
  EXPECT_EQ(s.json["staging_dir"], (db.dir.path() / "data" / "staging" / id).string());
}

TEST_F(StagingRoutesTest, NoteSourceIsForcedToAIOnlyOnThePushAIRoute) {
  // Both routes get the same body with note source "agent"; just the push-ai route replaces it.
  // The trigger "hook" survives on both, because the default fills in an empty one only.
  for (auto [route, want] : {std::pair{"/api/v1/staging/push", "agent"}, std::pair{"/api/v1/staging/push-ai", "ai"}}) {
    Json body = Body({file("a.txt")});
    body["note_source"] = "agent";
    body["trigger"] = "hook";
    auto a = Push(body, route);
    ASSERT_EQ(a.status, 202) << a.body;
    auto m = Manifest(a.json["session_id"]);
    EXPECT_EQ(m["note_source"], want) << route;
    EXPECT_EQ(m["trigger"], "hook") << route;
  }
}

TEST_F(StagingRoutesTest, ServiceRefusalsPassThroughWithTheirStatusAndCode) {
  // These bodies pass the route's own checks, so the service has to refuse them. A source id of -4
  // gets through because the request check turns away 0 alone. The last case names a file that has
  // no content and isn't in the source folder, so nothing remains to stage.
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string code;
  } cases[] = {
      {"negative source", Json{{"source_id", -4}, {"files", {file("a")}}}, 404, "source_not_found"},
      {"unknown batch", Json{{"source_id", 1}, {"session_id", "stag_1_1"}, {"files", {file("a")}}}, 404,
       "session_not_found"},
      {"nothing to stage", Body({file("missing-in-source.txt", "modify", "")}), 400, "files_not_found"},
  };
  for (const auto& c : cases) {
    auto a = Push(c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(ErrorCode(a), c.code) << c.name;
  }
}

// Covers a missing id, an unknown id and a wrong method. The method is checked first, so the POST
// gets 405 although it has an id.
TEST_F(StagingRoutesTest, SessionLookupErrors) {
  auto noID = Call(Authed("GET", "/api/v1/staging/session"));
  EXPECT_EQ(noID.status, 400);
  EXPECT_EQ(noID.json["error"]["message"], "id is required");
  auto unknown = Call(Authed("GET", "/api/v1/staging/session?id=stag_9_9"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ErrorCode(unknown), "not_found");
  auto post = Call(Authed("POST", "/api/v1/staging/session?id=x", "{}"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.json["error"]["message"], "Use GET");
}

TEST_F(StagingRoutesTest, RemotePushesCountTwiceInTheRequestWindow) {
  // Lets the test set an address's count directly instead of sending hundreds of requests.
  testing::ServerPeer peer(*srv);
  // The window ends 30 seconds from now, so the 31-second step further down lands just past it.
  const base::Time later = clock->Now().Add(std::chrono::seconds(30));
  // withAuth makes 298 of 297 and the push 299: allowed.
  peer.SetRequestWindow("203.0.113.7", 297, later);
  EXPECT_EQ(Push(Body({file("a.txt")})).status, 202);
  // The window now holds 299: withAuth makes 300, the push 301.
  auto refused = Push(Body({file("a.txt")}));
  // 301 is the first count above the limit of 300. The next pushes need a new window.
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(ErrorCode(refused), "rate_limited");
  EXPECT_EQ(refused.json["error"]["message"], "Too many staging requests");
  // A window that has ended starts again.
  clock->Advance(std::chrono::seconds(31));
  EXPECT_EQ(Push(Body({file("a.txt")})).status, 202);

  // This machine's pushes are never held to the staging limit.
  peer.SetRequestWindow("127.0.0.1", 590, later);
  auto local = testing::Local("POST", "/api/v1/staging/push", Body({file("a.txt")}).dump());
  // This request isn't built by Authed, so the token header is set by hand.
  local.header.Set("X-Tarnel-Token", srv->Token());
  EXPECT_EQ(Call(local).status, 202);
}

// Has no Extend override, so no staging service is put into the container here.
class StagingRoutesWithoutServiceTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
};

TEST_F(StagingRoutesWithoutServiceTest, AnswerServiceUnavailableAfterTheChecks) {
  // Complete enough to pass every request check; whether source 1 exists doesn't matter, since no
  // service is asked.
  Json ok = {{"source_id", 1}, {"files", {file("a.txt")}}};
  for (const char* route : {"/api/v1/staging/push", "/api/v1/staging/push-ai"}) {
    auto a = Call(Authed("POST", route, ok.dump()));
    EXPECT_EQ(a.status, 503) << route;
    EXPECT_EQ(ErrorCode(a), "service_unavailable") << route;
  }
  // Lacks "files", so the request check refuses it before the service's absence is noticed.
  auto bad = Call(Authed("POST", "/api/v1/staging/push", Json{{"source_id", 1}}.dump()));
  EXPECT_EQ(bad.status, 400) << "the request is checked before the service is needed";
  // The lookup answers 503 as well, not 404: without a service it can't tell whether the id
  // exists.
  EXPECT_EQ(Call(Authed("GET", "/api/v1/staging/session?id=x")).status, 503);
}

}  // namespace
}  // namespace tarnel::api
