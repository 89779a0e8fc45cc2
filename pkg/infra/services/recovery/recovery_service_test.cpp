// The recovery service over real SQL stores and repositories written by the
// engine's pipeline: local folders, the in-memory backend in both listing
// depths, cancellation, repeated runs, key formats, malformed repository
// contents, the REPO.json fallback, pins and notes, and repository detection.
#include "pkg/infra/services/recovery/recovery_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/base/format.h"
#include "pkg/infra/services/recovery/testing/recovery_test_fixture.h"

namespace tarnel::services {
namespace {

using testing::CopyIntoBackend;
using testing::EngineBackup;
using testing::RecoveryDataDir;
using testing::UnixOf;
using testing::WriteText;
namespace fs = std::filesystem;

// Two sources backed up into one plain repository by another installation.
struct WrittenRepo {
  // Declared first because the three paths below are built from it; members are initialised in
  // declaration order.
  base::testing::TempDir tmp{"recovery-repo"};
  std::string repo = (tmp.path() / "repo").string();
  std::string docs = (tmp.path() / "Documents").string();
  std::string photos = (tmp.path() / "photos").string();
  std::vector<std::shared_ptr<ombrel::simple::Manifest>> manifests;

  // An empty password makes a plain repository and leaves the key empty, which is also what
  // EngineBackup takes as "not encrypted". With a password the key is unlocked before the first
  // backup, since each backup run needs it.
  explicit WrittenRepo(const std::string& password = "") {
    if (password.empty()) {
      EXPECT_TRUE(ombrel::simple::InitRepo(repo, "devA").ok());
    } else {
      EXPECT_TRUE(ombrel::simple::InitRepoWithPassword(repo, "devA", password).ok());
      auto k = ombrel::simple::UnlockRepoWithPassword(repo, password);
      EXPECT_TRUE(k.ok());
      // Kept as a plain copy of the master key, both for the backup runs and for the later
      // comparison with the key that recovery stores.
      key.assign(k->view().begin(), k->view().end());
    }
    WriteText(fs::path(docs) / "a.txt", "alpha");
    WriteText(fs::path(docs) / "sub/b.txt", "beta beta");
    WriteText(fs::path(photos) / "p.jpg", std::string(5000, 'p'));
    manifests.push_back(EngineBackup(repo, docs, 11, "devA", key));
    WriteText(fs::path(docs) / "a.txt", "alpha, edited");
    // Passing the first run's time makes this run wait for a later second. Otherwise both
    // snapshots of the same folder could share one time, and the tests that look them up by time
    // could not tell them apart. The photos run below belongs to another source and needs no wait.
    // The resulting order is fixed: indexes 0 and 1 are the documents, 2 is the photos.
    manifests.push_back(EngineBackup(repo, docs, 11, "devA", key, UnixOf(*manifests.back())));
    manifests.push_back(EngineBackup(repo, photos, 12, "devA", key));
  }
  base::Bytes key;
};

// Returns the distinct warnings, so a text that was reported twice counts once. Tests that must
// exclude repeats or strays also check the size of the whole list.
std::set<std::string> WarningsStartingWith(const recovery::RecoveryProgress& p, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& w : p.Warnings) {
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    if (w.rfind(prefix, 0) == 0) out.insert(w);
  }
  return out;
}

TEST(RecoveryLocal, RebuildsSourcesSnapshotsAndTheRepositoryOnce) {
  WrittenRepo w;
  RecoveryDataDir b;
  // Written with a trailing "/.": records keep the normal form, the
  // progress record the path as passed.
  const std::string passed = w.repo + "/.";
  auto p = b.Recover(passed);
  ASSERT_EQ(p.Status, "completed") << p.Message;
  EXPECT_EQ(p.RepoPath, passed);
  // Two runs of the documents folder and one of the photos folder give three snapshots in two
  // sources.
  EXPECT_EQ(p.TotalSnapshots, 3);
  EXPECT_EQ(p.ScannedSnapshots, 3);
  EXPECT_EQ(p.SourcesRecovered, 2);
  // The streamed operand is evaluated only if the check fails, so the first element is not read
  // from an empty list.
  EXPECT_TRUE(p.Warnings.empty()) << p.Warnings[0];
  EXPECT_GT(p.FinishedAt, 0);

  auto docs = b.sources->GetByPath(b.ctx, w.docs);
  ASSERT_TRUE(docs.ok() && docs->has_value());
  const source::Source& s = **docs;
  EXPECT_EQ(s.Name, "Documents");
  EXPECT_EQ(s.CloudID, "devA/11");
  EXPECT_EQ(s.DeviceID, "devA");
  EXPECT_EQ(s.Schedule, "manual");
  EXPECT_EQ(s.Retention, "smart");
  EXPECT_EQ(s.WatchMode, "auto");
  EXPECT_EQ(s.IndexStatus, "pending");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(*b.sources->GetRepoPaths(b.ctx, s.ID), std::vector<std::string>{w.repo});
  // The statistics come from the newest manifest.
  auto after = b.sources->GetByID(b.ctx, s.ID);
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_EQ((*after)->LastBackupAt, base::ParseRFC3339(w.manifests[1]->Timestamp)->UnixMicro());
  // Both runs saw the same two files, a.txt and sub/b.txt. The edit changed the content of one and
  // not the count, so it is the time above that tells the newest manifest from the older one.
  EXPECT_EQ((*after)->FileCount, 2);
  EXPECT_EQ((*after)->TotalBytes, w.manifests[1]->Stats.TotalSize);

  auto page = b.snaps->List(b.ctx, s.ID, {});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 2u);
  // Targets come back grouped by snapshot time. Each snapshot is expected to have exactly one, as
  // only this repository was recovered.
  auto byTime = b.targets->ListBySource(b.ctx, s.ID, {page->Items[0].Timestamp, page->Items[1].Timestamp});
  ASSERT_TRUE(byTime.ok());
  for (const auto& [time, list] : *byTime) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].RepoPath, w.repo);
    // The target names the manifest file that is really there.
    EXPECT_TRUE(fs::exists(w.repo + "/" + list[0].ManifestPath)) << list[0].ManifestPath;
  }

  auto rec = b.repos->GetByPath(b.ctx, w.repo);
  ASSERT_TRUE(rec.ok() && rec->has_value());
  EXPECT_EQ((*rec)->Type, "local");
  EXPECT_FALSE((*rec)->Encrypted);

  // A second run adds nothing, and counts every manifest again.
  const int64_t sourcesBefore = b.Rows("sources"), snapsBefore = b.Rows("snapshots"),
                targetsBefore = b.Rows("snapshot_targets"), reposBefore = b.Rows("repositories");
  // Runs on the same service and database as the first, so it also shows that a finished run does
  // not block another one for the same path.
  auto again = b.Recover(passed);
  EXPECT_EQ(again.Status, "completed");
  EXPECT_EQ(again.ScannedSnapshots, 3);
  EXPECT_TRUE(again.Warnings.empty());
  EXPECT_EQ(b.Rows("sources"), sourcesBefore);
  EXPECT_EQ(b.Rows("snapshots"), snapsBefore);
  EXPECT_EQ(b.Rows("snapshot_targets"), targetsBefore);
  EXPECT_EQ(b.Rows("repositories"), reposBefore);
  EXPECT_EQ(snapsBefore, 3);
  EXPECT_EQ(*b.sources->GetRepoPaths(b.ctx, s.ID), std::vector<std::string>{w.repo});
}

// The source stored beforehand has the path and cloud id found in the manifests, so recovery has
// to attach to it instead of creating a twin. Its name and schedule stay as the user set them.
TEST(RecoveryLocal, ExistingSourceKeepsItsSettings) {
  WrittenRepo w;
  RecoveryDataDir b;
  source::Source mine;
  mine.Path = w.docs;
  mine.Name = "my docs";
  mine.Schedule = "daily";
  mine.CloudID = "devA/11";
  ASSERT_TRUE(b.sources->Create(b.ctx, &mine).ok());
  ASSERT_TRUE(b.sources->SetRepoPaths(b.ctx, mine.ID, {"/elsewhere"}).ok());
  auto p = b.Recover(w.repo);
  ASSERT_EQ(p.Status, "completed");
  auto got = b.sources->GetByID(b.ctx, mine.ID);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Name, "my docs");
  EXPECT_EQ((*got)->Schedule, "daily");
  // The recovered repository is appended after the path that was already linked; the earlier link
  // is neither replaced nor moved.
  EXPECT_EQ(*b.sources->GetRepoPaths(b.ctx, mine.ID), (std::vector<std::string>{"/elsewhere", w.repo}));
  // The existing documents source plus the newly created photos source.
  EXPECT_EQ(b.Rows("sources"), 2);
}

TEST(RecoveryLocal, CancelEndsFailedAndLaterCancelsAreRefused) {
  WrittenRepo w;
  // Cancelled while the first snapshot is taken up, and while the last one
  // of the last source is: both end "failed", never "completed".
  struct Case {
    // Zero-based index of the snapshot whose hook issues the cancel; with three snapshots, 0 is
    // the first and 2 the last.
    int at;
    int64_t snapshots;  // the snapshot in flight meets the ended context in its store calls
  };
  for (const Case c : {Case{0, 0}, Case{2, 2}}) {
    SCOPED_TRACE(c.at);
    RecoveryDataDir b;
    auto deps = b.Deps();
    // Both values are atomic because the hooks that set them run as part of the recovery task,
    // while the test body polls and reads them.
    std::atomic<int> seen{0};
    std::atomic<bool> ended{false};
    // The hook has to call the service, but the service is built from the deps that contain the
    // hook. The pointer is captured by reference and filled in after construction, before any
    // recovery starts.
    recoveryService* self = nullptr;
    deps.AfterTask = [&](const std::string&) { ended = true; };
    deps.BeforeSnapshot = [&](const std::string&) {
      if (seen++ == c.at) {
        EXPECT_TRUE(self->CancelRecovery(b.ctx, w.repo).ok());
      }
    };
    // Setting the member directly makes Recover use this service, since Service() builds a default
    // one only while the member is null.
    b.svc = NewRecoveryService(std::move(deps));
    self = b.svc.get();
    // Recover returns as soon as the status is no longer "running". The cancel changes it from
    // inside the hook, so the task may still be working at this point; the wait for the end flag
    // further down covers that.
    EXPECT_EQ(b.Recover(w.repo).Status, "failed");
    auto late = b.svc->CancelRecovery(b.ctx, w.repo);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "no active recovery for: " + w.repo);
    // The task goes on to its end and leaves the record as the cancel did.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return ended.load(); }));
    auto p = *b.svc->GetRecoveryProgress(b.ctx, w.repo);
    EXPECT_EQ(p.Status, "failed");
    EXPECT_EQ(p.Message, "cancelled");
    EXPECT_GT(p.FinishedAt, 0);
    // No further snapshot is taken up after the cancel. Cancelling at index 0 leaves one hook
    // call, at index 2 three.
    EXPECT_EQ(seen.load(), c.at + 1);
    EXPECT_EQ(b.Rows("snapshots"), c.snapshots);
    // Only the snapshot in flight leaves a warning. With the cancel at index 2 the two before it
    // are already stored, which matches the two rows expected above.
    EXPECT_EQ(WarningsStartingWith(p, "recover snapshot ").size(), 1u);

    // A new run completes what the cancelled one left.
    b.svc = NewRecoveryService(b.Deps());
    // The row count below is 3 in both cases: the run adds what is absent, three snapshots or one,
    // and does not duplicate those already stored.
    EXPECT_EQ(b.Recover(w.repo).Status, "completed");
    EXPECT_EQ(b.Rows("snapshots"), 3);
  }
}

TEST(RecoveryKeys, PasswordUnlocksBeforeTheManifestsAreRead) {
  struct Case {
    const char* name;
    bool changePassword;  // the engine rewrites the key file as QEK2
    std::string given;
    bool unlocked;
  };
  const std::vector<Case> cases = {
      {"QEK1", false, "pw", true},
      {"QEK2 after a password change", true, "new pw", true},
      {"wrong password", false, "nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenRepo w("pw");
    if (c.changePassword) {
      ASSERT_TRUE(ombrel::simple::ChangeRepoPassword(w.repo, "pw", "new pw").ok());
      // Makes sure the case really exercises the second key format; if the password change kept
      // the old one, this case would only repeat the first.
      ASSERT_EQ(base::testing::ReadFileText(w.repo + "/.tarnel-backup/repo.key").substr(0, 4), "QEK2");
    }
    RecoveryDataDir b;
    auto p = b.Recover(w.repo, c.given);
    ASSERT_EQ(p.Status, "completed") << p.Message;
    // The key is stored only when the password opened it. A wrong password leaves nothing behind
    // that a later run could mistake for the repository's key.
    EXPECT_EQ(b.keys->HasKey(b.ctx, w.repo), c.unlocked);
    auto rec = b.repos->GetByPath(b.ctx, w.repo);
    if (c.unlocked) {
      EXPECT_EQ(p.TotalSnapshots, 3);
      EXPECT_EQ(b.Rows("snapshots"), 3);
      EXPECT_TRUE(p.Warnings.empty());
      ASSERT_TRUE(rec.ok() && rec->has_value());
      EXPECT_TRUE((*rec)->Encrypted);
      auto stored = b.keys->LoadKey(b.ctx, w.repo);
      ASSERT_TRUE(stored.ok());
      // The fixture took its key before any password change, so equality here also shows that
      // changing the password rewraps the same master key. Manifests sealed earlier therefore stay
      // readable.
      EXPECT_EQ(base::Bytes(stored->view().begin(), stored->view().end()), w.key);
    } else {
      // Every sealed manifest is reported, so nothing ends "completed" in
      // silence.
      EXPECT_EQ(p.TotalSnapshots, 0);
      // A wrong password does not fail the run. The set holds three entries, so the warnings are
      // distinct, one for each sealed manifest.
      EXPECT_EQ(WarningsStartingWith(p, "list manifests for source devA/").size(), 3u);
      EXPECT_EQ(b.Rows("snapshots"), 0);
    }
  }
}

TEST(RecoveryKeys, DecryptRepoKeyOpensEveryFormatOfTheOneReader) {
  // Any 32 bytes will do as a master key, because the test only compares what comes out with what
  // went in.
  const base::Bytes master(32, 9);
  auto qek1 = ombrel::simple::EncodeQEK1KeyFile(master, "pw");
  ASSERT_TRUE(qek1.ok());
  auto qek2 = ombrel::simple::EncodeQEK2KeyFileWithParams(master, "pw", 1, 8192, 1, 32);
  ASSERT_TRUE(qek2.ok());
  for (const auto* data : {&*qek1, &*qek2}) {
    auto k = decryptRepoKey(*data, "pw");
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(base::Bytes(k->view().begin(), k->view().end()), master);
    // Both formats must give the same message for a wrong password, so callers need not know which
    // format the file has.
    auto wrong = decryptRepoKey(*data, "other");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "wrong password or corrupted key file");
  }
  // Three bytes are too short for even the four-character format tag, and must end in an error
  // instead of a read past the end.
  EXPECT_FALSE(decryptRepoKey(base::Bytes{'Q', 'E', 'K'}, "pw").ok());
}

TEST(RecoveryStart, RefusalsAndUnknownPaths) {
  base::testing::TempDir tmp("recovery-start");
  RecoveryDataDir b;
  // Has its own database and no backend factory, so a stored backend can be looked up but not
  // opened.
  RecoveryDataDir noFactory(1, false);
  const int64_t empty = b.AddBackend("s3", "empty");
  const int64_t other = noFactory.AddBackend("s3");
  // Shares every other store with the first service; only the cloud backend store is taken away.
  auto noStore = b.Deps();
  noStore.CloudBackendRepo = nullptr;
  auto withoutStore = NewRecoveryService(std::move(noStore));
  struct Case {
    recoveryService* svc;
    std::string path;
    std::string want;
  };
  const std::string plain = tmp.path().string();
  // The cloud cases fail one stage further each time: no backend store, no such backend id, no
  // factory to open it, and finally an opened backend that holds nothing of a repository.
  const std::vector<Case> cases = {
      {&b.Service(), plain, "not a tarnel repository: " + plain},
      {&b.Service(), "peer://1/2", "not a tarnel repository: peer://1/2"},
      {withoutStore.get(), "cloud://1/r", "cloud recovery not available: cloud backend repo not configured"},
      {&b.Service(), "cloud://99/r", "connect cloud backend: cloud backend 99 not found"},
      {&noFactory.Service(), base::Format("cloud://%d/r", other),
       base::Format("connect cloud backend: create cloud backend %d: no backend factory", other)},
      {&b.Service(), base::Format("cloud://%d/r", empty),
       base::Format("not a tarnel repository: cloud://%d/r (no REPO.json or snapshot manifests found)", empty)},
  };
  for (const auto& c : cases) {
    auto st = c.svc->StartRecovery(b.ctx, {c.path, ""});
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
    // A refused start must not leave a progress record, or a client polling this path would see a
    // run that never began.
    auto p = c.svc->GetRecoveryProgress(b.ctx, c.path);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "no recovery task found for " + c.path);
  }
  EXPECT_FALSE(b.Service().GetIndexRebuildProgress(b.ctx, 1, 2, plain).has_value());
  EXPECT_FALSE(b.Service().GetRebuildAllProgress(b.ctx, 1).has_value());
  EXPECT_TRUE(b.Service().ListActiveIndexRebuilds(b.ctx, 1).empty());
}

// The repository copied into the in-memory backend, listed at any depth or
// one folder level at a time.
class RecoveryCloud : public ::testing::TestWithParam<bool> {};

// The parameter sets two things at once: true is an sftp backend listed one level at a time, false
// a webdav backend listed at full depth. Listing one level means recovery has to descend folder by
// folder to reach the manifests.
TEST_P(RecoveryCloud, FindsEverySnapshotAndRegistersByBackendType) {
  WrittenRepo w;
  RecoveryDataDir b;
  const std::string type = GetParam() ? "sftp" : "webdav";
  const int64_t id = b.AddBackend(type);
  // "bucket" is the default name given by AddBackend, and the base path equals the part of the
  // cloud path after the id. Both must match for recovery to be handed this same in-memory
  // backend.
  auto backend = b.factory->BackendFor("bucket", "team/repo");
  backend->oneLevelListing = GetParam();
  CopyIntoBackend(w.repo, *backend);
  const std::string path = base::Format("cloud://%d/team/repo", id);

  auto p = b.Recover(path);
  ASSERT_EQ(p.Status, "completed") << p.Message;
  EXPECT_EQ(p.TotalSnapshots, 3);
  EXPECT_EQ(p.SourcesRecovered, 2);
  // Registries and alive indexes lie beside the manifests and are no
  // manifests: nothing to warn about.
  EXPECT_TRUE(p.Warnings.empty()) << p.Warnings[0];
  EXPECT_EQ(b.Rows("snapshots"), 3);
  auto rec = b.repos->GetByPath(b.ctx, path);
  ASSERT_TRUE(rec.ok() && rec->has_value());
  // The recorded type is not always the backend's own: sftp is registered as "s3", while webdav
  // keeps its name.
  EXPECT_EQ((*rec)->Type, GetParam() ? "s3" : "webdav");
  auto docs = b.sources->GetByPath(b.ctx, w.docs);
  ASSERT_TRUE(docs.ok() && docs->has_value());
  EXPECT_EQ((*docs)->CloudID, "devA/11");
  auto page = b.snaps->List(b.ctx, (*docs)->ID, {});
  auto byTime = b.targets->ListBySource(b.ctx, (*docs)->ID, {page->Items[0].Timestamp});
  ASSERT_TRUE(byTime.ok() && byTime->size() == 1);
  // The target stores the manifest's key relative to the backend's base path, so the object can be
  // fetched with it directly.
  EXPECT_TRUE(backend->Object(byTime->begin()->second[0].ManifestPath).has_value());
  EXPECT_TRUE(backend->closed());

  auto again = b.Recover(path);
  EXPECT_EQ(again.Status, "completed");
  EXPECT_EQ(b.Rows("snapshots"), 3);
  EXPECT_EQ(b.Rows("snapshot_targets"), 3);
  EXPECT_EQ(b.Rows("repositories"), 1);
}

TEST_P(RecoveryCloud, MalformedObjectsAreSkippedWithWarnings) {
  WrittenRepo w;
  RecoveryDataDir b;
  const int64_t id = b.AddBackend("s3");
  auto backend = b.factory->BackendFor("bucket", "r");
  backend->oneLevelListing = GetParam();
  CopyIntoBackend(w.repo, *backend);
  const std::string dir = ".tarnel-backup/manifests/devA/11/";
  std::string good;
  for (const auto& k : backend->Keys()) {
    // The suffix is nine characters long, and the size check keeps the subtraction from wrapping
    // around on shorter keys. Alive indexes share the folder and are filtered out, so a real
    // manifest of source 11 remains.
    if (k.rfind(dir, 0) == 0 && k.size() > 9 && k.substr(k.size() - 9) == ".json.zst" &&
        k.find(".alive.") == std::string::npos) {
      good = *backend->Object(k);
    }
  }
  ASSERT_FALSE(good.empty());
  backend->SetObject(dir + "1_devA.json.zst", "QZR1 cut short");
  // The content is intact but names cloud id devA/11, while the folder says devA/99. The mismatch
  // alone must get it rejected.
  backend->SetObject(".tarnel-backup/manifests/devA/99/2_devA.json.zst", good);   // another source's folder
  backend->SetObject(".tarnel-backup/manifests/devA/CON/3_devA.json.zst", good);  // a name no folder may take
  backend->SetObject(dir + "4_devA.json.zst", good);
  // The object holds a valid manifest and only reading it fails, so the warning has to speak of
  // the download and not of parsing.
  backend->Fail("get", dir + "4_devA.json.zst", "connection reset");

  // A manifest without a time: recorded at the time of the recovery.
  auto untimed = ombrel::simple::NewManifest(11, "devA/11", "Documents", w.docs, "devA");
  untimed->Timestamp = "";
  // Stored as plain JSON under a name without the compression suffix, so this also covers reading
  // an uncompressed manifest.
  backend->SetObject(dir + "5_devA.json", ombrel::simple::MarshalManifest(*untimed));

  const int64_t before = base::Now().UnixMicro();
  auto p = b.Recover(base::Format("cloud://%d/r", id));
  const int64_t after = base::Now().UnixMicro();
  ASSERT_EQ(p.Status, "completed") << p.Message;
  // The three manifests written by the engine plus the untimed one. The four broken objects are
  // not counted.
  EXPECT_EQ(p.TotalSnapshots, 4);
  EXPECT_EQ(b.Rows("snapshots"), 4);
  // The two clock readings enclose the run. The engine's snapshots carry their own earlier times,
  // so only the untimed one can fall between them.
  EXPECT_EQ(b.t.Count("SELECT COUNT(*) FROM snapshots WHERE snapshot_time BETWEEN ? AND ?", {before, after}), 1);
  EXPECT_EQ(WarningsStartingWith(p, "parse .tarnel-backup/manifests/devA/11/1_devA.json.zst: ").size(), 1u);
  EXPECT_EQ(WarningsStartingWith(p, "parse .tarnel-backup/manifests/devA/99/2_devA.json.zst: manifest cloud id").size(),
            1u);
  EXPECT_EQ(WarningsStartingWith(p, "parse .tarnel-backup/manifests/devA/CON/3_devA.json.zst: ").size(), 1u);
  EXPECT_EQ(
      WarningsStartingWith(p, "download .tarnel-backup/manifests/devA/11/4_devA.json.zst: connection reset").size(),
      1u);
  // Together with the four prefix checks, this total shows that each broken object gave exactly
  // one warning and that nothing else was reported.
  EXPECT_EQ(p.Warnings.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(ListingDepth, RecoveryCloud, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("OneLevel") : std::string("Deep"); });

TEST(RecoveryLocal, DescriptionSourcesWhenThereAreNoManifests) {
  base::testing::TempDir tmp("recovery-desc");
  const std::string repo = (tmp.path() / "repo").string();
  ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(repo, "devA", "pw").ok());
  // Four entries that should give two sources: the second has no name, the third has no path and
  // is dropped, and the fourth repeats the first.
  WriteText(repo + "/.tarnel-backup/REPO.json",
            R"({"version":1,"sources":[{"path":"/home/u/Docs","name":"Docs"},{"path":"/srv/x","name":""},)"
            R"({"path":"","name":"nowhere"},{"path":"/home/u/Docs","name":"Docs"}]})");
  RecoveryDataDir b;
  auto p = b.Recover(repo, "pw");
  ASSERT_EQ(p.Status, "completed");
  EXPECT_EQ(p.Warnings, std::vector<std::string>{"snapshot manifests not found, recovering sources from REPO.json"});
  EXPECT_EQ(p.SourcesRecovered, 2);
  EXPECT_EQ(b.Rows("sources"), 2);
  EXPECT_EQ(b.Rows("snapshots"), 0);
  auto x = b.sources->GetByPath(b.ctx, "/srv/x");
  ASSERT_TRUE(x.ok() && x->has_value());
  // With no name in the description, the last component of the path is used: "/srv/x" becomes "x".
  EXPECT_EQ((*x)->Name, "x");
  // The password is still put to use without any manifests: the key is stored and the repository
  // is recorded as encrypted.
  EXPECT_TRUE(b.keys->HasKey(b.ctx, repo));
  auto rec = b.repos->GetByPath(b.ctx, repo);
  ASSERT_TRUE(rec.ok() && rec->has_value());
  EXPECT_TRUE((*rec)->Encrypted);

  // No manifests and no description: done at once, nothing registered.
  const std::string bare = (tmp.path() / "bare").string();
  ASSERT_TRUE(ombrel::simple::InitRepo(bare, "devA").ok());
  auto none = b.Recover(bare);
  EXPECT_EQ(none.Status, "completed");
  EXPECT_EQ(none.TotalSnapshots, 0);
  EXPECT_EQ(none.SourcesRecovered, 0);
  EXPECT_FALSE(b.repos->GetByPath(b.ctx, bare)->has_value());
}

TEST(RecoveryLocal, PinsAndNotesComeBackFromTheRegistryOnce) {
  WrittenRepo w;
  // The registry refers to snapshots by time in microseconds, so the manifest's text time is
  // converted first.
  const int64_t t0 = base::ParseRFC3339(w.manifests[0]->Timestamp)->UnixMicro();
  auto reg = ombrel::simple::LoadSourceRegistry(w.repo + "/.tarnel-backup", "devA/11");
  // The backup may have left no registry for this source. A fresh one then needs the cloud id,
  // which ties it to the source.
  if (!reg.ok()) {
    ombrel::simple::SourceRegistry fresh;
    fresh.CloudID = "devA/11";
    reg = fresh;
  }
  // The pin is written with a zero where the note below has 77. The note's time must come back as
  // it is, whereas the pin must end up with a creation time above zero.
  reg->Pins.push_back({"/old/repo", t0, "keep", 0});
  reg->Notes.push_back({"/old/repo", t0, "note text", "", "ai", 77, "devA", "A"});
  ASSERT_TRUE(ombrel::simple::SaveSourceRegistry(w.repo + "/.tarnel-backup", *reg).ok());
  RecoveryDataDir b;
  ASSERT_EQ(b.Recover(w.repo).Status, "completed");
  // The second run reads the same registry again; one pin and one note afterwards show that
  // entries already present are not added twice.
  ASSERT_EQ(b.Recover(w.repo).Status, "completed");
  auto docs = b.sources->GetByPath(b.ctx, w.docs);
  ASSERT_TRUE(docs.ok() && docs->has_value());
  auto pins = b.pins->List(b.ctx, (*docs)->ID, "");
  ASSERT_TRUE(pins.ok());
  ASSERT_EQ(pins->size(), 1u);
  // The repository path is kept as the registry has it and is not rewritten to the path being
  // recovered.
  EXPECT_EQ((*pins)[0].RepoPath, "/old/repo");
  EXPECT_EQ((*pins)[0].Note, "keep");
  EXPECT_GT((*pins)[0].CreatedAt, 0);
  auto notes = b.notes->List(b.ctx, (*docs)->ID);
  ASSERT_TRUE(notes.ok());
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].Content, "note text");
  EXPECT_EQ((*notes)[0].CreatedAt, 77);
  EXPECT_EQ((*notes)[0].AuthorName, "A");
}

TEST(RecoveryDetect, RootThenRealMountsThenHomeSubfolders) {
  base::testing::TempDir tmp("recovery-detect");
  const fs::path disk = tmp.path() / "disk";
  const fs::path proc = tmp.path() / "procfs";
  const fs::path home = tmp.path() / "home";
  // The process file system folder also gets a marker, so only its file system type can exclude
  // it. The home folder itself has one too but is not expected in the result, as only its
  // subfolders are looked at. "Plain" has no marker.
  for (const auto& d : {disk / ".tarnel-backup", proc / ".tarnel-backup", home / ".tarnel-backup",
                        home / "Backups/.tarnel-backup", home / "Shared/.tarnel-backup", home / "Plain"}) {
    fs::create_directories(d);
  }
  // Only this repository has a key file, which is what sets the last flag in its expected entry.
  WriteText(disk / ".tarnel-backup/repo.key", "QEK\x01");
  WriteText(home / "notes.txt", "x");
  // A kernel file system and a memory one hold no repositories to offer; a
  // mounted home subfolder is reported once, where its mount comes.
  const std::string mountinfo = base::Format(
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / %s rw - proc proc rw\n"
      "24 22 8:17 / %s rw,relatime - ext4 /dev/sdb1 rw\n"
      "25 22 0:30 / %s rw - tmpfs tmpfs rw\n"
      "26 22 8:33 / %s rw - xfs /dev/sdc1 rw\n",
      proc.string(), disk.string(), (home / "Backups").string(), (home / "Shared").string());
  RecoveryDataDir b;
  auto deps = b.Deps();
  // The table is captured by value, so the function stays valid however long the service keeps it.
  deps.MountTable = [mountinfo]() -> base::Result<std::vector<platform::MountEntry>> {
    return platform::ParseMountInfo(mountinfo);
  };
  deps.HomeDir = home.string();
  auto svc = NewRecoveryService(std::move(deps));
  // The order is part of the contract. The disk and "Shared" come from the mount table in its own
  // order. "Backups" is skipped there as a memory file system, but is then found as an ordinary
  // subfolder of home, so it comes last. "Shared" is not listed again in that step.
  const std::vector<recovery::DetectedRepo> want = {
      {disk.string(), true, true},
      {(home / "Shared").string(), true, false},
      {(home / "Backups").string(), true, false},
  };
  // "/" would come first; this machine's root holds no repository.
  ASSERT_FALSE(fs::exists("/.tarnel-backup"));
  EXPECT_EQ(svc->DetectLocalRepos(b.ctx), want);
}

}  // namespace
}  // namespace tarnel::services
