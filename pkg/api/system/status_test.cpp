/*
 * Tests the status, index, watch and space-estimate endpoints by sending requests to a server
 * whose container holds fake stores. The fixture is parameterised: one run wires the real snapshot
 * service on top of the fakes, the other gives the endpoints the fakes directly, and the same
 * expectations must hold in both. Tests keep pointers to the fakes, change them between requests
 * and read back what was recorded. The clock moves only when a test advances it, which makes the
 * age of the cached report exact.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/domain/backup/fake_service.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/schedule/schedule.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/snapshot/unimplemented.h"
#include "pkg/domain/source/fake_source_repo.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/services/snapshot/snapshot_service.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;

using source::testing::FakeSourceRepo;

class FakeSnapshotRepo : public snapshot::UnimplementedSnapshotRepo {
 public:
  // The count comes from the list, so resizing all is enough to change it.
  base::Result<int64_t> CountAll(const base::Context&) override { return static_cast<int64_t>(all.size()); }
  base::Result<std::vector<snapshot::Snapshot>> ListAll(const base::Context&) override {
    // Counts the listings, which tells a report computed anew from one taken out of the cache.
    ++listAllCalls;
    return all;
  }

  std::vector<snapshot::Snapshot> all;
  std::atomic<int> listAllCalls{0};
};

// Answers with fixed figures and records the arguments, so a test can check both what the endpoint
// passed on and what it returned.
class FakeBlobRefRepo : public snapshot::BlobRefRepo {
 public:
  base::Result<snapshot::SpaceEstimate> EstimateSpaceForDeletion(const base::Context&, int64_t source,
                                                                 const std::vector<int64_t>& times,
                                                                 const std::string& repo) override {
    lastEstimate = {source, times, repo};
    snapshot::SpaceEstimate e;
    e.TotalBlobCount = 10;
    e.UniqueBlobCount = 4;
    e.SharedBlobCount = 6;
    e.ReclaimableBytes = 4096;
    e.TotalBytes = 10240;
    return e;
  }
  base::Result<snapshot::BlobStats> UniqueBlobStatsForSnapshots(const base::Context&,
                                                                const std::vector<int64_t>& times) override {
    seenTimes = times;
    return snapshot::BlobStats{blobs, bytes};
  }
  // Holds the last request only. A refused request must leave it as it was, which the
  // space-estimate test relies on.
  struct Estimate {
    int64_t source = 0;
    std::vector<int64_t> times;
    std::string repo;
  } lastEstimate;
  std::vector<int64_t> seenTimes;
  // Can be changed between requests to make a new report differ from a cached one.
  int64_t blobs = 7, bytes = 700;
};

using FakeBackupService = backup::testing::FakeService;

// Returns whatever record the test has put in status; the default one is not running and has
// nothing pending.
class FixedWatchService : public schedule::WatchServiceQuerier {
 public:
  schedule::WatchStatusResult GetStatus() override { return status; }
  schedule::WatchStatusResult status;
};

// Every case runs twice: once with the snapshot service in the container,
// once with only the two stores that stand in for it.
class StatusTest : public testing::SystemFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void Extend() override {
    ctr->SourceRepo = sources;
    ctr->BackupService = backups;
    // With the service, the fakes are reachable only through it; the container's own store fields
    // are left unset in this branch, and the service field in the other. The service gets the
    // fixture's clock so that its times can be predicted.
    if (GetParam()) {
      services::SnapshotServiceDeps d;
      d.snapshotRepo = snaps;
      d.blobRefRepo = refs;
      d.clock = clock;
      ctr->SnapshotService = services::NewSnapshotService(std::move(d));
    } else {
      ctr->SnapshotRepo = snaps;
      ctr->BlobRefRepo = refs;
    }
  }
  void SetUp() override { Build(); }
  // Created with the fixture object and shared with the container, so changes made by a test after
  // the server is built are seen by the next request.
  std::shared_ptr<FakeSourceRepo> sources = std::make_shared<FakeSourceRepo>();
  std::shared_ptr<FakeSnapshotRepo> snaps = std::make_shared<FakeSnapshotRepo>();
  std::shared_ptr<FakeBlobRefRepo> refs = std::make_shared<FakeBlobRefRepo>();
  std::shared_ptr<FakeBackupService> backups = std::make_shared<FakeBackupService>();
};

// Starts with empty stores to show that this gives zeros and not an error, then fills them and
// asks again.
TEST_P(StatusTest, SummarisesSourcesSnapshotsAndRunningBackups) {
  auto empty = Call(Authed("GET", "/api/v1/status"));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(base::JsonEncode(empty.json),
            R"({"source_count":0,"enabled_count":0,"snapshot_count":0,"storage_used":0,"backup_running":false})");

  source::Source a, b;
  a.ID = 1;
  b.ID = 2;
  // Only a is enabled, yet the storage adds up both sources: 100 + 23 = 123.
  a.Enabled = true;
  a.TotalBytes = 100;
  b.TotalBytes = 23;
  sources->Add(a);
  sources->Add(b);
  snaps->all.resize(3);
  // An entry for source 1 is enough, even with a default-built progress record.
  backups->progress[1] = backup::BackupProgress{};
  auto full = Call(Authed("GET", "/api/v1/status"));
  EXPECT_EQ(base::JsonEncode(full.json),
            R"({"source_count":2,"enabled_count":1,"snapshot_count":3,"storage_used":123,"backup_running":true})");

  // Snapshots and progress are still available, so the 500 comes from the source list alone.
  sources->failList = true;
  auto failed = Call(Authed("GET", "/api/v1/status"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorCode(failed), "internal_error");
}

TEST_P(StatusTest, DedupReportIsCachedForSixHours) {
  snaps->all.resize(2);
  snaps->all[0].Timestamp = 111;
  snaps->all[1].Timestamp = 222;
  auto first = Call(Authed("GET", "/api/v1/index/dedup"));
  ASSERT_EQ(first.status, 200) << first.body;
  // The timestamps of the listed snapshots arrive in list order.
  EXPECT_EQ(refs->seenTimes, (std::vector<int64_t>{111, 222}));
  EXPECT_EQ(first.json["unique_blobs"], 7);
  EXPECT_EQ(first.json["unique_data_size"], 700);
  // The logical size is zero in both wirings, so no ratio is worked out although there are 700
  // unique bytes.
  EXPECT_EQ(first.json["dedup_ratio"], 0);

  // Within 6 h the same report, even though the figures changed.
  refs->blobs = 9;
  clock->Advance(std::chrono::hours(5));
  auto cached = Call(Authed("GET", "/api/v1/index/dedup"));
  EXPECT_EQ(cached.json, first.json);
  // Two requests, one listing: the second was answered without touching the store.
  EXPECT_EQ(snaps->listAllCalls.load(), 1);

  // Makes the age exactly six hours, the first moment at which the report is no longer reused.
  clock->Advance(std::chrono::hours(1));
  auto fresh = Call(Authed("GET", "/api/v1/index/dedup"));
  EXPECT_EQ(fresh.json["unique_blobs"], 9);
  EXPECT_EQ(snaps->listAllCalls.load(), 2);
}

// The deferred start publishes the watch service while requests are already
// served: the route table built before it must still reach it.
TEST_P(StatusTest, WatchStatusFollowsAWatchServicePublishedAfterStart) {
  auto before = Call(Authed("GET", "/api/v1/watch/status"));
  ASSERT_EQ(before.status, 200) << before.body;
  // With no watch service set, the endpoint gives a default record and not an error.
  EXPECT_EQ(base::JsonEncode(before.json), R"({"running":false,"pending":[]})");

  auto watch = std::make_shared<FixedWatchService>();
  watch->status.Running = true;
  watch->status.Pending.push_back({4, "Documents", 2, "/home/u/Documents/a.txt"});
  // Set after the server was built and has already answered a request, so a pointer taken at
  // registration would still be null.
  ctr->WatchService.Set(watch);
  auto after = Call(Authed("GET", "/api/v1/watch/status"));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(base::JsonEncode(after.json),
            R"({"running":true,"pending":[{"source_id":4,"source_name":"Documents","pending_count":2,)"
            R"("last_event_path":"/home/u/Documents/a.txt"}]})");
  EXPECT_EQ(Call(Authed("POST", "/api/v1/watch/status")).status, 405);
}

TEST_P(StatusTest, IndexEndpointsAnswerEmptyRecords) {
  auto health = Call(Authed("GET", "/api/v1/index/health"));
  ASSERT_EQ(health.status, 200) << health.body;
  // The time can be compared exactly because the clock has not been advanced since the request.
  EXPECT_EQ(base::JsonEncode(health.json),
            R"({"healthy":true,"db_integrity_ok":false,"total_sources":0,"total_snapshots":0,"checked_at":)" +
                std::to_string(clock->Now().UnixMicro()) + "}");
  // The id 12abc is accepted because only its leading digits are read.
  auto stats = Call(Authed("GET", "/api/v1/index/stats?source_id=12abc&repo_path=X"));
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(base::JsonEncode(stats.json), R"({"total_rows":0,"snapshot_count":0,"oldest_snapshot":0})");
  // A negative keep_days is not refused but raised to one day. In the run with the service the
  // policy asks for a vacuum, yet vacuumed stays false.
  auto compact = Call(Authed("POST", "/api/v1/index/compact", R"({"source_id":1,"repo_path":"/r","keep_days":-3})"));
  ASSERT_EQ(compact.status, 200) << compact.body;
  EXPECT_EQ(base::JsonEncode(compact.json),
            R"({"rows_removed":0,"rows_remaining":0,"snapshots_before":0,"snapshots_after":0,)"
            R"("vacuumed":false,"dry_run":false})");
}

TEST_P(StatusTest, SpaceEstimatePassesTheRequestOn) {
  auto a = Call(Authed("POST", "/api/v1/snapshots/space-estimate",
                       R"({"source_id":5,"snapshot_times":[10,20],"repo_path":"/backups/r1"})"));
  ASSERT_EQ(a.status, 200) << a.body;
  // The fake records what it receives in both wirings, so this also shows that the service hands
  // the arguments on unchanged.
  EXPECT_EQ(refs->lastEstimate.source, 5);
  EXPECT_EQ(refs->lastEstimate.times, (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(refs->lastEstimate.repo, "/backups/r1");
  EXPECT_EQ(a.json["reclaimable_bytes"], 4096);
  EXPECT_EQ(a.json["total_blob_count"], 10);

  // A time beyond the 64-bit range is refused, not wrapped into -1.
  auto wrapped = Call(Authed("POST", "/api/v1/snapshots/space-estimate",
                             R"({"source_id":5,"snapshot_times":[18446744073709551615],"repo_path":"/backups/r1"})"));
  EXPECT_EQ(wrapped.status, 400);
  // The number sent is 2^64 - 1. The recorded times are still those of the first request, so the
  // refusal came before the store was asked.
  EXPECT_EQ(refs->lastEstimate.times, (std::vector<int64_t>{10, 20}));
}

// Bool() supplies false and true. The function turns them into the suffixes Stores and Service, so
// that a failing test's name tells which wiring it ran with.
INSTANTIATE_TEST_SUITE_P(Wirings, StatusTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Service" : "Stores"; });

}  // namespace
}  // namespace tarnel::api
