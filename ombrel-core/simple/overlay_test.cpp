// Pushed files laid over a scanned tree.
#include "ombrel-core/simple/overlay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;
const auto bg = base::Context::Background();

// Makes the missing parent folders first. The stream is a temporary, closed at the end of its
// statement, so the text is written out before a scan reads the size.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<scanEntry> entries(const ScanFiles& files) {
  std::vector<scanEntry> out;
  for (size_t i = 0; i < files.size(); ++i) out.push_back(files.At(i));
  return out;
}

std::vector<std::string> paths(const ScanFiles& files) {
  std::vector<std::string> out;
  for (const auto& e : entries(files)) out.push_back(e.relPath);
  return out;
}

// Lets the checks below use the same call for the folder list as for the file list.
const std::vector<std::string>& paths(const std::vector<std::string>& dirs) { return dirs; }

// Covers a file in both trees (a.txt), one only in the source (keep.txt), and pushed ones in a new
// folder and at the root.
TEST(LayOverlay, PushedFilesReplaceOrJoinTheScannedTreeInWalkOrder) {
  base::testing::TempDir dir;
  fs::path src = dir.path() / "src", staging = dir.path() / "staging";
  writeFile(src / "a.txt", "old a");
  writeFile(src / "a" / "x.txt", "x");
  writeFile(src / "keep.txt", "kept");
  writeFile(staging / "files" / "a.txt", "new a, longer");
  writeFile(staging / "files" / "a" / "b" / "new.txt", "added");
  writeFile(staging / "files" / "z.txt", "z");
  auto scan = scanSourceTree(bg, src.string(), ExcludeRules{}, ScanLogContext{});
  ASSERT_TRUE(scan.ok());
  ASSERT_TRUE(layOverlay(bg, staging.string(), ScanLogContext{}, *scan).ok());
  // Folder "a" comes before "a.txt" because names are compared segment by segment; comparing whole
  // paths as bytes would put "a.txt" first, as "." (0x2E) is below "/" (0x2F).
  EXPECT_EQ(paths(scan->files), (std::vector<std::string>{"a/b/new.txt", "a/x.txt", "a.txt", "keep.txt", "z.txt"}));
  for (const auto& f : entries(scan->files)) {
    if (f.relPath == "a.txt") {
      EXPECT_EQ(f.absPath, (staging / "files" / "a.txt").string()) << "the pushed content is read";
      // "new a, longer" has 13 bytes and "old a" has 5, so the size too must come from the pushed
      // file.
      EXPECT_EQ(f.size, 13);
    }
    if (f.relPath == "keep.txt") {
      EXPECT_EQ(f.absPath, (src / "keep.txt").string());
    }
  }
  // "a" is in both trees and is listed once; "a/b" comes from the staging folder alone.
  EXPECT_EQ(paths(scan->dirs), (std::vector<std::string>{"a", "a/b"}));
}

TEST(LayOverlay, AStagingFolderWithoutFilesChangesNothing) {
  base::testing::TempDir dir;
  writeFile(dir.path() / "src" / "a.txt", "a");
  auto scan = scanSourceTree(bg, (dir.path() / "src").string(), ExcludeRules{}, ScanLogContext{});
  ASSERT_TRUE(scan.ok());
  // The folder "nothing" is never created, so the call must succeed without even the staging
  // folder.
  ASSERT_TRUE(layOverlay(bg, (dir.path() / "nothing").string(), ScanLogContext{}, *scan).ok());
  EXPECT_EQ(paths(scan->files), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace ombrel::simple
