#include "ombrel-core/simple/baseline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::simple {
namespace {

FileEntry entry(const std::string& path, const std::string& hash) {
  FileEntry f;
  f.Name = path;
  f.ContentHash = hash;
  f.Size = 1;
  f.Mtime = "2024-01-01T00:00:00Z";
  return f;
}

// The previous snapshot's files are found by folder and name, whatever the
// order in which they were recorded, and only the exact path matches.
TEST(Baseline, FindsEachPreviousFileByFolderAndName) {
  auto prev = std::make_shared<Manifest>();
  const std::vector<std::string> paths = {"z.txt", "a/b/deep", "a/z", "a/a b", "a/\xc3\xbc", "a/x\\y", "a.txt", "a/B"};
  for (size_t i = 0; i < paths.size(); ++i) prev->AddFile(entry(paths[i], std::to_string(i)));
  // A second record of one name: the first one recorded is the one found.
  prev->AddFile(entry("a/z", "second"));
  prev->Dirs["nulled"] = std::nullopt;
  Baseline b(prev);
  EXPECT_EQ(b.size(), paths.size());
  EXPECT_FALSE(b.empty());
  for (size_t i = 0; i < paths.size(); ++i) {
    const FileEntry* f = b.Find(paths[i]);
    ASSERT_NE(f, nullptr) << paths[i];
    EXPECT_EQ(f->ContentHash, std::to_string(i)) << paths[i];
  }
  for (const char* absent :
       {"", "a", "a/b", "A/z", "a/b", "a/zz", "b/z", "nulled/x", "a/b/deep/more", "/z.txt", "a//z", "deep"}) {
    EXPECT_EQ(b.Find(absent), nullptr) << absent;
  }
}

// A handed-over entry's values move to the new entry; the entry is still
// found by name (for the count of deleted files) and its neighbours keep
// theirs.
TEST(Baseline, HandOverMovesTheValuesAndKeepsTheName) {
  auto prev = std::make_shared<Manifest>();
  FileEntry big = entry("d/big", std::string(64, 'b'));
  big.Chunks = {{std::string(64, '1'), 1}, {std::string(64, '2'), 2}};
  prev->AddFile(big);
  prev->AddFile(entry("d/next", std::string(64, 'n')));
  Baseline b(prev);
  const FileEntry* found = b.Find("d/big");
  ASSERT_NE(found, nullptr);
  FileEntry to = *found;
  to.Status = "unchanged";
  b.HandOver(found, to);
  EXPECT_EQ(to.ContentHash, big.ContentHash);
  EXPECT_EQ(to.Mtime, big.Mtime);
  EXPECT_EQ(to.Chunks, big.Chunks);
  EXPECT_EQ(to.Status, "unchanged");
  EXPECT_TRUE(found->ContentHash.empty());
  EXPECT_TRUE(found->Chunks.empty());
  EXPECT_EQ(b.Find("d/big"), found);
  EXPECT_EQ(b.size(), 2u);
  ASSERT_NE(b.Find("d/next"), nullptr);
  EXPECT_EQ(b.Find("d/next")->ContentHash, std::string(64, 'n'));
}

TEST(Baseline, NoPreviousSnapshotFindsNothing) {
  Baseline none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.Find("a"), nullptr);
  Baseline null(nullptr);
  EXPECT_TRUE(null.empty());
  EXPECT_EQ(null.Find("a"), nullptr);
  Baseline emptyManifest(std::make_shared<Manifest>());
  EXPECT_TRUE(emptyManifest.empty());
  EXPECT_EQ(emptyManifest.Find(""), nullptr);
}

}  // namespace
}  // namespace ombrel::simple
