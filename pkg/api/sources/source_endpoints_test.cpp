// The source routes over the real source service and its SQLite store.
#include <gtest/gtest.h>

#include "pkg/api/testing/backup_routes_test_util.h"
#include "pkg/app/testing/test_fakes.h"
#include "pkg/base/json.h"
#include "pkg/domain/retention/retention.h"
#include "pkg/domain/sync/sync.h"
#include "pkg/infra/services/import/repo_import_service.h"

namespace tarnel::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ErrorCode;

// Sends requests through the source routes and checks both the answer and what the stores hold
// afterwards. The base fixture supplies the stores, the backup service and a clock moved by hand,
// and extend() adds a real import service over the same stores and a fake retention service that
// records its calls. Tests set up sources directly, call a route, then read the store again or
// look at the hook counters and the recorded collections. Background work is awaited by polling,
// never by assuming that it is done when the answer arrives.
class SourceRoutesTest : public testing::BackupRoutesFixture {
 protected:
  // Places both services in the container, which is where the route dependencies come from. The
  // import service shares the fixture's source and snapshot stores, so what it writes can be read
  // back directly in a test.
  void extend() override {
    ctr->RetentionService = retention;
    services::RepoImportServiceDeps d;
    d.SourceRepo = sources;
    d.SnapshotRepo = snapshots;
    d.DeviceID = "dev1";
    d.Hostname = [] { return std::string("host-a"); };
    imports = services::NewRepoImportService(std::move(d));
    ctr->RepoImportService = imports;
  }
  // path(7, "takeover") gives "/api/v1/sources/7/takeover" and path(7) ends at the id without a
  // slash. The sub-path is passed on unchanged, so a trailing slash in it reaches the route.
  std::string path(int64_t id, const std::string& sub = "") {
    return "/api/v1/sources/" + std::to_string(id) + (sub.empty() ? "" : "/" + sub);
  }
  std::shared_ptr<services::repoImportService> imports;
  // Held by its concrete type so that tests can read the recorded calls from the same object the
  // container uses.
  std::shared_ptr<app::testing::FakeRetention> retention = std::make_shared<app::testing::FakeRetention>();
};

TEST_F(SourceRoutesTest, ErrorAnswers) {
  auto own = makeSource("own", {repoPath()});
  auto ro = readOnlySource("imported");
  // Read before any request, as the last check compares the stored level with it.
  const int64_t level = reread(own.ID).CompressionLvl;
  // This folder has to exist, so that the schedule case fails on its schedule and the "gone" case
  // fails on the missing folder below it.
  const std::string other = (db.dir.path() / "other").string();
  std::filesystem::create_directories(other);
  // Reuses the path of a source already stored, which is what leads to the 409.
  const std::string srcBody = "{\"path\":\"" + own.Path + "\",\"repo_paths\":[\"" + repoPath() + "\"]}";
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message;
  };
  // The cases share two sources and run in order, so each one must be refused without changing
  // anything; a case that succeeded could alter the outcome of a later one.
  const Case cases[] = {
      {"PATCH", "/api/v1/sources", "", 405, "method_not_allowed", "Method not allowed"},
      {"POST", "/api/v1/sources", "", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/sources", "{\"path\":7}", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/sources", "{\"name\":\"x\"}", 400, "bad_request", "path is required"},
      {"POST", "/api/v1/sources", srcBody, 409, "source_already_exists",
       "A backup source with this path already exists."},
      // The source validation refuses a schedule it does not know, and a
      // folder that is not there, with the reason.
      {"POST", "/api/v1/sources",
       "{\"path\":\"" + other + "\",\"schedule\":\"yearly\",\"repo_paths\":[\"" + repoPath() + "\"]}", 400,
       "bad_request", "validation failed: [schedule: invalid value: yearly]"},
      {"POST", "/api/v1/sources", "{\"path\":\"" + other + "/gone\",\"repo_paths\":[\"" + repoPath() + "\"]}", 400,
       "bad_request", "path not accessible: stat " + other + "/gone: no such file or directory"},
      {"GET", "/api/v1/sources/abc", "", 400, "bad_request", "Invalid source ID"},
      {"GET", "/api/v1/sources/0", "", 400, "bad_request", "Invalid source ID"},
      {"POST", "/api/v1/sources/abc/takeover", "{}", 400, "bad_request", "Invalid source ID"},
      {"POST", path(ro.ID, "takeover/"), "{}", 404, "not_found", "Unknown sub-path"},
      {"POST", path(ro.ID, "TAKEOVER"), "{}", 404, "not_found", "Unknown sub-path"},
      {"POST", path(ro.ID, "adopt"), "{}", 404, "not_found", "Unknown sub-path"},
      {"POST", path(own.ID), "", 405, "method_not_allowed", "Method not allowed"},
      {"GET", path(9999), "", 404, "source_not_found", "source 9999 not found"},
      {"PUT", path(own.ID), "x", 400, "bad_request", "Invalid JSON body"},
      {"PATCH", path(ro.ID), "{\"name\":\"x\"}", 403, "read_only", "This source is read-only on this device"},
      {"PATCH", path(ro.ID), "{\"starred\":true,\"read_only\":false}", 403, "read_only",
       "This source is read-only on this device"},
      {"PATCH", path(own.ID), "{\"compression_type\":\"zstd\",\"compression_level\":99}", 400, "bad_request",
       "validation failed: [compression_level: zstd level must be 1-22]"},
      {"GET", path(ro.ID, "takeover"), "", 405, "method_not_allowed", "Use POST"},
      {"POST", path(ro.ID, "takeover"), "", 400, "bad_request", "Invalid JSON"},
      {"POST", path(own.ID, "takeover"), "{}", 400, "not_read_only", "source is not read-only"},
      {"GET", path(ro.ID, "discover-snapshots"), "", 405, "method_not_allowed", "Use POST"},
      {"POST", path(9999, "discover-snapshots"), "", 404, "source_not_found", "source 9999 not found"},
      {"POST", path(own.ID, "discover-snapshots"), "", 400, "not_read_only",
       "Snapshot discovery is only available for read-only sources"},
      {"GET", path(own.ID, "enrich-snapshot"), "", 405, "method_not_allowed", "Use POST"},
      {"POST", path(own.ID, "enrich-snapshot"), "x", 400, "bad_request", "Invalid JSON body"},
      {"POST", path(own.ID, "enrich-snapshot"), "{}", 400, "bad_request", "snapshot_time is required"},
      {"POST", path(9999, "enrich-snapshot"), "{\"snapshot_time\":5}", 404, "source_not_found",
       "source 9999 not found"},
      {"POST", "/api/v1/sources/cleanup-status", "", 405, "method_not_allowed", "Use GET"},
  };
  for (const auto& c : cases) {
    // Names the request in a failure report, as all cases fail on the same few lines.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(ErrorCode(a), c.code);
    // Position 0 means that the message starts with the expected text, so a longer message passes.
    // A missing message reads as empty and fails.
    EXPECT_EQ(a.json["error"].value("message", "").find(c.message), 0u) << a.json["error"].value("message", "");
  }
  EXPECT_EQ(reread(ro.ID).Name, "imported") << "a refused change leaves the source as it was";
  EXPECT_EQ(reread(own.ID).CompressionLvl, level) << "an invalid change stores nothing";
}

// The steps build on one another: the list needs both created sources and the hook counts hold
// only at the point where they are read.
TEST_F(SourceRoutesTest, CreateListAndUpdate) {
  Answer empty = Call("GET", "/api/v1/sources");
  EXPECT_EQ(empty.status, 200);
  // Compares the raw body, since null and an empty array would be easy to confuse after parsing.
  EXPECT_EQ(empty.body, "null\n");

  // A folder that holds the server's data folder: the data folder is
  // excluded and named in the answer.
  const std::string folder = db.dir.path().string();
  Answer made = Call("POST", "/api/v1/sources", "{\"path\":\"" + folder + "\",\"repo_paths\":[\"/srv/r\"]}");
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_TRUE(made.json.contains("source")) << made.body;
  EXPECT_EQ(made.json["auto_excluded_paths"], base::Json::array({data.string()}));
  const base::Json& rec = made.json["source"];
  EXPECT_EQ(rec.value("name", ""), folder) << "no name: the whole path";
  EXPECT_EQ(rec.value("schedule", ""), "daily");
  // Read right after the first create, because the next one raises both counters again.
  EXPECT_EQ(configChanges.load(), 1);
  EXPECT_EQ(sourceChanges.load(), 1);
  const int64_t id = rec.value("id", int64_t{0});

  // A folder holding nothing of the server answers the bare record.
  auto plain = db.dir.path() / "plain";
  // Creation refuses a folder that isn't there, so it is made first.
  std::filesystem::create_directories(plain);
  Answer bare = Call("POST", "/api/v1/sources", "{\"path\":\"" + plain.string() + "\",\"repo_paths\":[\"/srv/r\"]}");
  ASSERT_EQ(bare.status, 201) << bare.body;
  // The path sits at the top level here, not under "source", which shows the bare form of the
  // answer.
  EXPECT_EQ(bare.json.value("path", ""), plain.string());

  Answer list = Call("GET", "/api/v1/sources");
  ASSERT_TRUE(list.json.is_array());
  ASSERT_EQ(list.json.size(), 2u);
  // The first source created is expected first in the list.
  EXPECT_EQ(list.json[0].value("id", int64_t{0}), id);
  EXPECT_EQ(list.json[0]["repo_paths"], base::Json::array({"/srv/r"}));

  Answer patched = Call("PATCH", path(id), "{\"name\":\"Home\",\"schedule\":\"hourly\"}");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json.value("name", ""), "Home");
  EXPECT_EQ(patched.json.value("schedule", ""), "hourly");
  // Reads the store as well, so that an answer which merely echoed the request would not pass.
  EXPECT_EQ(reread(id).Name, "Home");

  // Starring alone passes on a read-only source.
  auto ro = readOnlySource("imported");
  Answer star = Call("PATCH", path(ro.ID), "{\"starred\":true}");
  ASSERT_EQ(star.status, 200) << star.body;
  EXPECT_TRUE(star.json.value("starred", false));
  EXPECT_TRUE(reread(ro.ID).Starred);

  // The binding sub-route reaches the volume family.
  Answer bound = Call("GET", path(id, "volume-binding"));
  EXPECT_EQ(bound.status, 200) << bound.body;
  // The default of true makes a missing key fail the check instead of passing as disabled.
  EXPECT_FALSE(bound.json.value("enabled", true));
  EXPECT_EQ(Call("GET", path(id, "volume-binding/")).status, 404);
}

TEST_F(SourceRoutesTest, DeleteWithRepositoriesCollectsThemKeepingTheMinimumBlobAge) {
  auto s = makeSource("docs", {repoPath(), "/srv/other"});
  // Taken before the delete, so that one sleeper more than this shows that the collection task has
  // reached its wait.
  size_t sleepers = clock->Sleepers();
  Answer del = Call("DELETE", path(s.ID) + "?delete_repo_paths=" + repoPath() + ",/srv/other&cleanup=true");
  ASSERT_EQ(del.status, 200) << del.body;
  // Comparing the whole object also proves that no manifest_errors key was added.
  EXPECT_EQ(del.json, base::JsonParse("{\"deleted\":true,\"source_id\":" + std::to_string(s.ID) + "}").value());
  EXPECT_EQ(Call("GET", path(s.ID)).status, 404) << "the record is gone at once";
  EXPECT_EQ(configChanges.load(), 1);
  EXPECT_EQ(sourceChanges.load(), 1);

  // The collection waits 3 s first; other tasks sleep on the same clock, so
  // the clock moves on until the collection has run.
  ASSERT_TRUE(clock->WaitForSleepers(sleepers + 1));
  EXPECT_EQ(retention->GCCount(), 0u);
  // Each round looks at the count before it advances the clock by 3 s, and it stops at two
  // collections, one for each path in the query.
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    if (retention->GCCount() == 2) return true;
    clock->Advance(3s);
    return false;
  }));
  // The order is that of the query, as the task handles the paths one after another.
  EXPECT_EQ(retention->GCPaths(), (std::vector<std::string>{repoPath(), "/srv/other"}));
  // The loop reads the fake's list directly, while the collection records into it from another
  // task.
  std::lock_guard l(retention->mu);
  for (const auto& call : retention->gc) {
    EXPECT_TRUE(call.queued) << "waits for the repository lock";
    // Built from the defaults with the four expected changes, so the comparison also catches a
    // change to any other parameter.
    retention::SafetyParams want = retention::DefaultSafetyParams();
    want.MarginBetweenGC = retention::Duration{0};
    want.TrashRetention = retention::Duration{0};
    want.SkipPostBackupCheck = true;
    want.Force = true;
    EXPECT_EQ(call.params, want);
    EXPECT_FALSE(call.params.SkipMinBlobAge);
    // Pins the age itself; the comparison above would follow a change of the default without
    // notice.
    EXPECT_EQ(call.params.MinBlobAge, retention::Duration(5min));
  }
}

TEST_F(SourceRoutesTest, DeleteRefusals) {
  auto s = makeSource("docs", {repoPath(), "cloud://1/x"});
  // An unfinished sync for one of the source's repositories is what the conflict check looks for.
  sync::PendingSync p;
  p.SourceID = s.ID;
  p.RepoPath = "cloud://1/x";
  p.SnapshotTimestamp = "2026-03-01T12:00:00Z";
  p.Status = "pending";
  ASSERT_TRUE(pending->Create(bg, &p).ok());
  Answer syncing = Call("DELETE", path(s.ID) + "?delete_repo_paths=cloud://1/x");
  EXPECT_EQ(syncing.status, 409) << syncing.body;
  EXPECT_EQ(ErrorCode(syncing), "cloud_syncing");
  EXPECT_EQ(syncing.json["error"].value("message", ""),
            "Cloud sync is in progress for: cloud://1/x. Please wait for sync to complete before deleting.");
  EXPECT_EQ(Call("GET", path(s.ID)).status, 200) << "nothing deleted";

  // A running backup blocks the delete; the repository lock keeps it running.
  auto gc = locks->AcquireRepoOpLock(repoPath(), "gc");
  ASSERT_TRUE(gc.ok());
  ASSERT_TRUE(svc->StartBackup(bg, s.ID, "api", false).ok());
  Answer running = Call("DELETE", path(s.ID));
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(ErrorCode(running), "backup_running");
  ASSERT_TRUE(svc->CancelBackup(bg, s.ID).ok());
  // Cancelling doesn't end the backup at once, and a delete sent too early would be refused again
  // as running.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !svc->IsRunning(s.ID); }));
  (*gc)();

  // Naming only another repository succeeds; without repository paths no
  // collection starts and no clean-up is recorded.
  Answer other = Call("DELETE", path(s.ID) + "?delete_repo_paths=");
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(retention->GCCount(), 0u);
  Answer status = Call("GET", "/api/v1/sources/cleanup-status");
  EXPECT_EQ(status.json, base::JsonParse(R"({"items":[],"running":0})").value());
}

TEST_F(SourceRoutesTest, TakeoverKeepsThePathAndRefusesATakenOne) {
  auto ro = readOnlySource("imported");
  auto other = makeSource("other", {repoPath()});
  // The refusal has to leave the source read-only, or the second takeover below would fail with
  // not_read_only.
  Answer taken = Call("POST", path(ro.ID, "takeover"), "{\"new_path\":\"" + other.Path + "\"}");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(ErrorCode(taken), "path_conflict");
  // No new_path is given, so the source keeps the path it was imported with.
  Answer ok = Call("POST", path(ro.ID, "takeover"), "{}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json.value("path", ""), ro.Path);
  EXPECT_FALSE(ok.json.value("read_only", true));
  EXPECT_FALSE(reread(ro.ID).ReadOnly);
}

// A read-only source whose manifests another installation wrote: discovery
// records the snapshot, the background enrichment fills its counters and
// the source's statistics, and enriching one snapshot counts its targets.
TEST_F(SourceRoutesTest, DiscoveryRecordsForeignSnapshotsAndEnrichesThem) {
  auto writer = makeSource("docs", {repoPath()});
  ASSERT_TRUE(svc->BackupSource(bg, writer.ID, "manual").ok());
  // Read while the writer's record still exists. The fallback joins the device id and the source
  // id, for example "dev1/3", for a record that holds no cloud id.
  std::string cloudID = reread(writer.ID).CloudID;
  if (cloudID.empty()) cloudID = "dev1/" + std::to_string(writer.ID);
  // Goes to the store and not through the route, so only the record is removed and the backup
  // stays in the repository to be discovered. It also frees the path, which the read-only source
  // takes over.
  ASSERT_TRUE(sources->Delete(bg, writer.ID).ok());

  source::Source ro;
  ro.Path = writer.Path;
  ro.Name = "docs";
  // The same cloud id ties this source to the writer's manifests, while the different device id
  // marks it as coming from elsewhere.
  ro.CloudID = cloudID;
  ro.DeviceID = "dev-other";
  ro.Enabled = true;
  ro.Schedule = source::kScheduleManual;
  ro.Retention = source::kRetentionKeepAll;
  ro.ReadOnly = true;
  ASSERT_TRUE(sources->Create(bg, &ro).ok());
  ASSERT_TRUE(sources->SetRepoPaths(bg, ro.ID, {repoPath()}).ok());

  Answer found = Call("POST", path(ro.ID, "discover-snapshots"));
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json, base::JsonParse("{\"discovered\":1,\"source_id\":" + std::to_string(ro.ID) + "}").value());
  // The answer comes before the enrichment has run, so the file count is polled and not read once.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return reread(ro.ID).FileCount == 2; }))
      << "the background enrichment sets the source's statistics";

  auto page = snapshots->List(bg, ro.ID, {10, 0});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 1u);
  // The request must name a snapshot by the time stored for it, so the value is taken from the
  // record.
  const int64_t t = page->Items[0].Timestamp;
  Answer enriched = Call("POST", path(ro.ID, "enrich-snapshot"), "{\"snapshot_time\":" + std::to_string(t) + "}");
  ASSERT_EQ(enriched.status, 200) << enriched.body;
  EXPECT_EQ(enriched.json.value("enriched", -1), 1);
  EXPECT_EQ(enriched.json.value("snapshot_time", int64_t{0}), t);
  // The first discovery has recorded the snapshot, so a second run over the same repository finds
  // nothing new.
  EXPECT_EQ(Call("POST", path(ro.ID, "discover-snapshots")).json.value("discovered", -1), 0) << "known now";
  ASSERT_TRUE(base::testing::WaitUntil([&] { return reread(ro.ID).FileCount == 2; }));
}

}  // namespace
}  // namespace tarnel::api
