/*
 * Tests the guard from its naming rules up to whole runs against local folders and a fake cloud
 * bucket. Most tests plant manifests or copies in a GuardDataDir, run one guard operation and
 * compare the returned counts with the files or objects left behind. The sections follow the work:
 * names and selection, replication, thinning, recovery, the sealed vault and the restore of a
 * configuration. One recovery test starts this same binary again, so that a child process can be
 * killed in the middle of a write.
 */
#include "pkg/infra/services/safety/cross_repo_guard.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/json.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/services/safety/testing/cross_repo_guard_fixture.h"
#include "pkg/platform/process.h"

namespace tarnel::safety {
namespace {

using testing::FilesIn;
using testing::GuardDataDir;
using testing::ManifestBytes;
using testing::ManifestName;
using testing::ModeOf;
using testing::Secret;
namespace fs = std::filesystem;
using testing::WriteFile;

// Lets an expected list be written in any order and still compare equal to a sorted one.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// --- Names, tags and the selection ---

TEST(CrossRepoNames, ManifestNamesTagsAndSnapshotTimes) {
  // Covers the empty name, both dot folders, both kinds of path separator and a name with a
  // drive-like colon.
  for (const char* bad : {"", ".", "..", "a/b.json.zst", "a\\b.json.zst", "C:x.json.zst"}) {
    EXPECT_FALSE(isSafeManifestName(bad)) << bad;
  }
  EXPECT_TRUE(isSafeManifestName("1700000000_dev.json.zst"));

  const std::string localTag = repoTag("/srv/backup/a");
  EXPECT_EQ(localTag.substr(0, 6), "local-");
  // Six characters of "local-" and eight more that are derived from the path.
  EXPECT_EQ(localTag.size(), 14u);
  EXPECT_EQ(repoTag("/srv/backup/./x/../a/"), localTag);  // cleaned first
  EXPECT_NE(repoTag("/srv/backup/A"), localTag);          // case kept
  struct {
    const char* path;
    const char* tag;
  } remote[] = {{"cloud://7/x", "cloud-7"}, {"cloud://12", "cloud-12"},   {"cloud://abc/x", "cloud-0"},
                {"peer://3/9", "cloud-0"},  {"sftp://host/x", "cloud-0"}, {"s3://bucket", "cloud-0"}};
  for (const auto& r : remote) EXPECT_EQ(repoTag(r.path), r.tag) << r.path;

  // A copy name need not carry a time: garbage.json.zst is a copy with a zero time. Times come
  // either from a leading Unix number or from a leading date. Side files, hook files and staged
  // files are no copies.
  struct {
    const char* name;
    bool copy;
    int64_t unix;  // 0: no snapshot time
  } names[] = {
      {"1700000000_dev.json.zst", true, 1700000000},
      {"1700000000_dev_a1b2c3.json.zst", true, 1700000000},
      {"garbage.json.zst", true, 0},
      {"2026-03-10T12-20-00.000000_dev.json", true, base::Time::Date(2026, 3, 10, 12, 20, 0, 0).Unix()},
      {"2026-03-10T12-20-00.000000_dev.hooks.json", false, 0},
      {"1700000000_dev.json.zst.sha256", false, 0},
      {"notes.json", false, 0},
      {"1700000000_dev.json.zst.1234.tmp", false, 0},
  };
  for (const auto& n : names) {
    EXPECT_EQ(isCopyName(n.name), n.copy) << n.name;
    if (!n.copy) continue;
    const base::Time t = snapshotTimeOfName(n.name);
    EXPECT_EQ(t.IsZero() ? 0 : t.Unix(), n.unix) << n.name;
  }
}

TEST(CrossRepoSelection, KeepsTheNewestOfTheHourAndDayBuckets) {
  const base::Time now = base::Time::Date(2026, 3, 10, 12, 50, 0, 0);
  // Names an entry by its hour and minute, so that the expected results below can be read as
  // times.
  auto at = [](int h, int m) {
    return crossRepoRemoteEntry{base::Format("%02d%02d", h, m), base::Time::Date(2026, 3, 10, h, m, 0, 0), {}};
  };
  // With windows of 2 hours and 1 day at 12:50, 12:20 beats 12:10 within its hour and is also the
  // newest of the day. 11:20 is the newest of its own hour, 90 minutes back. 9:50 is three hours
  // back and loses the day to 12:20. The input is out of order on purpose.
  std::vector<crossRepoRemoteEntry> entries = {at(12, 10), at(9, 50), at(12, 20), at(11, 20)};
  EXPECT_EQ(selectGFSKeep(entries, 2, 1, now), (std::vector<std::string>{"1120", "1220"}));
  EXPECT_TRUE(selectGFSKeep({}, 48, 30, now).empty());

  // A copy whose name gives no time is filed under its modification time;
  // nothing older than the longer window stays.
  entries = {{"recent", {}, now.Add(-std::chrono::minutes(5)).Local()},
             {"old", {}, now.Add(-std::chrono::hours(24 * 40)).Local()},
             {"day-old", base::Time::Date(2026, 3, 8, 3, 0, 0, 0), {}}};
  // "day-old" lies 57 hours and 50 minutes back, outside the 48 hours, so the 30-day window is
  // what keeps it. "old" is 40 days back and falls outside both.
  EXPECT_EQ(selectGFSKeep(entries, 48, 30, now), (std::vector<std::string>{"day-old", "recent"}));
}

// --- Replication ---

class CrossRepoReplicate : public ::testing::Test {
 protected:
  GuardDataDir g;
};

TEST_F(CrossRepoReplicate, LocalAndCloudRepositoriesTradeCopiesOnce) {
  for (int i = 0; i < 6; ++i) g.AddBackend("filler-" + std::to_string(i));
  ASSERT_EQ(g.AddBackend("bucket"), 7);
  const std::string a = g.Repo("a");
  const std::string b = "cloud://7/x";
  const int64_t id = g.AddSource({a, b});
  const std::string n = ManifestName(base::Time::Date(2026, 3, 10, 11, 0, 0, 0));
  const std::string m = ManifestName(base::Time::Date(2026, 3, 10, 12, 0, 0, 0));
  // Each side starts with one manifest that the other lacks: n in the local repository, m in the
  // bucket.
  WriteFile(GuardDataDir::ManifestDir(a, id) / n, ManifestBytes("n"));
  auto cloud = g.Cloud("bucket", "x");
  cloud->SetObject(GuardDataDir::ManifestKey(id, m), ManifestBytes("m"));

  // Two copies: n goes to the bucket and m to the local repository.
  EXPECT_EQ(g.Guard().Replicate(g.ctx), (crossrepo::GuardResult{2, 0, 0, 0}));
  // A copy is filed under the tag of the repository it came from, so the bucket's manifest lies
  // under cloud-7 in A.
  const auto inA = GuardDataDir::TagDir(a, id, "cloud-7");
  EXPECT_EQ(FilesIn(inA), (std::vector<std::string>{m, m + ".sha256"}));
  EXPECT_EQ(base::testing::ReadFileText(inA / m), ManifestBytes("m"));
  // The side file holds the bare hex digest with no line end.
  EXPECT_EQ(base::testing::ReadFileText(inA / (m + ".sha256")), base::Sha256Hex(ManifestBytes("m")));
  EXPECT_EQ(ModeOf(inA / m), 0600u);
  EXPECT_EQ(ModeOf(inA), 0700u);
  EXPECT_EQ(ModeOf(inA.parent_path().parent_path()), 0700u);  // the cross-repo folder
  const std::string tagA = repoTag(a);
  EXPECT_EQ(cloud->Object(GuardDataDir::TagKey(id, tagA, n)), ManifestBytes("n"));
  EXPECT_EQ(cloud->Object(GuardDataDir::TagKey(id, tagA, n + ".sha256")), base::Sha256Hex(ManifestBytes("n")));

  // The second run has to recognise the existing copies; counting puts shows that it did not write
  // them again.
  const int putsBefore = cloud->Calls("put");
  EXPECT_EQ(g.Guard().Replicate(g.ctx).Replicated, 0);
  // Only the configuration snapshot and its previous copy were put again.
  EXPECT_EQ(cloud->Calls("put") - putsBefore, 2);
}

TEST_F(CrossRepoReplicate, OneRepositoryDisabledGuardAndOtherRemotesTakeNoPart) {
  const std::string a = g.Repo("a"), b = g.Repo("b");
  const int64_t single = g.AddSource({a}, "single");
  // This source has one repository, so there is nowhere to copy its manifest to.
  WriteFile(GuardDataDir::ManifestDir(a, single) / ManifestName(g.clock->Now()), ManifestBytes("s"));
  // A repository whose drive is not mounted gets no folders either.
  const std::string unplugged = (g.root / "unplugged").string();
  // Of these four paths just b can be used: two have schemes the guard does not open, and the
  // folder of the last one does not exist.
  const int64_t remote = g.AddSource({b, "peer://3/9", "sftp://host/x", unplugged}, "remote");
  WriteFile(GuardDataDir::ManifestDir(b, remote) / ManifestName(g.clock->Now()), ManifestBytes("r"));
  // Names a listing may hold that are no plain manifest file names.
  WriteFile(GuardDataDir::ManifestDir(b, remote) / "C:x.json.zst", ManifestBytes("x"));

  g.Guard().SetConfig(false, 48, 30, 10, 50);
  // A disabled guard does not even write the configuration snapshot, so the cross-repo folder is
  // not created.
  EXPECT_EQ(g.Guard().Replicate(g.ctx), crossrepo::GuardResult{});
  EXPECT_FALSE(fs::exists(fs::path(ombrel::simple::MetaDir(a)) / "cross-repo"));

  g.Guard().SetConfig(true, 48, 30, 10, 50);
  EXPECT_EQ(g.Guard().Replicate(g.ctx).Replicated, 0);
  EXPECT_TRUE(g.factory->opened().empty());  // no factory call for peer:// or sftp://
  // The two sources were added in this order and have the ids 1 and 2.
  EXPECT_FALSE(fs::exists(fs::path(ombrel::simple::MetaDir(a)) / "cross-repo" / "source-1"));
  EXPECT_FALSE(fs::exists(fs::path(ombrel::simple::MetaDir(b)) / "cross-repo" / "source-2"));
  EXPECT_FALSE(fs::exists(unplugged));
  // The snapshot still lists both sources in each repository.
  EXPECT_TRUE(fs::exists(fs::path(ombrel::simple::MetaDir(a)) / "cross-repo" / "config-snapshot.json"));
}

TEST_F(CrossRepoReplicate, UnsafeCloudKeysAreNeverCopied) {
  const int64_t backend = g.AddBackend("bucket");
  const std::string a = g.Repo("a"), cloud = "cloud://" + std::to_string(backend) + "/c";
  const int64_t id = g.AddSource({cloud, a});
  auto b = g.Cloud("bucket", "c");
  const std::string good = ManifestName(g.clock->Now());
  b->SetObject(GuardDataDir::ManifestKey(id, good), ManifestBytes("good"));
  // One key lies a level deeper than a manifest and the next holds a backslash. Neither may turn
  // into a path in the local repository, so just the plain name is copied.
  b->SetObject(GuardDataDir::ManifestKey(id, "a/b.json.zst"), ManifestBytes("deep"));
  b->SetObject(GuardDataDir::ManifestKey(id, "..\\up.json.zst"), ManifestBytes("up"));
  EXPECT_EQ(g.Guard().Replicate(g.ctx).Replicated, 1);
  EXPECT_EQ(FilesIn(GuardDataDir::TagDir(a, id, repoTag(cloud))), (std::vector<std::string>{good, good + ".sha256"}));
}

// An existing copy is judged by its own side file, not by the manifest it was made from. Two of
// the three planted copies fail that test and are written again.
TEST_F(CrossRepoReplicate, DamagedCopiesAreRewrittenIntactOnesLeftAlone) {
  const std::string a = g.Repo("a"), b = g.Repo("b");
  const int64_t id = g.AddSource({a, b});
  const std::string torn = ManifestName(g.clock->Now().Add(-std::chrono::hours(1)));
  const std::string other = ManifestName(g.clock->Now().Add(-std::chrono::hours(2)));
  const std::string bitrot = ManifestName(g.clock->Now().Add(-std::chrono::hours(3)));
  for (const auto& n : {torn, other, bitrot}) WriteFile(GuardDataDir::ManifestDir(a, id) / n, ManifestBytes(n));
  const auto tag = GuardDataDir::TagDir(b, id, repoTag(a));
  WriteFile(tag / torn, ManifestBytes(torn).substr(0, 10));  // a crash left half a copy, no side file
  // It differs from the manifest in A but matches its side file, so replication leaves it as it
  // is.
  WriteFile(tag / other, "different bytes");                 // intact, with its own side file
  WriteFile(tag / (other + ".sha256"), base::Sha256Hex(std::string("different bytes")));
  // One byte too many for the digest in its side file, as if it had changed after it was written.
  WriteFile(tag / bitrot, ManifestBytes(bitrot) + "x");
  WriteFile(tag / (bitrot + ".sha256"), base::Sha256Hex(ManifestBytes(bitrot)));

  EXPECT_EQ(g.Guard().Replicate(g.ctx).Replicated, 2);
  EXPECT_EQ(base::testing::ReadFileText(tag / torn), ManifestBytes(torn));
  EXPECT_EQ(base::testing::ReadFileText(tag / (torn + ".sha256")), base::Sha256Hex(ManifestBytes(torn)));
  EXPECT_EQ(base::testing::ReadFileText(tag / bitrot), ManifestBytes(bitrot));
  EXPECT_EQ(base::testing::ReadFileText(tag / other), "different bytes");
}

// Cancels the run's context when the second source's paths are read.
class CancellingSources : public source::testing::FakeSourceRepo {
 public:
  base::CancelFunc cancel;
  base::Result<std::vector<std::string>> GetRepoPaths(const base::Context& ctx, int64_t id) override {
    // Cancels first and still answers, so the run has to notice the cancelled context itself and
    // not a failed lookup.
    if (id == 2) cancel();
    return FakeSourceRepo::GetRepoPaths(ctx, id);
  }
};

TEST_F(CrossRepoReplicate, CancellationKeepsWhatWasWrittenAndSkipsThinningAndSnapshot) {
  auto sources = std::make_shared<CancellingSources>();
  const std::string a = g.Repo("a"), b = g.Repo("b");
  // Both sources have a manifest to copy, so the result of 1 below shows that the second one was
  // not started.
  for (int64_t id : {1, 2}) {
    sources->Add(app::testing::MakeSource(id, "", "dev"), {a, b});
    WriteFile(GuardDataDir::ManifestDir(a, id) / ManifestName(g.clock->Now()), ManifestBytes("m"));
  }
  // A stale copy the thinning would remove.
  const auto stale = GuardDataDir::TagDir(a, 1, repoTag(b)) / "1000000000_dev.json.zst";
  // The number in its name is a time in 2001, far outside the windows, so its survival shows that
  // thinning did not run.
  WriteFile(stale, "old");
  auto d = g.Deps();
  d.SourceRepo = sources;
  // A guard of its own is needed here, because the one in the fixture reads the fixture's sources.
  CrossRepoGuard guard(d);
  auto [ctx, cancel] = base::WithCancel(g.ctx);
  // Has to be set before the run, as GetRepoPaths calls it for source 2.
  sources->cancel = cancel;
  EXPECT_EQ(guard.Replicate(ctx), (crossrepo::GuardResult{1, 0, 0, 0}));
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(fs::path(ombrel::simple::MetaDir(a)) / "cross-repo" / "config-snapshot.json"));
}

TEST_F(CrossRepoReplicate, ConfigSnapshotKeepsThePreviousRun) {
  const std::string a = g.Repo("a"), b = g.Repo("b");
  const int64_t id = g.AddSource({a, b});
  ASSERT_TRUE(g.configs->Set(g.ctx, "language", "en").ok());
  // A setting with an empty value is expected to be left out: just the language appears below.
  ASSERT_TRUE(g.configs->Set(g.ctx, "theme", "").ok());
  g.Guard().Replicate(g.ctx);
  const fs::path dir = fs::path(ombrel::simple::MetaDir(a)) / "cross-repo";
  const std::string first = base::testing::ReadFileText(dir / "config-snapshot.json");
  // The first run has no earlier snapshot to keep, so there is no .prev file yet.
  EXPECT_FALSE(fs::exists(dir / "config-snapshot.json.prev"));
  EXPECT_EQ(ModeOf(dir / "config-snapshot.json"), 0600u);
  auto j = base::JsonParse(first);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["version"], 1);
  EXPECT_EQ(base::JsonEncode((*j)["settings"]), R"({"language":"en"})");
  const auto& s = (*j)["sources"][0];
  EXPECT_EQ(s["id"], id);
  // Exclude patterns and resource limits are stored as JSON text inside a string, so the absence
  // of patterns reads as the string "null" and not as a JSON null.
  EXPECT_EQ(s["exclude_patterns"], "null");
  EXPECT_EQ(s["resource_limits"], "{}");
  EXPECT_EQ(base::JsonEncode(s["repo_paths"]), base::JsonEncode(base::Json(std::vector<std::string>{a, b})));
  EXPECT_FALSE(s.contains("hostname"));

  // An hour passes between the runs; the new snapshot must differ from the first, whose exact
  // bytes must now be in .prev.
  g.clock->Advance(std::chrono::hours(1));
  g.Guard().Replicate(g.ctx);
  EXPECT_EQ(base::testing::ReadFileText(dir / "config-snapshot.json.prev"), first);
  EXPECT_NE(base::testing::ReadFileText(dir / "config-snapshot.json"), first);
}

// --- Thinning ---

class CrossRepoThinning : public ::testing::Test {
 protected:
  // Copies of the 12:50 example and older-form names beside files that are
  // no copies, in the tag folder of a repository with no manifests itself.
  std::vector<std::string> Plant(const std::function<void(const std::string&, const std::string&)>& put) {
    std::vector<std::string> copies;
    // Hour and minute are packed in one number: 950 / 100 is 9 and 950 % 100 is 50, so it stands
    // for 9:50.
    for (int hm : {1220, 1210, 1120, 950}) {
      const std::string n = ManifestName(base::Time::Date(2026, 3, 10, hm / 100, hm % 100, 0, 0));
      put(n, ManifestBytes(n));
      put(n + ".sha256", base::Sha256Hex(ManifestBytes(n)));
      copies.push_back(n);
    }
    // This copy has no side file, so thinning must also cope with a copy that stands alone. The
    // hooks file next to it is no copy and must stay.
    put("2026-03-10T08-30-00.000000_dev.json", "older form");
    put("2026-03-10T08-30-00.000000_dev.hooks.json", "hooks");
    return copies;
  }
  GuardDataDir g;
};

TEST_F(CrossRepoThinning, LocalFolderKeepsTheSelection) {
  const std::string a = g.Repo("a"), b = g.Repo("b");
  const int64_t id = g.AddSource({a, b});
  // No repository of the source has this tag; the folder is thinned all the same.
  const auto tag = GuardDataDir::TagDir(a, id, "cloud-9");
  Plant([&](const std::string& n, const std::string& data) { WriteFile(tag / n, data); });
  g.Guard().SetConfig(true, 2, 1, 10, 50);
  // The copies of 12:10, 9:50 and 8:30 go. A side file leaves with its manifest and is not counted
  // separately.
  EXPECT_EQ(g.Guard().Replicate(g.ctx).Cleaned, 3);
  const std::string keep1 = ManifestName(base::Time::Date(2026, 3, 10, 12, 20, 0, 0));
  const std::string keep2 = ManifestName(base::Time::Date(2026, 3, 10, 11, 20, 0, 0));
  EXPECT_EQ(FilesIn(tag),
            Sorted({"2026-03-10T08-30-00.000000_dev.hooks.json", keep2, keep2 + ".sha256", keep1, keep1 + ".sha256"}));
}

TEST_F(CrossRepoThinning, CloudListingsOfBothShapesAndFailedSideFileDeletes) {
  for (bool oneLevel : {false, true}) {
    SCOPED_TRACE(oneLevel ? "one-level listing" : "deep listing");
    // A fresh fixture for each listing shape, so the second pass does not start with a folder that
    // is already thinned.
    GuardDataDir d;
    const int64_t backend = d.AddBackend("bucket");
    const std::string a = d.Repo("a"), cloud = "cloud://" + std::to_string(backend) + "/c";
    const int64_t id = d.AddSource({a, cloud});
    auto b = d.Cloud("bucket", "c");
    // Either folders are given as keys ending in a slash or every deeper key is listed; the
    // outcome must be the same.
    b->oneLevelListing = oneLevel;
    Plant(
        [&](const std::string& n, const std::string& data) { b->SetObject(d.TagKey(id, "local-00000000", n), data); });
    const std::string sideOf0950 =
        d.TagKey(id, "local-00000000", ManifestName(base::Time::Date(2026, 3, 10, 9, 50, 0, 0)) + ".sha256");
    // Just the side file of the 9:50 copy refuses to go. Its manifest is still removed and
    // counted, and the side file is expected among the leftovers.
    b->Fail("delete", sideOf0950, "permission denied");
    d.Guard().SetConfig(true, 2, 1, 10, 50);
    EXPECT_EQ(d.Guard().Replicate(d.ctx).Cleaned, 3);
    std::vector<std::string> left;
    // The bucket also holds other objects, so the keys are narrowed to the thinned folder and cut
    // down to their file names.
    for (const auto& k : b->Keys()) {
      if (k.find("/local-00000000/") != std::string::npos) left.push_back(k.substr(k.rfind('/') + 1));
    }
    std::sort(left.begin(), left.end());
    const std::string keep1 = ManifestName(base::Time::Date(2026, 3, 10, 12, 20, 0, 0));
    const std::string keep2 = ManifestName(base::Time::Date(2026, 3, 10, 11, 20, 0, 0));
    EXPECT_EQ(left, Sorted({"2026-03-10T08-30-00.000000_dev.hooks.json", keep2, keep2 + ".sha256", keep1,
                            keep1 + ".sha256", sideOf0950.substr(sideOf0950.rfind('/') + 1)}));
  }
}

TEST_F(CrossRepoThinning, NothingIsRemovedWhileTheDeletionLockIsEngaged) {
  const std::string a = g.Repo("a"), b = g.Repo("b");
  const int64_t id = g.AddSource({a, b});
  const auto tag = GuardDataDir::TagDir(a, id, "cloud-9");
  const auto copies = Plant([&](const std::string& n, const std::string& data) { WriteFile(tag / n, data); });
  ASSERT_TRUE(g.retention->SetRansomwareLock(g.ctx, true).ok());
  g.Guard().SetConfig(true, 1, 1, 10, 50);
  EXPECT_EQ(g.Guard().Replicate(g.ctx).Cleaned, 0);
  // Four manifests, their four side files, the older-form copy and the hooks file: everything
  // Plant wrote.
  EXPECT_EQ(FilesIn(tag).size(), 10u);
}

// --- Recovery ---

class CrossRepoRecover : public ::testing::Test {
 protected:
  void SetUp() override {
    a = g.Repo("a");
    b = g.Repo("b");
    id = g.AddSource({a, b});
  }
  // A copy of a manifest of A kept in B, with this side file (none: no side
  // file).
  void PlantCopy(const std::string& name, const std::string& data, std::optional<std::string> side) {
    // Recovery into A looks in B under A's tag, so the copy has to be planted there.
    const auto tag = GuardDataDir::TagDir(b, id, repoTag(a));
    WriteFile(tag / name, data);
    if (side) WriteFile(tag / (name + ".sha256"), *side);
  }
  fs::path InA(const std::string& name) { return GuardDataDir::ManifestDir(a, id) / name; }

  GuardDataDir g;
  std::string a, b;
  int64_t id = 0;
};

TEST_F(CrossRepoRecover, OnlyVerifiedEnvelopesAreRestored) {
  const std::string data = ManifestBytes("m");
  const std::string sum = base::Sha256Hex(data);
  // The same digest in capitals. The guard writes lower case and compares exactly, so this one
  // must be refused.
  std::string upper = sum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This case and the next get side files that fit their bytes, so the digest comparison would
  // pass and just the check of the content can refuse them.
  std::string notEnvelope = "{\"plain\":\"json\"}";
  std::string badDigest = data;
  // Flips one bit of the last byte, which leaves the header as it was but breaks the envelope's
  // digest.
  badDigest.back() ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> side;
    int64_t recovered;
  } cases[] = {
      {"matching side file", data, sum, 1},
      {"side file with a line end", data, sum + "\n", 1},
      {"no side file", data, std::nullopt, 0},
      {"empty side file", data, "", 0},
      {"upper-case side file", data, upper, 0},
      {"plain bytes with a fitting side file", notEnvelope, base::Sha256Hex(notEnvelope), 0},
      {"envelope whose digest fails", badDigest, base::Sha256Hex(badDigest), 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a name of its own; otherwise a manifest restored by an earlier case would
    // occupy the name and hide the result of a later one.
    const std::string name = std::to_string(1700000000 + n++) + "_dev.json.zst";
    PlantCopy(name, c.bytes, c.side);
    EXPECT_EQ(g.Guard().RecoverAll(g.ctx, id, a, {name}).Recovered, c.recovered) << c.what;
    // The count alone is not enough: a refused copy must not have left a file under the manifest's
    // name.
    EXPECT_EQ(fs::exists(InA(name)), c.recovered == 1) << c.what;
    if (c.recovered) {
      EXPECT_EQ(base::testing::ReadFileText(InA(name)), c.bytes) << c.what;
    }
  }
  // Nothing staged is left behind, and the lock and the lease are gone.
  for (const auto& f : FilesIn(GuardDataDir::ManifestDir(a, id))) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  EXPECT_TRUE(FilesIn(fs::path(ombrel::simple::MetaDir(a)) / "leases").empty());
  // An empty holder means that the operation lock was given back.
  EXPECT_EQ(g.retention->locks->Holder(a), "");
}

TEST_F(CrossRepoRecover, RefusalsWriteNothing) {
  const std::string name = "1700000000_dev.json.zst";
  PlantCopy(name, ManifestBytes("m"), base::Sha256Hex(ManifestBytes("m")));
  // Not one of the source's repositories.
  EXPECT_EQ(g.Guard().RecoverAll(g.ctx, id, g.Repo("elsewhere"), {name}).Recovered, 0);
  // A present manifest is never replaced.
  WriteFile(InA(name), "present");
  // The copy itself is good; the recovery fails because createNoReplace finds the name taken.
  EXPECT_EQ(g.Guard().RecoverAll(g.ctx, id, a, {name}).Recovered, 0);
  EXPECT_EQ(base::testing::ReadFileText(InA(name)), "present");
  // Frees the name again, so that the next call can restore it.
  fs::remove(InA(name));
  // Unsafe names are skipped; the others are still restored.
  EXPECT_EQ(g.Guard().RecoverAll(g.ctx, id, a, {"../x.json.zst", "a\\b", name}).Recovered, 1);
  fs::remove(InA(name));
  // Disabled.
  g.Guard().SetConfig(false, 48, 30, 10, 50);
  EXPECT_EQ(g.Guard().RecoverAll(g.ctx, id, a, {name}).Recovered, 0);
  // One missing out of 100 is below the threshold of 10, so the disabled switch is the one thing
  // that prevents a recovery here.
  EXPECT_EQ(g.Guard().RecoverMissing(g.ctx, id, a, {name}, 100), crossrepo::GuardResult{});
  EXPECT_FALSE(fs::exists(InA(name)));
}

TEST_F(CrossRepoRecover, TwoOriginsRestoreOnce) {
  const std::string c = g.Repo("c");
  const int64_t three = g.AddSource({a, b, c}, "three");
  const std::string name = "1700000000_dev.json.zst";
  // Both origins hold an intact copy. The first one restores the name and the second must skip it,
  // so the count is 1 and not 2.
  for (const auto& origin : {b, c}) {
    const auto tag = GuardDataDir::TagDir(origin, three, repoTag(a));
    WriteFile(tag / name, ManifestBytes("m"));
    WriteFile(tag / (name + ".sha256"), base::Sha256Hex(ManifestBytes("m")));
  }
  EXPECT_EQ(g.Guard().RecoverAll(g.ctx, three, a, {name}).Recovered, 1);
  EXPECT_EQ(base::testing::ReadFileText(GuardDataDir::ManifestDir(a, three) / name), ManifestBytes("m"));
}

TEST_F(CrossRepoRecover, AHeldLockOrALiveCollectionOfAnotherDeviceWritesNothing) {
  const std::string name = "1700000000_dev.json.zst";
  PlantCopy(name, ManifestBytes("m"), base::Sha256Hex(ManifestBytes("m")));
  {
    // The lock is held for this block by another operation, so the recovery gives up when its wait
    // for the lock ends.
    auto held = g.retention->AcquireRepoOpLock(a, "gc");
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(g.Guard().RecoverAll(g.ctx, id, a, {name}).Recovered, 0);
    (*held)();
  }
  EXPECT_FALSE(fs::exists(InA(name)));
  {
    // Here the lock is free but another device's collection has a lease in the repository. The
    // lease lasts until the end of the block, after which the same call succeeds.
    auto gc = maintenance::HeldLease::Take(maintenance::NewLocalLeaseFiles(a), {"other-device", "other-host", 1, ""},
                                           "gc", g.clock);
    ASSERT_TRUE(gc.ok());
    EXPECT_EQ(g.Guard().RecoverAll(g.ctx, id, a, {name}).Recovered, 0);
    EXPECT_FALSE(fs::exists(InA(name)));
    // The recovery had already taken the lock when it met the other lease, so this shows that
    // giving up releases it.
    EXPECT_EQ(g.retention->locks->Holder(a), "");
  }
  EXPECT_EQ(g.Guard().RecoverAll(g.ctx, id, a, {name}).Recovered, 1);
}

TEST_F(CrossRepoRecover, CloudDestinationWritesOnlyAfterAnAnsweredExists) {
  const int64_t backend = g.AddBackend("bucket");
  const std::string cloud = "cloud://" + std::to_string(backend) + "/c";
  const int64_t src = g.AddSource({cloud, b}, "cloudy");
  const std::string name = "1700000000_dev.json.zst";
  // The roles are turned round: the copy lies in the local repository b under the bucket's tag,
  // and the bucket is the destination.
  const auto tag = GuardDataDir::TagDir(b, src, repoTag(cloud));
  WriteFile(tag / name, ManifestBytes("m"));
  WriteFile(tag / (name + ".sha256"), base::Sha256Hex(ManifestBytes("m")));
  auto c = g.Cloud("bucket", "c");
  const std::string key = GuardDataDir::ManifestKey(src, name);
  // Makes the existence check for this one key fail. The guard then cannot know whether the name
  // is free and must not put anything.
  c->Fail("exists", key, "connection reset");
  EXPECT_EQ(g.Guard().RecoverAll(g.ctx, src, cloud, {name}).Recovered, 0);
  EXPECT_FALSE(c->Object(key).has_value());
  c->ClearFailures();
  EXPECT_EQ(g.Guard().RecoverAll(g.ctx, src, cloud, {name}).Recovered, 1);
  EXPECT_EQ(c->Object(key), ManifestBytes("m"));
  // Its lease was written into the bucket and removed again.
  for (const auto& k : c->Keys()) EXPECT_EQ(k.find("/leases/"), std::string::npos) << k;
}

TEST_F(CrossRepoRecover, AutomaticRecoveryStaysUnderItsThreshold) {
  struct Case {
    int64_t total;
    int missing;
    // The threshold is the smaller of half the total and 10. It gives 5 for a total of 10, 10 for
    // a total of 30 and 0 for a total of 1, so the cases lie on either side of each limit.
    int64_t recovered, alerts;
  } cases[] = {{10, 5, 5, 0}, {10, 6, 0, 1}, {30, 10, 10, 0}, {30, 11, 0, 1}, {1, 1, 0, 1}};
  // Counts on across the cases, so no case meets a manifest that an earlier one restored.
  int64_t base = 1700000000;
  size_t alerts = 0;
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (int i = 0; i < c.missing; ++i) {
      names.push_back(std::to_string(base++) + "_dev.json.zst");
      PlantCopy(names.back(), ManifestBytes(names.back()), base::Sha256Hex(ManifestBytes(names.back())));
    }
    const auto res = g.Guard().RecoverMissing(g.ctx, id, a, names, c.total);
    EXPECT_EQ(res.Recovered, c.recovered) << c.total << "/" << c.missing;
    EXPECT_EQ(res.Alerts, c.alerts) << c.total << "/" << c.missing;
    alerts += c.alerts;
  }
  const auto list = g.Guard().GetAlerts();
  ASSERT_EQ(list.size(), alerts);
  // The first stored alert belongs to the second case, with 6 missing out of 10. The first case
  // recovered its manifests and raised none.
  EXPECT_EQ(list[0].SourceName, "docs");
  EXPECT_EQ(list[0].RepoTag, repoTag(a));
  EXPECT_EQ(list[0].MissingCount, 6);
  EXPECT_EQ(list[0].TotalCount, 10);
  EXPECT_EQ(list[0].DetectedAt, g.clock->Now().UnixMicro());

  // The alerts file is private and survives a restart; cleared, it holds
  // null and loads as no alerts.
  const fs::path file = fs::path(g.dataDir) / "cross-repo-alerts.json";
  EXPECT_EQ(ModeOf(file), 0600u);
  // A new guard over the same data folder has to read its alerts from the file, which stands in
  // for a restart.
  EXPECT_EQ(CrossRepoGuard(g.Deps()).GetAlerts(), list);
  g.Guard().ClearAlerts();
  EXPECT_EQ(base::testing::ReadFileText(file), "null");
  EXPECT_TRUE(CrossRepoGuard(g.Deps()).GetAlerts().empty());
  // An empty file, broken JSON, a list of the wrong elements and an object in place of a list all
  // load as no alerts instead of failing the start.
  for (const char* text : {"", "{not json", "[1,2]", "{\"source_id\":1}"}) {
    WriteFile(file, text);
    EXPECT_TRUE(CrossRepoGuard(g.Deps()).GetAlerts().empty()) << text;
  }
}

// The child of the crash test (skipped when not started by it): recovers a
// manifest while its file size limit kills it in the middle of the write.
constexpr const char* kCrashEnv = "TARNEL_CROSSREPO_CRASH";

TEST(CrossRepoRecoverCrash, ChildDiesWhileWritingTheManifest) {
  const char* spec = std::getenv(kCrashEnv);
  // In an ordinary run of the whole suite the variable is not set, and the limits below must not
  // be applied to that process.
  if (!spec) GTEST_SKIP() << "started by CrossRepoRecover.ACrashWhileWritingLeavesNoManifest";
  const std::string dir = spec;
  auto sources = std::make_shared<source::testing::FakeSourceRepo>();
  // The parent passes its root folder, in which it has already made a and b and planted the copy
  // in b.
  sources->Add(app::testing::MakeSource(1, "", "dev"), {dir + "/a", dir + "/b"});
  CrossRepoGuardDeps d;
  d.SourceRepo = sources;
  d.Retention = std::make_shared<app::testing::FakeRetention>();
  d.DeviceID = "dev";
  CrossRepoGuard guard(d);
  struct rlimit lim {};
  // The manifest has to be larger than these 4096 bytes, so that the write of the staged file
  // crosses the limit and the signal arrives halfway.
  lim.rlim_cur = lim.rlim_max = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // An ignored signal stays ignored across exec, and the write would then return an error instead
  // of killing the child. The default action makes sure that it dies.
  std::signal(SIGXFSZ, SIG_DFL);
  (void)guard.RecoverAll(base::Context::Background(), 1, dir + "/a", {"1700000000_dev.json.zst"});
  ADD_FAILURE() << "the recovery returned; the crash did not happen";
}

TEST_F(CrossRepoRecover, ACrashWhileWritingLeavesNoManifest) {
  const std::string name = "1700000000_dev.json.zst";
  // Built from 64 KiB of input to get past the child's file size limit.
  const std::string big = ManifestBytes(std::string(64 * 1024, 'x'));
  PlantCopy(name, big, base::Sha256Hex(big));
  char exe[4096];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  // readlink does not add a terminating zero, which is why one byte of the buffer was held back
  // above.
  exe[len] = 0;
  platform::SpawnOptions opts;
  opts.path = exe;
  // The filter names the child test alone, so the child does not run this test and start further
  // processes.
  opts.argv = {exe, "--gtest_filter=CrossRepoRecoverCrash.ChildDiesWhileWritingTheManifest"};
  opts.env = {std::string(kCrashEnv) + "=" + g.root.string(), "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) opts.env.push_back(std::string("ASAN_OPTIONS=") + asan);
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto status = (*child)->Wait();
  ASSERT_TRUE(status.ok());
  // Insists on this very signal: a child that failed for another reason would leave no manifest
  // either and would prove nothing.
  ASSERT_TRUE(status->signaled && status->signal == SIGXFSZ) << status->String();

  // The staged file may be left; no manifest is, under any name a listing
  // reads.
  EXPECT_FALSE(fs::exists(InA(name)));
  // A staged file that was left behind must not carry a name that counts as a manifest.
  for (const auto& f : FilesIn(InA(name).parent_path())) {
    EXPECT_FALSE(ombrel::simple::isManifestFile(f)) << f;
  }
  // The next recovery completes it.
  EXPECT_EQ(g.Guard().RecoverAll(g.ctx, id, a, {name}).Recovered, 1);
  // The killed child ran no destructors and may have left its lease behind. It is of the kind
  // "backup", and recovery waits just for "gc", so the retry goes ahead.
  EXPECT_EQ(base::testing::ReadFileText(InA(name)), big);
}

// --- The vault ---

TEST(CrossRepoVault, RecordFormatAndItsRefusals) {
  const auto pw = Secret("a-long-vault-pass-42");
  auto sealed = encryptVaultPayload(base::AsBytes(std::string(R"({"version":1,"sources":null})")), pw);
  ASSERT_TRUE(sealed.ok());
  // The record starts with QVV1 and the fifth byte is the format version, which is 2 here.
  EXPECT_EQ(base::AsString(base::ByteView(*sealed).first(4)), "QVV1");
  EXPECT_EQ((*sealed)[4], 2);
  // Changes just the version byte, so that the version check is what refuses the record.
  auto withVersion = [&](uint8_t v) {
    base::Bytes b = *sealed;
    b[4] = v;
    return b;
  };
  base::Bytes badMagic = *sealed;
  badMagic[0] = 'X';
  struct Case {
    const char* what;
    base::Bytes data;
    std::string error;
  } cases[] = {
      {"7 bytes", base::Bytes(sealed->begin(), sealed->begin() + 7), "vault data too short"},
      {"magic", badMagic, "invalid vault magic: expected QVV1/QVV2"},
      {"version 1", withVersion(1), "unsupported vault version: 1 (legacy format removed)"},
      {"version 3", withVersion(3), "unsupported vault version: 3"},
      {"51 bytes", base::Bytes(sealed->begin(), sealed->begin() + 51), "QVV2 vault data too short"},
  };
  for (const auto& c : cases) {
    auto v = DecryptVaultSnapshot(c.data, pw);
    ASSERT_FALSE(v.ok()) << c.what;
    EXPECT_EQ(v.error().message(), c.error) << c.what;
  }
  auto wrong = DecryptVaultSnapshot(*sealed, Secret("another-pass-42"));
  ASSERT_FALSE(wrong.ok());
  // Searching backwards from position 0 tests for a prefix. The rest of the message comes from the
  // decryption and is not pinned down.
  EXPECT_EQ(wrong.error().message().rfind("decrypt failed (wrong password?): ", 0), 0u) << wrong.error().message();
  auto opened = DecryptVaultSnapshot(*sealed, pw);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->Snapshot.Version, 1);

  // Fresh salt and nonce every time.
  auto again = encryptVaultPayload(base::AsBytes(std::string(R"({"version":1})")), pw);
  auto third = encryptVaultPayload(base::AsBytes(std::string(R"({"version":1})")), pw);
  ASSERT_TRUE(again.ok() && third.ok());
  // Same payload and same password, yet different records; both still open.
  EXPECT_NE(*again, *third);
  EXPECT_TRUE(DecryptVaultSnapshot(*again, pw).ok());
  EXPECT_TRUE(DecryptVaultSnapshot(*third, pw).ok());
}

TEST(CrossRepoVault, WeakPasswordsWriteNothing) {
  GuardDataDir g;
  const std::string a = g.Repo("a");
  g.AddSource({a});
  struct {
    const char* password;
    const char* error;
  } cases[] = {{"", "password is required"},
               {"short1", "Password must be at least 10 characters"},
               {"onlyletters-here", "Password must contain both letters and digits"}};
  for (const auto& c : cases) {
    auto n = g.Guard().WriteVaultSnapshot(g.ctx, Secret(c.password));
    ASSERT_FALSE(n.ok()) << c.password;
    EXPECT_EQ(n.error().message(), c.error);
  }
  // The refusal has to come before any repository is written to.
  EXPECT_FALSE(fs::exists(fs::path(ombrel::simple::MetaDir(a)) / "cross-repo" / "config-vault.dat"));
  auto d = g.Deps();
  // The password is acceptable this time, so the error comes from the missing configuration store.
  d.ConfigRepo = nullptr;
  auto n = CrossRepoGuard(d).WriteVaultSnapshot(g.ctx, Secret("a-long-vault-pass-42"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "config repo not available");
}

TEST(CrossRepoVault, HexDecodingAndPathRemapping) {
  // Both letter cases are accepted in the input. An empty string decodes to no bytes, while an odd
  // length and a character that is no hex digit are separate errors.
  EXPECT_EQ(base::HexEncode(hexDecodeString("0aFf").value().view()), "0aff");
  EXPECT_TRUE(hexDecodeString("").value().empty());
  EXPECT_EQ(hexDecodeString("abc").error().message(), "invalid hex string length");
  EXPECT_EQ(hexDecodeString("zz").error().message(), "invalid hex char");
  EXPECT_EQ(remapCloudRepoPaths({"cloud://4/x", "cloud://5/y", "/local", "cloud://4", "peer://4/1"}, {{4, 9}, {5, 5}}),
            (std::vector<std::string>{"cloud://9/x", "cloud://5/y", "/local", "cloud://9", "peer://4/1"}));
}

TEST(CrossRepoVault, ReadingFromRepositories) {
  GuardDataDir g;
  auto d = g.Deps();
  // Without a factory, cloud paths must be answered with an error instead of a call through a null
  // pointer.
  d.BackendFactory = nullptr;
  CrossRepoGuard guard(d);
  EXPECT_EQ(guard.ReadConfigSnapshot(g.ctx, "cloud://1/x").error().message(), "cloud deps not available");
  EXPECT_EQ(guard.ReadConfigVault(g.ctx, "cloud://1/x", Secret("x")).error().message(), "cloud deps not available");
  const std::string a = g.Repo("a");
  EXPECT_EQ(g.Guard().ReadConfigSnapshot(g.ctx, a).error().message().rfind("read config snapshot: ", 0), 0u);
  // Well-formed JSON in which sources is a number, so the reading works and the conversion fails.
  WriteFile(fs::path(ombrel::simple::MetaDir(a)) / "cross-repo" / "config-snapshot.json", "{\"sources\":5}");
  EXPECT_EQ(g.Guard().ReadConfigSnapshot(g.ctx, a).error().message().rfind("parse config snapshot: ", 0), 0u);
  // No backend has the id 99, so the failure comes before any object is read.
  EXPECT_EQ(g.Guard().ReadConfigSnapshot(g.ctx, "cloud://99/x").error().message().rfind("create cloud backend: ", 0),
            0u);
}

// --- The restore ---

// A vault as another installation wrote it: one source over a local
// folder, cloud://4/x and cloud://8/y, backend 4 with its credentials, one
// key.
crossrepo::ConfigVault OtherVault() {
  crossrepo::ConfigVault v;
  v.Snapshot.Version = 1;
  v.Snapshot.Sources = {base::Json{{"id", 3},
                                   {"path", "/home/u/docs"},
                                   {"name", "docs"},
                                   {"enabled", true},
                                   {"schedule", "daily"},
                                   {"retention", "smart"},
                                   {"exclude_patterns", "[\"*.tmp\"]"},
                                   {"enable_ai", false},
                                   {"watch_mode", "disabled"},
                                   {"resource_limits", "{\"max_cpu_percent\":50}"},
                                   {"repo_paths", {"/srv/r1", "cloud://4/x", "cloud://8/y"}},
                                   {"starred", true}}};
  v.Snapshot.CloudBackends = {{4, "s3", "offsite", "https://s3.example", "eu", "bk", "", "", false}};
  v.CloudCredentials[4] = Secret(R"({"access_key":"AK","secret_key":"SK"})");
  v.Keys.push_back({"/srv/r1", Secret(std::string(32, '\x07'))});
  return v;
}

// The type, endpoint, region and secret key are the same as in OtherVault, so a stored backend
// differs from the vault's in the bucket, the access key and the name.
int64_t StoredBackend(GuardDataDir& g, const std::string& name, const std::string& bucket,
                      const std::string& access_key) {
  repository::CloudBackend b;
  b.Type = "s3";
  b.Name = name;
  b.Config.Type = "s3";
  b.Config.Endpoint = "https://s3.example";
  b.Config.Region = "eu";
  b.Config.Bucket = bucket;
  b.Config.AccessKey = access_key;
  b.Config.SecretKey = "SK";
  EXPECT_TRUE(g.clouds->Create(g.ctx, &b).ok());
  return b.ID;
}

TEST(CrossRepoRestore, VaultBackendsAreMatchedByWhatTheyAreNotByTheirID) {
  struct Case {
    const char* what;
    // The id the restored path should name; 0: the backend made last.
    std::function<int64_t(GuardDataDir&)> setup;
    int64_t created;
  } cases[] = {
      {"empty system", [](GuardDataDir&) { return int64_t{0}; }, 1},
      {"id 4 is another backend here",
       [](GuardDataDir& g) {
         // Four unrelated backends take up the ids to 4. A restore that went by number would
         // attach the source to the wrong one.
         for (int i = 0; i < 4; ++i) StoredBackend(g, "other-" + std::to_string(i), "other", "OTHER");
         return int64_t{0};
       },
       1},
      {"the same backend under another id",
       [](GuardDataDir& g) {
         // Takes the first id, so the matching backend is stored under a number other than 4. Its
         // name also differs from the vault's and must not prevent the match, so none is created.
         StoredBackend(g, "x", "unrelated", "U");
         return StoredBackend(g, "mine", "bk", "AK");
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GuardDataDir g;
    const int64_t want = c.setup(g);
    auto res = g.Guard().RestoreConfigSnapshot(g.ctx, {}, OtherVault());
    ASSERT_TRUE(res.ok());
    // One source and one key are restored in each case; just the number of created backends
    // depends on what was there before.
    EXPECT_EQ(*res, (crossrepo::ConfigRestoreResult{1, c.created, 0, 1, 0}));
    auto s = g.sources->GetByPath(g.ctx, "/home/u/docs");
    ASSERT_TRUE(s.ok() && *s);
    EXPECT_TRUE((*s)->Enabled);
    EXPECT_TRUE((*s)->Starred);
    EXPECT_EQ((*s)->ExcludePatterns, std::vector<std::string>{"*.tmp"});
    EXPECT_EQ((*s)->ResourceLimits.MaxCPUPercent, 50);
    auto backends = g.clouds->List(g.ctx);
    ASSERT_TRUE(backends.ok());
    // When the case names no id, the backend created by the restore is the last one in the list.
    const int64_t target = want ? want : backends->back().ID;
    auto restored = g.clouds->GetByID(g.ctx, target);
    ASSERT_TRUE(restored.ok() && *restored);
    EXPECT_EQ((*restored)->Config.AccessKey, "AK");
    EXPECT_EQ((*restored)->Config.Bucket, "bk");
    EXPECT_EQ(g.keys->LoadKey(g.ctx, "/srv/r1").value(), Secret(std::string(32, '\x07')));
    // cloud://8/y named a backend the vault does not hold: dropped.
    EXPECT_EQ(g.sources->GetRepoPaths(g.ctx, (*s)->ID).value(),
              (std::vector<std::string>{"/srv/r1", "cloud://" + std::to_string(target) + "/x"}));
  }
}

TEST(CrossRepoRestore, ExistingSourcesAndKeysAreNeverChanged) {
  GuardDataDir g;
  source::Source mine;
  // The same path as the source in the vault but another name, so an overwrite would show.
  mine.Path = "/home/u/docs";
  mine.Name = "mine";
  ASSERT_TRUE(g.sources->Create(g.ctx, &mine).ok());
  // Differs from the key in the vault for the same repository, so a replaced key would show.
  const base::SecretBytes stored = Secret(std::string(32, '\x01'));
  ASSERT_TRUE(g.keys->SaveKey(g.ctx, "/srv/r1", stored.view()).ok());
  auto v = OtherVault();
  v.Keys.push_back({"/srv/r2", base::SecretBytes()});  // a key_hex that did not decode
  auto res = g.Guard().RestoreConfigSnapshot(g.ctx, {}, v);
  ASSERT_TRUE(res.ok());
  // The vault's backend is still created although its source is skipped, while no source and no
  // key are added.
  EXPECT_EQ(*res, (crossrepo::ConfigRestoreResult{0, 1, 0, 0, 1}));
  EXPECT_EQ(g.sources->GetByPath(g.ctx, "/home/u/docs").value()->Name, "mine");
  EXPECT_EQ(g.keys->LoadKey(g.ctx, "/srv/r1").value(), stored);
  // An empty key must not be stored, as the repository would then seem to have one.
  EXPECT_FALSE(g.keys->HasKey(g.ctx, "/srv/r2"));

  // An odd key_hex inside a sealed vault is left out when it is opened.
  auto sealed = encryptVaultPayload(
      base::AsBytes(std::string(R"({"version":1,"encryption_keys":[{"repo_path":"/x","key_hex":"abc"},)"
                                R"({"repo_path":"/y","key_hex":"0a0b"}]})")),
      Secret("a-long-vault-pass-42"));
  // "abc" has an odd number of digits and cannot be decoded. The vault still opens, with the entry
  // for /y as its single key.
  auto opened = DecryptVaultSnapshot(*sealed, Secret("a-long-vault-pass-42"));
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->Keys.size(), 1u);
  EXPECT_EQ(opened->Keys[0].RepoPath, "/y");
}

}  // namespace
}  // namespace tarnel::safety
