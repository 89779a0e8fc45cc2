// Numbers the engine reads from outside (stored records, file metadata,
// callers' settings) and then adds, scales or converts: each saturates or
// is refused, none overflows (the sanitizer build would stop at once).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <limits>

#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/progress.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/repo.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The latest time ext4 stores (year 2446); its nanoseconds overflow int64.
constexpr int64_t kExt4LastSecond = 15032385535;

void SetMtime(const fs::path& p, int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class OutsideNumbers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitRepo(repo_, "dev").ok());
    fs::create_directories(src_);
  }
  PipelineConfig Config() const {
    PipelineConfig c;
    c.RepoRoot = repo_;
    c.SourceID = 1;
    c.SourceName = "docs";
    c.SourcePath = src_;
    c.DeviceID = "dev";
    return c;
  }
  base::Result<PipelineResult> Run(const PipelineConfig& c) {
    auto p = NewSimplePipeline(NewLocalBlobStore(repo_), c);
    auto r = p->Run(base::Context::Background());
    (void)p->Close();
    return r;
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories((fs::path(src_) / rel).parent_path());
    std::ofstream(fs::path(src_) / rel, std::ios::binary) << content;
  }

  base::testing::TempDir tmp_{"outside-numbers"};
  std::string repo_ = (tmp_.path() / "repo").string();
  std::string src_ = (tmp_.path() / "src").string();
};

// A caller's worker count beyond reason runs with the bounded count, and a
// registry whose snapshot count is at the end of the range stays there.
TEST_F(OutsideNumbers, HugeWorkerCountAndSnapshotCountSaturate) {
  Write("a.txt", "alpha");
  SourceRegistry reg;
  reg.CloudID = "dev/1";
  reg.SnapshotCount = kMax;
  ASSERT_TRUE(SaveSourceRegistry(MetaDir(repo_), reg).ok());
  PipelineConfig c = Config();
  c.WorkerCount = INT_MAX;
  auto r = Run(c);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->FailedFiles, 0);
  EXPECT_EQ(r->Snapshot->Header().Stats.FileCount, 1);
  auto back = LoadSourceRegistry(MetaDir(repo_), "dev/1");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->SnapshotCount, kMax);
}

// A previous manifest whose entry lists chunks that sum beyond the range
// (possible for an entry that is not restorable, which the structure check
// does not sum) is no baseline: the file is read and stored afresh.
TEST_F(OutsideNumbers, BaselineChunkSizesThatOverflowAreNotReused) {
  const std::string content = "the file as it is now";
  Write("f", content);
  SetMtime(fs::path(src_) / "f", 1600000000);
  auto store = NewLocalBlobStore(repo_);
  const std::string x(64, '1'), y(64, '2');
  ASSERT_TRUE(store->Put(base::Context::Background(), x, base::AsBytes("x")).ok());
  ASSERT_TRUE(store->Put(base::Context::Background(), y, base::AsBytes("y")).ok());
  auto prev = NewManifest(1, "dev/1", "docs", src_, "dev");
  prev->Timestamp = "2021-01-01T00:00:00Z";
  FileEntry e;
  e.Name = "f";
  e.ContentHash = std::string(64, '3');
  e.Size = static_cast<int64_t>(content.size());
  e.Mtime = "2020-09-13T12:26:40Z";  // 1600000000
  e.Status = "error";
  e.Chunks = {{x, kMax}, {y, kMax}};
  prev->AddFile(e);
  ASSERT_TRUE(SaveManifestWithKey(MetaDir(repo_), *prev, {}).ok());

  auto r = Run(Config());
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto [f, ok] = r->Snapshot->FindFile("f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(f.Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(f.ContentHash, base::Sha256Hex(base::AsBytes(content)));
  EXPECT_TRUE(f.Chunks.empty());
}

// Manifest files with the latest time the file system stores are ordered
// and aged without overflow: the newest is still found, and the trash
// keeps a file from the future while it clears an old one.
TEST_F(OutsideNumbers, FarFutureFileTimesOfManifests) {
  Write("a.txt", "alpha");
  auto first = Run(Config());
  ASSERT_TRUE(first.ok()) << first.error().message();
  SetMtime(first->Snapshot->Header().FilePath, kExt4LastSecond);
  auto latest = LoadLatestManifest(MetaDir(repo_), "dev/1");
  ASSERT_TRUE(latest.ok()) << latest.error().message();
  EXPECT_EQ((*latest)->FilePath, first->Snapshot->Header().FilePath);

  const fs::path trash = fs::path(MetaDir(repo_)) / "trash/dev/1";
  fs::create_directories(trash);
  std::ofstream(trash / "future.json.zst") << "x";
  std::ofstream(trash / "ancient.json.zst") << "x";
  SetMtime(trash / "future.json.zst", kExt4LastSecond);
  SetMtime(trash / "ancient.json.zst", -2147483648LL);  // 1901, the earliest
  auto removed = CleanTrashManifestsForSource(MetaDir(repo_), "dev/1", std::chrono::hours(1));
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(*removed, 1);
  EXPECT_TRUE(fs::exists(trash / "future.json.zst"));
  EXPECT_FALSE(fs::exists(trash / "ancient.json.zst"));
}

// File sizes as the scan reports them (a sparse file may claim up to 8 EiB
// on some file systems) add up to at most the end of the range.
TEST(ProgressSums, SizesSaturate) {
  auto clock = std::make_shared<base::FakeClock>();
  ProgressTracker t(1, "docs", nullptr, clock);
  t.SetTotal(3, kMax);
  clock->Advance(std::chrono::seconds(1));
  t.FileProcessed("a", kMax, true, false);
  t.FileProcessed("b", kMax, false, true);
  t.FileProcessed("c", kMax, false, false);
  Progress p = t.Snapshot();
  EXPECT_EQ(p.ProcessedBytes, kMax);
  EXPECT_EQ(p.UploadedBytes, kMax);
  EXPECT_EQ(p.ProcessedFiles, 3);
}

}  // namespace
}  // namespace ombrel::simple
