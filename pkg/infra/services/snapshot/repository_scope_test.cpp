// What one repository's snapshots mean for a source with two: the snapshot
// service's own deletion touches only the repository named (its targets,
// notes and pins), and the file history finds the manifests each repository
// named by its own start second.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/bytes.h"
#include "pkg/infra/services/snapshot/testing/snapshot_service_fixture.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using testing::SnapshotEnv;

constexpr int64_t kMicros = 1000000;

TEST(MendsThreeDoneWhen, SnapshotDeletionTouchesOnlyItsRepository) {
  SnapshotEnv env;
  const std::string a = env.Repo("a"), b = env.Repo("b");
  const int64_t id = env.AddSource({a, b});
  const int64_t t = 1700000000 * kMicros;
  env.Record(id, t, a);
  snapshot::SnapshotTarget inB;
  inB.SourceID = id;
  inB.RepoPath = b;
  inB.SnapshotTime = t;
  inB.Status = "complete";
  ASSERT_TRUE(env.snaps->CreateTarget(env.ctx, inB).ok());
  for (const auto& repo : {a, b}) {
    snapshot::SnapshotNote n;
    n.SourceID = id;
    n.RepoPath = repo;
    n.SnapshotTime = t;
    n.Content = "note of " + repo;
    ASSERT_TRUE(env.notes->Create(env.ctx, &n).ok());
    ASSERT_TRUE(env.pins->Create(env.ctx, snapshot::Pin{id, repo, t, "keep", 1}).ok());
  }
  auto svc = env.Service();
  // The sorted repository paths of a listing of notes or pins.
  auto reposOf = [](const auto& listed) {
    std::vector<std::string> out;
    EXPECT_TRUE(listed.ok());
    if (listed.ok()) {
      for (const auto& x : *listed) out.push_back(x.RepoPath);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto noteRepos = [&] { return reposOf(env.notes->List(env.ctx, id)); };
  auto pinRepos = [&] { return reposOf(env.pins->List(env.ctx, id, "")); };
  auto targets = [&] {
    auto subs = env.snaps->GetDetails(env.ctx, id, t);
    return subs.ok() ? subs->size() : size_t{0};
  };
  const std::vector<std::string> both = {a, b}, onlyB = {b};

  // No repository named: nothing says whose snapshots go, nothing goes.
  auto none = svc->DeleteSnapshots(env.ctx, id, "", {t});
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(targets(), 2u);
  EXPECT_EQ(noteRepos(), both);
  EXPECT_EQ(pinRepos(), both);

  // The first repository's: its target, note and pin go; the second
  // repository keeps its own.
  auto one = svc->DeleteSnapshots(env.ctx, id, a, {t});
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(targets(), 1u);
  EXPECT_EQ(noteRepos(), onlyB);
  EXPECT_EQ(pinRepos(), onlyB);

  // Deleting what is gone deletes nothing else.
  auto again = svc->DeleteSnapshots(env.ctx, id, a, {t});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(noteRepos(), onlyB);
  EXPECT_EQ(pinRepos(), onlyB);
  svc->Close();
}

TEST(MendsThreeDoneWhen, FileHistorySpansTwoRepositories) {
  SnapshotEnv env;
  const std::string a = env.Repo("a"), b = env.Repo("b");
  const int64_t id = env.AddSource({a, b});
  // Two runs; the second repository of each started a few seconds after
  // the first, and its manifests carry its own seconds.
  struct run {
    int64_t seconds, secondsInB;
    const char* content;
  } runs[] = {{1700000000, 1700000004, "v1"}, {1700000100, 1700000103, "v2"}};
  for (const auto& r : runs) {
    SnapshotEnv::SaveManifest(ombrel::simple::MetaDir(a), id, r.seconds, {{"f.txt", r.content}});
    const std::string inB =
        SnapshotEnv::SaveManifest(ombrel::simple::MetaDir(b), id, r.secondsInB, {{"f.txt", r.content}});
    ASSERT_FALSE(inB.empty());
    env.Record(id, r.seconds * kMicros, a);
    snapshot::SnapshotTarget tg;
    tg.SourceID = id;
    tg.RepoPath = b;
    tg.SnapshotTime = r.seconds * kMicros;
    tg.Status = "complete";
    tg.ManifestPath = ombrel::simple::ManifestDirKey(SnapshotEnv::CloudID(id)) + fs::path(inB).filename().string();
    ASSERT_TRUE(env.snaps->CreateTarget(env.ctx, tg).ok());
  }
  const std::vector<int64_t> times = {runs[0].seconds * kMicros, runs[1].seconds * kMicros};
  // The second repository: its manifests are named by its own seconds.
  for (bool viaIndex : {true, false}) {
    SCOPED_TRACE(viaIndex ? "index" : "manifest scan");
    std::vector<int64_t> seen;
    if (viaIndex) {
      auto got = env.svc->FileHistoryFromManifest(env.ctx, id, b, "f.txt");
      ASSERT_TRUE(got.ok()) << got.error().message();
      for (const auto& e : *got) seen.push_back(e.FirstSeen);
    } else {
      for (const auto& f : env.svc->batchFindFile(env.ctx, id, b, "f.txt", times)) {
        if (f.found) seen.push_back(f.snapTime);
      }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, times);
  }
  // A file of the second repository's snapshot is that snapshot's, not the
  // older manifest's.
  for (const auto& r : runs) {
    auto entry = env.svc->GetFileEntry(env.ctx, id, b, r.seconds * kMicros, "f.txt");
    ASSERT_TRUE(entry.ok()) << entry.error().message();
    ASSERT_TRUE(entry->has_value()) << r.content;
    EXPECT_EQ((*entry)->ContentHash, base::Sha256Hex(std::string(r.content))) << r.content;
  }
}

}  // namespace
}  // namespace tarnel::services
