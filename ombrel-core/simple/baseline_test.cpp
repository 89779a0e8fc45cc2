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
