// The fixture of the retention service's tests: a migrated database with
// the real repositories, a data folder with this installation's device id,
// the fake cloud backend factory, a fake clock, and helpers that write
// manifests and registries with the engine.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/registry.h"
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

namespace tarnel::retention::testing {

using base::testing::bg;

inline constexpr const char* kHost = "host-a";
// SetUp writes this id to the data folder's device_id, so cloud ids beginning with it belong to
// this installation, and those beginning with kOtherDevice to another one.
inline constexpr const char* kOwnDevice = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kOtherDevice = "fedcba9876543210fedcba9876543210";

// Sets the process time zone (a POSIX TZ text, no zone files needed) and
// puts the previous one back.
class ScopedTZ {
 public:
  // The member env_ has already set TZ when this body runs; tzset then makes the C library take
  // the new value.
  explicit ScopedTZ(const char* tz) : env_("TZ", tz) { tzset(); }

 private:
  // A destructor body of ScopedTZ would run before env_ is destroyed, while TZ still holds the
  // test's zone, so the second tzset sits in a member's destructor.
  struct Reread {
    ~Reread() { tzset(); }
  };
  Reread reread_;  // destroyed last, once env_ has put TZ back
  base::testing::ScopedEnv env_;
};

// Microseconds of a local wall-clock time in the current zone.
inline int64_t LocalMicros(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // With -1 mktime works out from the zone whether summer time applies; a fixed 0 would shift
  // summer times by an hour in zones that have it.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1'000'000;
}

// 64 characters is the length of a SHA-256 in hex, and a to f keep the text valid hex.
inline std::string Hash(char c) { return std::string(64, c); }

inline std::string ReadText(const std::string& path) { return base::testing::ReadFileText(path); }

inline void WriteText(const std::string& path, const std::string& text) {
  // An ofstream does not create missing folders, so they are made first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Tests add sources, backends, manifests and registries, then call Service(), which builds a
// service from Deps() over the same database, locks and clock. What one service leaves in these is
// therefore there for the next one in the same test.
class RetentionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp also skips the test body, so no repository is built on a null
    // database.
    ASSERT_NE(tdb.db, nullptr);
    dataDir = (tdb.dir.path() / "data").string();
    std::filesystem::create_directories(dataDir);
    WriteText(dataDir + "/device_id", std::string(kOwnDevice) + "\n");
    sources = sqlite::NewSourceRepo(tdb.db);
    notes = sqlite::NewSnapshotNoteRepo(tdb.db);
    pins = sqlite::NewPinRepo(tdb.db);
    configRepo = sqlite::NewConfigRepo(tdb.db, Key());
    backends = sqlite::NewCloudBackendRepo(tdb.db, Key());
    receive = sqlite::NewReceiveRepoSQLite(tdb.db);
    locks = NewRepoOpLocks(clock);
  }

  // gc_child.cpp builds the same key for its repositories; the two must stay equal for a child to
  // open what a test stored here.
  static sqlite::MachineKeyFunc Key() {
    return [] { return base::SecretBytes(base::Bytes(32, 7)); };
  }

  // Returned by value, so a test can replace single fields before it builds a service.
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
    // The device id is the part before the first slash: "abc/docs" gives "abc", and an id without
    // a slash is taken whole.
    s.DeviceID = cloudID.substr(0, cloudID.find('/'));
    s.Hostname = kHost;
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
    // The record must be created first, because the path below is formed from the id that Create
    // fills in.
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
    // The chunk sizes add up to the file's 300 bytes. Fill 'a' gives chunks a and b and the small
    // file c; fill 'b' gives b, c and d, so the two manifests share b and c. From 'd' on, a hash
    // would equal the big file's own 'f' or leave the hex digits.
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

  // A failed assertion returns from this helper only; the calling test carries on.
  void SaveRegistry(const std::string& metaDir, const std::string& cloudID, const std::string& host) {
    ombrel::simple::SourceRegistry reg;
    reg.CloudID = cloudID;
    reg.Name = cloudID;
    reg.Hostname = host;
    reg.DeviceID = cloudID.substr(0, cloudID.find('/'));
    ASSERT_TRUE(ombrel::simple::SaveSourceRegistry(metaDir, reg).ok());
  }

  // Declared first and so destroyed last, after the repositories that use its database.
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

// Built in memory only, with no database row; the timestamp is in microseconds, as LocalMicros
// returns them.
inline snapshot::Snapshot Snap(int64_t id, int64_t micros, int64_t newBytes = 0) {
  snapshot::Snapshot s;
  s.ID = id;
  s.Timestamp = micros;
  s.NewBytes = newBytes;
  return s;
}

}  // namespace tarnel::retention::testing
