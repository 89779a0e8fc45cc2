// Sources whose manifests are written at chosen seconds, for the file
// history tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/infra/services/manifest/testing/manifest_read_fixture.h"

namespace tarnel::services::testing {

using snapshot::FileHistoryEntry;
using Files = std::vector<std::pair<std::string, std::string>>;
inline constexpr int64_t kSec = 1000000;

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
  // From a scan, or (indexed) from the source's file-history index.
  std::vector<FileHistoryEntry> history(const std::string& path, const std::string& repo_path, bool indexed = false) {
    auto got = (indexed ? svc : scan)->FileHistoryFromManifest(ctx, id, repo_path, path);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::vector<FileHistoryEntry>{};
  }
  std::string repo;
  int64_t id = 0;
  std::shared_ptr<manifestFallbackService> scan;
};

inline FileHistoryEntry span(int64_t first, int64_t last, const std::string& content, int64_t delta) {
  FileHistoryEntry e;
  e.FirstSeen = first * kSec;
  e.LastSeen = last * kSec;
  e.Size = static_cast<int64_t>(content.size());
  e.ContentHash = base::Sha256Hex(content);
  e.SizeDelta = delta;
  return e;
}

inline void expectHistory(const std::vector<FileHistoryEntry>& got, const std::vector<FileHistoryEntry>& want) {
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

}  // namespace tarnel::services::testing
