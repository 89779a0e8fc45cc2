// The road from a backup to cloud repositories and back, through the
// services the core init builds, against the fixtures' real servers
// (s3rver, sshd, Apache with mod_dav): a restore names a cloud repository
// and reads it (the local one gone), a backend whose host does not resolve
// at start survives the start-up's clean-up, a server that is down for a
// moment leaves a pending sync that the patrol's retry completes, a key
// mismatch says so and queues nothing, and a WebDAV repository may live in
// a folder that does not exist yet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/app/container.h"
#include "pkg/app/container_builder.h"
#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/deferred.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/patrol/patrol.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/services/backup/backup_cloud_sync.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/infra/sqlite/db.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One server of each kind for the program.
fixtures::S3Server& S3() {
  // The server starts at the first call and the static keeps the outcome for the whole program, so
  // later calls share it. A failed start is kept too: each later call throws the same message
  // again without a new attempt.
  static auto s = fixtures::StartS3Server();
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return **s;
}
fixtures::SSHDServer& SSHD() {
  static auto s = fixtures::StartSSHD();
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return **s;
}
fixtures::WebDAVServer& DAV() {
  static auto s = fixtures::StartWebDAV();
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return **s;
}

// Each test gets a fresh data folder, database and container, while the three servers are shared.
// Tests therefore put their cloud folders under `run`, and read outcomes from the database, the
// activity log and the servers' own storage.
class CloudRoadDoneWhen : public ::testing::Test {
 protected:
  void SetUp() override {
    machinekey::Init(dir.path());
    fs::create_directories(dir.path() / "db");
    auto opened = initDatabase(dir.path());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db = *opened;
    auto made = app::initContainer(bg, dir.path(), db, event::NewBus());
    ASSERT_TRUE(made.ok()) << made.error().message();
    c = *made;
    // As the start-up does: encrypted manifests open with a stored key.
    ombrel::simple::SetManifestDecryptHook(services::manifestDecryptHook(c->KeyStore));
    ASSERT_TRUE(initCoreServices(bg, *c, dir.path().string()).ok());
  }
  void TearDown() override {
    // The hand-made uploader shares the container's stores, so it is closed before the services
    // are shut down. Both checks for null matter: gtest calls TearDown even when an assertion
    // ended SetUp early, and most tests make no uploader.
    if (uploader) uploader->Close();
    if (c) {
      Result r;
      r.Container = c;
      shutdownServices(r);
    }
    // The hook is set through a free function and not on the container, so it would outlast this
    // test and still refer to this container's key store when the next one begins.
    ombrel::simple::SetManifestDecryptHook(nullptr);
  }

  // Stores a backend under a name made unique by six characters of a UUID. The name goes into the
  // record and into its configuration, so the two agree; the ID comes back through the pointer
  // given to Create.
  int64_t AddBackend(repository::CloudBackendConfig cfg) {
    repository::CloudBackend b;
    b.Type = cfg.Type;
    b.Name = cfg.Name + " " + base::NewUUID().substr(0, 6);
    cfg.Name = b.Name;
    b.Config = cfg;
    EXPECT_TRUE(c->CloudBackendRepo->Create(bg, &b).ok());
    return b.ID;
  }
  // Registers the repository of a backend in the folder `base` (made by
  // the registration) and answers its path.
  std::string AddCloud(int64_t backendID, const std::string& base, const std::string& password = "") {
    auto r = c->RepositoryService->AddCloud(bg, backendID, base, password, !password.empty());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r->Path : "";
  }
  std::string AddLocal(const std::string& name, const std::string& password = "") {
    const std::string path = (work.path() / name).string();
    // The folder exists before it is registered. Unlike AddCloud, which answers an empty path on
    // failure, this one answers the path either way and leaves the failure to the EXPECT.
    fs::create_directories(path);
    auto r = c->RepositoryService->AddLocal(bg, path, password, !password.empty());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return path;
  }
  // A folder of files, one of them large enough to be chunked.
  fs::path MakeFiles(const std::string& name) {
    const fs::path folder = work.path() / "src" / name;
    fs::create_directories(folder / "sub");
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before a backup can read them.
    std::ofstream(folder / "a.txt") << "alpha " << name;
    std::ofstream(folder / "sub" / "b.txt") << "bravo in a sub folder";
    std::string big(3 << 20, '\0');
    uint32_t x = 12345;
    for (auto& ch : big) {
      // A fixed seed gives the same 3 MiB (3,145,728 bytes) on each run. The unsigned product
      // wraps modulo 2^32: the first step turns 12345 into 3554416254, and bits 16 to 23 of that
      // give the byte 0xdc. The lowest bits of such a generator repeat after short cycles, hence
      // the shift.
      x = x * 1103515245 + 12345;
      ch = static_cast<char>(x >> 16);
    }
    std::ofstream(folder / "big.bin", std::ios::binary) << big;
    return folder;
  }
  source::Source MakeSource(const fs::path& folder, const std::vector<std::string>& repos) {
    source::Source s;
    s.Path = folder.string();
    s.Name = folder.filename().string();
    s.Enabled = true;
    // Backup() below waits for exactly one snapshot of the source, so neither a schedule nor a
    // folder watch may add another.
    s.Schedule = "manual";
    s.Retention = "keep_all";
    s.WatchMode = "disabled";
    s.DeviceID = c->DeviceID;  // as the source service records it
    EXPECT_TRUE(c->SourceRepo->Create(bg, &s).ok());
    EXPECT_TRUE(c->SourceRepo->SetRepoPaths(bg, s.ID, repos).ok());
    // Read back from the store, so that the caller works with the record as saved, after its
    // repository paths were set.
    return **c->SourceRepo->GetByID(bg, s.ID);
  }
  // Answers an empty string when there is no row or the query fails, which the waiting callers
  // take as not settled yet. The column name is joined into the SQL because a placeholder can bind
  // only a value; the path is bound.
  std::string Target(const std::string& repo, const char* column = "status") {
    std::string out;
    (void)db->QueryRow(bg, std::string("SELECT ") + column + " FROM snapshot_targets WHERE repo_path = ?", {repo},
                       [&](const sqlite::Row& r) -> base::Status {
                         out = r.Text(0);
                         return base::Status();
                       });
    return out;
  }
  int64_t Count(const std::string& sql, sqlite::Args args = {}) { return db->CountOrZero(bg, sql, args); }
  // Counts the source's entries with this key among the up to 500 that the listing returns. A
  // failed listing counts as zero, so a wait simply polls again; `message` gets the text of the
  // last match in listing order.
  int64_t Activity(int64_t sourceID, const std::string& key, std::string* message = nullptr) {
    config::ListLogOptions o;
    o.SourceID = sourceID;
    o.Limit = 500;
    auto page = c->LogService->List(bg, o);
    int64_t n = 0;
    if (page.ok()) {
      for (const auto& e : page->Items) {
        if (e.MessageKey != key) continue;
        ++n;
        if (message) *message = e.Message;
      }
    }
    return n;
  }
  // Backs the source up and waits until every remote repository's target
  // has settled; answers the snapshot time.
  int64_t Backup(const source::Source& s, const std::vector<std::string>& remotes) {
    // The wait below wants a count of exactly 1, so this helper works once per source: after a
    // second snapshot the count would be 2 and the wait would run out.
    auto st = c->BackupService->BackupSource(bg, s.ID, "manual");
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] { return Count("SELECT COUNT(*) FROM snapshots WHERE source_id = ?", {s.ID}) == 1; }, 120s));
    for (const auto& r : remotes) {
      EXPECT_TRUE(base::testing::WaitUntil(
          [&] {
            // A failed target ends the wait as well, since one test takes the server down on
            // purpose. A caller that needs a good upload must check Target() itself.
            const auto t = Target(r);
            return t == "complete" || t == "failed";
          },
          180s))
          << r;
    }
    return Count("SELECT snapshot_time FROM snapshots WHERE source_id = ?", {s.ID});
  }
  restore::RestoreTask Restore(const source::Source& s, int64_t snapshotTime, const std::string& repo,
                               const fs::path& dest) {
    restore::RestoreRequest req;
    req.SourceID = s.ID;
    req.SnapshotTime = snapshotTime;
    req.RepoPath = repo;
    req.DestPath = dest.string();
    // The task runs on after this call, so its state is polled. `got` keeps the last progress
    // read, with its errors and file count, and a failed task is returned like a completed one for
    // the caller to judge.
    auto t = c->RestoreService->StartTask(bg, req);
    EXPECT_TRUE(t.ok());
    restore::RestoreTask got;
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] {
          auto p = c->RestoreService->GetProgress(bg, t->ID);
          if (!p.ok()) return false;
          got = *p;
          return got.Status == "completed" || got.Status == "failed";
        },
        180s));
    return got;
  }
  // Gives a test direct access to a repository's storage, past the services, so that it can remove
  // a blob they still count on.
  std::shared_ptr<cloud::Backend> Open(const std::string& repo) {
    auto b = cloud::CreateBackendFromCloudPath(bg, c->CloudBackendRepo, c->BackendFactory.get(), repo, "");
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
  static void ExpectSameTree(const fs::path& want, const fs::path& got) {
    int files = 0;
    // The walk follows the source tree, so a missing or changed file is caught but an extra one in
    // `got` is not. The final count of 3 (a.txt, sub/b.txt and big.bin) keeps an empty source tree
    // from passing.
    for (const auto& e : fs::recursive_directory_iterator(want)) {
      if (!e.is_regular_file()) continue;
      const fs::path rel = fs::relative(e.path(), want);
      ++files;
      ASSERT_TRUE(fs::exists(got / rel)) << rel;
      EXPECT_EQ(base::testing::ReadFileText(got / rel), base::testing::ReadFileText(e.path())) << rel;
    }
    EXPECT_EQ(files, 3);
  }
  // An uploader over the container's stores, as the backup service holds
  // one, for driving one upload by hand.
  std::shared_ptr<services::CloudUploader> NewUploader() {
    // The stores, locks and event bus are the container's own, so what this uploader records shows
    // up in Count() and Activity(). The caller keeps it in `uploader` for TearDown to close.
    services::CloudUploaderDeps u;
    u.Pass.DataDir = c->DataDir;
    u.Pass.DeviceID = c->DeviceID;
    u.Pass.PeerRepo = c->PeerRepo;
    u.Pass.CloudBackendRepo = c->CloudBackendRepo;
    u.Pass.BackendFactory = c->BackendFactory;
    u.Pass.SourceRepo = c->SourceRepo;
    u.Pass.KeyStore = c->KeyStore;
    u.Pass.LogService = c->LogService;
    u.SnapshotRepo = c->SnapshotRepo;
    u.PendingSyncRepo = c->PendingSyncRepo;
    u.RepositoryRepo = c->RepositoryRepo;
    u.RepoOpLocks = c->RepoOpLocks;
    u.Events = c->Events;
    return std::make_shared<services::CloudUploader>(std::move(u));
  }

  // Members are destroyed in reverse order, so the container and the database go before the
  // folders they use, and HOME is put back before its temporary folder is removed.
  base::testing::TempDir dir{"tarnel-cloudroad"};        // the server's data folder
  base::testing::TempDir work{"tarnel-cloudroad-work"};  // sources, repositories, restores
  base::testing::TempDir home{"tarnel-cloudroad-home"};
  base::testing::ScopedEnv homeEnv{"HOME", home.path().c_str()};
  base::testing::ScopedEnv ping{"TARNEL_TELEMETRY", "0"};
  base::testing::ScopedEnv discovery{"TARNEL_PEER_DISCOVERY", "0"};
  base::testing::ScopedEnv internal{"TARNEL_ALLOW_INTERNAL_ENDPOINTS", "1"};
  const base::Context bg = base::Context::Background();
  // Keeps the folders of different tests apart on the shared servers; gtest makes a new fixture
  // object, and so a new value, for each test.
  const std::string run = "road-" + base::NewUUID().substr(0, 8);
  std::shared_ptr<sqlite::DB> db;
  std::shared_ptr<app::Container> c;
  std::shared_ptr<services::CloudUploader> uploader;
};

TEST_F(CloudRoadDoneWhen, RestoreFromNamedCloudRepo) {
  const std::string local = AddLocal("local");
  const std::string s3 = AddCloud(AddBackend(S3().BackendConfig()), run + "-s3");
  ASSERT_TRUE(DAV().MakeFolder(run).ok());
  const std::string dav = AddCloud(AddBackend(DAV().BackendConfig()), run + "/dav");
  const fs::path files = MakeFiles("docs");
  auto s = MakeSource(files, {local, s3, dav});
  const int64_t t = Backup(s, {s3, dav});
  ASSERT_GT(t, 0);
  // Backup() also returns after a failed upload, so both copies are confirmed here before the
  // local one is destroyed.
  ASSERT_EQ(Target(s3), "complete");
  ASSERT_EQ(Target(dav), "complete");

  // The disk of the local repository died.
  fs::remove_all(local);
  for (const auto& repo : {s3, dav}) {
    SCOPED_TRACE(repo);
    const fs::path dest = work.path() / ("out-" + std::to_string(&repo == &s3 ? 1 : 2));
    auto task = Restore(s, t, repo, dest);
    ASSERT_EQ(task.Status, "completed") << (task.Errors.empty() ? "" : task.Errors[0].Error);
    EXPECT_EQ(task.RestoredFiles, 3);
    // The task must still name the repository that was asked for, which shows that no other was
    // put in its place.
    EXPECT_EQ(task.Request.RepoPath, repo);
    ExpectSameTree(files, dest);

    // Browsing and reading a file go to the cloud copy the same way.
    snapshot::BrowseRequest br;
    br.SourceID = s.ID;
    br.RepoPath = repo;
    br.SnapshotTime = t;
    br.DirPath = "sub";
    auto page = c->SnapshotService->BrowseDirectory(bg, br);
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_TRUE(page->Entries.has_value());
    ASSERT_EQ(page->Entries->size(), 1u) << page->Status;
    EXPECT_EQ((*page->Entries)[0].Name, "b.txt");
    EXPECT_EQ(page->ShownSnapshotTime, 0);
    auto big = c->SnapshotService->ReadFileContent(bg, s.ID, repo, t, "big.bin");
    ASSERT_TRUE(big.ok()) << big.error().message();
    EXPECT_EQ(base::AsString(*big), base::testing::ReadFileText(files / "big.bin"));
  }

  // A blob removed from S3 fails the restore from S3, naming it; the
  // WebDAV copy still serves (no other repository stands in for S3).
  auto b = Open(s3);
  auto blobs = b->List(bg, "qz/");
  ASSERT_TRUE(blobs.ok());
  std::vector<std::string> keys;
  std::vector<std::string> todo = {"qz/"};
  while (!todo.empty()) {
    auto l = b->List(bg, todo.back());
    todo.pop_back();
    ASSERT_TRUE(l.ok());
    for (const auto& o : *l) (o.Key.back() == '/' ? todo : keys).push_back(o.Key);
  }
  ASSERT_FALSE(keys.empty());
  const std::string gone = keys.front();
  ASSERT_TRUE(b->Delete(bg, gone).ok());
  (void)b->Close();
  // The file name without its extension serves as the hash, and its first eight characters are
  // enough for a match, so an error that shortens the hash still counts. One error among several
  // may carry it.
  std::string hash = fs::path(gone).stem().string();
  auto failed = Restore(s, t, s3, work.path() / "out-missing");
  EXPECT_EQ(failed.Status, "failed");
  ASSERT_FALSE(failed.Errors.empty());
  bool named = false;
  for (const auto& e : failed.Errors) named = named || e.Error.find(hash.substr(0, 8)) != std::string::npos;
  EXPECT_TRUE(named) << failed.Errors[0].Error;
  EXPECT_EQ(Restore(s, t, dav, work.path() / "out-dav-again").Status, "completed");
}

TEST_F(CloudRoadDoneWhen, BackendKeptWhenStartUpRegistrationFails) {
  auto cfg = S3().BackendConfig();
  // The top-level domain .invalid is reserved and never resolves, so the registration fails on any
  // network.
  cfg.Endpoint = "http://tarnel-no-such-host.invalid:9000";
  cfg.BasePath = run;
  const int64_t id = AddBackend(cfg);
  base::testing::CaptureLog log;
  startRepairs(bg, DeferredArgs{c, dir.path(), "0.1.67", 0, base::Now()});
  auto left = c->CloudBackendRepo->GetByID(bg, id);
  ASSERT_TRUE(left.ok());
  // A good result with an empty optional means that the row is gone, which is different from a
  // failed query; hence the two checks.
  ASSERT_TRUE(left->has_value()) << "the backend was removed";
  EXPECT_FALSE((*left)->Config.SecretKey.empty()) << "its credentials stay";
  EXPECT_EQ(log.Count("level=ERROR msg=\"failed to migrate cloud backend\""), 1u);
  EXPECT_EQ(log.Count("removed orphan cloud backend"), 0u);

  // The network is up at the next start: the backend gets its repository.
  repository::CloudBackend b = **left;
  // `b` is a copy of the stored record, so the ID and credentials stay as they were and only the
  // endpoint changes.
  b.Config.Endpoint = S3().endpoint();
  ASSERT_TRUE(c->CloudBackendRepo->Update(bg, b).ok());
  startRepairs(bg, DeferredArgs{c, dir.path(), "0.1.67", 0, base::Now()});
  // The repository's path is built from the backend's ID and its base folder, which was set to
  // `run` above.
  auto repo = c->RepositoryRepo->GetByPath(bg, repository::FormatCloudPath(id, run));
  ASSERT_TRUE(repo.ok());
  EXPECT_TRUE(repo->has_value());
  EXPECT_TRUE(c->CloudBackendRepo->GetByID(bg, id)->has_value());
}

TEST_F(CloudRoadDoneWhen, OpenFailureIsRetried) {
  auto& sshd = SSHD();
  fs::create_directories(home.path() / ".ssh");
  // A server on its own port is listed as "[host]:port key" in known_hosts. HOME points at the
  // temporary folder, so the user's own file is left alone, and the entry must be there before
  // AddCloud first connects.
  std::ofstream(home.path() / ".ssh" / "known_hosts")
      << "[" << sshd.host() << "]:" << sshd.port() << " " << sshd.hostKeyPublic() << "\n";
  const std::string local = AddLocal("local");
  const std::string sftp = AddCloud(AddBackend(sshd.BackendConfig()), sshd.root() + "/" + run);
  auto s = MakeSource(MakeFiles("docs"), {local, sftp});
  // The server is offline while the backup uploads.
  sshd.Kill();
  // Subscribed before the backup starts, so that the failure event is waiting in the queue when it
  // is read further down.
  auto failedQ = *c->Events->Subscribe(event::kCloudSyncFailed);
  Backup(s, {sftp});
  ASSERT_TRUE(sshd.Start().ok());
  EXPECT_EQ(Target(sftp), "failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_syncs WHERE repo_path = ?", {sftp}), 1);
  EXPECT_EQ(Activity(s.ID, "cloud_sync.backend_not_found"), 0);
  // The activity entry is polled for, as it need not be there yet when the target turns to failed.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return Activity(s.ID, "cloud_sync.failed") == 1; }));
  auto ev = failedQ->ReceiveFor(20s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(std::any_cast<event::CloudSyncFailedEvent>(*ev).PendingRetry);

  // The server is back: the patrol's retry brings the snapshot up.
  startPatrolService(bg, DeferredArgs{c, dir.path(), "0.1.67", 0, base::Now()});
  ASSERT_TRUE(c->PatrolService.Get());
  auto retried = c->PatrolService.Get()->RetryAllPendingSyncs(bg);
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return Target(sftp) == "complete"; }, 180s)) << Target(sftp);
  // Only rows still marked 'pending' count here, so a row that stays behind with another status
  // does not hold up the test.
  EXPECT_TRUE(base::testing::WaitUntil([&] {
    return Count("SELECT COUNT(*) FROM pending_syncs WHERE repo_path = ? AND status = 'pending'", {sftp}) == 0;
  }));
}

TEST_F(CloudRoadDoneWhen, KeyMismatchOutcome) {
  const std::string local = AddLocal("sealed", "local password");
  auto s = MakeSource(MakeFiles("docs"), {local});
  const int64_t t = Backup(s, {});
  ASSERT_GT(t, 0);
  // Registered after the backup, so the snapshot has not gone to the cloud yet and the upload by
  // hand below is its first.
  const std::string s3 = AddCloud(AddBackend(S3().BackendConfig()), run + "-sealed", "cloud password");
  ASSERT_TRUE(c->SourceRepo->SetRepoPaths(bg, s.ID, {local, s3}).ok());
  s = **c->SourceRepo->GetByID(bg, s.ID);
  // The snapshot time is a count of microseconds since the Unix epoch, while the manifest is
  // looked up by its RFC 3339 text in UTC, together with the source's engine ID.
  auto m =
      ombrel::simple::LoadManifestByTimestamp(ombrel::simple::MetaDir(local), services::engineCloudID(s, c->DeviceID),
                                              base::Time::FromUnixMicro(t).UTC().FormatRFC3339());
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The key unlocked for the local repository is not the one its blobs
  // were written with.
  base::SecretBytes wrong(base::Bytes(32, 0x5a));
  uploader = NewUploader();
  // Calling the uploader directly lets the test pass a key of its own choice, which BackupSource
  // has no argument for.
  uploader->UploadAll(s, **m, local, "mismatch", wrong, {s3});

  std::string message;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Activity(s.ID, "cloud_sync.decrypt_skipped", &message) == 1; }));
  EXPECT_NE(message.find("key mismatch: some blobs were encrypted with a different master key, re-unlock this repo "
                         "with the correct password"),
            std::string::npos)
      << message;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_syncs"), 0) << "a retry cannot mend a key mismatch";
  EXPECT_EQ(Activity(s.ID, "cloud_sync.failed"), 0);
}

TEST_F(CloudRoadDoneWhen, WebDAVNewBaseFolder) {
  // Neither the run's folder nor the one below it exists on the server.
  const std::string base = run + "/w1/nested";
  // Without this check a folder left on the server would let the test pass even if the
  // registration made none.
  ASSERT_FALSE(fs::exists(fs::path(DAV().root()) / run));
  const std::string dav = AddCloud(AddBackend(DAV().BackendConfig()), base);
  ASSERT_FALSE(dav.empty());
  // Looks at the server's own disk, not through WebDAV, and expects the repository's metadata
  // folder below the new nested path.
  EXPECT_TRUE(fs::is_directory(fs::path(DAV().root()) / base / ombrel::simple::kMetaDirName));
  const std::string local = AddLocal("local");
  auto s = MakeSource(MakeFiles("docs"), {local, dav});
  Backup(s, {dav});
  EXPECT_EQ(Target(dav), "complete");
}

}  // namespace
}  // namespace tarnel::bootstrap
