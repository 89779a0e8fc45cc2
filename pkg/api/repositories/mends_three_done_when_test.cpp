// What a new user meets when adding and naming repositories, over the real
// repository, source and restore services and their SQL stores: folders a
// repository must never be in, failed adds that leave nothing behind, one
// repository named by its id, sources that name repositories, bad input
// answered 400 with its reason, a JSON 404 for an unknown API route, what
// "Connect existing" finds in a repository, and restores into a repository.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/api/testing/mends_three_fixture.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/infra/services/repository/testing/repository_service_fixture.h"
#include "pkg/infra/services/restore/restore_service.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::Answer;
using testing::ErrorCode;

using testing::MendsThreeDoneWhen;

// The folders a repository must never be in: the system folders, "/", the
// server's data folder and anything in it, a link into a system folder, a
// source's own folder. Each answers 400 with the reason, registers nothing
// and writes nothing into the folder.
TEST_F(MendsThreeDoneWhen, SystemFolderRepositoryRefused) {
  const std::string own = env.Folder("own-source");
  source::Source s;
  s.Path = own;
  s.Name = "own";
  ASSERT_TRUE(env.sources->Create(env.ctx, &s).ok());
  const fs::path link = fs::path(env.Folder("links")) / "to-etc";
  fs::create_directory_symlink("/etc", link);
  struct Case {
    std::string path, reason;
  } cases[] = {
      {"/etc", "repository path cannot be inside a system directory: /etc"},
      {"/etc/qz-new", "repository path cannot be inside a system directory: /etc/qz-new"},
      {"/usr/local", "repository path cannot be inside a system directory: /usr/local"},
      {"/", "repository path cannot be the root folder"},
      {"//", "repository path cannot be the root folder"},
      {env.DataDir(), "repository path cannot be inside the server's data folder: " + env.DataDir()},
      {env.DataDir() + "/db", "repository path cannot be inside the server's data folder: " + env.DataDir() + "/db"},
      {env.DataDir() + "/db/../db/",
       "repository path cannot be inside the server's data folder: " + env.DataDir() + "/db"},
      {link.string(), "repository path cannot be inside a system directory: " + link.string()},
      {own, "repository path is the folder of source \"own\" (id " + std::to_string(s.ID) +
                "): a source cannot be backed up into itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const bool metaBefore = fs::exists(fs::path(c.path) / ".tarnel-backup");
    const bool blobsBefore = fs::exists(fs::path(c.path) / "qz");
    Answer a = Create({{"path", c.path}, {"encrypt", false}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(ErrorCode(a), "bad_request");
    EXPECT_EQ(Message(a), c.reason);
    EXPECT_EQ(fs::exists(fs::path(c.path) / ".tarnel-backup"), metaBefore);
    EXPECT_EQ(fs::exists(fs::path(c.path) / "qz"), blobsBefore);
  }
  EXPECT_EQ(Registered(), 0u);
  EXPECT_FALSE(fs::exists("/etc/qz-new"));
  // A folder beside the data folder is fine.
  Answer ok = Create({{"path", env.Folder("beside-data")}, {"encrypt", false}});
  EXPECT_EQ(ok.status, 201) << ok.body;
}

// Bad input to the repository and source routes answers 400 with the reason
// in the house error shape, never 500; an unknown API route is a JSON 404.
TEST_F(MendsThreeDoneWhen, BadInputAnswers400WithTheReason) {
  const std::string file = env.Folder("files") + "/plain.txt";
  services::testing::WriteFile(file, "x");
  const std::string missing = env.Folder("gone") + "/not-there";
  const std::string folder = env.Folder("fresh");
  const std::string repo = env.Folder("repo");
  ASSERT_EQ(Create({{"path", repo}, {"encrypt", false}}).status, 201);
  const std::string src = env.Folder("src");
  struct Case {
    std::string target;
    Json body;
    std::string reason;
  } cases[] = {
      {"/api/v1/repositories",
       {{"path", missing}, {"encrypt", false}},
       "path not accessible: stat " + missing + ": No such file or directory"},
      {"/api/v1/repositories", {{"path", file}, {"encrypt", false}}, "repository path is not a folder: " + file},
      {"/api/v1/repositories",
       {{"path", "relative/dir"}, {"encrypt", false}},
       "repository path must be an absolute path: \"relative/dir\""},
      {"/api/v1/repositories",
       {{"path", folder + std::string(1, '\0') + "x"}, {"encrypt", false}},
       "repository path must not contain a NUL byte"},
      {"/api/v1/repositories",
       {{"path", folder}},
       "encryption requested but no password provided; a password is required for encrypted repositories"},
      {"/api/v1/repositories", {{"backend_id", 0}}, "cloud backend not found: 0"},
      {"/api/v1/sources",
       {{"path", src}, {"name", "s"}},
       "validation failed: [repo_paths: at least one repository is required]"},
      {"/api/v1/sources",
       {{"path", src}, {"schedule", "every full moon"}, {"repo_paths", {repo}}},
       "validation failed: [schedule: invalid value: every full moon]"},
      {"/api/v1/sources",
       {{"path", src}, {"schedule", "daily"}, {"schedule_config", "{\"hour\":99}"}, {"repo_paths", {repo}}},
       "validation failed: [schedule_config.hour: must be between 0 and 23]"},
      {"/api/v1/sources",
       {{"path", missing}, {"repo_paths", {repo}}},
       "path not accessible: stat " + missing + ": no such file or directory"},
      {"/api/v1/sources",
       {{"path", src}, {"repo_paths", {"/srv/never-added"}}},
       "repository not found: /srv/never-added (add it as a repository first)"},
      {"/api/v1/sources",
       {{"path", repo}, {"repo_paths", {repo}}},
       "repository " + repo + " is the source's own folder: a source cannot be backed up into itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Answer a = Post(c.target, c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(ErrorCode(a), "bad_request");
    EXPECT_EQ(Message(a), c.reason);
  }
  EXPECT_EQ(Registered(), 1u);
  EXPECT_TRUE(env.sources->List(env.ctx)->empty()) << "no source was stored";
  EXPECT_FALSE(fs::exists(fs::path(folder) / ".tarnel-backup"));

  // A stored source's update is refused the same way and changes nothing.
  Answer made = Post("/api/v1/sources", {{"path", src}, {"repo_paths", {repo}}});
  ASSERT_EQ(made.status, 201) << made.body;
  const Json& rec = made.json.contains("source") ? made.json["source"] : made.json;
  const std::string one = "/api/v1/sources/" + std::to_string(rec["id"].get<int64_t>());
  Answer moved = Call(Authed("PUT", one, Json{{"repo_paths", {"/srv/never-added"}}}.dump()));
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_EQ(Message(moved), "repository not found: /srv/never-added (add it as a repository first)");
  EXPECT_EQ(*env.sources->GetRepoPaths(env.ctx, rec["id"].get<int64_t>()), std::vector<std::string>{repo});

  // A backup window that does not parse is refused, not stored.
  Answer window = Call(Authed("PUT", "/api/v1/settings", Json{{"backup_window", "25:99-xx"}}.dump()));
  EXPECT_EQ(window.status, 400) << window.body;
  EXPECT_EQ(ErrorCode(window), "invalid_setting");
  EXPECT_EQ(Message(window), "invalid start: invalid hour \"25\"");
  EXPECT_EQ(settings->GetBackupWindow(env.ctx), "");

  Answer unknown = Call(Authed("GET", "/api/v1/no-such-route"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ErrorCode(unknown), "not_found");
  EXPECT_EQ(Message(unknown), "Unknown API route: /api/v1/no-such-route");
}

// A second add of one path answers 409 naming the record, and renames
// nothing; a connect or add that fails stores nothing.
TEST_F(MendsThreeDoneWhen, FailedAddStoresNothingAndASecondAddConflicts) {
  const std::string folder = env.Folder("plain");
  Answer a = Create({{"path", folder}, {"encrypt", false}, {"name", "Main"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const int64_t id = a.json["id"].get<int64_t>();
  Answer again = Create({{"path", folder + "/"}, {"encrypt", false}, {"name", "Other"}});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(ErrorCode(again), "repository_exists");
  EXPECT_EQ(Message(again), base::Format("repository already registered: %s (id %d)", folder, id));
  EXPECT_EQ(env.svc->GetByPath(env.ctx, folder)->DisplayName, "Main");

  // A repository of another installation, encrypted with a password this
  // user does not know.
  const std::string foreign = env.Folder("foreign");
  ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(foreign, "default", "their-Secret-1").ok());
  Answer wrong = Post("/api/v1/repo/connect", {{"path", foreign}, {"password", "not-it"}});
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(ErrorCode(wrong), "connect_failed");
  Answer added = Create({{"path", foreign}, {"password", "not-it"}});
  EXPECT_EQ(added.status, 400) << added.body;
  EXPECT_EQ(Registered(), 1u) << "neither the connect nor the add left a record";
  EXPECT_FALSE(env.keys->HasKey(env.ctx, foreign));

  // With the right password the connect registers it, unlocked.
  Answer right = Post("/api/v1/repo/connect", {{"path", foreign}, {"password", "their-Secret-1"}});
  EXPECT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(Registered(), 2u);
  EXPECT_TRUE(env.keys->HasKey(env.ctx, foreign));
}

// One repository is named by its record id as well as by its path; a name
// no record has answers 404 and deletes nothing.
TEST_F(MendsThreeDoneWhen, RepositoryByIDDeletesOr404s) {
  const std::string first = env.Folder("first");
  const std::string second = env.Folder("second");
  const int64_t id1 = Create({{"path", first}, {"encrypt", false}}).json["id"].get<int64_t>();
  const int64_t id2 = Create({{"path", second}, {"encrypt", false}}).json["id"].get<int64_t>();

  Answer got = Call(Authed("GET", "/api/v1/repositories/" + std::to_string(id2)));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["path"], second);

  for (const std::string& name : {std::string("999"), std::string("%2Fsrv%2Fnone")}) {
    SCOPED_TRACE(name);
    Answer none = Call(Authed("DELETE", "/api/v1/repositories/" + name));
    EXPECT_EQ(none.status, 404) << none.body;
    EXPECT_EQ(ErrorCode(none), "repo_not_found");
  }
  EXPECT_EQ(Registered(), 2u);

  Answer del = Call(Authed("DELETE", "/api/v1/repositories/" + std::to_string(id1)));
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json["deleted"], true);
  auto left = *env.repos->List(env.ctx);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, id2);
  EXPECT_TRUE(fs::exists(fs::path(first) / ".tarnel-backup")) << "the record goes, never the data";
  Answer twice = Call(Authed("DELETE", "/api/v1/repositories/" + std::to_string(id1)));
  EXPECT_EQ(twice.status, 404) << twice.body;
}

// "Connect existing" counts what the repository's manifest folders hold,
// whatever its description file says.
TEST_F(MendsThreeDoneWhen, ConnectScanCountsSourcesAndSnapshots) {
  const std::string repo = env.Folder("scanned");
  ASSERT_TRUE(ombrel::simple::InitRepo(repo, "default").ok());
  const fs::path manifests = ombrel::simple::ManifestsDir(repo);
  for (int i = 1; i <= 5; ++i) {
    services::testing::WriteFile(manifests / "dev-a" / "7" / base::Format("%d_dev-a.json.zst", 1767000000 + i), "m");
  }
  services::testing::WriteFile(manifests / "dev-a" / "7" / "1767000001_dev-a.json.zst.sha256", "checksum");
  services::testing::WriteFile(manifests / "_sources" / "7.json", "{}");
  fs::create_directories(manifests / "dev-a" / "8");  // a source folder without manifests

  Answer a = Post("/api/v1/repo/scan", {{"path", repo}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["has_tarnel"], true);
  EXPECT_EQ(a.json.value("source_count", -1), 1) << a.body;
  EXPECT_EQ(a.json.value("snapshot_count", -1), 5) << a.body;
}

// A restore into a repository folder or into the data folder is refused
// with 400 before any task starts.
TEST_F(MendsThreeDoneWhen, RestoreIntoRepositoryOrDataFolderRefused) {
  const std::string repo = env.Folder("restore-repo");
  ASSERT_EQ(Create({{"path", repo}, {"encrypt", false}}).status, 201);
  const std::string ok = env.Folder("restore-here");
  struct Case {
    std::string dest, reason;
  } cases[] = {
      {repo, "dest_path cannot be inside a repository folder: " + repo},
      {repo + "/qz", "dest_path cannot be inside a repository folder: " + repo},
      {env.DataDir() + "/db", "dest_path cannot be inside the server's data folder: " + env.DataDir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    Answer a = Post("/api/v1/restore", {{"source_id", 1}, {"snapshot_time", 1767000000000000}, {"dest_path", c.dest}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(ErrorCode(a), "bad_request");
    EXPECT_EQ(Message(a), c.reason);
  }
  auto tasks = ctr->RestoreService->ListTasks(env.ctx);
  ASSERT_TRUE(tasks.ok());
  EXPECT_TRUE(tasks->empty()) << "no task started";
  // Elsewhere a task starts (and fails later for want of a snapshot).
  Answer started = Post("/api/v1/restore", {{"source_id", 1}, {"snapshot_time", 1767000000000000}, {"dest_path", ok}});
  EXPECT_EQ(started.status, 202) << started.body;
  EXPECT_TRUE(base::testing::WaitUntil([&] {
    auto t = ctr->RestoreService->ListTasks(env.ctx);
    return t.ok() && t->size() == 1 && (*t)[0].Status == restore::kStatusFailed;
  }));
}

}  // namespace
}  // namespace tarnel::api
