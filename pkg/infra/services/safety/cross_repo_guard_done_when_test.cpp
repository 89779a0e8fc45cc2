// The cross-repository guard end to end: engine-written repositories (two
// local folders and one on a cloud backend) trade copies, the thinning keeps
// its buckets, a lost manifest comes back byte for byte; a month of daily
// runs never writes a copy twice; a planted plain snapshot creates nothing
// that runs; the vault carries sources, backends with their credentials and
// keys to a second installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/json.h"
#include "pkg/infra/services/recovery/testing/recovery_test_fixture.h"
#include "pkg/infra/services/safety/cross_repo_guard.h"
#include "pkg/infra/services/safety/testing/cross_repo_guard_fixture.h"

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

// The copies (not side files) of a local tag folder.
std::vector<std::string> CopiesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& f : FilesIn(dir)) {
    if (isCopyName(f)) out.push_back(f);
  }
  return out;
}

// Runs the guard through one life cycle: first exchange, thinning after a newer backup, then
// recovery. The phases depend on each other, since the recovery at the end needs the copies of A's
// second manifest that the second Replicate leaves in the siblings.
TEST(CrossRepoDoneWhen, ReplicateThinRecover) {
  GuardDataDir g;
  g.clock->Set(base::Now());
  const int64_t backend = g.AddBackend("bucket");
  const std::string a = g.Repo("a"), b = g.Repo("b"), staging = g.Repo("staging");
  const std::string cloud = "cloud://" + std::to_string(backend) + "/c";
  const int64_t id = g.AddSource({a, b, cloud});
  // The id goes into every EngineBackup call and every tag folder path below, so the test stops
  // here if the first source of a new data directory gets another one.
  ASSERT_EQ(id, 1);
  const std::string src = (g.root / "src").string();
  WriteFile(fs::path(src) / "notes.txt", "first words");
  WriteFile(fs::path(src) / "sub" / "data.bin", std::string(5000, 'd'));

  for (const auto& r : {a, b, staging}) ASSERT_TRUE(ombrel::simple::InitRepo(r, "dev").ok());
  // The backups form a chain, m1, m3, m4 and later m2, each given the Unix time of the one before.
  // Reordering them means rewiring that argument too.
  auto m1 = services::testing::EngineBackup(a, src, id, "dev", {});
  ASSERT_TRUE(m1);
  auto m3 = services::testing::EngineBackup(b, src, id, "dev", {}, services::testing::UnixOf(*m1));
  ASSERT_TRUE(m3);
  auto m4 = services::testing::EngineBackup(staging, src, id, "dev", {}, services::testing::UnixOf(*m3));
  ASSERT_TRUE(m4);
  // The engine writes to a local folder, so staging stands in for the cloud repository: its files
  // are copied into the bucket under "c", the path that the source's cloud address names. Staging
  // itself is not one of the source's repositories.
  auto bucket = g.Cloud("bucket", "c");
  services::testing::CopyIntoBackend(staging, *bucket);
  // Move the guard's clock forward again, because the manifests were written after it was first
  // set. The six copies expected next are three manifests times two siblings.
  g.clock->Set(base::Now());

  // Each repository's manifest into the two others, with its side file.
  EXPECT_EQ(g.Guard().Replicate(g.ctx), (crossrepo::GuardResult{6, 0, 0, 0}));
  const std::string tagA = repoTag(a), tagB = repoTag(b), tagC = repoTag(cloud);
  // Looks in both local repositories for copies under the given tag and skips the origin, which
  // holds no copy of its own manifests. The size assertion protects copies[0], but it leaves only
  // the lambda, not the test.
  auto checkCopies = [&](const std::string& origin_manifest_dir_repo, const std::string& tag) {
    for (const auto& repo : {a, b}) {
      if (repo == origin_manifest_dir_repo) continue;
      const auto dir = GuardDataDir::TagDir(repo, id, tag);
      const auto copies = CopiesIn(dir);
      ASSERT_EQ(copies.size(), 1u) << dir;
      EXPECT_EQ(ModeOf(dir / copies[0]), 0600u);
      // The side file is the bare hex digest of the copy: the whole text is compared, so a
      // trailing newline or a file name would fail.
      EXPECT_EQ(base::testing::ReadFileText(dir / (copies[0] + ".sha256")),
                base::Sha256Hex(base::testing::ReadFileText(dir / copies[0])));
    }
  };
  checkCopies(a, tagA);
  checkCopies(b, tagB);
  // The empty string matches neither local path, so the cloud manifest's copy is expected in both
  // A and B.
  checkCopies("", tagC);
  auto copiesOfAInBucket = [&] {
    std::vector<std::string> out;
    for (const auto& k : bucket->Keys()) {
      // Bucket keys are flat strings. The slashes around the tag make it match a whole path
      // segment, and the part after the last slash is tested as a file name, which drops the side
      // files.
      if (k.find("/" + tagA + "/") != std::string::npos && isCopyName(k.substr(k.rfind('/') + 1))) {
        out.push_back(k.substr(k.rfind('/') + 1));
      }
    }
    return out;
  };
  const std::string n1 = FilesIn(GuardDataDir::ManifestDir(a, id)).at(0);
  EXPECT_EQ(copiesOfAInBucket(), std::vector<std::string>{n1});
  // The digest is taken from A's original manifest, not from the copy, which ties the uploaded
  // side file to the source.
  EXPECT_EQ(bucket->Object(GuardDataDir::TagKey(id, tagA, n1 + ".sha256")),
            base::Sha256Hex(base::testing::ReadFileText(GuardDataDir::ManifestDir(a, id) / n1)));

  // A second backup of A; with one hour and one day bucket the new
  // manifest replaces the first one's copies in both siblings.
  auto m2 = services::testing::EngineBackup(a, src, id, "dev", {}, services::testing::UnixOf(*m4));
  ASSERT_TRUE(m2);
  g.clock->Set(base::Now());
  g.Guard().SetConfig(true, 1, 1, 10, 50);
  // Only A has something new, so two copies are written, one in B and one in the bucket. The new
  // manifest fills both the hour and the day bucket, so the two copies of n1 go.
  EXPECT_EQ(g.Guard().Replicate(g.ctx), (crossrepo::GuardResult{2, 2, 0, 0}));
  const auto aNames = FilesIn(GuardDataDir::ManifestDir(a, id));
  ASSERT_EQ(aNames.size(), 2u);
  // Treating index 1 as the newer manifest relies on FilesIn returning the names in time order.
  const std::string n2 = aNames[1];
  EXPECT_EQ(CopiesIn(GuardDataDir::TagDir(b, id, tagA)), std::vector<std::string>{n2});
  EXPECT_EQ(copiesOfAInBucket(), std::vector<std::string>{n2});
  for (const auto& [repo, tag] : {std::pair{a, tagB}, std::pair{a, tagC}, std::pair{b, tagC}}) {
    EXPECT_LE(CopiesIn(GuardDataDir::TagDir(repo, id, tag)).size(), 2u);  // H + D
  }

  // A loses its newest manifest; the copy brings it back byte for byte.
  const fs::path lost = GuardDataDir::ManifestDir(a, id) / n2;
  const std::string before = base::testing::ReadFileText(lost);
  fs::remove(lost);
  // Only n2 is requested. It has a copy in B and another in the bucket, yet it counts as one
  // recovery.
  EXPECT_EQ(g.Guard().RecoverAll(g.ctx, id, a, {n2}).Recovered, 1);
  EXPECT_EQ(base::testing::ReadFileText(lost), before);
  // Beyond equal bytes, the engine itself must be able to parse the restored file, and the
  // timestamp shows that it belongs to the second backup.
  auto loaded = ombrel::simple::LoadManifest(lost.string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ((*loaded)->Timestamp, m2->Timestamp);
}

TEST(CrossRepoDoneWhen, NoRewriteAfterThinning) {
  // Declared before the data directory placed inside it, so it is destroyed after it.
  testing::MemoryDir shm;
  GuardDataDir g(1, shm.path());
  const std::string a = g.Repo("a"), b = g.Repo("b");
  const int64_t id = g.AddSource({a, b});
  const base::Time start = base::Time::Date(2026, 4, 1, 0, 30, 0, 0);
  // A copy replaced by a new file of the same name shows up as a changed inode, even when the
  // content is identical.
  std::map<std::string, ino_t> seen;  // tag folder entry -> its file's inode
  std::set<std::string> gone;
  int64_t written = 0;
  for (int day = 0; day < 30; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      // Manifests fall on the half hour: day 2, hour 5 is 53 hours after the start, April 3 at
      // 05:30. Both repositories get the same names, but the repository path in the content keeps
      // the bytes different.
      const base::Time t = start.Add(std::chrono::hours(24 * day + hour));
      for (const auto& repo : {a, b}) {
        WriteFile(GuardDataDir::ManifestDir(repo, id) / ManifestName(t), ManifestBytes(repo + ManifestName(t)));
      }
    }
    // The guard runs at 23:40, ten minutes after the day's last manifest, so no manifest lies in
    // its future.
    g.clock->Set(start.Add(std::chrono::hours(24 * day + 23)).Add(std::chrono::minutes(10)));
    const auto res = g.Guard().Replicate(g.ctx);
    // Never more copies than the day's new snapshots, one per sibling.
    EXPECT_LE(res.Replicated, 2 * 24) << "day " << day;
    EXPECT_EQ(res.Recovered, 0);
    // The sum is compared at the end with the distinct copies seen. A repeated write, or a copy
    // written and thinned within one run, would make it larger.
    written += res.Replicated;

    std::set<std::string> now;
    for (const auto& [repo, tag] : {std::pair{a, repoTag(b)}, std::pair{b, repoTag(a)}}) {
      const auto dir = GuardDataDir::TagDir(repo, id, tag);
      const auto copies = CopiesIn(dir);
      // The bound is hour buckets plus day buckets, 78 in all. No SetConfig call is made here, so
      // it rests on the fixture's own settings.
      EXPECT_LE(copies.size(), 48u + 30u) << "day " << day;
      for (const auto& c : copies) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / c).c_str(), &st), 0);
        const std::string key = tag + "/" + c;
        now.insert(key);
        EXPECT_FALSE(gone.count(key)) << "thinned copy written again: " << key;
        // emplace leaves an existing entry alone, so a known copy is compared with the inode
        // recorded on the day it first appeared.
        auto [it, fresh] = seen.emplace(key, st.st_ino);
        EXPECT_TRUE(fresh || it->second == st.st_ino) << "copy rewritten: " << key;
      }
    }
    // This must wait until both tag folders have been scanned. Done per folder, it would mark the
    // other folder's copies as gone.
    for (const auto& [key, ino] : seen) {
      if (!now.count(key)) gone.insert(key);
    }
  }
  // Each copy ever present was written exactly once.
  EXPECT_EQ(written, static_cast<int64_t>(seen.size()));
  // Without any thinning, the check against copies coming back would pass without testing
  // anything.
  EXPECT_GT(gone.size(), 0u);
}

TEST(CrossRepoDoneWhen, PlantedSnapshotCreatesNothingLive) {
  GuardDataDir g;
  const std::string a = g.Repo("a");
  // Anyone who can write into a repository can write this file.
  const std::string planted = base::JsonEncodeIndent(base::Json{
      {"version", 1},
      {"created_at", "2026-03-01T12:00:00+00:00"},
      {"sources",
       {{{"id", 1},
         {"path", "/home/victim"},
         {"name", "everything"},
         {"enabled", true},
         {"schedule", "hourly"},
         {"retention", "smart"},
         {"exclude_patterns", "null"},
         {"enable_ai", false},
         {"watch_mode", "auto"},
         {"repo_paths", {a, "cloud://1/loot", "peer://2/3", "s3://attacker"}},
         {"starred", false}}}},
      {"cloud_backends", {{{"id", 1}, {"type", "s3"}, {"name", "attacker"}, {"endpoint", "https://evil.example"}}}},
      {"settings", {{"language", "en"}}}});
  WriteFile(fs::path(ombrel::simple::MetaDir(a)) / "cross-repo" / "config-snapshot.json", planted);

  auto snap = g.Guard().ReadConfigSnapshot(g.ctx, a);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  ASSERT_EQ(snap->Sources.size(), 1u);
  // No vault is passed, so the plain snapshot is the only input. One source is created, and the
  // backend it lists is not.
  auto res = g.Guard().RestoreConfigSnapshot(g.ctx, *snap, std::nullopt);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, (crossrepo::ConfigRestoreResult{1, 0, 0, 0, 0}));
  auto s = g.sources->GetByPath(g.ctx, "/home/victim");
  ASSERT_TRUE(s.ok() && *s);
  // The file says enabled, but the restored source must stay off until someone turns it on.
  EXPECT_FALSE((*s)->Enabled);
  // Of the four listed paths only the local repository the snapshot was read from survives; the
  // cloud, peer and s3 addresses are dropped.
  EXPECT_EQ(g.sources->GetRepoPaths(g.ctx, (*s)->ID).value(), std::vector<std::string>{a});
  EXPECT_TRUE(g.clouds->List(g.ctx).value().empty());
  // A second restore finds the path taken.
  EXPECT_EQ(g.Guard().RestoreConfigSnapshot(g.ctx, *snap, std::nullopt)->SourcesCreated, 0);
}

TEST(CrossRepoDoneWhen, VaultRoundTrip) {
  GuardDataDir one(1);
  const int64_t backend = one.AddBackend("bucket", "AKIA-ONE");
  repository::CloudBackend withSecret = one.clouds->GetByID(one.ctx, backend).value().value();
  // The secret has to be stored before the vault is written, because its arrival in the second
  // installation is checked at the end.
  withSecret.Config.SecretKey = "very-secret";
  ASSERT_TRUE(one.clouds->Update(one.ctx, withSecret).ok());
  const std::string a = one.Repo("a");
  const std::string cloud = "cloud://" + std::to_string(backend) + "/v";
  const int64_t id = one.AddSource({a, cloud});
  const base::SecretBytes master = Secret(std::string(32, '\x5a'));
  ASSERT_TRUE(one.keys->SaveKey(one.ctx, a, master.view()).ok());

  const auto password = Secret("a-long-vault-pass-42");
  auto n = one.Guard().WriteVaultSnapshot(one.ctx, password);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // One vault per repository of the source: the local folder and the cloud path.
  EXPECT_EQ(*n, 2);
  const fs::path file = fs::path(ombrel::simple::MetaDir(a)) / "cross-repo" / "config-vault.dat";
  EXPECT_EQ(ModeOf(file), 0600u);
  const std::string first = base::testing::ReadFileText(file);
  EXPECT_EQ(first.substr(0, 4), "QVV1");
  EXPECT_EQ(first.find("very-secret"), std::string::npos);
  EXPECT_EQ(one.Cloud("bucket", "v")->Object(".tarnel-backup/cross-repo/config-vault.dat"), first);
  // The second write must keep the earlier vault beside the new one as .prev, byte for byte.
  ASSERT_TRUE(one.Guard().WriteVaultSnapshot(one.ctx, password).ok());
  EXPECT_EQ(base::testing::ReadFileText(file.string() + ".prev"), first);
  // The same configuration sealed again: fresh salt and nonce, and both open.
  const std::string again = base::testing::ReadFileText(file);
  EXPECT_NE(again, first);
  EXPECT_TRUE(DecryptVaultSnapshot(base::AsBytes(first), password).ok());
  EXPECT_TRUE(DecryptVaultSnapshot(base::AsBytes(again), password).ok());

  // A second installation with its own machine key, where id 1 is taken by
  // another backend.
  GuardDataDir two(2);
  two.AddBackend("someone-else", "AKIA-TWO");
  auto wrong = two.Guard().ReadConfigVault(two.ctx, a, Secret("wrong-password-1"));
  ASSERT_FALSE(wrong.ok());
  // rfind with position 0 is a prefix test, so the detail after the colon may vary.
  EXPECT_EQ(wrong.error().message().rfind("decrypt failed (wrong password?): ", 0), 0u) << wrong.error().message();
  auto vault = two.Guard().ReadConfigVault(two.ctx, a, password);
  ASSERT_TRUE(vault.ok()) << vault.error().message();
  // The snapshot argument is empty, so whatever is restored comes from the vault. The ones in the
  // result match the source, backend and key checked below.
  auto res = two.Guard().RestoreConfigSnapshot(two.ctx, {}, *vault);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, (crossrepo::ConfigRestoreResult{1, 1, 0, 1, 0}));

  const auto sources = two.sources->List(two.ctx).value();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].Name, "docs");
  const auto backends = two.clouds->List(two.ctx).value();
  ASSERT_EQ(backends.size(), 2u);
  EXPECT_EQ(backends[1].Name, "bucket");
  EXPECT_EQ(backends[1].Config.AccessKey, "AKIA-ONE");
  EXPECT_EQ(backends[1].Config.SecretKey, "very-secret");
  // The backend gets a new id here, so the source's cloud path must be rewritten to that id while
  // its "/v" part stays. The local path is carried over unchanged.
  EXPECT_EQ(two.sources->GetRepoPaths(two.ctx, sources[0].ID).value(),
            (std::vector<std::string>{a, "cloud://" + std::to_string(backends[1].ID) + "/v"}));
  EXPECT_EQ(two.keys->LoadKey(two.ctx, a).value(), master);
  (void)id;
}

}  // namespace
}  // namespace tarnel::safety
