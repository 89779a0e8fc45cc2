#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::retention {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using base::testing::CaptureLog;

constexpr const char* kHost = "host-a";
constexpr const char* kOwnDevice = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherDevice = "fedcba9876543210fedcba9876543210";

// Sets the process time zone (a POSIX TZ text, no zone files needed) and
// puts the previous one back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) : env_("TZ", tz) { tzset(); }

 private:
  struct Reread {
    ~Reread() { tzset(); }
  };
  Reread reread_;  // destroyed last, once env_ has put TZ back
  base::testing::ScopedEnv env_;
};

// Microseconds of a local wall-clock time in the current zone.
int64_t LocalMicros(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1'000'000;
}

std::string Hash(char c) { return std::string(64, c); }

std::string ReadText(const std::string& path) { return base::testing::ReadFileText(path); }

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class RetentionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(tdb.db, nullptr);
    dataDir = (tdb.dir.path() / "data").string();
    fs::create_directories(dataDir);
    WriteText(dataDir + "/device_id", std::string(kOwnDevice) + "\n");
    sources = sqlite::NewSourceRepo(tdb.db);
    notes = sqlite::NewSnapshotNoteRepo(tdb.db);
    pins = sqlite::NewPinRepo(tdb.db);
    configRepo = sqlite::NewConfigRepo(tdb.db, Key());
    backends = sqlite::NewCloudBackendRepo(tdb.db, Key());
    receive = sqlite::NewReceiveRepoSQLite(tdb.db);
    locks = NewRepoOpLocks(clock);
  }

  static sqlite::MachineKeyFunc Key() {
    return [] { return base::SecretBytes(base::Bytes(32, 7)); };
  }

  ServiceDeps Deps() {
    ServiceDeps d;
    d.sourceRepo = sources;
    d.snapshotRepo = sqlite::NewSnapshotRepo(tdb.db);
    d.pinRepo = pins;
    d.snapshotNoteRepo = notes;
    d.cloudBackendRepo = backends;
    d.backendFactory = factory;
    d.configRepo = configRepo;
    d.receiveRepos = receive;
    d.repoOpLocks = locks;
    d.clock = clock;
    d.dataDir = dataDir;
    d.hostname = [] { return std::string(kHost); };
    return d;
  }
  std::shared_ptr<RetentionService> Service() { return std::make_shared<RetentionService>(bg, Deps()); }

  int64_t AddSource(const std::string& cloudID, const std::vector<std::string>& repos = {}) {
    source::Source s;
    s.Path = "/home/u/" + cloudID;
    s.Name = cloudID;
    s.CloudID = cloudID;
    s.DeviceID = cloudID.substr(0, cloudID.find('/'));
    s.Enabled = true;
    EXPECT_TRUE(sources->Create(bg, &s).ok());
    if (!repos.empty()) EXPECT_TRUE(sources->SetRepoPaths(bg, s.ID, repos).ok());
    return s.ID;
  }

  // A cloud backend record; answers its repository path for `folder`.
  std::string AddBackend(const std::string& name, const std::string& folder, int64_t* id = nullptr) {
    repository::CloudBackend b;
    b.Type = "s3";
    b.Name = name;
    b.Config.Type = "s3";
    b.Config.Bucket = "bucket";
    EXPECT_TRUE(backends->Create(bg, &b).ok());
    if (id) *id = b.ID;
    return repository::FormatCloudPath(b.ID, folder);
  }

  // A manifest written by the engine at unix second `secs` with one file of
  // two chunks and one file stored whole; answers its path.
  std::string SaveManifest(const std::string& metaDir, const std::string& cloudID, const std::string& device,
                           int64_t secs, char fill = 'a') {
    base::FakeClock at(base::Time::FromUnix(secs, 0));
    auto m = ombrel::simple::NewManifest(1, cloudID, "docs", "/home/u/docs", device, at);
    ombrel::simple::FileEntry big;
    big.Name = "big.bin";
    big.ContentHash = Hash('f');
    big.Size = 300;
    big.Chunks = {{Hash(fill), 100}, {Hash(static_cast<char>(fill + 1)), 200}};
    m->AddFile(big);
    ombrel::simple::FileEntry small;
    small.Name = "sub/small.txt";
    small.ContentHash = Hash(static_cast<char>(fill + 2));
    small.Size = 5;
    m->AddFile(small);
    auto saved = ombrel::simple::SaveManifestWithKey(metaDir, *m, {}, at);
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message());
    return saved.ok() ? *saved : "";
  }

  void SaveRegistry(const std::string& metaDir, const std::string& cloudID, const std::string& host) {
    ombrel::simple::SourceRegistry reg;
    reg.CloudID = cloudID;
    reg.Name = cloudID;
    reg.Hostname = host;
    reg.DeviceID = cloudID.substr(0, cloudID.find('/'));
    ASSERT_TRUE(ombrel::simple::SaveSourceRegistry(metaDir, reg).ok());
  }

  services::testing::TestDB tdb;
  std::string dataDir;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Now());
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotNoteRepo> notes;
  std::shared_ptr<snapshot::PinRepo> pins;
  std::shared_ptr<config::ConfigRepo> configRepo;
  std::shared_ptr<repository::CloudBackendRepo> backends;
  std::shared_ptr<peer::ReceiveRepoRepo> receive;
  std::shared_ptr<RepoOpLocker> locks;
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory = std::make_shared<cloud::testing::FakeBackendFactory>();
};

snapshot::Snapshot Snap(int64_t id, int64_t micros, int64_t newBytes = 0) {
  snapshot::Snapshot s;
  s.ID = id;
  s.Timestamp = micros;
  s.NewBytes = newBytes;
  return s;
}

// --- The keep set of the worked example ---

class RetentionCoreDoneWhen : public RetentionFixture {};

TEST_F(RetentionCoreDoneWhen, WorkedExampleKeepSet) {
  ScopedTZ tz("CST-8");
  // Wednesday 17 June 2026, 12:30 local; the day before is in the same ISO
  // week, month and year.
  clock->Set(base::Time::FromUnixMicro(LocalMicros(2026, 6, 17, 12, 30)));
  const std::vector<snapshot::Snapshot> all = {
      Snap(5, LocalMicros(2026, 6, 17, 12, 10)), Snap(4, LocalMicros(2026, 6, 17, 11, 20)),
      Snap(3, LocalMicros(2026, 6, 17, 11, 5), 700), Snap(2, LocalMicros(2026, 6, 16, 18, 0)),
      Snap(1, LocalMicros(2026, 6, 16, 17, 0))};
  // The minimum count lives in the configuration mirror, not in the
  // sources table: these sources are held in memory.
  auto mem = std::make_shared<source::testing::FakeSourceRepo>();
  source::Source plainSrc;
  plainSrc.ID = 1;
  plainSrc.CloudID = "d1/1";
  mem->Add(plainSrc);
  source::Source fiveSrc = plainSrc;
  fiveSrc.ID = 2;
  fiveSrc.CloudID = "d1/2";
  fiveSrc.RetentionMinCount = 5;
  mem->Add(fiveSrc);
  const int64_t plain = 1, five = 2;
  ServiceDeps deps = Deps();
  deps.sourceRepo = mem;
  auto svc = std::make_shared<RetentionService>(bg, deps);
  auto r = svc->planRetention(bg, plain, "smart", "", all);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& reasons = r->decision.reasons;
  EXPECT_EQ(reasons.at(5), "keep_all(1h)[2026-06-17 12:10:00]");
  EXPECT_EQ(reasons.at(4),
            "hourly[2026-06-17 11:20:00],daily[2026-06-17 11:20:00],weekly[2026-06-17 11:20:00],"
            "monthly[2026-06-17 11:20:00],yearly[2026-06-17 11:20:00]");
  EXPECT_EQ(reasons.at(2), "hourly[2026-06-16 18:00:00],daily[2026-06-16 18:00:00]");
  EXPECT_EQ(reasons.at(1), "hourly[2026-06-16 17:00:00]");
  EXPECT_EQ(reasons.count(3), 0u);
  EXPECT_EQ(r->plan.toDelete, std::vector<int64_t>{LocalMicros(2026, 6, 17, 11, 5)});
  EXPECT_EQ(r->plan.estimatedBytesFreed, 700);

  auto topped = svc->planRetention(bg, five, "smart", "", all);
  ASSERT_TRUE(topped.ok());
  EXPECT_TRUE(topped->plan.toDelete.empty());
  EXPECT_EQ(topped->decision.reasons.at(3), "min_count(5)[2026-06-17 11:05:00]");

  auto custom = svc->planRetention(bg, plain, "custom", "{}", all);
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->decision.reasons.at(5), "min_count(1)[2026-06-17 12:10:00]");
  EXPECT_EQ(custom->plan.toDelete.size(), 4u) << "every other snapshot goes, the newest stays";
}

// --- The deletion lock over a restart ---

TEST_F(RetentionCoreDoneWhen, DeletionLockSurvivesRestart) {
  auto first = Service();
  EXPECT_FALSE(first->IsRansomwareLocked());
  ASSERT_TRUE(first->SetRansomwareLock(bg, true).ok());
  EXPECT_EQ(*configRepo->Get(bg, kDeletionLockKey), "1");
  auto restarted = Service();
  EXPECT_TRUE(restarted->IsRansomwareLocked());
  ASSERT_TRUE(restarted->SetRansomwareLock(bg, false).ok());
  EXPECT_FALSE(restarted->IsRansomwareLocked());
  EXPECT_FALSE(Service()->IsRansomwareLocked());
}

// --- Local removal in a zone east of UTC ---

TEST_F(RetentionCoreDoneWhen, LocalRemovalByInstant) {
  ScopedTZ tz("CST-8");
  const std::string repo = (tdb.dir.path() / "repo").string();
  const std::string meta = ombrel::simple::MetaDir(repo);
  const int64_t id = AddSource("d1/7");
  const std::string path = SaveManifest(meta, "d1/7", "d1", 1'700'000'000);
  const std::string next = SaveManifest(meta, "d1/7", "d1", 1'700'000'001);
  WriteText(path + ".sha256", Hash('0'));

  auto svc = Service();
  ASSERT_TRUE(svc->removeManifestFile(bg, repo, id, 1'700'000'000'123'456).ok());
  const std::string trash = meta + "/trash/d1/7/" + fs::path(path).filename().string();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(trash));
  EXPECT_TRUE(fs::exists(trash + ".sha256")) << "the sidecar moves with its manifest";
  EXPECT_TRUE(fs::exists(next)) << "the next second's manifest stays";
}

// --- Cloud removal records its blobs first ---

TEST_F(RetentionCoreDoneWhen, CloudRemovalRecordsDirective) {
  int64_t backendID = 0;
  const std::string repo = AddBackend("b1", "repo1", &backendID);
  const int64_t id = AddSource("d1/3");
  auto backend = factory->BackendFor("b1", "repo1");
  const std::string local =
      SaveManifest((tdb.dir.path() / "m").string() + "/.tarnel-backup", "d1/3", "d1", 1'700'000'000);
  const std::string dir = ".tarnel-backup/manifests/d1/3/";
  backend->SetObject(dir + "1700000000_d1.alive.json.zst", R"({"version":1,"hashes":["x"]})");
  backend->SetObject(dir + "1700000000_d1.json.zst", ReadText(local));
  backend->SetObject(dir + "1700000000_d1.json.zst.sha256", "sum");
  backend->SetObject(".tarnel-backup/alive/d1/3.json.zst", "stale");

  auto svc = Service();
  ASSERT_TRUE(svc->removeManifestFile(bg, repo, id, 1'700'000'000'123'456).ok());
  EXPECT_EQ(backend->Object(".tarnel-backup/trash/d1/3/1700000000_d1.json.zst"), ReadText(local));
  EXPECT_EQ(backend->Object(".tarnel-backup/trash/d1/3/1700000000_d1.alive.json.zst"),
            R"({"version":1,"hashes":["x"]})");
  EXPECT_FALSE(backend->Object(dir + "1700000000_d1.json.zst"));
  EXPECT_FALSE(backend->Object(dir + "1700000000_d1.alive.json.zst"));
  EXPECT_TRUE(backend->Object(dir + "1700000000_d1.json.zst.sha256")) << "the sidecar stays";
  EXPECT_FALSE(backend->Object(".tarnel-backup/alive/d1/3.json.zst")) << "alive files invalidated";

  auto d = svc->loadLocalGCDirectives(std::to_string(backendID));
  ASSERT_TRUE(d.ok() && d->has_value());
  ASSERT_EQ((*d)->Entries.size(), 1u);
  const auto& e = (*d)->Entries[0];
  EXPECT_EQ(e.SnapshotTime, 1'700'000'000'123'456);
  EXPECT_EQ(e.DeviceID, "d1");
  std::vector<std::string> hashes = e.Hashes;
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, (std::vector<std::string>{Hash('a'), Hash('b'), Hash('c')}));
  EXPECT_EQ(e.Sizes, (std::map<std::string, int64_t>{{Hash('a'), 100}, {Hash('b'), 200}, {Hash('c'), 5}}));

  // Unreadable manifest, no alive index: nothing changes.
  backend->SetObject(dir + "1700000100_d1.json.zst", "x");
  backend->Fail("get", dir + "1700000100_d1.json.zst", "connection reset");
  const auto before = backend->Keys();
  const std::string directiveBefore = ReadText(svc->gcDirectivesPath(std::to_string(backendID)));
  ASSERT_TRUE(svc->removeManifestFile(bg, repo, id, 1'700'000'100'000'000).ok());
  EXPECT_EQ(backend->Keys(), before);
  EXPECT_EQ(ReadText(svc->gcDirectivesPath(std::to_string(backendID))), directiveBefore);
}

// --- Orphan folders of other devices wait ---

TEST_F(RetentionCoreDoneWhen, OrphanFoldersOfOtherDevicesWait) {
  const std::string repo = (tdb.dir.path() / "repo").string();
  const std::string meta = ombrel::simple::MetaDir(repo);
  const std::string own = std::string(kOwnDevice) + "/1";
  AddSource(own, {repo});
  SaveManifest(meta, own, kOwnDevice, 1'700'000'000);
  // A clone with this host name but another device id, written an hour ago.
  const std::string clone = std::string(kOtherDevice) + "/2";
  const std::string cloneFile = SaveManifest(meta, clone, kOtherDevice, 1'700'000'000);
  SaveRegistry(meta, clone, kHost);
  clock->Set(base::Now().Add(std::chrono::hours(1)));
  // This installation's own removed source.
  const std::string gone = std::string(kOwnDevice) + "/3";
  const std::string goneFile = SaveManifest(meta, gone, kOwnDevice, 1'700'000'000);
  SaveRegistry(meta, gone, kHost);
  // A peer's receive repository: nothing in it is known here.
  const std::string received = (tdb.dir.path() / "received").string();
  const std::string receivedMeta = ombrel::simple::MetaDir(received);
  const std::string receivedFile = SaveManifest(receivedMeta, std::string(kOwnDevice) + "/9", kOwnDevice, 1);
  SaveRegistry(receivedMeta, std::string(kOwnDevice) + "/9", kHost);
  peer::ReceiveRepo rr;
  rr.Path = received + "/";
  rr.Name = "from peer";
  ASSERT_TRUE(receive->Create(bg, &rr).ok());

  SafetyParams force = DefaultSafetyParams();
  force.Force = true;
  auto svc = Service();
  svc->cleanOrphanManifests(bg, repo, force);
  svc->cleanOrphanManifests(bg, received, force);
  EXPECT_TRUE(fs::exists(cloneFile)) << "another device's folder keeps its grace period";
  EXPECT_FALSE(fs::exists(goneFile));
  EXPECT_TRUE(fs::exists(meta + "/trash/" + gone + "/" + fs::path(goneFile).filename().string()));
  EXPECT_TRUE(fs::exists(receivedFile)) << "a receive repository is never cleaned";
}

}  // namespace
}  // namespace tarnel::retention
