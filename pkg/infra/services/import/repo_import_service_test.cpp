// The import of sources: the other-machine rule, scans of local and cloud
// repositories, the three import cases, the snapshot rebuild with its search
// order, notes, and discovery and enrichment, over real SQL stores and
// repositories written with the engine's own writers.
#include "pkg/infra/services/import/repo_import_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/import/testing/repo_import_fixture.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using ombrel::simple::SourceRegistry;
using testing::ImportEnv;
using testing::kImportDevice;
using testing::kImportHost;

// Manifest times are given in whole seconds. kT2 lies 600 seconds after kT1, so where a test
// writes both, the kT2 manifest is the newest and the one whose values a source is expected to
// take.
constexpr int64_t kT1 = 1'700'000'000;  // seconds
constexpr int64_t kT2 = 1'700'000'600;
// Snapshot records hold microseconds while the manifest helper takes seconds, so a manifest
// written at kT1 is looked up in the store as kT1 * kSecond, that is 1'700'000'000'000'000.
constexpr int64_t kSecond = 1'000'000;

// An output stream does not create missing folders, so the parents are made first. Binary mode
// keeps compressed bytes unchanged, and the temporary stream is closed at the end of the
// statement, so a scan started right after the call sees the whole file.
void writeRepoFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

SourceRegistry reg(std::string device, std::string os, std::string host) {
  SourceRegistry r;
  r.DeviceID = std::move(device);
  r.OS = std::move(os);
  r.Hostname = std::move(host);
  return r;
}

// The rows fix the order of the rule. A device id, when present, is compared first; with the same
// device only the operating system can still make it another machine, and that comparison is
// case-sensitive. The host name counts only without a device id, and then its case is ignored.
TEST(RepoImportRules, OtherMachineTest) {
  struct Case {
    const char* name;
    SourceRegistry r;
    bool other;
  } cases[] = {
      {"other device id", reg("dev-x", "linux", kImportHost), true},
      {"same device, other OS", reg(kImportDevice, "windows", kImportHost), true},
      {"same device, OS differs in case", reg(kImportDevice, "Linux", kImportHost), true},
      {"same device and OS, other host", reg(kImportDevice, "linux", "elsewhere"), false},
      {"same device, no OS", reg(kImportDevice, "", ""), false},
      {"no device, host differs in case only", reg("", "", "THIS-HOST"), false},
      {"no device, other host", reg("", "linux", "elsewhere"), true},
      {"nothing known", reg("", "", ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOtherMachineRegistry(c.r, kImportHost, kImportDevice), c.other) << c.name;
  }
}

// Folding decides which of several registries for the same folder a user sees, so both the key and
// the tie rule are pinned here.
TEST(RepoImportRules, FoldKeepsTheEntryWithMoreSnapshots) {
  auto entry = [](std::string id, std::string path, std::string host, int64_t n) {
    source::ScannedSource s;
    s.CloudID = std::move(id);
    s.Path = std::move(path);
    s.Hostname = std::move(host);
    s.SnapshotCount = n;
    return s;
  };
  // Traced by key: "/p|h" holds a/1 with 2 and a/2 with 5, so a/2 stays; "/p|other" holds a/3
  // alone. Without a path, a/4 meets itself under another host and keeps 3 over 1, and a/5 stands
  // alone. "/q|h" ties at 4, so the earlier a/6 stays. Eight entries become five.
  auto folded = foldScannedSources({entry("a/1", "/p", "h", 2), entry("a/2", "/p", "h", 5),
                                    entry("a/3", "/p", "other", 1), entry("a/4", "", "h", 3), entry("a/5", "", "h", 9),
                                    entry("a/4", "", "x", 1), entry("a/6", "/q", "h", 4), entry("a/7", "/q", "h", 4)});
  std::vector<std::string> ids;
  for (const auto& s : folded) ids.push_back(s.CloudID);
  // The ids are sorted before the comparison, so the test demands nothing of the order in which
  // the fold returns its entries.
  std::sort(ids.begin(), ids.end());
  // Same path and host fold (more snapshots win, the earlier on a tie);
  // without a path the cloud id is the key.
  EXPECT_EQ(ids, (std::vector<std::string>{"a/2", "a/3", "a/4", "a/5", "a/6"}));
}

// The fields are filled from the weakest source of the id to the strongest, so each step shows
// that the newly set field overrides the form used just before it: "12", then "dev/12", then
// "x/y".
TEST(RepoImportRules, CloudIDOfASource) {
  source::Source s;
  s.ID = 12;
  EXPECT_EQ(importSourceCloudID(s), "12");
  s.DeviceID = "dev";
  EXPECT_EQ(importSourceCloudID(s), "dev/12");
  s.CloudID = "x/y";
  EXPECT_EQ(importSourceCloudID(s), "x/y");
}

class RepoImportTest : public ::testing::Test {
 protected:
  // A gtest ASSERT cannot be used in a function that returns a value, so a failure is recorded
  // with EXPECT and an empty result is returned. Callers check the number of sources or the found
  // pointer before they read an entry.
  source::ScanRepoResult scanLocal(const std::string& path) {
    source::ScanRepoParams p;
    p.Type = "local";
    p.Path = path;
    auto r = env.svc->ScanRepoSources(env.ctx, p);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : source::ScanRepoResult{};
  }
  // Waits for the background enrichment before returning, also after a refused import, so the
  // counters a test reads afterwards are final and no task is still writing to the stores.
  base::Result<source::ImportRepoResult> importLocal(const std::string& path, std::vector<std::string> ids,
                                                     const std::string& password = "") {
    source::ImportRepoParams p;
    p.Type = "local";
    p.Path = path;
    p.CloudIDs = std::move(ids);
    p.Password = password;
    auto r = env.svc->ImportRepoSources(env.ctx, p);
    env.svc->WaitEnrichments();
    return r;
  }
  // The pointer refers into the vector of the given result, so that result must stay alive and
  // unchanged while it is used. Null means the id was not listed, which some checks expect.
  static const source::ScannedSource* find(const source::ScanRepoResult& r, const std::string& id) {
    for (const auto& s : r.Sources) {
      if (s.CloudID == id) return &s;
    }
    return nullptr;
  }

  // gtest builds a new fixture object for every test, so each one starts with its own stores,
  // service and repositories and no test sees rows of another.
  ImportEnv env;
};

TEST_F(RepoImportTest, LocalScanListsRegistriesAndManifestFolders) {
  const std::string repo = env.Repo("r");
  // Other machine, two manifests.
  ImportEnv::SaveRegistry(repo, ImportEnv::Registry("dev-other/1", "/home/u/docs", "far", "dev-other"));
  ImportEnv::Manifest(repo, "dev-other/1", kT1);
  ImportEnv::Manifest(repo, "dev-other/1", kT2);
  // This machine's deleted source: a count but no manifests.
  auto mine = ImportEnv::Registry(std::string(kImportDevice) + "/2", "/srv/mine", kImportHost, kImportDevice);
  mine.SnapshotCount = 4;
  ImportEnv::SaveRegistry(repo, mine);
  // No count, no manifests: not listed.
  ImportEnv::SaveRegistry(repo, ImportEnv::Registry("dev-other/3", "/empty", "far", "dev-other"));
  // Manifests without a registry: named from the newest manifest.
  ImportEnv::Manifest(repo, "dev-loose/9", kT1, 1, "dev-loose", "old-name", "/loose");
  ImportEnv::Manifest(repo, "dev-loose/9", kT2, 1, "dev-loose", "loose-name", "/loose");
  // A registry whose cloud id is not of the "<device>/<source>" form (the
  // engine refuses to write one, so it is written by hand).
  auto deep = ImportEnv::Registry("a/b/c", "/deep", "far", "dev-other");
  // The count would be enough to list this source even without manifests, as with this machine's
  // deleted source above. Its absence from the result can therefore only come from the check of
  // the cloud id.
  deep.SnapshotCount = 5;
  auto encoded = ombrel::simple::EncodeSourceRegistry(deep);
  ASSERT_TRUE(encoded.ok());
  writeRepoFile(repo + "/.tarnel-backup/manifests/_sources/a/b/c.json.zst",
                std::string(encoded->begin(), encoded->end()));

  // A damaged registry, and a manifest folder whose newest manifest names
  // another cloud id: skipped, the rest is still listed.
  writeRepoFile(repo + "/.tarnel-backup/manifests/_sources/dev-bad/1.json.zst", "QZR1 truncated");
  // A valid manifest at kT1 with the name "odd-name" lies beside the mismatching newer one, which
  // shows that the scan does not fall back to an older manifest when the newest names another
  // cloud id.
  ImportEnv::Manifest(repo, "dev-odd/4", kT1, 1, "dev-odd", "odd-name", "/odd");
  {
    auto m = ombrel::simple::NewManifest(1, "someone/else", "stolen-name", "/stolen", "dev-odd");
    m->Timestamp = base::Time::FromUnix(kT2).UTC().FormatRFC3339();
    // The engine files a manifest under the cloud id it carries, so it is saved as "someone/else"
    // first and then moved by hand into the folder of "dev-odd/4".
    ASSERT_TRUE(ombrel::simple::SaveManifestWithKey(repo + "/.tarnel-backup", *m, {}).ok());
    const std::string from = ombrel::simple::ManifestFilePath(repo + "/.tarnel-backup", "someone/else",
                                                              base::Time::FromUnix(kT2), "dev-odd");
    // The file name is kept in the move, because it is what makes this the newest manifest of its
    // new folder.
    fs::rename(from, repo + "/.tarnel-backup/manifests/dev-odd/4/" + fs::path(from).filename().string());
    // The emptied folder is removed as well, so that "someone/else" cannot be met as a manifest
    // folder of its own and change the number of sources.
    fs::remove_all(repo + "/.tarnel-backup/manifests/someone");
  }

  base::testing::CaptureLog log;
  auto r = scanLocal(repo);
  // Just the registry with the damaged content fails to load. The one with the malformed cloud id
  // is well encoded and is refused later, with a different log message.
  EXPECT_EQ(log.Count("repo scan: local registry load failure"), 1u);
  EXPECT_EQ(r.CurrentDevice, (source::DeviceInfo{kImportDevice, kImportHost, "linux"}));
  // Listed are dev-other/1, this device's source 2, dev-loose/9 and dev-odd/4. Left out are
  // dev-other/3, which has neither count nor manifests, the three-part id a/b/c and the damaged
  // dev-bad/1.
  ASSERT_EQ(r.Sources.size(), 4u);
  const auto* odd = find(r, "dev-odd/4");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->Name, "dev-odd/4") << "a manifest of another cloud id names nothing";
  const auto* other = find(r, "dev-other/1");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->SnapshotCount, 2);
  EXPECT_EQ(other->LastSnapshot, base::Time::FromUnix(kT2).UTC().FormatRFC3339());
  EXPECT_TRUE(other->ReadOnly);
  EXPECT_FALSE(other->Encrypted);
  EXPECT_EQ(other->LocalStatus, "remote");
  EXPECT_EQ(other->MappedSourceID, 0);
  const auto* gone = find(r, std::string(kImportDevice) + "/2");
  ASSERT_NE(gone, nullptr);
  // With no manifests to count, the number comes from the registry, and the time of the last
  // snapshot stays empty because nothing on disk gives one.
  EXPECT_EQ(gone->SnapshotCount, 4);
  EXPECT_EQ(gone->LastSnapshot, "");
  EXPECT_FALSE(gone->ReadOnly);
  // The registry belongs to this device but no source here has its cloud id, which makes it
  // "deleted"; the same situation with another device's registry is reported as "remote".
  EXPECT_EQ(gone->LocalStatus, "deleted");
  const auto* loose = find(r, "dev-loose/9");
  ASSERT_NE(loose, nullptr);
  EXPECT_EQ(loose->Name, "loose-name");
  EXPECT_EQ(loose->Path, "/loose");
  EXPECT_EQ(loose->DeviceID, "dev-loose");
  EXPECT_EQ(find(r, "a/b/c"), nullptr);
  EXPECT_GE(log.Count("invalid cloud id in repository skipped"), 1u);
}

TEST_F(RepoImportTest, LocalScanStatusOfKnownSources) {
  const std::string repo = env.Repo("r");
  for (const char* id : {"dev-other/1", "dev-other/2"}) {
    ImportEnv::SaveRegistry(repo, ImportEnv::Registry(id, std::string("/p/") + id, "far", "dev-other"));
    ImportEnv::Manifest(repo, id, kT1);
  }
  ImportEnv::Manifest(repo, "dev-other/2", kT2);
  const int64_t attached = env.AddSource("/here/one", "dev-other/1", {repo});
  // This source has the second cloud id but is attached to a different folder, which separates
  // being known on this installation from being attached to the scanned repository.
  env.AddSource("/here/two", "dev-other/2", {env.Repo("elsewhere")});
  fs::create_directories(repo + "/.tarnel-backup");
  // The file holds no usable key, just three letters, and yet the scan must report the sources as
  // encrypted. Its presence decides, so a scan needs no password.
  writeRepoFile(repo + "/.tarnel-backup/repo.key", "key");

  // The trailing slash checks that paths are brought to one form before they are compared; a plain
  // text comparison would leave the first source with a mapped id of 0.
  auto r = scanLocal(repo + "/");  // the same folder, written another way
  ASSERT_EQ(r.Sources.size(), 2u);
  const auto* one = find(r, "dev-other/1");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->LocalStatus, "active");
  EXPECT_EQ(one->MappedSourceID, attached);
  EXPECT_EQ(one->Path, "/here/one") << "the source's own path replaces the registry's";
  EXPECT_EQ(one->Name, "here-/here/one");
  EXPECT_TRUE(one->Encrypted);
  const auto* two = find(r, "dev-other/2");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->LocalStatus, "active");
  EXPECT_EQ(two->MappedSourceID, 0) << "known here, but not attached to the scanned repository";
}

// The service under test has no backend factory, while the backend record exists. Each row gives
// one broken input and pins the exact message, which callers get as it stands.
TEST_F(RepoImportTest, ScanRefusals) {
  auto d = env.Deps();
  d.BackendFactory = nullptr;
  auto bare = NewRepoImportService(d);
  const int64_t backend = env.AddBackend("b");
  struct Case {
    const char* name;
    source::ScanRepoParams p;
    std::string message;
  };
  source::NewCloudBackendConfig nb;
  nb.Type = "s3";
  std::vector<Case> cases = {
      {"unknown type", {"disk", "/x", 0, std::nullopt, ""}, "type must be 'local' or 'cloud'"},
      {"local without path", {"local", "", 0, std::nullopt, ""}, "path is required for local repo"},
      {"missing folder", {"local", "/no/such/folder", 0, std::nullopt, ""}, "path not accessible"},
      {"cloud without backend",
       {"cloud", "", 0, std::nullopt, ""},
       "backend_id or new_backend is required for cloud repo"},
      {"new backend, no service",
       {"cloud", "", 0, nb, ""},
       "create cloud backend: cloud backend service not available"},
      {"unknown backend", {"cloud", "", 999, std::nullopt, ""}, "cloud backend not found"},
      {"no factory",
       {"cloud", "", backend, std::nullopt, ""},
       "create cloud backend factory: no cloud backend factory"},
  };
  // The row for an unknown backend reports the missing record although there is no factory either,
  // so the record must be looked up before the factory is asked for. Swapping these steps would
  // change the message for id 999.
  for (const auto& c : cases) {
    auto r = bare->ScanRepoSources(env.ctx, c.p);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// Some stores list a whole tree at once and others one folder at a time. The same repository is
// scanned both ways and has to give the same single source, with the same count.
TEST_F(RepoImportTest, CloudScanInBothListingModes) {
  const std::string local = env.Repo("r");
  ImportEnv::SaveRegistry(local, ImportEnv::Registry("dev-other/1", "/p/one", "far", "dev-other"));
  // The newer manifest is written first, so the result cannot depend on the order in which
  // manifests reached the repository.
  ImportEnv::Manifest(local, "dev-other/1", kT2);
  ImportEnv::Manifest(local, "dev-other/1", kT1);
  auto counted = ImportEnv::Registry("dev-other/2", "/p/two", "far", "dev-other");
  counted.SnapshotCount = 3;  // no manifests: never listed from a cloud
  ImportEnv::SaveRegistry(local, counted);
  for (bool oneLevel : {false, true}) {
    SCOPED_TRACE(oneLevel ? "one level" : "deep");
    const std::string name = oneLevel ? "sftp-like" : "s3-like";
    const int64_t id = env.AddBackend(name);
    auto backend = env.factory->BackendFor(name, "");
    backend->oneLevelListing = oneLevel;
    // The objects are stored under "base/" while the scan is given "base", so the service has to
    // add the separator when it builds the key prefix.
    ImportEnv::CopyMeta(local, *backend, "base/");
    backend->SetObject("base/.tarnel-backup/repo.key", "k");
    backend->SetObject("base/.tarnel-backup/manifests/_sources/junk.json.zst", "not a registry");
    base::testing::CaptureLog log;
    source::ScanRepoParams p;
    p.Type = "cloud";
    p.BackendID = id;
    p.BasePath = "base";
    auto r = env.svc->ScanRepoSources(env.ctx, p);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The source with a registry count of 3 but no manifests is missing here, whereas a local scan
    // lists such a source. The junk registry costs one log record and not the whole scan.
    ASSERT_EQ(r->Sources.size(), 1u);
    EXPECT_EQ(r->Sources[0].CloudID, "dev-other/1");
    EXPECT_EQ(r->Sources[0].SnapshotCount, 2);
    EXPECT_TRUE(r->Sources[0].Encrypted);
    // The backend has to be closed once the scan has returned; a scan that kept it open would hold
    // a connection for each call.
    EXPECT_TRUE(backend->closed());
    EXPECT_EQ(log.Count("repo scan: cloud registry load failure"), 1u);
  }
}

// A cloud repository: the newest snapshot gets its counters from the one
// manifest downloaded during the import, the others from the background
// enrichment; manifests added later are discovered.
TEST(RepoImportCloud, ImportEnrichAndDiscoverInBothListingModes) {
  for (bool oneLevel : {false, true}) {
    SCOPED_TRACE(oneLevel ? "one level" : "deep");
    ImportEnv env;
    const std::string staged = env.Repo("staged");
    ImportEnv::SaveRegistry(staged, ImportEnv::Registry("d/1", "/data", "far", "dev-x"));
    // The two manifests carry different file counts, 3 and 5, so a later check can tell which of
    // them filled which snapshot.
    ImportEnv::Manifest(staged, "d/1", kT1, 3);
    ImportEnv::Manifest(staged, "d/1", kT2, 5);
    const int64_t id = env.AddBackend("cb");
    auto backend = env.factory->BackendFor("cb", "");
    backend->oneLevelListing = oneLevel;
    // The backend opens at its root; the base path is the store's prefix.
    ImportEnv::CopyMeta(staged, *backend, "base/");

    // First the refusals: a cloud import with a base path but neither a backend id nor a cloud
    // path cannot tell which backend is meant.
    source::ImportRepoParams p;
    p.Type = "cloud";
    p.BasePath = "base";
    p.CloudIDs = {"d/1"};
    auto refused = env.svc->ImportRepoSources(env.ctx, p);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "backend_id is required for cloud repo");

    // Named by its path as the repository list names it, whatever the
    // type says.
    for (const auto& [path, want] :
         std::vector<std::pair<std::string, std::string>>{{"cloud://999/base", "cloud backend not found"},
                                                          {"cloud://x/base", "invalid cloud path: cloud://x/base"}}) {
      // The type says "local", yet both errors come from reading the cloud path, so the form of
      // the path overrides the type. An id without a record and an id that is not a number give
      // different messages.
      source::ImportRepoParams byPath{"local", path, 0, "", {"d/1"}, ""};
      auto refusedPath = env.svc->ImportRepoSources(env.ctx, byPath);
      ASSERT_FALSE(refusedPath.ok()) << path;
      EXPECT_EQ(refusedPath.error().message(), want);
    }
    // The type is left at its default here: a path in the stored cloud form is enough for a scan
    // to find both the backend and the base folder.
    source::ScanRepoParams scanByPath;
    scanByPath.Path = repository::FormatCloudPath(id, "base");
    auto scanned = env.svc->ScanRepoSources(env.ctx, scanByPath);
    ASSERT_TRUE(scanned.ok()) << scanned.error().message();
    ASSERT_EQ(scanned->Sources.size(), 1u);
    EXPECT_EQ(scanned->Sources[0].CloudID, "d/1");

    p.BackendID = id;
    if (oneLevel) {
      // The same import, named by the path alone.
      p.BackendID = 0;
      p.BasePath.clear();
      p.Path = repository::FormatCloudPath(id, "base");
    }
    auto r = env.svc->ImportRepoSources(env.ctx, p);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->Count, 1);
    const int64_t src = r->Imported[0].SourceID;
    EXPECT_FALSE(r->Imported[0].Encrypted);
    const std::string cloudPath = repository::FormatCloudPath(id, "base");
    // Both ways of naming the repository must store the same path. If they differed, one
    // repository would appear twice among the paths of a source.
    EXPECT_EQ(env.Paths(src), std::vector<std::string>{cloudPath});
    // The counters of the older snapshot are written by a background task, so they may be read
    // only after this wait. Without it the check for 3 files would depend on timing.
    env.svc->WaitEnrichments();
    auto snaps = env.Snaps(src);
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0].FileCount, 5);
    EXPECT_EQ(snaps[1].FileCount, 3) << "filled by the enrichment";
    // The source takes its file count from the newest snapshot, 5, and not from the sum or from
    // the snapshot enriched last.
    EXPECT_EQ(env.Get(src).FileCount, 5);
    EXPECT_TRUE(backend->closed());

    // A later backup of the other machine shows up through discovery.
    const std::string later = env.Repo("later");
    // The new manifest is made in a separate staging folder, so the copy adds a single object to
    // the backend and leaves those already imported as they are.
    ImportEnv::Manifest(later, "d/1", kT2 + 60, 8);
    ImportEnv::CopyMeta(later, *backend, "base/");
    std::string cloudID;
    // Three manifests are now listed, and two of their times already have snapshot records, so one
    // is added. Discovery is allowed because the import made this source of another machine
    // read-only.
    auto added = env.svc->DiscoverSnapshots(env.ctx, src, &cloudID);
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(*added, 1);
    EXPECT_EQ(cloudID, "d/1");
    // Discovery gives a bare record, so the counters are loaded in a second call, which takes the
    // snapshot time in microseconds and returns how many snapshots it filled.
    auto n = env.svc->EnrichSnapshot(env.ctx, src, (kT2 + 60) * kSecond);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(env.Snaps(src)[0].FileCount, 8);
    EXPECT_EQ(env.Get(src).FileCount, 8);
  }
}

// Import cases A, B and C, each on a fresh installation.
TEST(RepoImportCases, CreateAdoptOrRepair) {
  // A row gives the registry, the sources present before the import and the state expected of the
  // one source that comes out. In case C a source is created, in B a source with the same path on
  // this machine adopts the repository, and in A a source with the same cloud id is repaired.
  struct Case {
    const char* name;
    SourceRegistry r;
    // Sources present before the import: (path, cloud id, read-only).
    std::vector<std::tuple<std::string, std::string, bool>> before;
    std::string wantPath;
    bool wantReadOnly;
    bool wantEnabled;
    std::string wantSchedule;
    bool created;
  };
  // Sixteen characters are more than the eight used for a path suffix, so this id is cut to
  // "01234567", while the id "abc" in a later row is used whole.
  const std::string dev16 = "0123456789abcdef";
  std::vector<Case> cases = {
      {"C: new source of this machine",
       ImportEnv::Registry("d/1", "/data", kImportHost, kImportDevice),
       {},
       "/data",
       false,
       true,
       "weekly",
       true},
      {"C: other machine, path free",
       ImportEnv::Registry("d/1", "/data", "far", "dev-x"),
       {},
       "/data",
       true,
       false,
       "weekly",
       true},
      {"C: other machine, path taken, host",
       ImportEnv::Registry("d/1", "/data", "far", "dev-x"),
       {{"/data", "mine/1", false}},
       "/data@far",
       true,
       false,
       "weekly",
       true},
      {"C: path taken, long device id",
       ImportEnv::Registry("d/1", "/data", "", dev16),
       {{"/data", "mine/1", false}},
       "/data@01234567",
       true,
       false,
       "weekly",
       true},
      {"C: path taken, short device id",
       ImportEnv::Registry("d/1", "/data", "", "abc"),
       {{"/data", "mine/1", false}},
       "/data@abc",
       true,
       false,
       "weekly",
       true},
      {"C: path taken, nothing known",
       [] {
         // With device id and host name both empty, a differing operating system is the sole sign
         // of another machine. It is needed here: a registry counted as this machine's would not
         // reach the last choice of suffix, "remote".
         auto r = ImportEnv::Registry("d/1", "/data", "", "");
         r.OS = "windows";
         return r;
       }(),
       {{"/data", "mine/1", false}},
       "/data@remote",
       true,
       false,
       "weekly",
       true},
      {"B: this machine's source of the folder adopts",
       ImportEnv::Registry("d/1", "/data", kImportHost, ""),
       {{"/data", "mine/1", false}},
       "/data",
       false,
       true,
       "daily",
       false},
      {"A: other machine repairs the source",
       ImportEnv::Registry("d/1", "/data", "far", "dev-x"),
       {{"/elsewhere", "d/1", false}},
       "/elsewhere",
       true,
       false,
       "manual",
       false},
      {"A: read-only source keeps its schedule",
       ImportEnv::Registry("d/1", "/data", "far", "dev-x"),
       {{"/elsewhere", "d/1", true}},
       "/elsewhere",
       true,
       true,
       "daily",
       false},
  };
  // The first A row turns a writable source into a disabled, read-only one with a manual schedule,
  // since its backups belong to another machine. The second A row starts read-only and shows that
  // a repeated repair leaves the schedule and the enabled flag alone.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportEnv env;
    const std::string repo = env.Repo("r");
    ombrel::simple::RegistrySettings settings;
    // The registry says "weekly", while the sources kept from before are expected to stay on
    // "daily", so the schedule afterwards tells whether the registry's settings were applied.
    settings.Schedule = "weekly";
    settings.Excludes = {"*.tmp"};
    c.r.Settings = settings;
    ImportEnv::SaveRegistry(repo, c.r);
    ImportEnv::Manifest(repo, "d/1", kT1);
    std::vector<int64_t> existing;
    for (const auto& [path, cloudID, ro] : c.before) {
      // Every earlier source starts with a repository path of its own, so the checks below can see
      // that the import appends its path and does not replace the list.
      existing.push_back(env.AddSource(path, cloudID, {"/old/repo"}));
      if (ro) {
        auto s = env.Get(existing.back());
        s.ReadOnly = true;
        ASSERT_TRUE(env.sources->Update(env.ctx, &s).ok());
      }
    }
    source::ImportRepoParams p;
    p.Type = "local";
    p.Path = repo;
    p.CloudIDs = {"d/1"};
    auto r = env.svc->ImportRepoSources(env.ctx, p);
    env.svc->WaitEnrichments();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->Count, 1);
    const auto& got = r->Imported[0];
    auto all = *env.sources->List(env.ctx);
    EXPECT_EQ(all.size(), c.before.size() + (c.created ? 1 : 0));
    if (!c.created) {
      EXPECT_EQ(got.SourceID, existing[0]);
    }
    auto s = env.Get(got.SourceID);
    EXPECT_EQ(s.Path, c.wantPath);
    EXPECT_EQ(s.ReadOnly, c.wantReadOnly);
    EXPECT_EQ(got.ReadOnly, c.wantReadOnly);
    EXPECT_EQ(s.Enabled, c.wantEnabled);
    EXPECT_EQ(s.Schedule, c.wantSchedule);
    auto paths = env.Paths(got.SourceID);
    EXPECT_EQ(paths.back(), repo);
    if (!c.created) {
      EXPECT_EQ(paths.front(), "/old/repo");
    }
    // The first letter of the row's name chooses the checks for the B and A cases, so a renamed
    // row must keep its letter.
    if (c.created) {
      EXPECT_EQ(s.CloudID, "d/1");
      EXPECT_EQ(s.DeviceID, c.r.DeviceID);
      EXPECT_EQ(s.ExcludePatterns, std::vector<std::string>{"*.tmp"});
      EXPECT_EQ(s.Retention, "keep_all");
      EXPECT_EQ(s.WatchMode, "disabled");
    } else if (c.name[0] == 'B') {
      EXPECT_EQ(s.CloudID, "mine/1") << "an adopting source keeps its own cloud id";
    } else {
      EXPECT_EQ(s.DeviceID, "dev-x") << "empty fields are filled from the registry";
    }
    // The change callback runs once for an import, whether it created, adopted or repaired a
    // source.
    EXPECT_EQ(env.configChanges, 1);
  }
}

TEST_F(RepoImportTest, RepeatedImportAddsNothingAndKeepsCounters) {
  const std::string repo = env.Repo("r");
  ImportEnv::SaveRegistry(repo, ImportEnv::Registry("d/1", "/data", "far", "dev-x"));
  ImportEnv::Manifest(repo, "d/1", kT1, 3);
  ImportEnv::Manifest(repo, "d/1", kT2, 5);
  // The id "no/such" is selected but the repository has no registry for it. It is passed over
  // without an error, and the count of 1 covers just the source that was imported.
  auto first = importLocal(repo, {"d/1", "no/such"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->Count, 1);
  const int64_t id = first->Imported[0].SourceID;
  auto snaps = env.Snaps(id);
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].Timestamp, kT2 * kSecond);
  EXPECT_EQ(snaps[0].FileCount, 5);
  EXPECT_EQ(snaps[1].FileCount, 3);
  EXPECT_EQ(env.Get(id).FileCount, 5);
  EXPECT_EQ(env.Get(id).LastBackupAt, kT2 * kSecond);
  auto details = *env.snaps->GetDetails(env.ctx, id, kT2 * kSecond);
  ASSERT_EQ(details.size(), 1u);
  // The search from position 0 tests that the text starts with this prefix: the stored manifest
  // path is relative to the repository, so it does not contain the folder the repository lies in.
  EXPECT_EQ(details[0].ManifestPath.rfind(".tarnel-backup/manifests/d/1/", 0), 0u) << details[0].ManifestPath;
  ASSERT_TRUE(env.repos->GetByPath(env.ctx, repo)->has_value()) << "the import path is registered";

  // The second import finds the source by its cloud id, and snapshots and targets by their times,
  // so every row count has to stay where the first import left it.
  auto again = importLocal(repo, {"d/1"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Imported[0].SourceID, id);
  EXPECT_EQ(env.Snaps(id).size(), 2u);
  EXPECT_EQ(env.Targets(id), 2);
  EXPECT_EQ(env.sources->List(env.ctx)->size(), 1u);
}

TEST_F(RepoImportTest, LockedRepositoryNeedsThePassword) {
  const std::string repo = env.Repo("r", "pw");
  auto r0 = ImportEnv::Registry("d/1", "/data", "far", "dev-x");
  r0.LastSnapshot = base::Time::FromUnix(kT1).UTC().FormatRFC3339();
  ImportEnv::SaveRegistry(repo, r0);
  auto r = importLocal(repo, {"d/1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "repository " + repo + " is encrypted and locked; password is required to import");
  r = importLocal(repo, {"d/1"}, "wrong");
  ASSERT_FALSE(r.ok());
  // The end of the message comes from the failed unlock itself, so just the fixed beginning is
  // compared.
  EXPECT_EQ(r.error().message().rfind("unlock encrypted repository " + repo + " failed: ", 0), 0u)
      << r.error().message();
  // The unlock check runs before anything is stored: after two refusals there is no source and no
  // change has been announced.
  EXPECT_TRUE(env.sources->List(env.ctx)->empty());
  EXPECT_EQ(env.configChanges, 0);

  // Nothing selected: no unlock check, but the registration still runs.
  r = importLocal(repo, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Count, 0);

  r = importLocal(repo, {"d/1"}, "pw");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Count, 1);
  EXPECT_TRUE(r->Imported[0].Encrypted);
  // A successful import leaves the key of the repository with the key store, so later reads such
  // as the enrichment can work without the password.
  EXPECT_TRUE(env.keys->HasKey(env.ctx, repo));
}

// The rebuild looks in the source's own repositories, then the other
// registered local ones, then every cloud repository a source names, and
// only then at the registry.
TEST(RepoImportRebuild, SearchOrder) {
  enum Where { kOwn, kOtherLocal, kCloud, kRegistry };
  for (Where where : {kOwn, kOtherLocal, kCloud, kRegistry}) {
    SCOPED_TRACE(where);
    ImportEnv env;
    const std::string repo = env.Repo("r");
    auto r = ImportEnv::Registry("d/1", "/data", "far", "dev-x");
    r.SnapshotCount = 2;
    // The registry holds counters of 4 and 6 files, while the manifests below hold 2, so a file
    // count shows which place a snapshot came from. The entry with an unreadable time has to be
    // dropped alone, without losing its neighbours.
    r.Snapshots = {{base::Time::FromUnix(kT1).UTC().FormatRFC3339(), 4, 40},
                   {"not a time", 1, 1},
                   {base::Time::FromUnix(kT2).UTC().FormatRFC3339(), 6, 60}};
    ImportEnv::SaveRegistry(repo, r);
    std::string holder;
    if (where == kOwn) {
      ImportEnv::Manifest(repo, "d/1", kT1, 2);
    } else if (where == kOtherLocal) {
      holder = env.Repo("other");
      ImportEnv::Manifest(holder, "d/1", kT1, 2);
      // The folder has to be registered, because the search walks the known repositories and would
      // not find a folder that merely exists on disk.
      ASSERT_TRUE(env.repoSvc->AddLocal(env.ctx, holder, "", false).ok());
    } else if (where == kCloud) {
      const int64_t b = env.AddBackend("remote");
      const std::string staged = env.Repo("staged");
      ImportEnv::Manifest(staged, "d/1", kT1, 2);
      ImportEnv::CopyMeta(staged, *env.factory->BackendFor("remote", ""), "rb/");
      holder = repository::FormatCloudPath(b, "rb");
      // A stored backend is not enough for the search. Another source has to name the cloud
      // repository, since the candidates are taken from the paths of sources.
      env.AddSource("/another", "z/9", {holder});
    }
    source::ImportRepoParams p;
    p.Type = "local";
    p.Path = repo;
    p.CloudIDs = {"d/1"};
    auto res = env.svc->ImportRepoSources(env.ctx, p);
    env.svc->WaitEnrichments();
    ASSERT_TRUE(res.ok()) << res.error().message();
    const int64_t id = res->Imported[0].SourceID;
    auto snaps = env.Snaps(id);
    if (where == kRegistry) {
      ASSERT_EQ(snaps.size(), 2u);
      EXPECT_EQ(snaps[0].FileCount, 6);
      EXPECT_EQ(snaps[1].TotalSize, 40);
      EXPECT_EQ(env.Paths(id), std::vector<std::string>{repo});
      // Nothing held the manifests in this case, so no repository was added and the checks on the
      // added one do not apply.
      continue;
    }
    // One manifest was found, at kT1, and the registry also lists kT2. A single snapshot shows
    // that a successful search ends there and the registry's list is not merged in.
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].Timestamp, kT1 * kSecond);
    EXPECT_EQ(snaps[0].FileCount, 2);
    auto paths = env.Paths(id);
    if (where == kOwn) {
      EXPECT_EQ(paths, std::vector<std::string>{repo});
    } else {
      std::vector<std::string> want{repo, holder};
      // Both lists are sorted, so the test requires that the holder is added but not at which
      // position.
      std::sort(paths.begin(), paths.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(paths, want) << "the repository that held them is added";
    }
  }
}

TEST(RepoImportRebuild, RegistryFallbackWritesEachTimeOnce) {
  ImportEnv env;
  const std::string repo = env.Repo("r");
  auto r = ImportEnv::Registry("d/1", "/data", "far", "dev-x");
  r.LastSnapshot = base::Time::FromUnix(kT1).UTC().FormatRFC3339();
  // The times overlap on purpose: kT1 comes from the last snapshot and a pin, kT2 from a pin and a
  // note, and one pin has time 0. The zero is dropped and the duplicates merge, which leaves two
  // snapshots with one target each.
  r.Pins = {{repo, kT1 * kSecond, "pinned", 1}, {repo, kT2 * kSecond, "", 1}, {repo, 0, "", 1}};
  r.Notes = {{repo, kT2 * kSecond, "", "", "user", 1, "", ""}};
  ImportEnv::SaveRegistry(repo, r);
  auto res = [&] {
    source::ImportRepoParams p{"local", repo, 0, "", {"d/1"}, ""};
    auto out = env.svc->ImportRepoSources(env.ctx, p);
    env.svc->WaitEnrichments();
    return out;
  }();
  ASSERT_TRUE(res.ok());
  const int64_t id = res->Imported[0].SourceID;
  auto snaps = env.Snaps(id);
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].Timestamp, kT2 * kSecond);
  EXPECT_EQ(snaps[1].Timestamp, kT1 * kSecond);
  EXPECT_EQ(env.Targets(id), 2);
  EXPECT_EQ(env.notes->List(env.ctx, id)->size(), 0u) << "a registry note without content is not imported";
}

TEST(RepoImportRebuild, TwoDevicesInOneSecondGiveOneSnapshot) {
  ImportEnv env;
  const std::string repo = env.Repo("r");
  ImportEnv::SaveRegistry(repo, ImportEnv::Registry("d/1", "/data", "far", "dev-x"));
  ImportEnv::Manifest(repo, "d/1", kT1, 3, "dev-a");
  // The device id is part of a manifest's file name, so two devices can write in the same second
  // without replacing each other. Snapshots are told apart by time alone, so both files lead to
  // one record with one target, and the count stays 3 and does not become 6.
  ImportEnv::Manifest(repo, "d/1", kT1, 3, "dev-b");
  source::ImportRepoParams p{"local", repo, 0, "", {"d/1"}, ""};
  auto res = env.svc->ImportRepoSources(env.ctx, p);
  env.svc->WaitEnrichments();
  ASSERT_TRUE(res.ok());
  const int64_t id = res->Imported[0].SourceID;
  ASSERT_EQ(env.Snaps(id).size(), 1u);
  EXPECT_EQ(env.Snaps(id)[0].FileCount, 3);
  EXPECT_EQ(env.Targets(id), 1);
}

TEST(RepoImportRebuild, UnloadableManifestsStillGiveBareSnapshots) {
  ImportEnv env;
  const std::string repo = env.Repo("r");
  ImportEnv::SaveRegistry(repo, ImportEnv::Registry("d/1", "/data", "far", "dev-x"));
  for (int64_t t : {kT1, kT2}) {
    // The helper returns the path of the file it wrote. The file is cut to half its length but
    // keeps its name, and the name is enough to give the snapshot its time.
    const std::string file = ImportEnv::Manifest(repo, "d/1", t);
    std::string bytes = base::testing::ReadFileText(file);
    writeRepoFile(file, bytes.substr(0, bytes.size() / 2));  // truncated
  }
  base::testing::CaptureLog log;
  source::ImportRepoParams p{"local", repo, 0, "", {"d/1"}, ""};
  auto res = env.svc->ImportRepoSources(env.ctx, p);
  env.svc->WaitEnrichments();
  ASSERT_TRUE(res.ok());
  const int64_t id = res->Imported[0].SourceID;
  auto snaps = env.Snaps(id);
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].FileCount, 0);
  EXPECT_EQ(env.Targets(id), 2);
  // Two manifests fail to load but one record is logged, so a repository full of damaged manifests
  // does not fill the log.
  EXPECT_EQ(log.Count("repo import: manifest load errors during snapshot rebuild"), 1u);
}

TEST(RepoImportNotes, ByKey) {
  ImportEnv env;
  const std::string repo = env.Repo("r");
  const int64_t id = env.AddSource("/elsewhere", "d/1", {repo});
  // The lambda returns nothing, which lets it use ASSERT. The content and the pushed files vary
  // from call to call, because these two fields decide what the import may still change in a note.
  auto stored = [&](int64_t t, const std::string& content, const std::string& pushed) {
    snapshot::SnapshotNote n;
    n.SourceID = id;
    n.RepoPath = repo;
    n.SnapshotTime = t;
    n.Content = content;
    n.PushedFiles = pushed;
    n.CreatedAt = 5;
    ASSERT_TRUE(env.notes->Create(env.ctx, &n).ok());
  };
  stored(1 * kSecond, "kept", "");       // takes the registry's pushed files
  stored(2 * kSecond, "kept", "[old]");  // has its own: left alone
  auto r = ImportEnv::Registry("d/1", "/data", "far", "dev-x");
  // Matched by repository and time, the first two notes meet stored ones and the third is new. The
  // fourth has pushed files but no content and is not created, so three notes remain. The third
  // has creation time 0, so the clock supplies one.
  r.Notes = {{repo, 1 * kSecond, "registry text", "[pushed]", "user", 9, "", ""},
             {repo, 2 * kSecond, "registry text", "[new]", "user", 9, "", ""},
             {repo, 3 * kSecond, "brand new", "", "ai", 0, "dev-x", "Ann"},
             {repo, 4 * kSecond, "", "[x]", "user", 9, "", ""}};
  // The note import is called directly, without a full import around it, so no snapshot rebuild
  // can influence the result.
  env.svc->importNotesFromRegistry(env.ctx, id, r);
  auto notes = *env.notes->List(env.ctx, id);
  std::map<int64_t, snapshot::SnapshotNote> byTime;
  for (const auto& n : notes) byTime[n.SnapshotTime / kSecond] = n;
  ASSERT_EQ(byTime.size(), 3u);
  EXPECT_EQ(byTime[1].Content, "kept");
  EXPECT_EQ(byTime[1].PushedFiles, "[pushed]");
  EXPECT_EQ(byTime[2].PushedFiles, "[old]");
  EXPECT_EQ(byTime[3].Content, "brand new");
  EXPECT_EQ(byTime[3].AuthorName, "Ann");
  EXPECT_GT(byTime[3].CreatedAt, 0) << "a note without a creation time gets the current time";
}

// A read-only source whose repositories gained manifests after its import.
class RepoImportDiscovery : public RepoImportTest {
 protected:
  // The source has to be marked read-only because discovery refuses writable ones. The manifests
  // are written with no import afterwards, so each test starts with files in the repository and no
  // snapshot records.
  void SetUp() override {
    repo = env.Repo("r");
    id = env.AddSource("/data", "d/1", {repo});
    auto s = env.Get(id);
    s.ReadOnly = true;
    ASSERT_TRUE(env.sources->Update(env.ctx, &s).ok());
    ImportEnv::Manifest(repo, "d/1", kT1, 2);
    ImportEnv::Manifest(repo, "d/1", kT2, 7);
  }
  // A flat picture of the stored times and counters, with the per-repository details of the kT1
  // snapshot at the end. Comparing two such lists shows whether a repeated run changed or added
  // anything.
  std::vector<std::tuple<int64_t, int64_t, int64_t>> rows() {
    std::vector<std::tuple<int64_t, int64_t, int64_t>> out;
    for (const auto& s : env.Snaps(id)) out.emplace_back(s.Timestamp, s.FileCount, s.TotalSize);
    auto details = env.snaps->GetDetails(env.ctx, id, kT1 * kSecond);
    for (const auto& d : *details) {
      out.emplace_back(d.SnapshotTime, d.FileCount, d.TotalSize);
    }
    return out;
  }
  std::string repo;
  int64_t id = 0;
};

TEST_F(RepoImportDiscovery, DiscoveryAndEnrichmentTwiceGiveTheSameRows) {
  std::string cloudID;
  auto added = env.svc->DiscoverSnapshots(env.ctx, id, &cloudID);
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(*added, 2);
  EXPECT_EQ(cloudID, "d/1");
  EXPECT_EQ(env.Snaps(id)[0].FileCount, 0) << "discovery writes bare records";
  // The order matters: the manifests first fill the snapshot records, and the source's statistics
  // are then computed from those records. The other way round they would see snapshots without
  // files.
  env.svc->EnrichSnapshotsFromManifests(env.ctx, id, cloudID);
  env.svc->UpdateSourceStatsFromSnapshots(env.ctx, id);
  auto once = rows();
  auto snaps = env.Snaps(id);
  EXPECT_EQ(snaps[0].FileCount, 7);
  EXPECT_EQ(snaps[1].FileCount, 2);
  EXPECT_EQ(env.Get(id).FileCount, 7);

  // Both times already have records, so the second discovery adds none, and a second enrichment
  // must write the same values again or nothing at all.
  EXPECT_EQ(*env.svc->DiscoverSnapshots(env.ctx, id, &cloudID), 0);
  env.svc->EnrichSnapshotsFromManifests(env.ctx, id, cloudID);
  EXPECT_EQ(rows(), once);
  EXPECT_EQ(env.Targets(id), 2);
}

TEST_F(RepoImportDiscovery, RepositoriesThatCannotBeOpenedAreSkipped) {
  // One path is too short, one has an id that is not a number and one names a missing record. The
  // readable folder comes last, so finding its two manifests proves that a bad path does not end
  // the walk.
  ASSERT_TRUE(env.sources->SetRepoPaths(env.ctx, id, {"cloud://", "cloud://x1/base", "cloud://999/base", repo}).ok());
  // The cloud id output may be null when the caller does not need it.
  auto added = env.svc->DiscoverSnapshots(env.ctx, id, nullptr);
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(*added, 2);
  env.svc->EnrichSnapshotsFromManifests(env.ctx, id, "d/1");
  EXPECT_EQ(env.Snaps(id)[0].FileCount, 7);
  EXPECT_TRUE(env.factory->opened().empty()) << "no backend record, no backend";
}

TEST_F(RepoImportDiscovery, SingleEnrichmentMatchesTheWholeSecond) {
  // A snapshot half a second after the manifest's second.
  snapshot::Snapshot s;
  s.SourceID = id;
  // The time is 1'700'000'000'500'000 microseconds, and dropping the fraction gives second
  // 1'700'000'000, the time of the first manifest. Comparing exact microseconds would find no
  // match.
  s.Timestamp = kT1 * kSecond + 500'000;
  s.Status = "complete";
  ASSERT_TRUE(env.snaps->Create(env.ctx, &s).ok());
  auto n = env.svc->EnrichSnapshot(env.ctx, id, s.Timestamp);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(env.Snaps(id)[0].FileCount, 2);
  // The source's last backup keeps the snapshot's own time, including the half second, and is not
  // rounded to the manifest's.
  EXPECT_EQ(env.Get(id).LastBackupAt, s.Timestamp);

  // No manifest exists for second 5. That is an ordinary result of 0, unlike an unknown source,
  // which is an error.
  auto none = env.svc->EnrichSnapshot(env.ctx, id, 5 * kSecond);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

TEST_F(RepoImportDiscovery, Refusals) {
  const int64_t writable = env.AddSource("/rw", "d/2", {repo});
  auto r = env.svc->DiscoverSnapshots(env.ctx, writable, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "snapshot discovery is only available for read-only sources");
  // The refusal comes before any record is written, although the shared repository can be read.
  EXPECT_TRUE(env.Snaps(writable).empty());
  EXPECT_FALSE(env.svc->DiscoverSnapshots(env.ctx, 999, nullptr).ok());
  EXPECT_FALSE(env.svc->EnrichSnapshot(env.ctx, 999, kT1 * kSecond).ok());
}

TEST_F(RepoImportDiscovery, StatsIgnoreSnapshotsWithoutFiles) {
  // The values 42 and 3 stand for statistics recovered earlier. The snapshot stored next has no
  // file count yet, and taking it as the newest would overwrite them with zeros until an
  // enrichment ran.
  ASSERT_TRUE(env.sources->UpdateRecoveryStats(env.ctx, id, 42, 3, 30).ok());
  snapshot::Snapshot s;
  s.SourceID = id;
  s.Timestamp = kT2 * kSecond;
  s.Status = "complete";
  ASSERT_TRUE(env.snaps->Create(env.ctx, &s).ok());
  env.svc->UpdateSourceStatsFromSnapshots(env.ctx, id);
  auto src = env.Get(id);
  EXPECT_EQ(src.LastBackupAt, 42);
  EXPECT_EQ(src.FileCount, 3);
}

}  // namespace
}  // namespace tarnel::services
