// File history answered by scanning the manifests of every snapshot.
#include <gtest/gtest.h>

#include "pkg/infra/services/manifest_read_fixture.h"

namespace tarnel::services {
namespace {

using testing::ManifestEnv;
namespace fs = std::filesystem;

constexpr int64_t kSec = 1000000;
using Files = std::vector<std::pair<std::string, std::string>>;
using snapshot::FileHistoryEntry;

// One local repository with manifests written at chosen seconds and their
// snapshots recorded; `scan` is a reader without a data folder, so it never
// keeps an index and always scans.
struct HistoryEnv : ManifestEnv {
  HistoryEnv() {
    repo = Repo("repo");
    id = AddSource({repo});
    scan = NewManifestFallbackService(sources, snaps, targets, ombrel::crypto::NewAESEncryptor(), keys,
                                      ombrel::compress::NewCompressor("zstd", 3), "");
    scan->SetCloudManifestReader(clouds, factory);
  }
  // A snapshot at `sec` (plus `extra` microseconds) whose manifest holds
  // these files.
  int64_t snap(int64_t sec, const Files& files, int64_t extra = 0) {
    SaveManifest(ombrel::simple::MetaDir(repo), id, sec, files);
    Record(id, sec * kSec + extra, repo);
    return sec * kSec + extra;
  }
  std::vector<FileHistoryEntry> history(const std::string& path, const std::string& repo_path) {
    auto got = scan->FileHistoryFromManifest(ctx, id, repo_path, path);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::vector<FileHistoryEntry>{};
  }
  std::string repo;
  int64_t id = 0;
  std::shared_ptr<manifestFallbackService> scan;
};

FileHistoryEntry span(int64_t first, int64_t last, const std::string& content, int64_t delta) {
  FileHistoryEntry e;
  e.FirstSeen = first * kSec;
  e.LastSeen = last * kSec;
  e.Size = static_cast<int64_t>(content.size());
  e.ContentHash = base::Sha256Hex(content);
  e.SizeDelta = delta;
  return e;
}

void expectHistory(const std::vector<FileHistoryEntry>& got, const std::vector<FileHistoryEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].FirstSeen, want[i].FirstSeen);
    EXPECT_EQ(got[i].LastSeen, want[i].LastSeen);
    EXPECT_EQ(got[i].Size, want[i].Size);
    EXPECT_EQ(got[i].ContentHash, want[i].ContentHash);
    EXPECT_EQ(got[i].SizeDelta, want[i].SizeDelta);
    EXPECT_FALSE(got[i].IsDeleted);
  }
}

// Five snapshots: f.txt holds A, B, A, A and is then deleted; same.txt
// never changes; gap.txt is missing from the second snapshot; empty.txt has
// no content hash.
struct FiveSnapshots : HistoryEnv {
  FiveSnapshots() {
    snap(1000, {{"docs/f.txt", A}, {"same.txt", "s"}, {"gap.txt", "g"}, {"empty.txt", ""}});
    snap(2000, {{"docs/f.txt", B}, {"same.txt", "s"}, {"empty.txt", ""}});
    snap(3000, {{"docs/f.txt", A}, {"same.txt", "s"}, {"gap.txt", "g"}});
    snap(4000, {{"docs/f.txt", A}, {"same.txt", "s"}, {"gap.txt", "g"}});
    snap(5000, {{"same.txt", "s"}});
  }
  const std::string A = "content A";
  const std::string B = "the longer content B";
};

TEST(ManifestHistoryScan, SpansOfFiveSnapshots) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expectHistory(e.history(c.path, e.repo), c.want);
  }
  // Without a repository path the oldest snapshot's target serves.
  expectHistory(e.history("docs/f.txt", ""), cases[0].want);
}

TEST(ManifestHistoryScan, EmptyHashEndsTheSpanBeforeIt) {
  HistoryEnv e;
  e.snap(1000, {{"f", "one"}});
  e.snap(2000, {{"f", "two"}});
  e.snap(3000, {{"f", ""}});
  e.snap(4000, {{"g", "x"}});
  // "two" ends at the empty content; the empty entry is not shown and does
  // not run on through the snapshot without the file.
  expectHistory(e.history("f", e.repo), {span(2000, 2000, "two", 0), span(1000, 1000, "one", 0)});
}

TEST(ManifestHistoryScan, NoSnapshotsNoHistory) {
  HistoryEnv e;
  auto got = e.scan->FileHistoryFromManifest(e.ctx, e.id, e.repo, "f");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(ManifestHistoryScan, OnlyTheLaterTimeOfOneSecondIsSearched) {
  HistoryEnv e;
  e.snap(1000, {{"f", "a"}});
  e.Record(e.id, 2000 * kSec, e.repo);
  const int64_t later = e.snap(2000, {{"f", "bb"}}, 500);
  auto got = e.history("f", e.repo);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].FirstSeen, later);
  // The earlier time of that second found nothing: it only extended "a".
  EXPECT_EQ(got[1].LastSeen, 2000 * kSec);
  EXPECT_EQ(got[0].SizeDelta, 1);
}

TEST(ManifestHistoryScan, NamesThatAreNoManifestsAreIgnored) {
  HistoryEnv e;
  e.snap(1000, {{"f", "a"}});
  e.snap(2000, {{"f", "b"}});
  const std::string dir = ombrel::simple::MetaDir(e.repo) + "/manifests/" + ManifestEnv::CloudID(e.id) + "/";
  // A manifest of other content under names the selection skips.
  const std::string other = ManifestEnv::SaveManifest((e.t.dir.path() / "other").string(), e.id, 2000, {{"f", "z"}});
  for (const char* name : {"2000_a.alive.json.zst", "x2000_dev1.json.zst", "2000_dev1.txt"}) {
    testing::WriteBytes(dir + name, ManifestEnv::ReadAll(other));
  }
  // The alive-named copy would load: only the name keeps it out.
  ASSERT_TRUE(ombrel::simple::LoadManifest(dir + "2000_a.alive.json.zst").ok());
  fs::create_directories(dir + "1999_dir.json");
  auto got = e.history("f", e.repo);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ContentHash, base::Sha256Hex("b"));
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
        ManifestEnv::ReadAll(file));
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
