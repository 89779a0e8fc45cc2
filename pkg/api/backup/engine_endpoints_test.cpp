// The engine family: repositories made and read by the real repository
// service in temporary folders and by the engine's pipeline; backups,
// restores, collections and retention over recording services, so that
// what each route hands on is seen exactly.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/app/testing/test_fakes.h"
#include "pkg/base/json.h"
#include "pkg/domain/backup/testing/fake_service.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/infra/services/recovery/testing/recovery_test_fixture.h"
#include "pkg/infra/services/repository/testing/repository_service_fixture.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;

using testing::ErrorMessage;

// Records the restore requests it is given.
class RecordingRestore : public restore::Service {
 public:
  void CancelAll(const base::Context&) override {}
  base::Status CancelTask(const base::Context&, const std::string&) override { return base::OkStatus(); }
  // Knows no task, not even those StartTask has handed out, so each lookup fails with a not-found
  // error.
  base::Result<restore::RestoreTask> GetProgress(const base::Context&, const std::string& id) override {
    return base::Errorf("restore task not found: %s", id);
  }
  base::Result<std::vector<restore::RestoreTask>> ListTasks(const base::Context&) override {
    return std::vector<restore::RestoreTask>{};
  }
  // Keeps the request before it looks at `fail`, so a start that is refused is recorded as well.
  // The task id comes from the length of the list after the append: the first request gives
  // "task-1", the second "task-2".
  base::Result<restore::RestoreTask> StartTask(const base::Context&, const restore::RestoreRequest& req) override {
    std::lock_guard l(mu);
    requests.push_back(req);
    if (fail) return base::Error("source 9 not found");
    restore::RestoreTask t;
    t.ID = "task-" + std::to_string(requests.size());
    t.Status = "pending";
    t.Request = req;
    return t;
  }
  // Held by StartTask while it appends, and taken by the tests before they read `requests`.
  std::mutex mu;
  std::vector<restore::RestoreRequest> requests;
  bool fail = false;
};

// Serves the engine routes over a mix of real and recording services. SetUp fills the source
// store, Extend puts the services into the container that registerEngineRoutes reads, and each
// test then posts through Post or Call. The fixture keeps its own pointers to the recording
// services, so a test can set their answers beforehand and read afterwards what the route handed
// on.
class EngineRoutesTest : public testing::SystemFixture {
 protected:
  // Source 1 can be written and source 2 is read-only; the tests rely on these ids, and on 77
  // naming no source. Both are added before Build.
  void SetUp() override {
    source::Source mine;
    mine.ID = 1;
    mine.Name = "docs";
    mine.CloudID = "devA/1";
    sourceRepo->Add(mine);
    source::Source foreign;
    foreign.ID = 2;
    foreign.Name = "theirs";
    foreign.ReadOnly = true;
    sourceRepo->Add(foreign);
    Build();
  }
  // Sets all five services that EngineDeps takes, so no route here gives its answer for an absent
  // service. The source service works over the same `sourceRepo` that SetUp fills, which is how
  // the read-only check finds source 2.
  void Extend() override {
    ctr->RepositoryService = repos.svc;
    ctr->BackupService = backups;
    ctr->RestoreService = restores;
    ctr->RetentionService = retention;
    ctr->SourceService = std::make_shared<app::testing::FakeSourceService>(sourceRepo);
  }
  // Takes the body as raw text and the route without its /api/v1/qz/ prefix. The overload below
  // serializes a Json value and ends up here.
  Answer Post(const std::string& route, const std::string& body) {
    return Call(Authed("POST", "/api/v1/qz/" + route, body));
  }
  Answer Post(const std::string& route, const base::Json& body) { return Post(route, body.dump()); }

  services::testing::RepoServiceEnv repos;
  // Only the source service reads this store. The repository service in `repos` has a source store
  // of its own, so a source added to one is not in the other.
  std::shared_ptr<source::testing::FakeSourceRepo> sourceRepo = std::make_shared<source::testing::FakeSourceRepo>();
  std::shared_ptr<backup::testing::FakeService> backups = std::make_shared<backup::testing::FakeService>();
  std::shared_ptr<RecordingRestore> restores = std::make_shared<RecordingRestore>();
  std::shared_ptr<app::testing::FakeRetention> retention = std::make_shared<app::testing::FakeRetention>();
};

// Runs a table of requests that must each be turned down with an exact status, code and message,
// then checks that no recording service was given any work.
TEST_F(EngineRoutesTest, RefusalsBeforeAnyService) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string code;
    std::string message;  // "*": any non-empty text
  };
  // The rows go from wrong method to unreadable body, missing field, bad value and read-only
  // source. Each restore row that lacks a field gives the other two, so the message can only be
  // about the missing one: with snapshotTime 5 and a targetDir present, the answer has to name
  // sourceId.
  const Case cases[] = {
      {"GET", "init", "", 405, "method_not_allowed", "method not allowed"},
      {"PUT", "backup/run", "{}", 405, "method_not_allowed", "method not allowed"},
      {"GET", "restore", "", 405, "method_not_allowed", "method not allowed"},
      {"DELETE", "gc", "", 405, "method_not_allowed", "method not allowed"},
      {"GET", "retention", "", 405, "method_not_allowed", "method not allowed"},
      {"POST", "init", "{oops", 400, "bad_request", "*"},
      {"POST", "backup/run", R"({"sourceId":"1"})", 400, "bad_request", "*"},
      {"POST", "restore", R"({"paths":"a"})", 400, "bad_request", "*"},
      {"POST", "retention", R"({"gfs":{"daily":"x"}})", 400, "bad_request", "*"},
      {"POST", "init", "{}", 400, "bad_request", "repoPath is required"},
      {"POST", "backup/run", "{}", 400, "bad_request", "sourceId is required"},
      {"POST", "restore", R"({"snapshotTime":5,"targetDir":"/tmp/x"})", 400, "bad_request", "sourceId is required"},
      {"POST", "restore", R"({"sourceId":1,"targetDir":"/tmp/x"})", 400, "bad_request", "snapshotTime is required"},
      {"POST", "restore", R"({"sourceId":1,"snapshotTime":5})", 400, "bad_request", "targetDir is required"},
      {"POST", "restore", R"({"sourceId":1,"snapshotTime":5,"targetDir":"rel/dir"})", 400, "bad_request",
       "dest_path must be an absolute path"},
      {"POST", "restore", R"({"sourceId":1,"snapshotTime":5,"targetDir":"/tmp/a/../b"})", 400, "bad_request",
       "dest_path must be a clean absolute path (no . or .. components)"},
      {"POST", "restore", R"({"sourceId":1,"snapshotTime":5,"targetDir":"/etc/x"})", 400, "bad_request",
       "dest_path cannot be inside a system directory"},
      {"POST", "gc", R"({"dryRun":true})", 400, "bad_request", "repoPath is required"},
      {"POST", "retention", R"({"sourceId":1})", 400, "bad_request", "repoPath is required"},
      {"POST", "retention", R"({"repoPath":"/r"})", 400, "bad_request", "sourceId is required"},
      {"GET", "snapshots?repoPath=/r", "", 400, "bad_request", "sourceId and repoPath are required"},
      {"GET", "snapshots?sourceId=1&repoPath=", "", 400, "bad_request", "sourceId and repoPath are required"},
      {"GET", "snapshots?sourceId=abc&repoPath=D:%5Cr", "", 400, "bad_request", "invalid sourceId"},
      {"GET", "snapshots?sourceId=1x&repoPath=/r", "", 400, "bad_request", "invalid sourceId"},
      {"POST", "format", "", 400, "bad_request", "repoPath is required"},
      // Read-only sources are refused before anything runs.
      {"POST", "backup/run", R"({"sourceId":2})", 403, "read_only", "This source is read-only on this device"},
      {"POST", "retention", R"({"repoPath":"/r","sourceId":2})", 403, "read_only",
       "This source is read-only on this device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    // Uses Call and not Post, because the methods differ and some targets carry a query string.
    auto a = Call(Authed(c.method, "/api/v1/qz/" + c.target, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(ErrorCode(a), c.code);
    // Bodies that do not decode are held only to some message being present, so the wording of the
    // JSON errors can change without breaking the table.
    if (c.message == "*") {
      EXPECT_FALSE(ErrorMessage(a).empty());
    } else {
      EXPECT_EQ(ErrorMessage(a), c.message);
    }
  }
  // Four empty lists show that the refusals, the two 403 rows included, came before any backup,
  // restore, retention or collection was asked for.
  std::lock_guard l1(backups->mu);
  EXPECT_TRUE(backups->backups.empty());
  std::lock_guard l2(restores->mu);
  EXPECT_TRUE(restores->requests.empty());
  std::lock_guard l3(retention->mu);
  EXPECT_TRUE(retention->applied.empty());
  EXPECT_TRUE(retention->gc.empty());
}

// Makes one repository without a password and one with, and checks the difference twice: by the
// key file on disk and by what the service itself says.
TEST_F(EngineRoutesTest, InitEncryptsExactlyWhenAPasswordIsGiven) {
  auto plain = repos.Folder("plain");
  auto enc = repos.Folder("enc");
  auto a = Post("init", base::Json{{"repoPath", plain}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, base::Json({{"status", "ok"}, {"format", "ombrel"}, {"repoPath", plain}}));
  auto b = Post("init", base::Json{{"repoPath", enc}, {"password", "pw-123456"}});
  ASSERT_EQ(b.status, 200) << b.body;
  // The key file exists only where a password was given, so its absence is as much part of the
  // check as its presence.
  EXPECT_FALSE(std::filesystem::exists(plain + "/.tarnel-backup/repo.key"));
  EXPECT_TRUE(std::filesystem::exists(enc + "/.tarnel-backup/repo.key"));
  EXPECT_FALSE(*repos.svc->IsEncrypted(repos.ctx, plain));
  EXPECT_TRUE(*repos.svc->IsEncrypted(repos.ctx, enc));

  // A folder that is not there is the caller's mistake; a second init of
  // a registered repository is no failure.
  auto missing = Post("init", base::Json{{"repoPath", repos.Folder("x") + "/not-there"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(ErrorCode(missing), "init_failed");
  EXPECT_EQ(Post("init", base::Json{{"repoPath", plain}}).status, 200);

  // The format of what was made, and of paths that are not inspected.
  struct Case {
    std::string path;
    std::string format;
  };
  // An empty folder and a cloud path are not errors: both answer 200 with an empty format, and the
  // path comes back as it was sent.
  const Case cases[] = {{plain, "ombrel"}, {repos.Folder("empty"), ""}, {"cloud://3/base", ""}};
  for (const auto& c : cases) {
    auto f = Call(Authed("GET", "/api/v1/qz/format?repoPath=" + c.path));
    ASSERT_EQ(f.status, 200) << c.path << f.body;
    EXPECT_EQ(f.json, base::Json({{"format", c.format}, {"repoPath", c.path}})) << c.path;
  }
}

// Builds the repository and its backup with the engine directly, not through the init and backup
// routes, so only the listing is under test.
TEST_F(EngineRoutesTest, SnapshotsListTheSourcesManifests) {
  std::string repo = repos.Folder("repo");
  ASSERT_TRUE(ombrel::simple::InitRepo(repo, "devA").ok());
  auto none = Call(Authed("GET", "/api/v1/qz/snapshots?sourceId=1&repoPath=" + repo));
  ASSERT_EQ(none.status, 200) << none.body;
  // With no manifests the key holds JSON null, not an empty array; a client has to accept both
  // shapes.
  EXPECT_TRUE(none.json["snapshots"].is_null());

  // Created in the repository fixture's own source store. Create gets a pointer because the id,
  // not set here, is read from `s` afterwards for the backup and the query.
  source::Source s;
  s.Path = repos.Folder("docs");
  s.Name = "docs";
  s.CloudID = "devA/1";
  ASSERT_TRUE(repos.sources->Create(repos.ctx, &s).ok());
  services::testing::WriteText(std::filesystem::path(s.Path) / "a.txt", "alpha");
  auto m = services::testing::EngineBackup(repo, s.Path, s.ID, "devA", {});
  ASSERT_TRUE(m);
  auto one = Call(Authed("GET", "/api/v1/qz/snapshots?sourceId=" + std::to_string(s.ID) + "&repoPath=" + repo));
  ASSERT_EQ(one.status, 200) << one.body;
  ASSERT_EQ(one.json["snapshots"].size(), 1u) << one.body;
  // The listing must repeat the timestamp of the very manifest the backup returned; the file count
  // is 1 because the folder holds only a.txt.
  EXPECT_EQ(one.json["snapshots"][0]["timestamp"], m->Timestamp);
  EXPECT_EQ(one.json["snapshots"][0]["deviceId"], "devA");
  EXPECT_EQ(one.json["snapshots"][0]["fileCount"], 1);
}

// Takes one source through a start with the default trigger, a start with a given one, a run
// already in progress, a start the service refuses, and an unknown id.
TEST_F(EngineRoutesTest, BackupRunStartsWithItsTriggerOrRefuses) {
  auto a = Post("backup/run", base::Json{{"sourceId", 1}});
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.json, base::Json({{"source_id", 1}, {"status", "started"}, {"trigger", "ombrel-api"}}));
  auto b = Post("backup/run", base::Json{{"sourceId", 1}, {"trigger", "cli"}});
  ASSERT_EQ(b.status, 202) << b.body;
  EXPECT_EQ(b.json["trigger"], "cli");
  {
    // The block releases the lock before the next Post, which goes to the same recording service.
    std::lock_guard l(backups->mu);
    ASSERT_EQ(backups->backups.size(), 2u);
    EXPECT_EQ(backups->backups[0].Trigger, "ombrel-api");
    EXPECT_EQ(backups->backups[1].Trigger, "cli");
    // Progress is keyed by source id. A phase of "scanning" makes source 1 look busy, which the
    // next request must meet with 409.
    backups->progress[1].Phase = "scanning";
  }
  auto running = Post("backup/run", base::Json{{"sourceId", 1}});
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(ErrorCode(running), "backup_running");
  EXPECT_EQ(ErrorMessage(running), "Backup already running for this source");
  {
    // The progress has to be cleared first, or the route would again answer 409 and never reach
    // the start that `backupError` makes fail.
    std::lock_guard l(backups->mu);
    backups->progress.clear();
    backups->backupError = base::Error("source is disabled");
  }
  auto refused = Post("backup/run", base::Json{{"sourceId", 1}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(ErrorCode(refused), "start_failed");
  // An id that names no source fails the read-only test.
  auto unknown = Post("backup/run", base::Json{{"sourceId", 77}});
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(ErrorCode(unknown), "internal_error");
  std::lock_guard l(backups->mu);
  // Five requests were posted and three recorded: the two that started and the one refused with
  // start_failed. The 409 and the unknown id stopped in the route.
  EXPECT_EQ(backups->backups.size(), 3u) << "only the refused start reached the service";
}

// Checks how the body is turned into a restore request: naming paths changes the mode from
// "snapshot" to "file", and `overwrite` changes the conflict rule from "skip" to "overwrite".
TEST_F(EngineRoutesTest, RestoreBuildsItsRequest) {
  const std::string dest = repos.Folder("out");
  struct Case {
    base::Json body;
    std::string mode;
    std::vector<std::string> rel;
    std::string conflict;
  };
  const Case cases[] = {
      {{{"sourceId", 1}, {"snapshotTime", 1700000000000000}, {"targetDir", dest}}, "snapshot", {}, "skip"},
      {{{"sourceId", 1},
        {"snapshotTime", 1700000000000000},
        {"targetDir", dest},
        {"repoPath", "/srv/r"},
        {"paths", {"a.txt", "sub/b.txt"}},
        {"overwrite", true}},
       "file",
       {"a.txt", "sub/b.txt"},
       "overwrite"},
  };
  // Follows the numbering of RecordingRestore. It is raised before use, so the first answer is
  // expected to carry "task-1".
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto a = Post("restore", c.body);
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(a.json,
              base::Json({{"task_id", "task-" + std::to_string(++n)}, {"status", "pending"}, {"mode", c.mode}}));
    // Lives for one pass of the loop only. StartTask takes the same mutex, so holding it into the
    // next Post would block the request.
    std::lock_guard l(restores->mu);
    const auto& req = restores->requests.back();
    EXPECT_EQ(req.SourceID, 1);
    EXPECT_EQ(req.SnapshotTime, 1700000000000000);
    // The first case sends no repoPath, and the request must then carry an empty one and not a
    // guessed path.
    EXPECT_EQ(req.RepoPath, c.body.value("repoPath", ""));
    EXPECT_EQ(req.DestPath, dest);
    EXPECT_EQ(req.Mode, c.mode);
    EXPECT_EQ(req.RelPaths, c.rel);
    EXPECT_EQ(req.Conflict, c.conflict);
    // Neither body mentions a manifest path or permissions, so both fields must stay empty and
    // off.
    EXPECT_TRUE(req.ManifestPath.empty());
    EXPECT_FALSE(req.PreservePerms);
  }
  // The service's error says "not found", yet the route reports a failed start as 500
  // restore_failed and does not turn it into a 404.
  restores->fail = true;
  auto failed = Post("restore", cases[0].body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorCode(failed), "restore_failed");
}

// Checks both directions of a collection: the result the service gives is summed up in the answer,
// and the parameters it receives are the fixed safety set.
TEST_F(EngineRoutesTest, GarbageCollectionPassesItsSafetySetAndCountsDeletedBlobs) {
  {
    std::lock_guard l(retention->mu);
    retention::GCResult res;
    res.AliveBlobs = 40;
    res.OrphanBlobs = 3;
    res.BytesFreed = 4096;
    // Two hashes against three orphan blobs: `deletedBlobs` must be the length of this list, 2,
    // and mixing it up with the orphan count would show.
    res.DeletedBlobHashes = {"aa", "bb"};
    retention->gcResults["/srv/r"] = res;
    retention->gcErrors.emplace("/srv/busy", base::Error("repo busy: backup in progress"));
  }
  auto a = Post("gc", base::Json{{"repoPath", "/srv/r"}, {"dryRun", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, base::Json({{"status", "ok"},
                                {"aliveBlobs", 40},
                                {"orphanBlobs", 3},
                                {"deletedBlobs", 2},
                                {"bytesFreed", 4096},
                                {"dryRun", true}}));
  // Sends no dryRun, so this second call must arrive as a real collection.
  auto busy = Post("gc", base::Json{{"repoPath", "/srv/busy"}});
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(ErrorCode(busy), "gc_failed");

  using std::chrono::hours;
  using std::chrono::minutes;
  std::lock_guard l(retention->mu);
  ASSERT_EQ(retention->gc.size(), 2u);
  // Call 0 is the dry run and call 1 the busy repository. Both must carry the same limits, so a
  // dry run judges blobs by the rules of a real one.
  for (size_t i = 0; i < 2; ++i) {
    const auto& c = retention->gc[i];
    EXPECT_FALSE(c.queued) << "refused at once while the repository is busy";
    const auto& p = c.params;
    EXPECT_EQ(p.DryRun, i == 0);
    EXPECT_EQ(p.MinBlobAge, minutes(5));
    EXPECT_EQ(p.PostBackupCooldown, hours(1));
    EXPECT_EQ(p.MarginBetweenGC, retention::Duration{0});
    EXPECT_EQ(p.RetainRecentPacks, 10);
    EXPECT_TRUE(p.RequireFullIndex);
    EXPECT_EQ(p.MaxGCParallelism, 4);
    EXPECT_TRUE(p.SkipPostBackupCheck);
    // One flag that is on makes the whole expression true, so none of the switches that loosen the
    // safety rules may be set.
    EXPECT_FALSE(p.SafetyNone || p.SkipMinBlobAge || p.SkipTrashRetention || p.SkipBackgroundGC || p.Force ||
                 p.FullScan);
    EXPECT_EQ(p.TrashRetention, hours(24));
    // 24 * 90 hours is 90 days, against a single day for the ordinary trash above.
    EXPECT_EQ(p.ForeignTrashRetention, hours(24 * 90));
    EXPECT_TRUE(p.EpochGC.Enabled);
  }
}

// The gfs object of the body must reach the service unchanged as the `config` of a policy named
// "custom", sent as JSON text.
TEST_F(EngineRoutesTest, RetentionAppliesTheGFSCountsAsACustomPolicy) {
  auto a = Post("retention", base::Json{{"repoPath", "/srv/r"},
                                        {"sourceId", 1},
                                        {"dryRun", true},
                                        {"gfs", {{"keep_all_value", 2}, {"keep_all_unit", "days"}, {"daily", 7}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The recording service has no result set, so both counts are 0; only `dryRun` comes from the
  // request.
  EXPECT_EQ(a.json, base::Json({{"kept", 0}, {"deleted", 0}, {"dryRun", true}}));
  {
    std::lock_guard l(retention->mu);
    ASSERT_EQ(retention->applied.size(), 1u);
    const auto& c = retention->applied[0];
    EXPECT_EQ(c.sourceID, 1);
    EXPECT_EQ(c.policy, "custom");
    EXPECT_TRUE(c.dryRun);
    // Parsed before it is compared, so the order of the keys in the text does not matter.
    auto custom = base::JsonParse(c.custom);
    ASSERT_TRUE(custom.ok()) << c.custom;
    EXPECT_EQ(*custom, base::Json({{"type", "gfs"},
                                   {"config", {{"keep_all_value", 2}, {"keep_all_unit", "days"}, {"daily", 7}}},
                                   {"keep_last", 0}}));
    // Keyed by source id, so the next request for source 1 fails in the service.
    retention->applyErrors.emplace(1, base::Error("retention blocked: ransomware lock is active"));
  }
  // Leaves out `gfs` as well, and still gets as far as the service, whose refusal comes back as
  // 500 retention_failed.
  auto locked = Post("retention", base::Json{{"repoPath", "/srv/r"}, {"sourceId", 1}});
  EXPECT_EQ(locked.status, 500);
  EXPECT_EQ(ErrorCode(locked), "retention_failed");
}

}  // namespace
}  // namespace tarnel::api
