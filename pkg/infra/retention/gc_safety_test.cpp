// Safety of local garbage collection under crashes, concurrent backups,
// unreadable inputs and random histories. Every test ends with the
// invariant: every blob a manifest or a trashed manifest references exists
// and decodes to its hash.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/testing/faulty_blob_env.h"
#include "ombrel-core/simple/testing/faulty_dir_reader.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/retention/testing/child.h"
#include "pkg/infra/retention/testing/fixture.h"
#include "pkg/infra/retention/testing/gc_crash.h"
#include "pkg/infra/retention/testing/gc_invariant.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/platform/process.h"

namespace tarnel::retention {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using std::chrono::hours;
using std::chrono::minutes;
using testing::Child;
using testing::ExpectInvariant;
using testing::kOtherDevice;
using testing::kOwnDevice;
using testing::RetentionFixture;

const std::vector<std::string>& kPhases = testing::kGCPhases;
const std::vector<std::string>& kChildOutcomes = testing::kGCChildOutcomes;

// Sets a file's modification time `age` before `now` (whole seconds).
void SetMTime(const std::string& path, base::Time now, base::Duration age) {
  ASSERT_TRUE(testing::SetFileMTime(path, now.Add(-age))) << path;
}

class GCSafety : public RetentionFixture {
 public:
  using RetentionFixture::clock;
  using RetentionFixture::Deps;
  using RetentionFixture::SaveRegistry;

 protected:
  void SetUp() override {
    RetentionFixture::SetUp();
    logs = services::NewLogService(tdb.db);
    UseRepo((tdb.dir.path() / "repo").string());
    src1 = AddSource(id1, {repo});
    src2 = AddSource(id2, {repo});
  }
  void TearDown() override { logs->Close(); }

 public:
  void UseRepo(const std::string& path) {
    repo = path;
    meta = ombrel::simple::MetaDir(repo);
    store = ombrel::simple::NewLocalBlobStore(repo);
  }
  std::shared_ptr<RetentionService> Svc() {
    auto d = Deps();
    d.logService = logs;
    return std::make_shared<RetentionService>(bg, d);
  }
  static SafetyParams Params() {
    SafetyParams p = DefaultSafetyParams();
    p.MarginBetweenGC = base::Duration(0);
    p.SkipPostBackupCheck = true;
    return p;
  }

  // A plain blob of `plain`, stored as the engine stores a plaintext that
  // needs no frame, last written `age` before the fixture's clock; answers
  // its hash.
  std::string PutBlob(const std::string& plain, base::Duration age = hours(2)) {
    return testing::WritePlainBlob(*store, plain, clock->Now().Add(-age));
  }
  // A manifest of `cloudID` at unix second `secs` whose files reference the
  // hashes, one small file each; answers its path.
  std::string SaveManifestOf(const std::string& cloudID, int64_t secs, const std::vector<std::string>& hashes) {
    auto saved = testing::SaveManifestOfHashes(meta, cloudID, secs, hashes);
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message());
    return saved.ok() ? *saved : "";
  }
  // Moves a manifest into its source's trash as the engine does (stamped
  // with the current time).
  std::string TrashIt(const std::string& cloudID, const std::string& manifestPath) {
    auto st = ombrel::simple::TrashManifestFile(meta, cloudID, fs::path(manifestPath).filename().string());
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
    return (fs::path(meta) / "trash" / cloudID / fs::path(manifestPath).filename()).string();
  }
  std::set<std::string> BlobsOnDisk() {
    std::set<std::string> out;
    auto listed = store->List(bg, "");
    EXPECT_TRUE(listed.ok());
    if (listed.ok()) out.insert(listed->begin(), listed->end());
    return out;
  }
  std::vector<std::string> Env(const std::string& pauseAt = "") {
    std::vector<std::string> extra = {"GC_PAUSE_AT=" + pauseAt};
    return platform::WithEnv(platform::Environment(), extra);
  }
  std::string DBPath() const { return (tdb.dir.path() / "db" / "tarnel.db").string(); }
  std::unique_ptr<Child> StartCollector(const std::string& pauseAt = "") {
    auto c = std::make_unique<Child>(GC_CHILD_PATH,
                                     std::vector<std::string>{"retention_gc_child", "collect", dataDir, DBPath(), repo},
                                     Env(pauseAt));
    EXPECT_TRUE(c->ok()) << c->error();
    return c;
  }
  // A live backup lease of another device, as a backup on another computer
  // writes it.
  void WriteForeignLease(base::Time started, base::Time expires, const std::string& name = "") {
    maintenance::Lease l;
    l.DeviceID = kOtherDevice;
    l.Hostname = "host-b";
    l.Pid = 4242;
    l.Op = "backup";
    l.StartedAt = started;
    l.ExpiresAt = expires;
    ASSERT_TRUE(maintenance::NewLocalLeaseFiles(repo)
                    ->Write(name.empty() ? std::string(kOtherDevice) + "-00000000000000aa.json" : name,
                            base::AsBytes(maintenance::EncodeLease(l)))
                    .ok());
  }

  std::shared_ptr<services::logService> logs;
  std::string repo, meta;
  std::shared_ptr<ombrel::simple::LocalBlobStore> store;
  const std::string id1 = std::string(kOwnDevice) + "/1";
  const std::string id2 = std::string(kOwnDevice) + "/2";
  int64_t src1 = 0, src2 = 0;
};

// --- KillDuringCollection ---

// Blobs of the crash repository, half referenced, half orphans: with
// 20,000 the 28 runs take minutes under the sanitizers on a loaded
// machine, so CI runs 1,000 and GC_CRASH_BLOBS asks for more (the
// benchmark build runs 20,000: bench/retention_gc_crash_bench.cpp).
constexpr int kCrashBlobsCI = 1'000;
constexpr int kRandomKills = 20;

int CrashBlobs() {
  const char* n = std::getenv("GC_CRASH_BLOBS");
  return n != nullptr && std::atoi(n) >= 8 ? std::atoi(n) : kCrashBlobsCI;
}

// Collections killed at seeded random moments and at every phase
// boundary (testing/gc_crash.h) lose no referenced blob, keep the
// pending-GC markers, and leave the orphans to the next run.
TEST_F(GCSafety, KillDuringCollection) {
  testing::GCCrashSetup s;
  s.childPath = GC_CHILD_PATH;
  s.dataDir = dataDir;
  s.dbPath = DBPath();
  s.probeRepo = (tdb.dir.path() / "probe").string();
  s.repo = repo;
  s.id1 = id1;
  s.id2 = id2;
  auto svc = Svc();
  s.markPending = [&] {
    svc->writePendingGC(repo, src1);
    svc->writePendingGC(repo, src2);
  };
  s.pendingMarkers = [&] { return int{svc->hasPendingGC(repo, src1)} + int{svc->hasPendingGC(repo, src2)}; };
  s.now = clock->Now();
  s.blobs = CrashBlobs();
  s.randomKills = kRandomKills;
  if (const char* seed = std::getenv("GC_CRASH_SEED")) s.seed = std::strtoull(seed, nullptr, 0);
  SCOPED_TRACE("seed=" + std::to_string(s.seed));
  const auto out = testing::RunGCCrashScenario(s);
  std::printf("gc-crash: blobs=%d measured run %.2f s kills=%d referenced_missing=%lld\n", s.blobs, out.measuredSeconds,
              out.kills, static_cast<long long>(out.referencedMissing));
  std::string faults;
  for (const auto& f : out.faults) faults += f + "\n";
  EXPECT_TRUE(out.faults.empty()) << faults;
  EXPECT_EQ(out.referencedMissing, 0);
  EXPECT_EQ(out.kills, kRandomKills + static_cast<int>(kPhases.size()));
}

// --- KillDuringConcurrentBackup ---

// A folder of `files` files of seeded random bytes, a few larger than a
// chunk so that the backup cuts them.
void MakeTree(const fs::path& dir, int files, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < files; ++i) {
    const fs::path p = dir / ("d" + std::to_string(i % 8)) / ("file" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    const size_t size = i % 199 == 0 ? (5u << 20) : 1000 + static_cast<size_t>(rng() % 20000);
    std::string bytes(size, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary) << bytes;
  }
}

// Whether two folders hold the same files with the same bytes.
void ExpectSameTree(const fs::path& a, const fs::path& b) {
  std::map<std::string, std::string> left, right;
  for (auto* side : {&left, &right}) {
    const fs::path& root = side == &left ? a : b;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) (*side)[fs::relative(e.path(), root).string()] = testing::ReadText(e.path().string());
    }
  }
  EXPECT_EQ(left.size(), right.size());
  EXPECT_TRUE(left == right) << "the extracted files differ from the source";
}

TEST_F(GCSafety, KillDuringConcurrentBackup) {
  const fs::path first = tdb.dir.path() / "first", second = tdb.dir.path() / "second";
  MakeTree(first, 20, 1);
  MakeTree(second, 250, 2);
  auto engine = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "engine_cli");
    auto c = std::make_unique<Child>(ENGINE_CLI_PATH, args, platform::Environment());
    EXPECT_TRUE(c->ok()) << c->error();
    return c;
  };
  {
    auto b = engine({"backup", first.string(), repo, "--source-id", "1"});
    b->Drain();
    ASSERT_TRUE(b->Wait().Success()) << b->output();
  }
  const auto before = BlobsOnDisk();
  ASSERT_FALSE(before.empty());

  // The backup of another computer: its lease, then its run, killed once
  // it has written blobs but no manifest.
  const base::Time leaseStart = clock->Now().Add(-minutes(1));
  WriteForeignLease(leaseStart, clock->Now().Add(minutes(29)));
  {
    auto b = engine({"backup", second.string(), repo, "--source-id", "2", "--workers", "2"});
    ASSERT_TRUE(b->ok());
    while (BlobsOnDisk().size() < before.size() + 5) {
      ASSERT_FALSE(b->Ended()) << "the backup ended before it could be killed: " << b->output();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling the condition
    }
    b->Kill();
    ASSERT_TRUE(b->Wait().signaled) << b->output();
  }
  const auto written = BlobsOnDisk();
  ASSERT_GT(written.size(), before.size());

  // Live: the collection refuses and deletes nothing.
  auto live = Svc()->RunGCWithParams(bg, repo, Params());
  ASSERT_FALSE(live.ok());
  EXPECT_NE(live.error().message().find("in use: backup lease of " + std::string(kOtherDevice)), std::string::npos)
      << live.error().message();
  EXPECT_EQ(BlobsOnDisk(), written);

  // Expired two hours ago: its blobs are younger than the time since it
  // started, so none of them goes.
  clock->Set(leaseStart.Add(hours(2) + minutes(30)));
  auto recent = Svc()->RunGCWithParams(bg, repo, Params());
  ASSERT_TRUE(recent.ok()) << recent.error().message();
  EXPECT_EQ(BlobsOnDisk(), written);
  EXPECT_EQ(recent->OrphanBlobs, 0);

  // Expired more than a day ago: the killed backup's orphans go.
  clock->Set(leaseStart.Add(hours(26)));
  auto late = Svc()->RunGCWithParams(bg, repo, Params());
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_EQ(BlobsOnDisk(), before) << "exactly the blobs of the first backup stay";
  EXPECT_EQ(late->OrphanBlobs, static_cast<int64_t>(written.size() - before.size()));
  ExpectInvariant(repo);

  // A new backup of the same folder is whole again.
  {
    auto b = engine({"backup", second.string(), repo, "--source-id", "2"});
    b->Drain();
    ASSERT_TRUE(b->Wait().Success()) << b->output();
  }
  const fs::path out = tdb.dir.path() / "out";
  {
    auto x = engine({"extract", repo, out.string(), "--source-id", "2"});
    x->Drain();
    ASSERT_TRUE(x->Wait().Success()) << x->output();
  }
  ExpectSameTree(second, out);
  ExpectInvariant(repo);
}

// The invariant's own walk: a tree it cannot walk is reported, so that
// the manifests in it cannot pass unseen; a tree that is not there (no
// trash yet) is none.
TEST(GCInvariant, TreeThatCannotBeWalkedIsUnreadable) {
  base::testing::TempDir dir;
  const std::string repo = (dir.path() / "repo").string();
  const std::string meta = ombrel::simple::MetaDir(repo);
  fs::create_directories(meta);
  std::ofstream(meta + "/manifests") << "not a folder";
  const auto r = testing::ReadReferenced(repo);
  ASSERT_EQ(r.unreadable.size(), 1u);
  EXPECT_TRUE(r.unreadable[0].starts_with(meta + "/manifests: walk: ")) << r.unreadable[0];
  EXPECT_TRUE(r.manifests.empty());
}

// --- UnreadableInputsAbort ---

TEST_F(GCSafety, UnreadableInputsAbort) {
  struct Case {
    std::string name;
    // Breaks one input of the repository (the service is the run's).
    std::function<void(RetentionService&)> arrange;
    std::string want;  // a part of the error
  };
  auto faultyDirs = std::make_shared<ombrel::simple::testing::FaultyDirReader>();
  ombrel::simple::testing::ScopedDirReader installed(faultyDirs);
  std::string manifestPath, trashDir, manifestBytes;
  std::vector<std::string> alive;
  const Case cases[] = {
      {"manifest checksum",
       [&](RetentionService&) {
         manifestBytes = testing::ReadText(manifestPath);
         std::string bad = manifestBytes;
         bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0xff);
         testing::WriteText(manifestPath, bad);
       },
       "manifest(s) failed to load"},
      {"device folder EIO", [&](RetentionService&) { faultyDirs->FailDir(meta + "/manifests/" + kOwnDevice); },
       "compute alive blobs: list source IDs: "},
      {"trash EIO", [&](RetentionService&) { faultyDirs->FailDir(trashDir); },
       "compute alive blobs: list trash source IDs: "},
      {"linked device folder",
       [&](RetentionService&) {
         const fs::path elsewhere = tdb.dir.path() / "elsewhere";
         fs::create_directories(elsewhere / "1");
         fs::create_directory_symlink(elsewhere, fs::path(meta) / "manifests" / "linked");
       },
       "symbolic link"},
      {"unreadable lease",
       [&](RetentionService&) {
         ASSERT_TRUE(maintenance::NewLocalLeaseFiles(repo)
                         ->Write(std::string(kOtherDevice) + "-00000000000000bb.json", base::AsBytes(std::string("{")))
                         .ok());
       },
       "in use: unreadable lease"},
      {"failed Exists in the sample",
       [&](RetentionService& s) {
         auto env = std::make_shared<ombrel::simple::testing::FaultyBlobEnv>();
         const std::string broken = store->BlobPath(alive[3]);
         env->FailWhere(ombrel::simple::testing::FaultyBlobEnv::Op::Stat,
                        [broken](const std::string& p) { return p == broken; });
         s.setBlobFileEnvForTest(env);
       },
       "pre-GC verify: 1/12 sampled alive blob(s) could not be checked"},
      {"upload window unknown",
       [&](RetentionService& s) {
         s.SetActiveUploadWindowProvider([](const base::Context&, const std::string&) -> base::Result<base::Time> {
           return base::Error("list peer sessions: database is locked");
         });
       },
       "active upload window: list peer sessions: database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faultyDirs->Heal();
    fs::remove_all(repo);
    UseRepo(repo);
    alive.clear();
    for (int i = 0; i < 12; ++i) alive.push_back(PutBlob("alive " + std::to_string(i)));
    std::vector<std::string> orphans;
    for (int i = 0; i < 4; ++i) orphans.push_back(PutBlob("orphan " + std::to_string(i)));
    manifestPath = SaveManifestOf(id1, 1000, {alive.begin(), alive.begin() + 8});
    TrashIt(id1, SaveManifestOf(id1, 2000, {alive.begin() + 8, alive.end()}));
    trashDir = meta + "/trash/" + id1;
    auto svc = Svc();
    svc->writePendingGC(repo, src1);
    const auto present = BlobsOnDisk();
    c.arrange(*svc);
    auto res = svc->RunGCWithParams(bg, repo, Params());
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().message().find(c.want), std::string::npos) << res.error().message();
    EXPECT_EQ(BlobsOnDisk(), present) << "nothing is deleted";
    EXPECT_TRUE(svc->hasPendingGC(repo, src1)) << "the markers stay";
    faultyDirs->Heal();
    if (!manifestBytes.empty()) testing::WriteText(manifestPath, manifestBytes);
    manifestBytes.clear();
    ExpectInvariant(repo);
  }
}

// --- BlobWrittenDuringMark ---

// Runs a hook once, on the first read of one folder once armed.
class HookedDirReader : public ombrel::simple::DirReader {
 public:
  HookedDirReader(std::string dir, std::atomic<bool>& armed, std::function<void()> hook)
      : dir_(std::move(dir)), armed_(armed), hook_(std::move(hook)) {}
  base::Result<std::vector<ombrel::simple::DirEntry>> ReadDir(const std::string& dir) override {
    if (dir == dir_ && armed_.load() && !fired_.exchange(true)) hook_();
    return DirReader::ReadDir(dir);
  }

 private:
  std::string dir_;
  std::atomic<bool>& armed_;
  std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

TEST_F(GCSafety, BlobWrittenDuringMark) {
  std::vector<std::string> alive;
  for (int i = 0; i < 6; ++i) alive.push_back(PutBlob("kept " + std::to_string(i)));
  const std::string old = PutBlob("old orphan");
  SaveManifestOf(id1, 1000, alive);
  // A backup writes its blob while the alive set is being computed (and
  // the mark then lasts an hour), and its manifest once the blobs were
  // listed: the blob is listed but in no manifest the mark read.
  std::string fresh;
  std::atomic<bool> marking{false};
  ombrel::simple::testing::ScopedDirReader installed(
      std::make_shared<HookedDirReader>(ombrel::simple::ManifestDirIn(meta, id1), marking, [&] {
        fresh = base::Sha256Hex(std::string("written during the mark"));
        const std::string path = store->BlobPath(fresh);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << "written during the mark";
        clock->Advance(hours(1));
      }));
  auto svc = Svc();
  svc->setPhaseHookForTest([&](const std::string&, const std::string& phase) {
    if (phase == "computing_alive") marking = true;
    if (phase == "verifying") SaveManifestOf(id2, 5000, {fresh});
  });
  auto res = svc->RunGCWithParams(bg, repo, Params());
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_FALSE(fresh.empty()) << "the hook ran during the mark";
  EXPECT_TRUE(fs::exists(store->BlobPath(fresh))) << "a blob written during the mark stays";
  EXPECT_FALSE(fs::exists(store->BlobPath(old))) << "the old orphan goes";
  EXPECT_EQ(res->OrphanBlobs, 1);
  ExpectInvariant(repo);
}

// --- RandomHistories ---

// One random history: backups sharing blobs, removals into the trash, a
// source whose manifests the collection moves into the trash, trash ages,
// dry runs, collections and killed collections; after every step the
// invariant holds, and every collection deletes only blobs unreferenced at
// its start and older than the floor, and all of those.
class History {
 public:
  History(GCSafety& t, uint64_t seed) : t_(t), rng_(seed) {}

  struct Totals {
    int64_t collections = 0, deleted = 0, referencedMissing = 0;
  };

  void Run(int steps, bool mayCrash, Totals& totals) {
    // Without the log service: its records are not what is under test, and
    // each costs a few flushes of the database.
    auto svc = std::make_shared<RetentionService>(bg, t_.Deps());
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      switch (rng_() % 11) {
        case 0:
        case 1: Backup(rng_() % 2 == 0 ? t_.id1 : t_.id2); break;
        case 2:
          Backup(std::string(kOwnDevice) + "/9");  // no source knows it
          break;
        case 3: DeadBackup(); break;
        case 4:
        case 5: Remove(*svc); break;
        case 6: AgeTrash(); break;
        case 7: Collect(*svc, true, totals); break;
        case 8:
          if (mayCrash) {
            Crash();
            break;
          }
          [[fallthrough]];
        default: Collect(*svc, false, totals);
      }
      totals.referencedMissing += ExpectInvariant(t_.repo);
      if (::testing::Test::HasFailure()) return;
    }
    Collect(*svc, false, totals);
    totals.referencedMissing += ExpectInvariant(t_.repo);
  }

 private:
  // A backup: a manifest over some blobs of earlier backups and a few new
  // ones, old or young.
  void Backup(const std::string& cloudID) {
    std::vector<std::string> hashes;
    for (const auto& h : pool_) {
      if (rng_() % 3 == 0) hashes.push_back(h);
    }
    const int fresh = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < fresh; ++i) {
      const base::Duration age = rng_() % 4 == 0 ? minutes(1) : hours(1 + static_cast<int>(rng_() % 48));
      const std::string h = t_.PutBlob("history blob " + std::to_string(next_++), age);
      mtime_[h] = t_.clock->Now().Add(-age);
      pool_.push_back(h);
      hashes.push_back(h);
    }
    const int64_t secs = 1'000'000 + next_;
    t_.SaveManifestOf(cloudID, secs, hashes);
    if (cloudID == t_.id1 || cloudID == t_.id2) snaps_.push_back({cloudID == t_.id1 ? t_.src1 : t_.src2, secs});
    if (cloudID == std::string(kOwnDevice) + "/9") t_.SaveRegistry(t_.meta, cloudID, testing::kHost);
  }
  // A backup that died before its manifest: its blobs, old or young, are
  // in no manifest.
  void DeadBackup() {
    const int n = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i) {
      const base::Duration age = rng_() % 3 == 0 ? minutes(2) : hours(1 + static_cast<int>(rng_() % 48));
      const std::string h = t_.PutBlob("dead backup blob " + std::to_string(next_++), age);
      mtime_[h] = t_.clock->Now().Add(-age);
    }
  }
  // A snapshot removed through the service: its manifest moves into the
  // trash and a marker is left.
  void Remove(RetentionService& svc) {
    if (snaps_.empty()) return;
    const size_t i = rng_() % snaps_.size();
    const auto [src, secs] = snaps_[i];
    snaps_.erase(snaps_.begin() + static_cast<long>(i));
    ASSERT_TRUE(svc.removeLocalManifest(bg, t_.repo, src, secs * 1'000'000).ok());
  }
  // A trashed manifest that has lain in the trash for 60 days.
  void AgeTrash() {
    std::vector<std::string> trashed;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(t_.meta + "/trash", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && ombrel::simple::isManifestFile(it->path().filename().string()))
        trashed.push_back(it->path().string());
    }
    if (trashed.empty()) return;
    SetMTime(trashed[rng_() % trashed.size()], t_.clock->Now(), hours(24 * 60));
  }
  void Collect(RetentionService& svc, bool dry, Totals& totals) {
    const auto before = t_.BlobsOnDisk();
    SafetyParams p = GCSafety::Params();
    p.DryRun = dry;
    auto res = svc.RunGCWithParams(bg, t_.repo, p);
    const auto after = t_.BlobsOnDisk();
    const auto referenced = testing::ReadReferenced(t_.repo).hashes;
    if (!res.ok()) {
      // Only a repository with no manifest at all but blobs is refused.
      EXPECT_NE(res.error().message().find("0 alive blobs"), std::string::npos) << res.error().message();
      EXPECT_EQ(after, before);
      return;
    }
    ++totals.collections;
    if (dry) {
      EXPECT_EQ(after, before) << "a dry run deletes nothing";
      return;
    }
    const base::Time markStart = t_.clock->Now();
    for (const auto& h : before) {
      const bool old = mtime_.count(h) && markStart.Sub(mtime_[h]) >= minutes(5);
      const bool candidate = !referenced.count(h) && old;
      if (after.count(h)) {
        EXPECT_FALSE(candidate) << "an unreferenced old blob was left: " << h;
      } else {
        EXPECT_TRUE(candidate) << "deleted a blob that was referenced or young: " << h;
        ++totals.deleted;
      }
    }
  }
  // A collection in the child, killed at a random phase boundary.
  void Crash() {
    const std::string phase = kPhases[rng_() % kPhases.size()];
    auto c = t_.StartCollector(phase);
    ASSERT_TRUE(c->WaitForLine(kChildOutcomes)) << c->output();
    // A run that refuses (no manifest yet) ends before it pauses.
    if (c->line() != "gc-child: paused " + phase) {
      EXPECT_NE(c->line().find("0 alive blobs"), std::string::npos) << c->output();
      return;
    }
    c->Kill();
    EXPECT_TRUE(c->Wait().signaled);
  }

  GCSafety& t_;
  std::mt19937_64 rng_;
  std::vector<std::string> pool_;
  std::map<std::string, base::Time> mtime_;
  std::vector<std::pair<int64_t, int64_t>> snaps_;  // (source id, unix second)
  int64_t next_ = 0;
};

TEST_F(GCSafety, RandomHistories) {
  int histories = 200;
  if (const char* n = std::getenv("GC_PROPERTY_HISTORIES")) histories = std::atoi(n);
  uint64_t base = 0x6a11e5ULL;
  if (const char* s = std::getenv("GC_PROPERTY_SEED")) base = std::strtoull(s, nullptr, 0);
  History::Totals totals;
  const std::string root = (tdb.dir.path() / "histories").string();
  for (int i = 0; i < histories; ++i) {
    const uint64_t seed = base + static_cast<uint64_t>(i);
    SCOPED_TRACE("history seed=" + std::to_string(seed) + " (GC_PROPERTY_SEED=" + std::to_string(seed) +
                 " GC_PROPERTY_HISTORIES=1 replays it)");
    UseRepo(root + "/" + std::to_string(i));
    History h(*this, seed);
    h.Run(7, i % 40 == 0, totals);
    if (HasFailure()) break;
    fs::remove_all(repo);
  }
  std::printf("gc-property: histories=%d collections=%lld deleted=%lld referenced_missing=%lld\n", histories,
              static_cast<long long>(totals.collections), static_cast<long long>(totals.deleted),
              static_cast<long long>(totals.referencedMissing));
  EXPECT_EQ(totals.referencedMissing, 0);
  EXPECT_GT(totals.deleted, 0) << "the histories exercised deletion";
}

// --- DeletionUnderDoubt ---

// Makes a Unix socket at path (through a short temporary name: socket paths
// are limited to 108 bytes).
void MakeSocketAt(const std::string& path) {
  const std::string shortPath = "/tmp/tarnel-sock-" + std::to_string(::getpid());
  ::unlink(shortPath.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", shortPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_EQ(::rename(shortPath.c_str(), path.c_str()), 0) << path;
}

class DeletionUnderDoubt : public GCSafety {};

// Whatever takes a manifest's place in its folder, a collection either
// reads it as a manifest or refuses, naming it: it never passes over it.
TEST_F(DeletionUnderDoubt, FolderAtManifestNameRefused) {
  struct Case {
    std::string name;
    // Given the second manifest's path (its bytes kept elsewhere).
    std::function<void(const std::string& manifest)> arrange;
    bool refused;
    std::string want;  // a part of the refusal
  };
  const std::string aside = (tdb.dir.path() / "aside").string();
  const Case cases[] = {
      {"regular manifest", [](const std::string&) {}, false, ""},
      {"folder",
       [](const std::string& m) {
         fs::remove(m);
         fs::create_directory(m);
       },
       true, "is a folder"},
      {"socket",
       [](const std::string& m) {
         fs::remove(m);
         MakeSocketAt(m);
       },
       true, "is a socket"},
      {"link to the manifest moved away",
       [&](const std::string& m) {
         fs::rename(m, aside);
         fs::create_symlink(aside, m);
       },
       true, "is a symbolic link"},
      {"FIFO",
       [](const std::string& m) {
         fs::remove(m);
         ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0);
       },
       true, "is a FIFO"},
      {"empty", [](const std::string& m) { testing::WriteText(m, ""); }, true, "manifest(s) failed to load"},
      {"garbled", [](const std::string& m) { testing::WriteText(m, "{not a manifest"); }, true,
       "manifest(s) failed to load"},
      {"unknown suffix with a manifest's name", [](const std::string& m) { fs::rename(m, m + ".bak"); }, true,
       "has a manifest's name but an unknown suffix"},
      {"temporary of a save beside it",
       [](const std::string& m) { testing::WriteText(m + ".0a1b2c3d-0000-4000-8000-00000000abcd.tmp", "partial"); },
       false, ""},
      {"side files beside it",
       [](const std::string& m) {
         testing::WriteText(m + ".sha256", "not a checksum");
         testing::WriteText((fs::path(m).parent_path() / "1_x.alive.json.zst").string(), "not an index");
       },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo);
    fs::remove_all(aside);
    UseRepo(repo);
    std::vector<std::string> alive, orphans;
    for (int i = 0; i < 12; ++i) alive.push_back(PutBlob("alive " + std::to_string(i)));
    for (int i = 0; i < 4; ++i) orphans.push_back(PutBlob("orphan " + std::to_string(i)));
    SaveManifestOf(id1, 1000, {alive.begin(), alive.begin() + 6});
    const std::string second = SaveManifestOf(id2, 2000, {alive.begin() + 6, alive.end()});
    const std::string bytes = testing::ReadText(second);
    c.arrange(second);
    const auto present = BlobsOnDisk();
    auto svc = Svc();
    auto res = svc->RunGCWithParams(bg, repo, Params());
    if (c.refused) {
      ASSERT_FALSE(res.ok());
      EXPECT_NE(res.error().message().find(c.want), std::string::npos) << res.error().message();
      EXPECT_EQ(BlobsOnDisk(), present) << "nothing is deleted";
    } else {
      ASSERT_TRUE(res.ok()) << res.error().message();
      auto left = BlobsOnDisk();
      for (const auto& h : alive) EXPECT_TRUE(left.count(h)) << "alive blob deleted: " << h;
      for (const auto& h : orphans) EXPECT_FALSE(left.count(h)) << "orphan kept: " << h;
    }
    // With the manifest back as it was, every snapshot is whole.
    std::error_code ec;
    fs::remove_all(second + ".bak", ec);
    if (fs::is_symlink(fs::symlink_status(second)) || !fs::is_regular_file(fs::symlink_status(second))) {
      fs::remove_all(second, ec);
    }
    testing::WriteText(second, bytes);
    ExpectInvariant(repo);
  }
}

// A blob shard folder that cannot be read hides which records it holds:
// the collection refuses instead of listing the others alone.
TEST_F(DeletionUnderDoubt, UnreadableShardRefused) {
  auto faultyDirs = std::make_shared<ombrel::simple::testing::FaultyDirReader>();
  ombrel::simple::testing::ScopedDirReader installed(faultyDirs);
  std::vector<std::string> alive;
  for (int i = 0; i < 8; ++i) alive.push_back(PutBlob("alive " + std::to_string(i)));
  const std::string orphan = PutBlob("orphan");
  SaveManifestOf(id1, 1000, alive);
  const std::string shard = fs::path(store->BlobPath(orphan)).parent_path().string();
  faultyDirs->FailDir(shard);
  const auto present = [&] {
    faultyDirs->Heal();
    auto out = BlobsOnDisk();
    faultyDirs->FailDir(shard);
    return out;
  }();
  auto res = Svc()->RunGCWithParams(bg, repo, Params());
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("list blob shard " + fs::path(shard).filename().string()), std::string::npos)
      << res.error().message();
  faultyDirs->Heal();
  EXPECT_EQ(BlobsOnDisk(), present) << "nothing is deleted";
  // Readable again, the collection runs.
  auto again = Svc()->RunGCWithParams(bg, repo, Params());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(BlobsOnDisk().count(orphan));
  ExpectInvariant(repo);
}

// A snapshot dated after now (taken while the clock ran ahead) takes no
// keep slot and is never deleted by a policy; the snapshot recorded last
// is kept whatever its date says.
TEST_F(DeletionUnderDoubt, FutureDatedSnapshotTakesNoSlot) {
  const base::Time now = clock->Now();
  auto snap = [&](int64_t id, base::Duration offset) {
    snapshot::Snapshot s;
    s.ID = id;
    s.SourceID = src1;
    s.Timestamp = now.Add(offset).UnixMicro();
    return s;
  };
  struct Case {
    std::string name;
    std::string custom;
    std::vector<snapshot::Snapshot> snaps;  // newest date first, as listed
    std::set<int64_t> kept;                 // ids
    std::set<int64_t> flagged;              // ids kept as future-dated
  };
  const Case cases[] = {
      {"keep_last 1 with a snapshot 30 days ahead",
       R"({"keep_last":1})",
       {snap(1, hours(24 * 30)), snap(3, -minutes(1)), snap(2, -hours(48))},
       {1, 3},
       {1}},
      {"minimum count alone",
       R"({"min_count":1})",
       {snap(1, hours(24 * 30)), snap(3, -minutes(1)), snap(2, -hours(48))},
       {1, 3},
       {1}},
      {"inside the allowed skew counts as now",
       R"({"keep_last":1})",
       {snap(2, minutes(4)), snap(1, -hours(1))},
       {2},
       {}},
      {"recorded last but dated earlier (clock set back)",
       R"({"keep_last":1})",
       {snap(1, -hours(1)), snap(2, -hours(2)), snap(0, -hours(3))},
       {1, 2},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::CaptureLog log;
    auto plan = Svc()->planRetention(bg, src1, "custom", c.custom, c.snaps);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    std::set<int64_t> kept(plan->decision.keep.begin(), plan->decision.keep.end());
    EXPECT_EQ(kept, c.kept);
    for (const auto& s : c.snaps) {
      const bool deleted = plan->plan.deleteSet.count(s.ID) > 0;
      EXPECT_EQ(deleted, !c.kept.count(s.ID)) << s.ID;
      const bool flagged = plan->decision.reasons[s.ID].find("future_dated[") != std::string::npos;
      EXPECT_EQ(flagged, c.flagged.count(s.ID) > 0) << s.ID << ": " << plan->decision.reasons[s.ID];
    }
    EXPECT_EQ(plan->futureDated.size(), c.flagged.size());
    EXPECT_EQ(log.Count("retention: snapshot dated in the future, kept and left out of the policy"), c.flagged.size());
  }
}

// Another host using this installation's device id in the repository (a
// copied data folder or a cloned system, seen in its leases or source
// registries) makes the collection refuse, naming the host, until the user
// confirms; the status shows the host meanwhile.
TEST_F(DeletionUnderDoubt, ClonedDeviceRefusedUntilConfirmed) {
  std::vector<std::string> alive;
  for (int i = 0; i < 8; ++i) alive.push_back(PutBlob("alive " + std::to_string(i)));
  const std::string orphan = PutBlob("orphan");
  SaveManifestOf(id1, 1000, alive);
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"a source registry written on the clone", [&] { SaveRegistry(meta, id1, "clone-host"); }},
      {"an ended lease of the clone",
       [&] {
         maintenance::Lease l{
             kOwnDevice,         "clone-host", 77, "backup", clock->Now().Add(-hours(3)), clock->Now().Add(-hours(2)),
             "boot-of-the-clone"};
         ASSERT_TRUE(
             maintenance::NewLocalLeaseFiles(repo)
                 ->Write(std::string(kOwnDevice) + "-00000000000000cc.json", base::AsBytes(maintenance::EncodeLease(l)))
                 .ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(meta) / "leases");
    SaveRegistry(meta, id1, testing::kHost);
    c.arrange();
    auto svc = Svc();
    auto refused = svc->RunGCWithParams(bg, repo, Params());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("is also used by host clone-host in repository " + repo),
              std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(BlobsOnDisk().count(orphan)) << "nothing is deleted";
    EXPECT_EQ(svc->GetLocalGCStatus(repo).ClonedDeviceHosts, std::vector<std::string>{"clone-host"});
  }
  // Confirmed, the collection runs, and says so in the activity log.
  fs::remove_all(fs::path(meta) / "leases");
  SaveRegistry(meta, id1, "clone-host");
  SafetyParams confirmed = Params();
  confirmed.ConfirmClonedDevice = true;
  auto svc = Svc();
  auto res = svc->RunGCWithParams(bg, repo, confirmed);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_FALSE(BlobsOnDisk().count(orphan));
  EXPECT_TRUE(base::testing::WaitUntil([&] {
    auto page = logs->List(bg, config::ListLogOptions{});
    return page.ok() && std::any_of(page->Items.begin(), page->Items.end(),
                                    [](const auto& e) { return e.MessageKey == "gc.cloned_device"; });
  })) << "the activity log names the clone";
  // A host name this installation's own sources were recorded under (the
  // computer renamed since) is its own.
  source::Source renamed = **sources->GetByID(bg, AddSource(std::string(kOwnDevice) + "/7"));
  renamed.Hostname = "old-name";
  ASSERT_TRUE(sources->Update(bg, &renamed).ok());
  SaveRegistry(meta, id1, "old-name");
  auto again = svc->RunGCWithParams(bg, repo, Params());
  EXPECT_TRUE(again.ok()) << again.error().message();
  ExpectInvariant(repo);
  // A lease always carries its writer's live host name: one under a name
  // the sources were recorded with is another machine's (the original of a
  // copied data folder, whose sources the copy holds too).
  {
    SaveRegistry(meta, id1, testing::kHost);
    maintenance::Lease l{
        kOwnDevice, "old-name", 78, "backup", clock->Now().Add(-hours(3)), clock->Now().Add(-hours(2)), "other-boot"};
    ASSERT_TRUE(
        maintenance::NewLocalLeaseFiles(repo)
            ->Write(std::string(kOwnDevice) + "-00000000000000dd.json", base::AsBytes(maintenance::EncodeLease(l)))
            .ok());
    auto copied = svc->RunGCWithParams(bg, repo, Params());
    ASSERT_FALSE(copied.ok());
    EXPECT_NE(copied.error().message().find("is also used by host old-name"), std::string::npos)
        << copied.error().message();
    EXPECT_NE(retention::AsRefusal(copied.error()), nullptr) << "a refusal the user settles, answered 409";
  }
  // Without the clone's traces, nothing is reported.
  fs::remove_all(fs::path(meta) / "leases");
  SaveRegistry(meta, id1, testing::kHost);
  ASSERT_TRUE(svc->RunGCWithParams(bg, repo, Params()).ok());
  EXPECT_TRUE(svc->GetLocalGCStatus(repo).ClonedDeviceHosts.empty());
}

}  // namespace
}  // namespace tarnel::retention
