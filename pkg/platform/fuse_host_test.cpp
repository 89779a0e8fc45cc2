/*
 * Drives the operation table directly against a treeFS, then mounts the same kind of tree through
 * the kernel. The direct tests look up a path one name at a time to get inodes, pass those to
 * open, openDir or readdir, and read or release by the handle returned. The mount tests use
 * ordinary file calls on a temporary folder and end with Unmount; they are skipped where FUSE
 * cannot be used. The tree's recorded reads and the captured log show what reached the file system
 * behind the answers.
 */
#include "pkg/platform/fuse_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/base/testing/testing.h"
#include "pkg/platform/testing/tree_fs.h"

namespace platform {
namespace {

using testing::treeFS;

TEST(FuseOps, AttributesLookupsAndListings) {
  auto fs = std::make_shared<treeFS>();
  fuseOps ops(fs);
  fuseEntryOut root;
  ASSERT_EQ(ops.getattr(fuseOps::rootIno, &root), 0);
  // 040555 is the folder type bit 040000 with r-xr-xr-x; files below get 0100444. Neither carries
  // a write bit, in keeping with a read-only snapshot.
  EXPECT_EQ(root.attr.st_mode, static_cast<mode_t>(040555));

  fuseEntryOut docs, a, grows;
  ASSERT_EQ(ops.lookup(fuseOps::rootIno, "docs", &docs), 0);
  EXPECT_EQ(docs.attr.st_mode, static_cast<mode_t>(040555));
  ASSERT_EQ(ops.lookup(docs.ino, "a.txt", &a), 0);
  EXPECT_EQ(a.attr.st_mode, static_cast<mode_t>(0100444));
  EXPECT_EQ(a.attr.st_size, 11);
  EXPECT_EQ(a.attr.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(a.attr.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(a.timeout, 60.0);
  // The same path keeps its inode; names are exact.
  fuseEntryOut again;
  ASSERT_EQ(ops.lookup(docs.ino, "a.txt", &again), 0);
  EXPECT_EQ(again.ino, a.ino);
  EXPECT_EQ(ops.lookup(docs.ino, "A.TXT", &again), -ENOENT);
  EXPECT_EQ(ops.lookup(fuseOps::rootIno, "missing", &again), -ENOENT);
  // Inode 999 was never handed out by a lookup, so no path belongs to it and the parent itself is
  // unknown.
  EXPECT_EQ(ops.lookup(999, "a.txt", &again), -ENOENT);
  // An unknown size: no caching time.
  ASSERT_EQ(ops.lookup(fuseOps::rootIno, "grows.log", &grows), 0);
  EXPECT_EQ(grows.timeout, 0.0);

  std::vector<std::pair<std::string, fuseEntryOut>> list;
  ASSERT_EQ(ops.readdir(docs.ino, &list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, "a.txt");
  // Listings and lookups must hand out the same inode for one path, otherwise a program would see
  // two different files.
  EXPECT_EQ(list[0].second.ino, a.ino);
  EXPECT_EQ(list[1].first, "Ünï code.txt");
  // A failing listing: -EIO for the listing, -ENOENT below it.
  fuseEntryOut bad;
  // Looking up the folder succeeds; its failure only appears once its contents are asked for.
  ASSERT_EQ(ops.lookup(fuseOps::rootIno, "bad", &bad), 0);
  EXPECT_EQ(ops.readdir(bad.ino, &list), -EIO);
  EXPECT_EQ(ops.lookup(bad.ino, "x", &again), -ENOENT);
  EXPECT_EQ(ops.readdir(a.ino, &list), -ENOTDIR);

  struct statvfs sv {};
  // statfs is static and receives nothing but the output struct, so these figures have no mounted
  // tree to depend on.
  fuseOps::statfs(&sv);
  EXPECT_EQ(sv.f_bsize, 4096u);
  EXPECT_EQ(sv.f_blocks, 1048576u);
  EXPECT_EQ(sv.f_bavail, 1048576u);
  EXPECT_EQ(sv.f_ffree, 1048576u);
  EXPECT_EQ(sv.f_namemax, 255u);
}

// Open folders keep their listing under a handle until released; one the
// kernel never released goes with the object (the leak checker of the test
// build sees it otherwise).
TEST(FuseOps, FolderHandlesHoldTheirListingUntilReleased) {
  auto fs = std::make_shared<treeFS>();
  // Held by pointer so that reset() below can destroy the table while a folder handle is still
  // open.
  auto ops = std::make_unique<fuseOps>(fs);
  fuseEntryOut docs, bad;
  ASSERT_EQ(ops->lookup(fuseOps::rootIno, "docs", &docs), 0);
  ASSERT_EQ(ops->lookup(fuseOps::rootIno, "bad", &bad), 0);
  uint64_t first = 0, second = 0, none = 0;
  ASSERT_EQ(ops->openDir(docs.ino, &first), 0);
  ASSERT_EQ(ops->openDir(fuseOps::rootIno, &second), 0);
  EXPECT_NE(first, second);
  // The listing is taken at opening, so its failure is reported here and not at a later read of
  // the folder.
  EXPECT_EQ(ops->openDir(bad.ino, &none), -EIO);
  // This shared pointer is a second owner: releaseDir drops the table's reference, and the entries
  // live on until `list` goes.
  auto list = ops->dirOf(first);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].first, "a.txt");
  ops->releaseDir(first);
  EXPECT_EQ(ops->dirOf(first), nullptr);
  EXPECT_EQ((*list)[1].first, "Ünï code.txt") << "a listing in use outlives its release";
  ASSERT_NE(ops->dirOf(second), nullptr);
  ops.reset();  // `second` was never released
}

TEST(FuseOps, ReadsAskForExactlyTheirRange) {
  auto fs = std::make_shared<treeFS>();
  base::testing::CaptureLog logs;
  fuseOps ops(fs);
  fuseEntryOut docs, a, grows, broken;
  ASSERT_EQ(ops.lookup(fuseOps::rootIno, "docs", &docs), 0);
  ASSERT_EQ(ops.lookup(docs.ino, "a.txt", &a), 0);
  ASSERT_EQ(ops.lookup(fuseOps::rootIno, "grows.log", &grows), 0);
  ASSERT_EQ(ops.lookup(fuseOps::rootIno, "broken.bin", &broken), 0);

  fuseOpenOut o;
  EXPECT_EQ(ops.open(docs.ino, &o), -EISDIR);
  ASSERT_EQ(ops.open(a.ino, &o), 0);
  EXPECT_TRUE(o.keepCache);
  EXPECT_FALSE(o.directIO);
  std::vector<uint8_t> out;
  // "hello world" has 11 bytes: offset 6 is the "w", so 3 bytes give "wor", and asking for 100
  // gives only the 5 that remain.
  ASSERT_EQ(ops.read(o.fh, 6, 3, &out), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), "wor");
  ASSERT_EQ(ops.read(o.fh, 6, 100, &out), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), "world");
  // Offset 11 is exactly the end and 50 lies beyond it; both succeed with no bytes, which is how a
  // reader recognises the end of a file.
  ASSERT_EQ(ops.read(o.fh, 11, 4096, &out), 0);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(ops.read(o.fh, 50, 4096, &out), 0);
  EXPECT_TRUE(out.empty());
  // Each request arrives unchanged and in order, even those past the end: nothing is rounded to
  // blocks, clamped to the size or read ahead.
  EXPECT_EQ(fs->reads, (std::vector<std::pair<int64_t, size_t>>{{6, 3}, {6, 100}, {11, 4096}, {50, 4096}}));
  ops.release(o.fh);
  // The number in o.fh is still there, but release removed the handle it stood for.
  EXPECT_EQ(ops.read(o.fh, 0, 1, &out), -EBADF);

  // Unknown size: direct_io, and reads go past the listed size.
  ASSERT_EQ(ops.open(grows.ino, &o), 0);
  EXPECT_TRUE(o.directIO);
  EXPECT_FALSE(o.keepCache);
  // The content is 10000 bytes although 10 are listed; 5000 + 4096 = 9096 still lies inside it, so
  // the answer is full.
  ASSERT_EQ(ops.read(o.fh, 5000, 4096, &out), 0);
  EXPECT_EQ(out.size(), 4096u);
  ops.release(o.fh);

  // A read that fails answers -EIO and is logged.
  ASSERT_EQ(ops.open(broken.ino, &o), 0);
  EXPECT_EQ(ops.read(o.fh, 0, 10, &out), -EIO);
  EXPECT_EQ(logs.Count("FUSE Read: LoadFile failed"), 1u);
  EXPECT_EQ(logs.Count("hash mismatch"), 1u);
  ops.release(o.fh);
}

// An uncached mount: known sizes and folders too get no caching time, and
// every file is opened with direct_io.
TEST(FuseOps, UncachedMountsLeaveNothingToTheKernelCache) {
  auto fs = std::make_shared<treeFS>();
  FuseMountOptions opts;
  opts.Uncached = true;
  fuseOps ops(fs, nullptr, opts);
  fuseEntryOut docs, a;
  ASSERT_EQ(ops.lookup(fuseOps::rootIno, "docs", &docs), 0);
  EXPECT_EQ(docs.timeout, 0.0);
  ASSERT_EQ(ops.lookup(docs.ino, "a.txt", &a), 0);
  // The known size is still reported; only the time the kernel may keep it changes.
  EXPECT_EQ(a.attr.st_size, 11);
  EXPECT_EQ(a.timeout, 0.0);
  std::vector<std::pair<std::string, fuseEntryOut>> list;
  ASSERT_EQ(ops.readdir(docs.ino, &list), 0);
  for (const auto& [name, e] : list) EXPECT_EQ(e.timeout, 0.0) << name;
  fuseOpenOut o;
  ASSERT_EQ(ops.open(a.ino, &o), 0);
  EXPECT_TRUE(o.directIO);
  EXPECT_FALSE(o.keepCache);
  std::vector<uint8_t> out;
  ASSERT_EQ(ops.read(o.fh, 0, 4096, &out), 0);
  EXPECT_EQ(out.size(), 11u);
  ops.release(o.fh);
}

// A real mount when this machine has a usable /dev/fuse.
TEST(FuseHost, RealMountServesTheTreeReadOnly) {
  if (!CheckFUSEAvailable().Available) GTEST_SKIP() << "no /dev/fuse here: FUSE mount tests skipped";
  base::testing::TempDir dir("fuse-host");
  const std::string mp = (dir.path() / "slot").string();
  std::filesystem::create_directory(mp);
  auto fs = std::make_shared<treeFS>();
  // Atomic because the callback runs on the request loop's task while the test reads the count
  // from its own thread.
  std::atomic<int> ended{0};
  auto host = FuseHost::Mount(fs, mp, [&] { ++ended; });
  ASSERT_TRUE(host.ok()) << host.error().message();

  EXPECT_EQ(base::testing::ReadFileText(mp + "/docs/a.txt"), "hello world");
  EXPECT_EQ(base::testing::ReadFileText(mp + "/docs/Ünï code.txt"), "utf8");
  // Unknown size: all of the content, past the listed 10 bytes.
  EXPECT_EQ(base::testing::ReadFileText(mp + "/grows.log").size(), 10000u);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(mp)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"bad", "broken.bin", "docs", "grows.log"}));
  // Writes and new files are refused.
  EXPECT_LT(::open((mp + "/docs/a.txt").c_str(), O_WRONLY), 0);
  EXPECT_LT(::open((mp + "/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  // A failing read is an I/O error.
  int fd = ::open((mp + "/broken.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_LT(::read(fd, buf, sizeof buf), 0);
  // The table's -EIO reaches the program as errno, which must be checked before close can
  // overwrite it.
  EXPECT_EQ(errno, EIO);
  ::close(fd);

  (*host)->Unmount();
  // Unmount waits for the loop, so the count is final here: an end that was asked for is not
  // reported.
  EXPECT_EQ(ended.load(), 0);
  EXPECT_EQ(base::testing::ReadFileText("/proc/self/mountinfo").find(mp), std::string::npos);
}

// A folder larger than one listing buffer, read with readdir alone (no stat
// between the calls, as a plain "ls" does): every name arrives.
TEST(FuseHost, LargeFolderListsWhole) {
  if (!CheckFUSEAvailable().Available) GTEST_SKIP() << "no /dev/fuse here: FUSE mount tests skipped";
  base::testing::TempDir dir("fuse-host");
  const std::string mp = (dir.path() / "slot").string();
  std::filesystem::create_directory(mp);
  auto fs = std::make_shared<treeFS>();
  // The tree is filled before mounting, so no loop thread can be reading the nodes while they
  // change.
  fs->nodes["many"] = {true, "", true, -1};
  for (int i = 0; i < 3000; ++i) fs->nodes["many/file-" + std::to_string(i)] = {false, "x", true, -1};
  auto host = FuseHost::Mount(fs, mp, nullptr);
  ASSERT_TRUE(host.ok()) << host.error().message();
  // The second pass opens the folder anew, at a time when the kernel may already know its entries.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    DIR* d = ::opendir((mp + "/many").c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.insert(e->d_name);
    }
    EXPECT_EQ(errno, 0) << std::strerror(errno);
    ::closedir(d);
    EXPECT_EQ(names.size(), 3000u);
  }
  (*host)->Unmount();
}

TEST(FuseHost, MountThatGoesAwayOutsideReportsItsEnd) {
  if (!CheckFUSEAvailable().Available) GTEST_SKIP() << "no /dev/fuse here: FUSE mount tests skipped";
  base::testing::TempDir dir("fuse-host");
  const std::string mp = (dir.path() / "slot").string();
  std::filesystem::create_directory(mp);
  std::atomic<int> ended{0};
  auto host = FuseHost::Mount(std::make_shared<treeFS>(), mp, [&] { ++ended; });
  ASSERT_TRUE(host.ok()) << host.error().message();
  ASSERT_TRUE(DetachFUSEMount(mp).ok());
  // The loop notices the detached mount in its own time, so the test polls for the callback
  // instead of expecting it at once.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return ended.load() == 1; }));
  (*host)->Unmount();
  EXPECT_EQ(base::testing::ReadFileText("/proc/self/mountinfo").find(mp), std::string::npos);
}

TEST(FuseHost, MountOnAMissingFolderFails) {
  if (!CheckFUSEAvailable().Available) GTEST_SKIP() << "no /dev/fuse here: FUSE mount tests skipped";
  base::testing::TempDir dir("fuse-host");
  // The temporary folder exists but "missing" was never created in it; the failure comes back as
  // the result of Mount itself.
  auto host = FuseHost::Mount(std::make_shared<treeFS>(), (dir.path() / "missing").string(), nullptr);
  EXPECT_FALSE(host.ok());
}

}  // namespace
}  // namespace platform
