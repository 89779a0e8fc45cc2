#include "ombrel-core/simple/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ombrel-core/simple/testing/faulty_dir_reader.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

class Scan : public ::testing::Test {
 protected:
  void File(const std::string& rel, size_t size = 1) {
    std::string p = root_ + "/" + rel;
    std::filesystem::create_directories(p.substr(0, p.rfind('/')));
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  }
  void Mkdir(const std::string& rel) { std::filesystem::create_directories(root_ + "/" + rel); }
  ScanResult Run(const std::vector<std::string>& excludes = {}) {
    auto rules = loadExcludePatterns(excludes, root_);
    auto r = scanSourceTree(base::Context::Background(), root_, rules);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ScanResult{};
  }
  static std::vector<scanEntry> Entries(const ScanFiles& files) {
    std::vector<scanEntry> out;
    for (size_t i = 0; i < files.size(); ++i) out.push_back(files.At(i));
    return out;
  }
  static std::vector<std::string> Rel(const ScanFiles& files) {
    std::vector<std::string> out;
    for (const auto& e : Entries(files)) out.push_back(e.relPath);
    return out;
  }
  static const std::vector<std::string>& Rel(const std::vector<std::string>& dirs) { return dirs; }
  base::testing::TempDir tmp_{"scan_test"};
  std::string root_ = tmp_.path().string();
};

TEST_F(Scan, OrderExclusionsAndEntryFields) {
  File("b.txt", 3);
  File("a/z.log");
  File("a/keep.log");
  File("A.txt");
  File("skip/inner.txt");
  File(".tarnel-backupignore/x");
  File("big.bin", 2000);
  File("x.tarnel-backup-restore-tmp");
  std::ofstream(root_ + "/.tarnel-backupignore.d");
  ::chmod((root_ + "/b.txt").c_str(), 0640);
  auto r = Run({"*.log", "!keep.log", "skip", "size:>=2000"});
  EXPECT_EQ(Rel(r.files), (std::vector<std::string>{".tarnel-backupignore.d", "A.txt", "a/keep.log", "b.txt"}));
  EXPECT_EQ(Rel(r.dirs), (std::vector<std::string>{"a"}));
  const scanEntry b = r.files.At(r.files.size() - 1);
  EXPECT_EQ(b.absPath, root_ + "/b.txt");
  EXPECT_EQ(b.size, 3);
  EXPECT_EQ(b.mode, 0640u);
  ASSERT_EQ(b.mtime.size(), 20u);
  EXPECT_EQ(b.mtime.back(), 'Z');
  EXPECT_EQ(r.scanErrors, 0);
}

// A folder large enough for its entries to be examined by several threads:
// every file keeps its own size, time and mode, and the walk its order.
TEST_F(Scan, LargeFolderEntriesKeepTheirOwnFacts) {
  constexpr int kFiles = 300;
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "big/f%03d", i);
    File(name, static_cast<size_t>(i + 1));
    const std::string p = root_ + "/" + name;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000 + i * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    ::chmod(p.c_str(), i % 2 ? 0600 : 0644);
    want.push_back(name);
    // Folders and links among the files, visited in their place.
    if (i % 100 == 50) {
      std::snprintf(name, sizeof name, "big/f%03d_dir/inner", i);
      File(name);
      want.push_back(name);
      std::snprintf(name, sizeof name, "big/f%03d_link", i);
      ASSERT_EQ(::symlink(p.c_str(), (root_ + "/" + name).c_str()), 0);
    }
  }
  auto r = Run({"size:>=290"});
  want.erase(std::remove_if(want.begin(), want.end(),
                            [](const std::string& n) {
                              return n.find("_dir") == std::string::npos && std::stoi(n.substr(5, 3)) >= 289;
                            }),
             want.end());
  EXPECT_EQ(Rel(r.files), want);
  EXPECT_EQ(r.skippedLinks, 3);
  EXPECT_EQ(r.scanErrors, 0);
  for (const auto& f : Entries(r.files)) {
    if (f.relPath.find("_dir") != std::string::npos) continue;
    const int i = std::stoi(f.relPath.substr(5, 3));
    EXPECT_EQ(f.size, i + 1) << f.relPath;
    EXPECT_EQ(f.mode, i % 2 ? 0600u : 0644u) << f.relPath;
    ASSERT_TRUE(f.mtimeUnix.has_value()) << f.relPath;
    EXPECT_EQ(*f.mtimeUnix, 1600000000 + i * 3600) << f.relPath;
    EXPECT_EQ(f.mtime, base::Time::FromUnix(*f.mtimeUnix).UTC().FormatRFC3339()) << f.relPath;
  }
}

TEST_F(Scan, IgnoreFileMergesAfterExcludesOnce) {
  std::ofstream(root_ + "/.tarnel-backupignore") << "*.tmp\n# c\n*.bak\n";
  auto rules = loadExcludePatterns({"*.bak", "!x.bak"}, root_);
  EXPECT_EQ(rules.posExcludes, (std::vector<std::string>{"*.bak", "*.tmp"}));
  EXPECT_EQ(rules.negExcludes, (std::vector<std::string>{"x.bak"}));
  // The ignore file itself is an ordinary file.
  File("a.tmp");
  EXPECT_EQ(Rel(Run().files), (std::vector<std::string>{".tarnel-backupignore"}));
}

TEST_F(Scan, SizeFilterBoundary) {
  File("exact", 1048576);
  File("under", 1048575);
  EXPECT_EQ(Rel(Run({"size:>=1mb"}).files), (std::vector<std::string>{"under"}));
}

TEST_F(Scan, LinksSpecialFilesAndBadNames) {
  File("d/f");
  ASSERT_EQ(::symlink((root_ + "/d").c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = root_ + "/sock";
  std::strncpy(addr.sun_path, sp.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  File("bad\xff.txt");
  Mkdir("baddir\xfe");
  File("baddir\xfe/inner");
  // The FIFO would block an open for reading: the scan must not open it.
  auto r = Run();
  ::close(s);
  EXPECT_EQ(Rel(r.files), (std::vector<std::string>{"d/f"}));
  EXPECT_EQ(r.skippedLinks, 1);
  EXPECT_EQ(r.skippedLinkPaths, (std::vector<std::string>{"link"}));
  EXPECT_EQ(r.scanErrors, 0);
  ASSERT_EQ(r.failedFiles.size(), 2u);
  // Names in byte order: "baddir\xfe" sorts before "bad\xff.txt".
  EXPECT_EQ(r.failedFiles[0].path, "\"baddir\\xfe\"");
  EXPECT_EQ(r.failedFiles[1].path, "\"bad\\xff.txt\"");
  EXPECT_EQ(r.failedFiles[1].error, "\"bad\\xff.txt\": file name is not valid UTF-8");
}

TEST_F(Scan, ExcludedBadNamesAreNotFailedFiles) {
  // Each rule leaves its path out before its name is looked at; only the
  // name no rule removes is a failed file.
  std::ofstream(root_ + "/.tarnel-backupignore") << "*.tmp\n";
  File("\xff.tmp");
  File("logs\xfe/x");
  File("big\xfd", 2000);
  File("kept\xfc/inner");
  File("kept\xfc/noise\xfb.log");
  File("ok.txt");
  auto r = Run({"logs*", "*.log", "size:>=2000"});
  EXPECT_EQ(Rel(r.files), (std::vector<std::string>{".tarnel-backupignore", "ok.txt"}));
  ASSERT_EQ(r.failedFiles.size(), 1u);
  EXPECT_EQ(r.failedFiles[0].path, "\"kept\\xfc\"");
  EXPECT_EQ(r.failedFiles[0].error, "\"kept\\xfc\": directory name is not valid UTF-8");
}

TEST_F(Scan, ErrorsAreCountedAndSampled) {
  auto missing = scanSourceTree(base::Context::Background(), root_ + "/nope", {});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->scanErrors, 1);
  EXPECT_TRUE(missing->files.empty());

  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable folders";
  for (int i = 0; i < 11; ++i) {
    Mkdir("locked" + std::to_string(i));
    ::chmod((root_ + "/locked" + std::to_string(i)).c_str(), 0);
  }
  File("ok");
  auto r = Run();
  EXPECT_EQ(r.scanErrors, 11);
  EXPECT_EQ(r.errorPaths.size(), 10u);
  EXPECT_EQ(Rel(r.files), (std::vector<std::string>{"ok"}));
}

// Folders are read ahead of the walk by other threads: the walk still
// gives every file in its order, each folder is read once, a folder that
// cannot be read is one scan error in its place, and folders the walk
// does not enter (excluded, the ignore file's name) are never read.
TEST_F(Scan, FoldersReadAheadKeepTheWalksOrderAndErrors) {
  auto reader = std::make_shared<testing::FaultyDirReader>();
  testing::ScopedDirReader installed(reader);
  std::vector<std::string> want, folders;
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 12; ++b) {
      const std::string dir = "d" + std::to_string(a) + "/e" + std::to_string(b);
      folders.push_back(dir);
      if (b % 5 == 3) {
        reader->FailDir(root_ + "/" + dir);
        File(dir + "/unread");
        continue;
      }
      for (int i = 0; i < (b % 3) * 40; ++i) {
        File(dir + "/f" + std::to_string(i));
        want.push_back(dir + "/f" + std::to_string(i));
      }
      File(dir + "/skip/x");
      File(dir + "/.tarnel-backupignore/y");
    }
    File("d" + std::to_string(a) + "/top");
  }
  auto r = Run({"skip"});
  // The walk's order: names in byte order, a folder's files around its
  // subfolders' in that order.
  for (int a = 0; a < 6; ++a) want.push_back("d" + std::to_string(a) + "/top");
  std::sort(want.begin(), want.end(), walkOrderLess);
  EXPECT_EQ(Rel(r.files), want);
  EXPECT_EQ(r.scanErrors, 6 * 2);
  for (const auto& dir : folders) {
    EXPECT_EQ(reader->Reads(root_ + "/" + dir), 1) << dir;
    EXPECT_EQ(reader->Reads(root_ + "/" + dir + "/skip"), 0) << dir;
    EXPECT_EQ(reader->Reads(root_ + "/" + dir + "/.tarnel-backupignore"), 0) << dir;
  }
}

TEST_F(Scan, CancelledContextStopsTheWalk) {
  File("a");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = scanSourceTree(ctx, root_, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "walk: context canceled");
}

TEST_F(Scan, EmptyDirectories) {
  File("full/sub/f");
  Mkdir("empty/inner");
  File("onlyexcluded/x.tmp");
  Mkdir("skipme/deep");
  auto r = Run({"*.tmp", "skipme"});
  Manifest m;
  addEmptyDirs(m, r.files, r.dirs);
  std::vector<std::string> keys;
  for (const auto& [k, d] : m.Dirs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "empty", "empty/inner", "onlyexcluded"}));
  EXPECT_TRUE(m.ValidateStructure().ok());
}

// Names the join must keep byte for byte (backslashes, spaces, non-ASCII,
// leading dots, a name that is a prefix of its neighbour), at every depth
// of a deep tree, with empty folders beside and between them: each file's
// relative path is its folders and name joined by "/", its absolute path
// opens the very file, and the walk's order is the segment-wise byte order.
TEST_F(Scan, PathsAreJoinedFromFolderAndNameAtEveryDepth) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += (i ? "/" : "") + std::string(i % 3 ? "d" : ".d") + std::to_string(i);
  struct odd {
    std::string rel;
    size_t size;
  };
  const std::vector<odd> files = {
      {"back\\slash\\name", 1},
      {"with space/f", 2},
      {"\xc3\xbc"
       "ber/\xc3\xa9t\xc3\xa9.txt",
       3},
      {"\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x93\x81", 4},
      {".hidden/.x", 5},
      {"..dots", 6},
      {"a", 7},
      {"a.b/c", 8},
      {"ab/c", 9},
      {deep + "/leaf", 10},
      {deep.substr(0, deep.find("/d4/")) + "/mid", 11},
  };
  for (const auto& f : files) File(f.rel, f.size);
  Mkdir("empty");
  Mkdir(deep + "/empty below");
  Mkdir(".hidden/empty");
  // Times a second apart, so that no entry can keep its neighbour's time.
  for (size_t i = 0; i < files.size(); ++i) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + static_cast<time_t>(i), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/" + files[i].rel).c_str(), times, 0), 0);
  }

  auto r = Run();
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.rel);
  std::sort(order.begin(), order.end(), walkOrderLess);
  ASSERT_EQ(Rel(r.files), order);
  EXPECT_TRUE(r.failedFiles.empty());

  // The entries taken out one after another into one reused entry (as the
  // backup does) equal those taken out alone.
  scanEntry reused;
  for (size_t i = 0; i < r.files.size(); ++i) {
    r.files.Get(i, reused);
    const scanEntry alone = r.files.At(i);
    const auto it = std::find_if(files.begin(), files.end(), [&](const odd& f) { return f.rel == reused.relPath; });
    ASSERT_NE(it, files.end()) << reused.relPath;
    EXPECT_EQ(reused.relPath, alone.relPath);
    EXPECT_EQ(reused.absPath, root_ + "/" + it->rel);
    EXPECT_EQ(alone.absPath, reused.absPath);
    struct stat st;
    ASSERT_EQ(::stat(reused.absPath.c_str(), &st), 0) << reused.absPath;
    EXPECT_EQ(static_cast<size_t>(st.st_size), it->size) << reused.relPath;
    EXPECT_EQ(reused.size, static_cast<int64_t>(it->size)) << reused.relPath;
    const int64_t when = 1700000000 + (it - files.begin());
    EXPECT_EQ(reused.mtimeUnix, when) << reused.relPath;
    EXPECT_EQ(reused.mtime, base::Time::FromUnix(when).UTC().FormatRFC3339()) << reused.relPath;
    EXPECT_EQ(alone.mtime, reused.mtime);
    EXPECT_EQ(alone.mode, reused.mode);
  }

  // Only the empty folders are recorded (with the folders above them):
  // none of the folders that hold a file, however deep.
  Manifest m;
  addEmptyDirs(m, r.files, r.dirs);
  std::vector<std::string> keys;
  for (const auto& [k, d] : m.Dirs) keys.push_back(k);
  std::vector<std::string> want = {"", ".hidden", ".hidden/empty", "empty", deep + "/empty below"};
  for (size_t i = deep.find('/'); i != std::string::npos; i = deep.find('/', i + 1)) want.push_back(deep.substr(0, i));
  want.push_back(deep);
  std::sort(keys.begin(), keys.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
}

// A second list merged in: its files replace those of the same relative
// path (read from its own root) or join in walk order.
TEST_F(Scan, MergedFilesReplaceOrJoinInWalkOrder) {
  File("a/b/old", 1);
  File("a/z", 2);
  File("top", 3);
  base::testing::TempDir other{"scan_other"};
  const std::string otherRoot = other.path().string();
  for (const auto& [rel, size] :
       std::vector<std::pair<std::string, size_t>>{{"a/b/old", 10}, {"a/b/new", 11}, {"a.x/y", 12}, {"0", 13}}) {
    std::filesystem::create_directories(std::filesystem::path(otherRoot + "/" + rel).parent_path());
    std::ofstream(otherRoot + "/" + rel, std::ios::binary) << std::string(size, 'y');
  }
  auto r = Run();
  auto pushed = scanSourceTree(base::Context::Background(), otherRoot, {});
  ASSERT_TRUE(pushed.ok());
  r.files.Merge(pushed->files);
  EXPECT_EQ(Rel(r.files), (std::vector<std::string>{"0", "a/b/new", "a/b/old", "a/z", "a.x/y", "top"}));
  for (const auto& e : Entries(r.files)) {
    const bool fromOther = e.relPath != "a/z" && e.relPath != "top";
    EXPECT_EQ(e.absPath, (fromOther ? otherRoot : root_) + "/" + e.relPath);
    struct stat st;
    ASSERT_EQ(::stat(e.absPath.c_str(), &st), 0) << e.absPath;
    EXPECT_EQ(e.size, st.st_size) << e.relPath;
  }
}

// A list of many files spans several record blocks: each file reads back
// as added, a copy holds the same files, and releasing the files before a
// point (a run taking them in order) leaves every later one intact.
TEST(ScanFilesList, ManyFilesAcrossBlocksCopyAndRelease) {
  constexpr size_t kFiles = 10000;
  ScanFiles files;
  const uint32_t top = files.AddFolder("/src", "");
  const uint32_t sub = files.AddFolder("/src", "d/e");
  auto nameOf = [](size_t i) {
    char n[16];
    std::snprintf(n, sizeof n, "f%05zu", i);
    return std::string(n);
  };
  for (size_t i = 0; i < kFiles; ++i) {
    files.Add(i % 3 == 0 ? top : sub, nameOf(i), static_cast<int64_t>(i * 7), 1600000000 + static_cast<int64_t>(i),
              0600 + static_cast<uint32_t>(i % 2));
  }
  ASSERT_EQ(files.size(), kFiles);
  auto check = [&](const ScanFiles& list, size_t i) {
    SCOPED_TRACE(i);
    const scanEntry e = list.At(i);
    const std::string rel = (i % 3 == 0 ? "" : "d/e/") + nameOf(i);
    EXPECT_EQ(e.relPath, rel);
    EXPECT_EQ(e.absPath, "/src/" + rel);
    EXPECT_EQ(e.size, static_cast<int64_t>(i * 7));
    EXPECT_EQ(e.mtimeUnix, std::optional<int64_t>(1600000000 + static_cast<int64_t>(i)));
    EXPECT_EQ(e.mode, 0600u + static_cast<uint32_t>(i % 2));
  };
  const ScanFiles copy = files;
  for (size_t i = 0; i < kFiles; i += 97) check(copy, i);
  check(copy, kFiles - 1);
  scanEntry e;
  for (size_t i = 0; i < kFiles; ++i) {
    files.Get(i, e);
    ASSERT_EQ(e.size, static_cast<int64_t>(i * 7)) << i;
    files.Release(i);
    // The files not yet taken are untouched by the release.
    if (i % 1000 == 999 && i + 1 < kFiles) check(files, i + 1);
  }
  // The copy is a list of its own.
  for (size_t i = 0; i < kFiles; i += 101) check(copy, i);
}

}  // namespace
}  // namespace ombrel::simple
