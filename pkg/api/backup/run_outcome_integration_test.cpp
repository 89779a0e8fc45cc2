// What a run, a restore and an upload retry leave on their records, read
// through the routes of an installation built as the server's start-up
// builds it: the links and files a backup left out, and the kind of each
// error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "ombrel-core/simple/manifest_file.h"
#include "pkg/api/testing/admin_api_fixture.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/sync/sync.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/infra/services/repository/blob_access.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::Answer;

class RunOutcomeRoutes : public testing::AdminAPIFixture {
 protected:
  // A local repository and a source over `folder` backing up into it.
  // With a password the repository is encrypted.
  int64_t MakeSource(const fs::path& folder, const std::string& name, const std::string& password = "") {
    const std::string repo = (dir.path() / ("repo-" + name)).string();
    fs::create_directories(repo);
    auto made = a->Call(
        "POST", "/api/v1/repositories",
        password.empty() ? Json{{"path", repo}, {"encrypt", false}} : Json{{"path", repo}, {"password", password}});
    EXPECT_EQ(made.status, 201) << made.body;
    auto src = a->Call(
        "POST", "/api/v1/sources",
        Json{{"name", name}, {"path", folder.string()}, {"enabled", true}, {"repo_paths", Json::array({repo})}});
    EXPECT_EQ(src.status, 201) << src.body;
    const Json& s = src.json.contains("source") ? src.json["source"] : src.json;
    return s.value("id", int64_t(0));
  }

  // Starts a backup and answers its session once it has ended.
  Json RunToEnd(int64_t sourceID) {
    auto run = a->Call("POST", "/api/v1/backup/run", Json{{"source_id", sourceID}});
    EXPECT_EQ(run.status / 100, 2) << run.body;
    Json session;
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] {
          auto list = a->Call("GET", "/api/v1/sessions?source_id=" + std::to_string(sourceID));
          if (list.status != 200 || !list.json["items"].is_array() || list.json["items"].empty()) return false;
          session = list.json["items"][0];
          return session.value("status", "") != "running" && !a->ctr->BackupService->IsRunning(sourceID);
        },
        std::chrono::seconds(60), base::testing::kApiPollStep))
        << session.dump();
    if (!session.contains("id")) return session;
    auto one = a->Call("GET", "/api/v1/sessions/" + session["id"].get<std::string>());
    EXPECT_EQ(one.status, 200) << one.body;
    return one.json;
  }

  // Starts a restore and answers the task once it has finished.
  Json RestoreToEnd(const Json& request) {
    auto started = a->Call("POST", "/api/v1/restore", request);
    EXPECT_EQ(started.status / 100, 2) << started.body;
    const std::string task = started.json.value("task_id", started.json.value("id", ""));
    EXPECT_FALSE(task.empty()) << started.body;
    Json t;
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] {
          auto got = a->Call("GET", "/api/v1/restore/" + task);
          t = got.json;
          return got.status == 200 && t.contains("finished_at");
        },
        std::chrono::seconds(60), base::testing::kApiPollStep))
        << t.dump();
    return t;
  }

  Json Source(int64_t id) {
    auto s = a->Call("GET", "/api/v1/sources/" + std::to_string(id));
    EXPECT_EQ(s.status, 200) << s.body;
    return s.json;
  }
};

TEST_F(RunOutcomeRoutes, LeftOutLinksAndFailedFilesShowOnTheSessionAndTheSource) {
  const fs::path folder = dir.path() / "data";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "kept.txt") << "kept";
  std::ofstream(folder / "sub" / "deep.txt") << "deep";
  fs::create_symlink(folder / "kept.txt", folder / "link-to-kept");
  fs::create_directory_symlink(folder / "sub", folder / "sub" / "loop");
  // A name a manifest cannot record unchanged: a failed file of the run.
  std::ofstream(folder / "bad\xff.txt") << "x";
  const int64_t id = MakeSource(folder, "links");

  Json s = RunToEnd(id);
  EXPECT_EQ(s["status"], "completed") << s.dump();
  EXPECT_EQ(s["skipped_links"], 2) << s.dump();
  auto links = s.value("skipped_link_paths", std::vector<std::string>{});
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"link-to-kept", "sub/loop"}));
  EXPECT_EQ(s["error_count"], 1);
  ASSERT_TRUE(s["failed_files"].is_array()) << s.dump();
  ASSERT_EQ(s["failed_files"].size(), 1u);
  EXPECT_EQ(s["failed_files"][0]["path"], "\"bad\\xff.txt\"");
  EXPECT_EQ(s["failed_files"][0]["error"], "file name is not valid UTF-8");
  // The run had no error of its own.
  EXPECT_FALSE(s.contains("error_kind")) << s.dump();

  Json src = Source(id);
  EXPECT_EQ(src["last_status"], "partial");
  EXPECT_EQ(src["last_skipped_links"], 2);
}

// Each record keeps the kind of the error that ended it: a session whose
// source folder is gone, a run whose only repository is no folder, a
// restore from a repository that is not there, an upload retried for a
// snapshot whose manifest is gone. Each is "not_found", found in its own
// error chain (the blocked repository's only through the errno its run
// keeps: its text says "Not a directory").
TEST_F(RunOutcomeRoutes, ErrorKindIsRecordedWhereTheErrorIs) {
  // The session, and the source's last result.
  const fs::path folder = dir.path() / "gone";
  fs::create_directories(folder);
  std::ofstream(folder / "a.txt") << "a";
  const int64_t id = MakeSource(folder, "gone");
  fs::remove_all(folder);
  Json s = RunToEnd(id);
  EXPECT_EQ(s["status"], "failed") << s.dump();
  EXPECT_EQ(s["error_kind"], "not_found") << s.dump();
  EXPECT_NE(s.value("error_message", "").find("no such file or directory"), std::string::npos) << s.dump();
  // A run whose every repository fails is the source's last result, with
  // the repositories' errors kept in its chain: a repository folder that is
  // a file is no folder there.
  const fs::path kept = dir.path() / "kept";
  fs::create_directories(kept);
  std::ofstream(kept / "a.txt") << "a";
  const int64_t other = MakeSource(kept, "blocked");
  const fs::path repo = dir.path() / "repo-blocked";
  fs::remove_all(repo);
  std::ofstream(repo) << "not a folder";
  Json blocked = RunToEnd(other);
  EXPECT_EQ(blocked["status"], "failed") << blocked.dump();
  EXPECT_EQ(blocked["error_kind"], "not_found") << blocked.dump();
  Json src = Source(other);
  EXPECT_EQ(src["last_status"], "failed") << src.dump();
  EXPECT_EQ(src["last_error_kind"], "not_found") << src.dump();

  // A restore task from a repository folder that does not exist.
  const std::string missing = (dir.path() / "no-such-repo").string();
  Json t = RestoreToEnd(Json{{"source_id", id},
                             {"snapshot_time", 1'700'000'000'000'000},
                             {"repo_path", missing},
                             {"dest_path", (dir.path() / "out").string()}});
  EXPECT_EQ(t["status"], "failed") << t.dump();
  EXPECT_EQ(t["error_kind"], "not_found") << t.dump();

  // A pending upload of a snapshot this installation has no manifest of,
  // retried.
  sync::PendingSync p;
  p.SourceID = id;
  p.RepoPath = "cloud://999/photos";
  p.SnapshotTimestamp = "2026-03-01T12:00:00Z";
  p.Status = sync::kPendingSyncPending;
  p.ErrorMsg = "first upload failed";
  ASSERT_TRUE(a->ctr->PendingSyncRepo->Create(a->bg, &p).ok());
  auto list = a->Call("GET", "/api/v1/pending-syncs?source_id=" + std::to_string(id));
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["items"].size(), 1u) << list.body;
  EXPECT_FALSE(list.json["items"][0].contains("error_kind")) << list.body;
  const int64_t syncID = list.json["items"][0]["id"].get<int64_t>();
  bootstrap::startPatrolService(a->bg,
                                bootstrap::DeferredArgs{a->ctr, a->root().string(), "0.0.0-test", 0, base::Now()});
  auto retry = a->Call("POST", "/api/v1/pending-syncs/retry", Json{{"id", syncID}});
  ASSERT_EQ(retry.status, 200) << retry.body;
  Json item;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto l = a->Call("GET", "/api/v1/pending-syncs?source_id=" + std::to_string(id));
        if (l.status != 200 || l.json["items"].empty()) return false;
        item = l.json["items"][0];
        return item.value("retry_count", int64_t(0)) > 0;
      },
      std::chrono::seconds(60), base::testing::kApiPollStep))
      << item.dump();
  EXPECT_EQ(item["error_kind"], "not_found") << item.dump();
}

// A restore from an encrypted repository whose key this installation does
// not hold (as after a move to a new machine) fails as locked, not as a
// missing snapshot, and a completed restore carries no kind.
TEST_F(RunOutcomeRoutes, RestoreFromARepositoryWithoutItsKeyIsLocked) {
  // As the start-up does: encrypted manifests open with a stored key.
  ombrel::simple::SetManifestDecryptHook(services::manifestDecryptHook(a->ctr->KeyStore));
  struct Unhook {
    ~Unhook() { ombrel::simple::SetManifestDecryptHook(nullptr); }
  } unhook;
  const fs::path folder = dir.path() / "sealed-data";
  fs::create_directories(folder);
  std::ofstream(folder / "a.txt") << "secret";
  const int64_t id = MakeSource(folder, "sealed", "correct horse battery");
  Json s = RunToEnd(id);
  ASSERT_EQ(s["status"], "completed") << s.dump();
  const std::string repo = (dir.path() / "repo-sealed").string();
  const Json request{{"source_id", id},
                     {"snapshot_time", s["snapshot_time"]},
                     {"repo_path", repo},
                     {"dest_path", (dir.path() / "back").string()}};
  Json ok = RestoreToEnd(request);
  ASSERT_EQ(ok["status"], "completed") << ok.dump();
  EXPECT_FALSE(ok.contains("error_kind")) << ok.dump();

  ASSERT_TRUE(a->ctr->KeyStore->DeleteKey(a->bg, repo).ok());
  Json again = request;
  again["dest_path"] = (dir.path() / "back2").string();
  Json locked = RestoreToEnd(again);
  EXPECT_EQ(locked["status"], "failed") << locked.dump();
  EXPECT_EQ(locked["error_kind"], "locked") << locked.dump();
}

}  // namespace
}  // namespace tarnel::api
