// The snapshot service over real SQL stores and the real manifest reader
// (seen through a recording wrapper), with snapshots made by the engine's
// pipeline, for the snapshot service and registry updater tests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/infra/services/manifest/testing/manifest_read_fixture.h"
#include "pkg/infra/services/snapshot/snapshot_service.h"
#include "pkg/infra/sqlite/blob_ref_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"

namespace tarnel::services::testing {

// Passes every call to the real reader and records what the snapshot
// service asked. `searchAnswer`, when set, answers SearchAcrossSnapshots in
// place of the reader (searches over snapshot rows without manifests).
class RecordingFallback : public ManifestFallback {
 public:
  // The wrapper shares ownership of `inner`, and almost every override dereferences it without a
  // check, so it must not be null. The reader therefore lives at least as long as the wrapper
  // does.
  explicit RecordingFallback(std::shared_ptr<ManifestFallback> inner) : inner_(std::move(inner)) {}

  base::Result<snapshot::DirectoryPage> BrowseFromManifest(const base::Context& ctx,
                                                           const snapshot::BrowseRequest& req) override {
    // Counted before the call is forwarded, so a request that the reader answers with an error
    // still adds one. The other data requests below follow the same order.
    ++calls;
    return inner_->BrowseFromManifest(ctx, req);
  }
  bool CheckManifestExists(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                           const std::string& repo_path) override {
    ++calls;
    return inner_->CheckManifestExists(ctx, source_id, snapshot_time, repo_path);
  }
  // Passed on without touching a counter, as is Close, so a test that compares `calls` before and
  // after an action sees only requests for data.
  void ClearCaches() override { inner_->ClearCaches(); }
  void Close() override { inner_->Close(); }
  base::Result<snapshot::ChangeCounts> CountChangesFromManifest(const base::Context& ctx, int64_t source_id,
                                                                const std::string& repo_path,
                                                                int64_t snapshot_time) override {
    ++calls;
    return inner_->CountChangesFromManifest(ctx, source_id, repo_path, snapshot_time);
  }
  base::Result<std::optional<snapshot::FileVersion>> GetFileEntry(const base::Context& ctx, int64_t source_id,
                                                                  const std::string& repo_path, int64_t snapshot_time,
                                                                  const std::string& file_path) override {
    ++calls;
    return inner_->GetFileEntry(ctx, source_id, repo_path, snapshot_time, file_path);
  }
  base::Result<std::vector<snapshot::FileHistoryEntry>> FileHistoryFromManifest(const base::Context& ctx,
                                                                                int64_t source_id,
                                                                                const std::string& repo_path,
                                                                                const std::string& file_path) override {
    ++calls;
    return inner_->FileHistoryFromManifest(ctx, source_id, repo_path, file_path);
  }
  void InvalidateFHIndex(int64_t source_id) override {
    // Kept apart from `calls`: dropping a cached index asks for no data, and a test that expects
    // zero reads can still expect an invalidation.
    ++fhInvalidations;
    inner_->InvalidateFHIndex(source_id);
  }
  void InvalidateChangesCache(int64_t source_id, const std::vector<int64_t>& times) override {
    // Adds one per call, however many times are listed: invalidating three snapshot times in one
    // call counts as 1, not 3.
    ++changeInvalidations;
    inner_->InvalidateChangesCache(source_id, times);
  }
  base::Result<snapshot::ChangedFilePage> ListChangesFromManifest(const base::Context& ctx, int64_t source_id,
                                                                  const std::string& repo_path, int64_t snapshot_time,
                                                                  const snapshot::ChangeType& change_type,
                                                                  int64_t limit, int64_t offset) override {
    ++calls;
    return inner_->ListChangesFromManifest(ctx, source_id, repo_path, snapshot_time, change_type, limit, offset);
  }
  base::Result<base::Bytes> ReadFileContent(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                            int64_t snapshot_time, const std::string& file_path) override {
    ++calls;
    {
      // The lock covers only the push and is released before the reader runs, so a slow read holds
      // up no other recording thread.
      std::lock_guard<std::mutex> lk(mu);
      readRepos.push_back(repo_path);
    }
    return inner_->ReadFileContent(ctx, source_id, repo_path, snapshot_time, file_path);
  }
  base::Result<snapshot::DirectoryPage> SearchAcrossSnapshots(
      const base::Context& ctx, const snapshot::GlobalSearchRequest& req,
      const std::vector<snapshot::Snapshot>& snapshots) override {
    ++calls;
    {
      // The request and its snapshot times are pushed under one lock, so entry i of `searches` and
      // entry i of `searchedTimes` belong to the same search even when searches overlap.
      std::lock_guard<std::mutex> lk(mu);
      searches.push_back(req);
      std::vector<int64_t> times;
      // The order of the snapshots is kept: timestamps 30 then 10 are recorded as {30, 10}. A
      // search over no snapshots records an empty list, which keeps the two vectors the same
      // length.
      for (const auto& s : snapshots) times.push_back(s.Timestamp);
      searchedTimes.push_back(times);
    }
    // Checked after the recording, so a search answered from here is counted and kept like a
    // forwarded one. The page is returned as a copy and stays set, so it answers every later
    // search too.
    if (searchAnswer) return *searchAnswer;
    return inner_->SearchAcrossSnapshots(ctx, req, snapshots);
  }
  base::Result<snapshot::DirectoryPage> SearchFromManifest(const base::Context& ctx,
                                                           const snapshot::SearchRequest& req) override {
    ++calls;
    return inner_->SearchFromManifest(ctx, req);
  }

  // Atomic, so a test can read the counters without taking `mu`, even while another thread is
  // inside a call.
  std::atomic<int> calls{0};
  std::atomic<int> changeInvalidations{0};
  std::atomic<int> fhInvalidations{0};
  // Public along with the vectors it guards: a test that reads them while service calls may still
  // be running has to lock it first.
  std::mutex mu;
  std::vector<std::string> readRepos;                   // guarded by mu
  std::vector<snapshot::GlobalSearchRequest> searches;  // guarded by mu
  std::vector<std::vector<int64_t>> searchedTimes;      // guarded by mu
  std::optional<snapshot::DirectoryPage> searchAnswer;  // set before use

 private:
  std::shared_ptr<ManifestFallback> inner_;
};

// Counts the refreshes asked for, per source. The snapshot service asks
// only for UpdateSourceRegistry; any other operation fails the test.
class CountingUpdater : public snapshot::SourceRegistryUpdater {
 public:
  void UpdateSourceRegistry(const base::Context&, int64_t source_id) override {
    std::lock_guard<std::mutex> lk(mu);
    // Repeats are kept in order of arrival: two updates of source 3 and one of source 5 give {3,
    // 3, 5}, so a test can tell one refresh from two.
    sources.push_back(source_id);
  }
  void RefreshSourceRegistry(const base::Context&, int64_t, const std::optional<std::vector<snapshot::Pin>>&,
                             const std::optional<std::vector<snapshot::SnapshotNote>>&) override {
    // ADD_FAILURE marks the test as failed but does not leave the function or throw, so the
    // service code under test runs on to its end.
    ADD_FAILURE() << "the snapshot service refreshes no registry itself";
  }
  void SpreadSourceRegistry(const base::Context&, int64_t) override {
    ADD_FAILURE() << "the snapshot service spreads no registry";
  }
  base::Status SaveRegistryCopy(const base::Context&, const std::string&,
                                const ombrel::simple::SourceRegistry&) override {
    ADD_FAILURE() << "the snapshot service saves no registry copy";
    // Needed because the failure above is not fatal and the caller still expects a status. The
    // test has already failed by then, whatever the caller does with it.
    return base::OkStatus();
  }
  snapshot::RegistryRewrite RewriteRegistryFields(
      const base::Context&, const std::string&, const std::string&, const std::shared_ptr<cloud::Backend>&,
      const std::function<void(ombrel::simple::SourceRegistry&)>&) override {
    ADD_FAILURE() << "the snapshot service rewrites no registry fields";
    return {};
  }
  std::vector<int64_t> Seen() {
    // Returns a copy made under the lock, so the caller can compare it at leisure while further
    // updates are recorded.
    std::lock_guard<std::mutex> lk(mu);
    return sources;
  }

 private:
  std::mutex mu;
  std::vector<int64_t> sources;
};

struct SnapshotEnv : ManifestEnv {
  // The base ManifestEnv is built first, so its database and manifest service are there to use.
  // The three stores share that one database, so a row written through `pins` or `notes` in a test
  // is visible to the service under test.
  SnapshotEnv() {
    pins = sqlite::NewPinRepo(t.db);
    notes = sqlite::NewSnapshotNoteRepo(t.db);
    blobRefs = sqlite::NewSnapshotBlobRefRepo(t.db);
    reader = std::make_shared<RecordingFallback>(svc);
  }

  // All collaborators but the retention deleter and the registry updater.
  SnapshotServiceDeps Deps(bool with_reader = true) {
    SnapshotServiceDeps d;
    d.snapshotRepo = snaps;
    d.snapshotTgtRepo = targets;
    d.pinRepo = pins;
    d.noteRepo = notes;
    d.sourceRepo = sources;
    d.blobRefRepo = blobRefs;
    // Without the reader the dependency stays unset, although `reader` itself still exists. This
    // gives tests a service that has no manifests to fall back on.
    if (with_reader) d.manifestFallback = reader;
    return d;
  }
  std::shared_ptr<snapshotService> Service(std::shared_ptr<snapshot::SourceRegistryUpdater> updater = nullptr,
                                           bool with_reader = true) {
    SnapshotServiceDeps d = Deps(with_reader);
    // Null by default, which gives a service without a registry updater. Tests that check
    // refreshes pass a CountingUpdater or a real updater here.
    d.registryUpdater = std::move(updater);
    return NewSnapshotService(std::move(d));
  }

  // A backup whose snapshot second is after every earlier backup's: the
  // manifests of one source are keyed by whole seconds.
  int64_t NextBackup(int64_t source_id, const std::string& src, const std::string& repo) {
    // Waits for the clock to pass the last recorded second; the first call returns at once because
    // `lastSecond` starts at 0. ASSERT_TRUE cannot be used in a function that returns a value, so
    // a timeout is reported and the backup still runs.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return base::Now().Unix() > lastSecond; }));
    int64_t t = Backup(source_id, src, repo);
    // Microseconds to whole seconds: a backup at 1700000005250000 stores 1700000005, and the next
    // call waits until the clock reads 1700000006. Only backups made through this method move the
    // mark; a direct Backup call leaves it as it was.
    lastSecond = t / 1000000;
    return t;
  }

  // Sets the source's cloud id to the one the engine writes its registries
  // under ("<device>/<source id>").
  void UseEngineCloudID(int64_t source_id) {
    auto s = sources->GetByID(ctx, source_id);
    // An ASSERT returns from this helper only, so the calling test goes on with the cloud id
    // unchanged and is marked as failed. The lookup can succeed and still hold no source, hence
    // the two checks.
    ASSERT_TRUE(s.ok() && s->has_value());
    // The whole record is copied and written back with one field changed, so the update keeps the
    // source's other settings.
    source::Source src = **s;
    src.CloudID = CloudID(source_id);
    ASSERT_TRUE(sources->Update(ctx, &src).ok());
  }

  std::shared_ptr<snapshot::PinRepo> pins;
  std::shared_ptr<snapshot::SnapshotNoteRepo> notes;
  std::shared_ptr<snapshot::BlobRefRepo> blobRefs;
  // Wraps the fixture's own manifest service. Every service built here with a reader shares it, so
  // its counts add up across them.
  std::shared_ptr<RecordingFallback> reader;
  int64_t lastSecond = 0;
};

}  // namespace tarnel::services::testing
