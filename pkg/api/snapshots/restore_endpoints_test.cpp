// The restore routes over the real restore service, with snapshots made by
// the engine: what a restore request is refused with, whole-snapshot and
// folder restores written to disk, the task list and one task.
#include "pkg/api/snapshots/restore_endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/testing/snapshot_routes_test_util.h"
#include "pkg/base/json.h"
#include "pkg/base/testing.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::Answer;
using testing::ErrorCode;

// Adds what restore tests need on top of the shared snapshot fixture: sending a request, waiting
// for its task to end and naming a destination. The restore goes on after the 202, so a test has
// to call Finished before it looks at the restored files.
class RestoreRoutesTest : public testing::SnapshotRoutesFixture {
 protected:
  Answer Post(const Json& body) { return Call(Authed("POST", "/api/v1/restore", body.dump())); }
  // The task as its route answers it once it has finished.
  Json Finished(const std::string& id) {
    Json task;
    // A finished_at field marks the end whatever the outcome, so callers check the status
    // themselves. If 60 seconds pass, the expectation fails without stopping the test, and the
    // last answer seen is printed and returned.
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] {
          auto a = Get("/api/v1/restore/" + id);
          task = a.json;
          return a.status == 200 && task.contains("finished_at");
        },
        std::chrono::seconds(60), base::testing::kApiPollStep))
        << task.dump();
    return task;
  }
  // Only builds a path below the test's own directory and creates nothing; a test that needs the
  // folder beforehand makes it itself.
  fs::path Dest(const std::string& name) { return env.t.dir.path() / name; }
};

// Pins both the messages and the order of the checks. The case with "/usr/x" and a folder mode
// without paths has two faults, and the destination must be the one reported.
TEST_F(RestoreRoutesTest, RefusedRequests) {
  const std::string dest = Dest("out").string();
  // The body is raw text rather than Json so that the table can also hold an empty body and a body
  // that is no object.
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  } cases[] = {
      {"empty body", "", "Invalid JSON body"},
      {"not an object", "[1]", "Invalid JSON body"},
      {"time as text", R"({"source_id":1,"snapshot_time":"5","dest_path":"/x"})", "Invalid JSON body"},
      {"no source", Json{{"snapshot_time", 5}, {"dest_path", dest}}.dump(), "source_id is required"},
      {"no time", Json{{"source_id", 1}, {"dest_path", dest}}.dump(), "snapshot_time is required"},
      {"no destination", Json{{"source_id", 1}, {"snapshot_time", 5}}.dump(), "dest_path is required"},
      {"relative destination", Json{{"source_id", 1}, {"snapshot_time", 5}, {"dest_path", "restore/out"}}.dump(),
       "dest_path must be an absolute path"},
      {"unclean destination", Json{{"source_id", 1}, {"snapshot_time", 5}, {"dest_path", dest + "/../x"}}.dump(),
       "dest_path must be a clean absolute path (no . or .. components)"},
      {"system destination", Json{{"source_id", 1}, {"snapshot_time", 5}, {"dest_path", "/etc/restored"}}.dump(),
       "dest_path cannot be inside a system directory"},
      {"bad destination before missing paths",
       Json{{"source_id", 1}, {"snapshot_time", 5}, {"dest_path", "/usr/x"}, {"mode", "folder"}}.dump(),
       "dest_path cannot be inside a system directory"},
      {"mode in another case",
       Json{{"source_id", 1}, {"snapshot_time", 5}, {"dest_path", dest}, {"mode", "File"}}.dump(),
       "mode must be one of: file, folder, snapshot"},
      {"folder without paths",
       Json{{"source_id", 1}, {"snapshot_time", 5}, {"dest_path", dest}, {"mode", "folder"}, {"paths", Json::array()}}
           .dump(),
       "paths is required for file/folder mode"},
      {"bad conflict", Json{{"source_id", 1}, {"snapshot_time", 5}, {"dest_path", dest}, {"conflict", "merge"}}.dump(),
       "conflict must be one of: skip, overwrite, rename"},
  };
  for (const auto& c : cases) {
    auto a = Call(Authed("POST", "/api/v1/restore", c.body));
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_EQ(ErrorCode(a), "bad_request") << c.name;
    // Compared word for word, so rewording a message in the handler or in the destination
    // validator means changing this table too.
    EXPECT_EQ(a.json["error"]["message"], c.message) << c.name;
  }
  // The bodies above must be turned away before StartTask; a task left in the list would show that
  // one got through.
  auto list = Get("/api/v1/restore/tasks");
  EXPECT_EQ(list.json, Json::array()) << "no refused request starts a task";

  // The messages also show which handler was reached. If "/api/v1/restore/tasks" fell to the
  // task-id subtree, the POST would answer "Use GET or DELETE" instead of "Use GET".
  struct Method {
    std::string method, target, message;
  } methods[] = {
      {"GET", "/api/v1/restore", "Use POST"},
      {"POST", "/api/v1/restore/tasks", "Use GET"},
      {"PUT", "/api/v1/restore/restore-1", "Use GET or DELETE"},
  };
  for (const auto& m : methods) {
    auto a = Call(Authed(m.method, m.target, "{}"));
    EXPECT_EQ(a.status, 405) << m.method << " " << m.target;
    EXPECT_EQ(a.json["error"]["message"], m.message) << m.method << " " << m.target;
  }
  // No id: refused before the method is looked at.
  for (const char* method : {"GET", "DELETE", "PUT"}) {
    auto a = Call(Authed(method, "/api/v1/restore/"));
    EXPECT_EQ(a.status, 400) << method;
    EXPECT_EQ(a.json["error"]["message"], "task ID is required") << method;
  }
}

// Sends no mode and no conflict, so it covers the defaults as well: the stored request has to show
// "snapshot" and "overwrite".
TEST_F(RestoreRoutesTest, WholeSnapshotRestoreIgnoresPathsAndWritesEveryFile) {
  Put("top.txt", "top");
  Put("dir/inner/deep.txt", "deep content");
  const int64_t t = Backup();
  const fs::path dest = Dest("whole");
  // The paths name only one of the two files; both must still be restored because snapshot mode
  // drops the selection.
  auto a = Post({{"source_id", sourceID}, {"snapshot_time", t}, {"dest_path", dest.string()}, {"paths", {"top.txt"}}});
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.json["mode"], "snapshot");
  EXPECT_EQ(a.json["status"], "pending");
  const std::string id = a.json["task_id"];
  // The 202 shows just that the task was accepted with status "pending"; the counts and files
  // below are settled once it has finished.
  Json task = Finished(id);
  EXPECT_EQ(task["status"], "completed") << task.dump();
  EXPECT_EQ(task["restored_files"], 2);
  // The list cleared by the handler appears as null in the task's JSON, not as an empty array,
  // which a client reading rel_paths has to expect.
  EXPECT_TRUE(task["request"]["rel_paths"].is_null()) << task.dump();
  EXPECT_EQ(task["request"]["mode"], "snapshot");
  EXPECT_EQ(task["request"]["conflict"], "overwrite");
  EXPECT_FALSE(task["request"].contains("manifest_path"));
  EXPECT_EQ(base::testing::ReadFileText(dest / "top.txt"), "top");
  EXPECT_EQ(base::testing::ReadFileText(dest / "dir/inner/deep.txt"), "deep content");
}

// Covers two choices at once: which files are taken from the snapshot, and what happens to a file
// already at the destination.
TEST_F(RestoreRoutesTest, FolderRestoreWritesOnlyTheFolderAndSkipKeepsExistingFiles) {
  Put("keep/a.txt", "a from snapshot");
  Put("keep/b.txt", "b from snapshot");
  Put("other.txt", "other");
  const int64_t t = Backup();
  const fs::path dest = Dest("folder");
  fs::create_directories(dest / "keep");
  // The text differs from the snapshot's "a from snapshot", so a lost conflict value would show:
  // the default, overwrite, would replace it. The temporary stream closes at the end of the
  // statement, so the file is complete before the restore is requested.
  std::ofstream(dest / "keep/a.txt") << "already here";
  auto a = Post({{"source_id", sourceID},
                 {"snapshot_time", t},
                 {"dest_path", dest.string()},
                 {"mode", "folder"},
                 {"paths", {"keep"}},
                 {"conflict", "skip"}});
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.json["mode"], "folder");
  Json task = Finished(a.json["task_id"]);
  EXPECT_EQ(task["status"], "completed") << task.dump();
  // Here the selection is passed on and shown as sent, unlike in snapshot mode.
  EXPECT_EQ(task["request"]["rel_paths"], Json::array({"keep"}));
  EXPECT_EQ(base::testing::ReadFileText(dest / "keep/a.txt"), "already here");
  // b.txt was not there before, so it shows that skip leaves out just the existing file and not
  // the whole folder.
  EXPECT_EQ(base::testing::ReadFileText(dest / "keep/b.txt"), "b from snapshot");
  // other.txt is in the same snapshot but outside "keep"; finding it here would mean the selection
  // was ignored.
  EXPECT_FALSE(fs::exists(dest / "other.txt"));
}

TEST_F(RestoreRoutesTest, TaskListAndOneTask) {
  // Compares the raw body, so it also fixes the newline that ends a JSON answer and the [] of an
  // empty list.
  EXPECT_EQ(Get("/api/v1/restore/tasks").body, "[]\n");
  Put("f.txt", "f");
  const int64_t t = Backup();
  std::vector<std::string> ids;
  for (const char* name : {"first", "second"}) {
    auto a = Post({{"source_id", sourceID}, {"snapshot_time", t}, {"dest_path", Dest(name).string()}});
    ASSERT_EQ(a.status, 202) << a.body;
    ids.push_back(a.json["task_id"]);
    // Waiting for each restore before posting the next keeps the two tasks clearly apart in time,
    // which the newest-first check below relies on.
    Finished(ids.back());
  }
  auto list = Get("/api/v1/restore/tasks");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.size(), 2u) << list.body;
  EXPECT_EQ(list.json[0]["id"], ids[1]) << "newest first";
  EXPECT_EQ(list.json[1]["id"], ids[0]);

  auto one = Get("/api/v1/restore/" + ids[0] + "/extra");
  EXPECT_EQ(one.status, 200) << "the first segment is the id";
  EXPECT_EQ(one.json["id"], ids[0]);

  auto unknown = Get("/api/v1/restore/restore-42");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ErrorCode(unknown), "not_found");
  // This text comes from the service and the handler passes it through unchanged, with the id as
  // it was cut from the path.
  EXPECT_EQ(unknown.json["error"]["message"], "task not found: restore-42");
  // Cancelling never fails, also for an id nobody knows.
  auto cancel = Call(Authed("DELETE", "/api/v1/restore/restore-42"));
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.json, (Json{{"task_id", "restore-42"}, {"status", "cancelled"}}));
}

// Builds the server from the plain system fixture, which leaves RestoreDeps.restores empty, so
// available refuses whatever passes the earlier checks.
class RestoreRoutesWithoutServiceTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
};

TEST_F(RestoreRoutesWithoutServiceTest, AnswerServiceUnavailableAfterTheChecks) {
  // The body is valid throughout and "/srv/out" passes the destination check, so the missing
  // service is the one reason left to refuse. Nothing is written there, since the handler returns
  // before StartTask.
  auto ok = Call(Authed("POST", "/api/v1/restore",
                        Json{{"source_id", 1}, {"snapshot_time", 5}, {"dest_path", "/srv/out"}}.dump()));
  EXPECT_EQ(ok.status, 503);
  EXPECT_EQ(ErrorCode(ok), "service_unavailable");
  // Lacks snapshot_time and the service as well; the 400 shows that the body is checked first.
  auto bad = Call(Authed("POST", "/api/v1/restore", Json{{"source_id", 1}}.dump()));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Call(Authed("GET", "/api/v1/restore/tasks")).status, 503);
  EXPECT_EQ(Call(Authed("GET", "/api/v1/restore/restore-1")).status, 503);
}

}  // namespace
}  // namespace tarnel::api
