// File history end to end: engine backups, their completion events on a
// real bus, the index the events keep current, and its stored copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/base/testing.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/services/manifest/testing/manifest_read_fixture.h"

namespace tarnel::services {
namespace {

using testing::ManifestEnv;
using testing::WriteBytes;

TEST(SnapshotsDoneWhen, FileHistoryAfterThreeBackups) {
  ManifestEnv e;
  const auto src = e.t.dir.path() / "src";
  WriteBytes(src / "keep.bin", std::string(4096, 'k'));
  const std::string repo = e.Repo("repo");
  const int64_t id = e.AddSource({repo});
  auto bus = event::NewBus();
  e.svc->SubscribeBackupEvents(bus);

  const std::vector<std::string> contents = {"first", "the second one", "third, and the longest of all"};
  std::vector<int64_t> times;
  for (const auto& content : contents) {
    // Snapshots are named by their second: each backup gets a new one.
    if (!times.empty()) {
      const int64_t last = times.back() / 1000000;
      ASSERT_TRUE(base::testing::WaitUntil([&] { return base::Now().Unix() > last; }));
    }
    WriteBytes(src / "docs" / "notes.txt", content);
    const int64_t t = e.Backup(id, src.string(), repo);
    ASSERT_NE(t, 0);
    times.push_back(t);
    bus->Publish(event::kBackupCompleted, event::BackupCompletedEvent{id, t});
    // The consumer folds each backup into the stored index.
    ASSERT_TRUE(base::testing::WaitUntil([&] {
      auto stored = e.svc->loadFHIndex(id);
      return stored.ok() && *stored && (*stored)->St == times;
    }));
  }

  auto check = [&](const std::vector<snapshot::FileHistoryEntry>& got) {
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const size_t k = 2 - i;  // newest first
      EXPECT_EQ(got[i].FirstSeen, times[k]);
      EXPECT_EQ(got[i].LastSeen, times[k]);
      EXPECT_EQ(got[i].Size, static_cast<int64_t>(contents[k].size()));
      EXPECT_EQ(got[i].ContentHash, base::Sha256Hex(contents[k]));
      const int64_t delta = k == 0 ? 0 : static_cast<int64_t>(contents[k].size()) - contents[k - 1].size();
      EXPECT_EQ(got[i].SizeDelta, delta);
      EXPECT_FALSE(got[i].IsDeleted);
    }
  };
  {
    base::testing::CaptureLog log;
    auto got = e.svc->FileHistoryFromManifest(e.ctx, id, repo, "/docs/notes.txt");
    ASSERT_TRUE(got.ok()) << got.error().message();
    check(*got);
    // The events kept the index current: the request only read it.
    EXPECT_EQ(log.Count("file history index"), 0u);
    EXPECT_EQ(log.Count("batchFindFile"), 0u);
  }
  // The unchanged file has one span over all three backups.
  auto keep = e.svc->FileHistoryFromManifest(e.ctx, id, repo, "keep.bin");
  ASSERT_TRUE(keep.ok());
  ASSERT_EQ(keep->size(), 1u);
  EXPECT_EQ((*keep)[0].FirstSeen, times[0]);
  EXPECT_EQ((*keep)[0].LastSeen, times[2]);

  const std::string file = e.dataDir + "/file-history/" + std::to_string(id) + ".fhb.zst";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new reader on the same data folder answers from the stored copy.
  auto fresh = NewManifestFallbackService(e.sources, e.snaps, e.targets, ombrel::crypto::NewAESEncryptor(), e.keys,
                                          ombrel::compress::NewCompressor("zstd", 3), e.dataDir);
  base::testing::CaptureLog log;
  auto got = fresh->FileHistoryFromManifest(e.ctx, id, repo, "docs\\notes.txt");
  ASSERT_TRUE(got.ok()) << got.error().message();
  check(*got);
  EXPECT_EQ(log.Count("file history index disk cache hit"), 1u);
  EXPECT_EQ(log.Count("file history index full rebuild"), 0u);
  EXPECT_EQ(log.Count("file history index built"), 0u);
  EXPECT_EQ(log.Count("batchFindFile"), 0u);
}

}  // namespace
}  // namespace tarnel::services
