#include "ombrel-core/simple/baseline.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

std::shared_ptr<const CompactManifest> compact(const Manifest& m) { return CompactManifest::From(m); }

// The previous snapshot's files are found by folder and name, whatever the
// order in which they were recorded, and only the exact path matches.
TEST(Baseline, FindsEachPreviousFileByFolderAndName) {
  Manifest prev;
  const std::vector<std::string> paths = {"z.txt", "a/b/deep", "a/z", "a/a b", "a/\xc3\xbc", "a/x\\y", "a.txt", "a/B"};
  for (size_t i = 0; i < paths.size(); ++i) prev.AddFile(entry(paths[i], std::to_string(i)));
  // A second record of one name: the first one recorded is the one found.
  prev.AddFile(entry("a/z", "second"));
  prev.Dirs["nulled"] = std::nullopt;
  Baseline b(compact(prev));
  EXPECT_EQ(b.size(), paths.size());
  EXPECT_FALSE(b.empty());
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::optional<FileEntry> f = b.Find(paths[i]);
    ASSERT_TRUE(f.has_value()) << paths[i];
    EXPECT_TRUE(b.Has(paths[i])) << paths[i];
    EXPECT_EQ(f->ContentHash, std::to_string(i)) << paths[i];
    EXPECT_EQ(f->Name, paths[i].substr(paths[i].rfind('/') + 1)) << paths[i];
  }
  for (const char* absent :
       {"", "a", "a/b", "A/z", "a/b", "a/zz", "b/z", "nulled/x", "a/b/deep/more", "/z.txt", "a//z", "deep"}) {
    EXPECT_FALSE(b.Find(absent).has_value()) << absent;
    EXPECT_FALSE(b.Has(absent)) << absent;
  }
}

// A found entry carries every value of the previous record (chunks, time,
// mode, status), and looking it up again finds it again.
TEST(Baseline, FoundEntriesCarryThePreviousRecord) {
  Manifest prev;
  FileEntry big = entry("d/big", std::string(64, 'b'));
  big.Chunks = {{std::string(64, '1'), 1}, {std::string(64, '2'), 2}};
  big.Mode = 0644;
  big.Status = "changed";
  prev.AddFile(big);
  prev.AddFile(entry("d/next", std::string(64, 'n')));
  Baseline b(compact(prev));
  for (int round = 0; round < 2; ++round) {
    const std::optional<FileEntry> found = b.Find("d/big");
    ASSERT_TRUE(found.has_value());
    FileEntry want = big;
    want.Name = "big";
    EXPECT_EQ(*found, want);
  }
  EXPECT_EQ(b.size(), 2u);
  ASSERT_TRUE(b.Find("d/next").has_value());
  EXPECT_EQ(b.Find("d/next")->ContentHash, std::string(64, 'n'));
}

// A look-up that starts where the one before ended finds what a search
// finds, whatever the order of the paths asked for: in name order, in
// reverse, across folders and back, names that are absent, and a name
// recorded twice (the first record is the one found).
TEST(Baseline, CursorLookUpsFindWhatSearchesFind) {
  Manifest prev;
  const std::vector<std::string> names = {"a", "b", "b", "c", "e", "f"};
  for (size_t i = 0; i < names.size(); ++i) {
    prev.AddFile(entry("d/" + names[i], "d" + std::to_string(i)));
    prev.AddFile(entry("e/" + names[i], "e" + std::to_string(i)));
  }
  prev.AddFile(entry("top", "t"));
  Baseline b(compact(prev));
  const std::vector<std::vector<std::string>> orders = {
      {"d/a", "d/b", "d/c", "d/d", "d/e", "d/f", "d/g"},
      {"d/f", "d/e", "d/c", "d/b", "d/a"},
      {"d/a", "e/a", "d/b", "e/b", "top", "d/c", "d/c", "e/f", "e/0"},
      {"d/0", "d/b", "d/b", "d/bb", "d/c", "x/a", "d/e", "d/f", "d/f", "d/a"},
      {"top", "d/a", "top", "e/e", "d/e"},
  };
  for (const auto& order : orders) {
    Baseline::Cursor cursor;
    for (const auto& p : order) {
      SCOPED_TRACE(p);
      EXPECT_EQ(b.IndexOf(p, cursor), b.IndexOf(p));
    }
  }
  Baseline::Cursor cursor;
  const std::optional<size_t> second = b.IndexOf("d/b", cursor);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(b.Prev()->ContentHash(*second), "d1");
}

// A folder whose records are given back is looked up no more by the run,
// but the other folders are found as before, and no look-up there finds a
// file the folder has not. A baseline of a manifest others may read gives
// nothing back.
TEST(Baseline, ForgottenFoldersLeaveTheOthersWhole) {
  Manifest prev;
  // Folders of many pages of records each, so that whole pages go back.
  const std::vector<std::string> folders = {"a", "b", "c"};
  for (const auto& d : folders) {
    for (int i = 0; i < 500; ++i) prev.AddFile(entry(d + "/f" + std::to_string(1000 + i), d + std::to_string(i)));
  }
  const std::shared_ptr<const CompactManifest> shared = compact(prev);
  Baseline owning = Baseline::Owning(std::const_pointer_cast<CompactManifest>(compact(prev)));
  Baseline reading(shared);
  const size_t b = *owning.Prev()->DirIndex("b");
  owning.Forget(b);
  reading.Forget(*reading.Prev()->DirIndex("b"));
  for (const auto& d : folders) {
    for (int i = 0; i < 500; ++i) {
      const std::string path = d + "/f" + std::to_string(1000 + i);
      SCOPED_TRACE(path);
      ASSERT_TRUE(reading.IndexOf(path).has_value());
      EXPECT_EQ(reading.Prev()->ContentHash(*reading.IndexOf(path)), d + std::to_string(i));
      if (d == "b") {
        // Found or not, never another file's record.
        if (const auto at = owning.IndexOf(path))
          EXPECT_EQ(owning.Prev()->FileName(*at), "f" + std::to_string(1000 + i));
        continue;
      }
      const auto at = owning.IndexOf(path);
      ASSERT_TRUE(at.has_value());
      EXPECT_EQ(owning.Prev()->ContentHash(*at), d + std::to_string(i));
    }
  }
  for (const char* absent : {"b/f0999", "b/f1500", "b/x", "a/f1500"})
    EXPECT_FALSE(owning.IndexOf(absent).has_value()) << absent;
  // Most of the folder's records are gone: their names read empty.
  const auto [first, end] = owning.Prev()->DirFiles(b);
  size_t gone = 0;
  for (size_t i = first; i < end; ++i) gone += owning.Prev()->FileName(i).empty() ? 1 : 0;
  EXPECT_GT(gone, (end - first) / 2);
  EXPECT_EQ(owning.size(), 1500u);
}

TEST(Baseline, NoPreviousSnapshotFindsNothing) {
  Baseline none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.Find("a").has_value());
  Baseline null(nullptr);
  EXPECT_TRUE(null.empty());
  EXPECT_FALSE(null.Find("a").has_value());
  Baseline emptyManifest(compact(Manifest()));
  EXPECT_TRUE(emptyManifest.empty());
  EXPECT_FALSE(emptyManifest.Find("").has_value());
}

}  // namespace
}  // namespace ombrel::simple
