// File history of one path, from the source's index and from manifest scans.
#include <gtest/gtest.h>

#include "pkg/base/testing.h"
#include "pkg/infra/services/manifest/testing/file_history_fixture.h"

namespace tarnel::services {
namespace {

using testing::ManifestEnv;
namespace fs = std::filesystem;

using snapshot::FileHistoryEntry;
using testing::expectHistory;
using testing::Files;
using testing::FiveSnapshots;
using testing::HistoryEnv;
using testing::kSec;
using testing::span;

// The index and the scan answer alike.
TEST(ManifestHistory, SpansOfFiveSnapshots) {
  FiveSnapshots e;
  const int64_t delta = static_cast<int64_t>(e.B.size() - e.A.size());
  struct Case {
    std::string path;
    std::vector<FileHistoryEntry> want;
  };
  const std::vector<Case> cases = {
      // B, then one A spanning from its first run to the end: the deletion
      // in the newest snapshot does not end the span.
      {"docs/f.txt", {span(2000, 2000, e.B, delta), span(1000, 5000, e.A, 0)}},
      {"same.txt", {span(1000, 5000, "s", 0)}},
      {"gap.txt", {span(1000, 5000, "g", 0)}},
      {"empty.txt", {}},
      {"missing.txt", {}},
      // Other spellings of the same path.
      {"\\docs\\f.txt", {span(2000, 2000, e.B, delta), span(1000, 5000, e.A, 0)}},
      {"/docs/f.txt/", {span(2000, 2000, e.B, delta), span(1000, 5000, e.A, 0)}},
      // The lookup is exact.
      {"DOCS/f.txt", {}},
  };
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "index" : "scan");
    base::testing::CaptureLog log;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      expectHistory(e.history(c.path, e.repo, indexed), c.want);
    }
    // Without a repository path the oldest snapshot's target serves.
    expectHistory(e.history("docs/f.txt", "", indexed), cases[0].want);
    // The indexed answers never scanned.
    EXPECT_EQ(log.Count("batchFindFile completed") == 0, indexed);
  }
  EXPECT_TRUE(fs::exists(e.svc->fhIndexPath(e.id)));
}

TEST(ManifestHistory, EmptyHashEndsTheSpanBeforeIt) {
  HistoryEnv e;
  e.snap(1000, {{"f", "one"}});
  e.snap(2000, {{"f", "two"}});
  e.snap(3000, {{"f", ""}});
  e.snap(4000, {{"g", "x"}});
  // "two" ends at the empty content, which is not shown.
  for (bool indexed : {false, true}) {
    expectHistory(e.history("f", e.repo, indexed), {span(2000, 2000, "two", 0), span(1000, 1000, "one", 0)});
  }
}

TEST(ManifestHistoryScan, NoSnapshotsNoHistory) {
  HistoryEnv e;
  auto got = e.scan->FileHistoryFromManifest(e.ctx, e.id, e.repo, "f");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(ManifestHistory, OnlyTheLaterTimeOfOneSecondIsSearched) {
  HistoryEnv e;
  e.snap(1000, {{"f", "a"}});
  e.Record(e.id, 2000 * kSec, e.repo);
  const int64_t later = e.snap(2000, {{"f", "bb"}}, 500);
  for (bool indexed : {false, true}) {
    auto got = e.history("f", e.repo, indexed);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].FirstSeen, later);
    // The earlier time of that second found nothing: it only extended "a".
    EXPECT_EQ(got[1].LastSeen, 2000 * kSec);
    EXPECT_EQ(got[0].SizeDelta, 1);
  }
}

TEST(ManifestHistory, NamesThatAreNoManifestsAreIgnored) {
  HistoryEnv e;
  e.snap(1000, {{"f", "a"}});
  e.snap(2000, {{"f", "b"}});
  const std::string dir = ombrel::simple::MetaDir(e.repo) + "/manifests/" + ManifestEnv::CloudID(e.id) + "/";
  // A manifest of other content under names the selection skips.
  const std::string other = ManifestEnv::SaveManifest((e.t.dir.path() / "other").string(), e.id, 2000, {{"f", "z"}});
  for (const char* name : {"2000_a.alive.json.zst", "x2000_dev1.json.zst", "2000_dev1.txt"}) {
    testing::WriteBytes(dir + name, base::testing::ReadFileText(other));
  }
  // The alive-named copy would load: only the name keeps it out.
  ASSERT_TRUE(ombrel::simple::LoadManifest(dir + "2000_a.alive.json.zst").ok());
  fs::create_directories(dir + "1999_dir.json");
  for (bool indexed : {false, true}) {
    auto got = e.history("f", e.repo, indexed);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ContentHash, base::Sha256Hex("b"));
  }
}

TEST(ManifestHistoryScan, RemoteSnapshotWithoutManifestExtendsTheSpan) {
  HistoryEnv e;
  const std::string cloud = e.CloudRepo("bk", "base");
  const int64_t id = e.AddSource({cloud});
  auto backend = e.factory->BackendFor("bk", "base");
  auto remote = [&](int64_t sec, const Files& files) {
    auto meta = (e.t.dir.path() / ("remote-" + std::to_string(sec))).string();
    std::string file = ManifestEnv::SaveManifest(meta, id, sec, files);
    backend->SetObject(
        ".tarnel-backup/manifests/" + ManifestEnv::CloudID(id) + "/" + std::to_string(sec) + "_dev1.json.zst",
        base::testing::ReadFileText(file));
  };
  remote(1000, {{"f", "a"}});
  remote(3000, {{"f", "a"}});
  for (int64_t sec : {1000, 2000, 3000, 4000}) e.Record(id, sec * kSec, cloud);
  auto got = e.scan->FileHistoryFromManifest(e.ctx, id, cloud, "f");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Snapshot 2000 has no manifest anywhere and 4000 neither: both extend.
  expectHistory(*got, {span(1000, 4000, "a", 0)});
}

}  // namespace
}  // namespace tarnel::services
