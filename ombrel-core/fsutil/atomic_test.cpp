/*
 * Exercises the atomic writers against a real temporary directory, checking content, modes, error
 * prefixes and which names remain afterwards. The fixture supplies the directory and helpers to
 * read a file and list a folder; CommitTest adds a bool so that each of its cases runs once with
 * renameat2 tried first and once with link and unlink alone. Threads race on one target name to
 * show that readers see whole contents and that a no-replace commit has a single winner. The last
 * two tests cover the error and path helpers that the writers build on.
 */
#include "ombrel-core/fsutil/atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/testing.h"

namespace ombrel::fsutil {
namespace {

namespace fs = std::filesystem;

// Each test gets a fixture object of its own, hence its own directory, so exact listings of root_
// can be compared without interference from other tests.
class AtomicTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"fsutil-test"};
  void SetUp() override { root_ = tmp_.path().string(); }

  // A failed read is recorded as a non-fatal failure and yields an empty string, so the calling
  // test runs on.
  std::string Slurp(const std::string& p) {
    auto r = ReadFile(p);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::string(r->begin(), r->end()) : std::string();
  }
  // Directory iteration has no fixed order, so the names are sorted to allow comparison with a
  // literal list. Folders are listed too, but not their contents.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
};

TEST_F(AtomicTest, WriteCreatesDirectoryChainAndPrivateFile) {
  std::string target = root_ + "/a/b/c/config.json";
  ASSERT_TRUE(WriteFileAtomic(target, base::AsBytes("hello")).ok());
  EXPECT_EQ(Slurp(target), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(::umask(::umask(0))));
  // Only the target remains: no temporary file is left behind.
  EXPECT_EQ(Names(root_ + "/a/b/c"), std::vector<std::string>{"config.json"});
}

// The second content is shorter than the first, so bytes left over from "old content" would show
// up in the comparison.
TEST_F(AtomicTest, WriteReplacesAndEmptyDataGivesEmptyFile) {
  std::string target = root_ + "/f";
  ASSERT_TRUE(WriteFileAtomic(target, base::AsBytes("old content")).ok());
  ASSERT_TRUE(WriteFileAtomic(target, base::AsBytes("new")).ok());
  EXPECT_EQ(Slurp(target), "new");
  ASSERT_TRUE(WriteFileAtomic(target, base::ByteView()).ok());
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicTest, ConcurrentWritersLeaveOneWholeContent) {
  std::string target = root_ + "/shared";
  const std::string a(100000, 'a'), b(100000, 'b');
  std::vector<std::thread> ts;
  // Eight threads make five writes each, 40 in all: odd i writes the a's and even i the b's. Equal
  // lengths mean that only the content can reveal a mix.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(WriteFileAtomic(target, base::AsBytes(i % 2 ? a : b)).ok());
    });
  }
  // Each ReadFile opens the target anew. A rename during the read does not disturb it, because the
  // open descriptor stays with the file that it opened.
  std::thread reader([&] {
    for (int k = 0; k < 50; ++k) {
      auto r = ReadFile(target);
      if (!r.ok()) continue;  // not yet created
      std::string s(r->begin(), r->end());
      ASSERT_TRUE(s == a || s == b) << "torn read of " << s.size() << " bytes";
    }
  });
  for (auto& t : ts) t.join();
  reader.join();
  std::string s = Slurp(target);
  EXPECT_TRUE(s == a || s == b);
  // All 40 staged names must be gone once the writers have been joined.
  EXPECT_EQ(Names(root_), std::vector<std::string>{"shared"});
}

TEST_F(AtomicTest, WriteFailuresNameTheirStepAndLeaveNothing) {
  // A file where a directory must be: "mkdir: ...".
  ASSERT_TRUE(WriteFileAtomic(root_ + "/plain", base::AsBytes("x")).ok());
  base::Status st = WriteFileAtomic(root_ + "/plain/sub/f", base::AsBytes("x"));
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the same form
  // recurs below.
  EXPECT_EQ(st.message().rfind("mkdir: ", 0), 0u) << st.message();

  // The target is an existing directory: the rename fails, the temporary
  // file is removed and the directory is untouched.
  fs::create_directory(root_ + "/isdir");
  st = WriteFileAtomic(root_ + "/isdir", base::AsBytes("x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("rename tmp file: ", 0), 0u) << st.message();
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"isdir", "plain"}));

  // Staging into a missing directory: "create tmp file: ...", nothing made.
  st = WriteStagingFile(root_ + "/missing/x", base::AsBytes("x"), 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("create tmp file: ", 0), 0u) << st.message();
  // The kind set from ENOENT must still be found beneath the "create tmp file" wrapping.
  EXPECT_TRUE(base::Is(st, ErrNotExist));
}

TEST_F(AtomicTest, TemporaryNameHasCanonicalUUID) {
  // Make the rename fail so the temporary name shows up in the error.
  fs::create_directory(root_ + "/t");
  base::Status st = WriteFileAtomic(root_ + "/t", base::AsBytes("x"));
  ASSERT_FALSE(st.ok());
  // The third group must start with 4 and the fourth with 8, 9, a or b, which are the version and
  // variant marks of a random UUID.
  std::regex re(".*/t\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp:.*");
  EXPECT_TRUE(std::regex_match(st.message(), re)) << st.message();
}

// The parameter is passed on as tryRenameat2.
class CommitTest : public AtomicTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CommitTest, CommitsOntoFreeNameOnly) {
  const bool renameat2 = GetParam();
  std::string staged = root_ + "/m.staged", final = root_ + "/m.json";
  ASSERT_TRUE(WriteStagingFile(staged, base::AsBytes("first"), 0600).ok());
  ASSERT_TRUE(detail::CommitFileNoReplaceImpl(staged, final, renameat2).ok());
  EXPECT_EQ(Slurp(final), "first");
  EXPECT_FALSE(fs::exists(staged));

  // The first commit moved the staged name away, so it is free to be staged again with different
  // content.
  ASSERT_TRUE(WriteStagingFile(staged, base::AsBytes("second"), 0600).ok());
  base::Status st = detail::CommitFileNoReplaceImpl(staged, final, renameat2);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st, ErrExist)) << st.message();
  EXPECT_EQ(st.message().rfind("commit " + final + ": ", 0), 0u) << st.message();
  EXPECT_EQ(Slurp(final), "first");
  // The loser's data must survive a refused commit, so that the caller can retry under another
  // name or delete it.
  EXPECT_EQ(Slurp(staged), "second");
}

// The check for a free name and its taking must be one step in the kernel; a separate existence
// check would let two threads both succeed.
TEST_P(CommitTest, ExactlyOneOfConcurrentCommittersWins) {
  const bool renameat2 = GetParam();
  std::string final = root_ + "/name";
  constexpr int kN = 8;
  for (int i = 0; i < kN; ++i) {
    // Each thread gets its own source file, so the threads compete only for the final name.
    ASSERT_TRUE(WriteStagingFile(root_ + "/s" + std::to_string(i), base::AsBytes(std::to_string(i)), 0600).ok());
  }
  std::atomic<int> wins{0}, exists{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      base::Status st = detail::CommitFileNoReplaceImpl(root_ + "/s" + std::to_string(i), final, renameat2);
      if (st.ok()) {
        ++wins;
      } else if (base::Is(st, ErrExist)) {
        ++exists;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
  // Seven threads must fail with ErrExist in particular. Any other error raises neither counter
  // and would leave this sum short.
  EXPECT_EQ(exists.load(), kN - 1);
}

// The same move with names relative to open folders: the names resolve
// against those folders, not the working one.
TEST_P(CommitTest, MovesRelativeToOpenFoldersOntoFreeNameOnly) {
  const bool renameat2 = GetParam();
  fs::create_directories(root_ + "/from");
  fs::create_directories(root_ + "/to");
  int from = ::open((root_ + "/from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int to = ::open((root_ + "/to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  // Staging takes a full path, while the move below gets bare names that resolve through the two
  // descriptors.
  ASSERT_TRUE(WriteStagingFile(root_ + "/from/s", base::AsBytes("first"), 0600).ok());
  ASSERT_TRUE(detail::MoveFileNoReplaceAtImpl(from, "s", to, "f", renameat2).ok());
  EXPECT_EQ(Slurp(root_ + "/to/f"), "first");
  EXPECT_FALSE(fs::exists(root_ + "/from/s"));

  ASSERT_TRUE(WriteStagingFile(root_ + "/from/s", base::AsBytes("second"), 0600).ok());
  base::Status st = detail::MoveFileNoReplaceAtImpl(from, "s", to, "f", renameat2);
  EXPECT_TRUE(base::Is(st, ErrExist)) << st.message();
  EXPECT_EQ(Slurp(root_ + "/to/f"), "first");
  EXPECT_EQ(Slurp(root_ + "/from/s"), "second");
  ::close(from);
  ::close(to);
}

// With true, the link route is still used if the file system refuses the flag; with false, it is
// certain to run on any system.
INSTANTIATE_TEST_SUITE_P(RenameAndLinkFallback, CommitTest, ::testing::Values(true, false));

// A no-replace write creates a free name and never touches a taken one
// (whatever holds it), leaving no staged file either way.
TEST_F(AtomicTest, WriteNoReplaceCreatesOnlyFreeNames) {
  const std::string fresh = root_ + "/fresh";
  ASSERT_TRUE(WriteFileNoReplace(fresh, base::AsBytes("first")).ok());
  EXPECT_EQ(Slurp(fresh), "first");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::create_directory(root_ + "/dir");
  // The second name is held by a directory, which must count as taken just as a file does.
  for (const std::string& taken : {fresh, root_ + "/dir"}) {
    base::Status again = WriteFileNoReplace(taken, base::AsBytes("second"));
    ASSERT_FALSE(again.ok()) << taken;
    EXPECT_TRUE(base::Is(again, ErrExist)) << again.message();
  }
  EXPECT_EQ(Slurp(fresh), "first");
  // An exact listing also proves that the staged files of both refused writes were removed.
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"dir", "fresh"}));
}

TEST_F(AtomicTest, CommitAcrossFileSystemsFails) {
  // Differing st_dev values show that the two folders lie on separate file systems; without that,
  // the move would simply succeed and the test is skipped.
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(root_.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system available";
  }
  std::string staged = root_ + "/x";
  ASSERT_TRUE(WriteStagingFile(staged, base::AsBytes("x"), 0600).ok());
  // The process id keeps test processes running side by side from using the same name in the
  // shared folder.
  std::string dst = "/dev/shm/fsutil_cross_" + std::to_string(::getpid());
  // One staged file serves both rounds, which works only because a failed commit leaves it in
  // place. EXDEV is not among the codes that trigger the fallback, so the first round ends at
  // renameat2 where the flag is supported.
  for (bool r2 : {true, false}) {
    base::Status st = detail::CommitFileNoReplaceImpl(staged, dst, r2);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(ErrnoOf(st.error()), EXDEV) << st.message();
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_TRUE(fs::exists(staged));
  }
}

TEST_F(AtomicTest, SyncParentOfMissingDirectoryIsSuccess) {
  EXPECT_TRUE(SyncParent(root_ + "/does/not/exist").ok());
  EXPECT_TRUE(SyncParent(root_).ok());
  // Root bypasses permission bits and could open the locked folder, so this part runs only for
  // ordinary users.
  if (::geteuid() != 0) {
    std::string locked = root_ + "/locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    // Mode 0 makes the open fail with EACCES, which is not excused as a missing directory is. The
    // status is checked only after the mode is restored, so a failing assertion cannot leave the
    // folder locked.
    base::Status st = SyncParent(locked);
    ::chmod(locked.c_str(), 0755);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind("syncParentDir CreateFile: ", 0), 0u) << st.message();
  }
}

// A null kind means that the code belongs to none of the three classes: EIO keeps its text and
// number but matches no kind.
TEST(PathErrorTest, ClassesAndText) {
  struct Case {
    int code;
    const base::ErrorKind* kind;
  };
  for (Case c : {Case{ENOENT, &ErrNotExist}, Case{EEXIST, &ErrExist}, Case{EACCES, &ErrPermission},
                 Case{EPERM, &ErrPermission}, Case{EIO, nullptr}}) {
    base::Error e = PathError("open", "/x/y", c.code);
    EXPECT_EQ(e.message(), "open /x/y: " + ErrnoText(c.code));
    EXPECT_EQ(ErrnoOf(e), c.code);
    for (const base::ErrorKind* k : {&ErrNotExist, &ErrExist, &ErrPermission}) {
      // Comparing addresses checks both directions: the expected kind matches and the other two do
      // not.
      EXPECT_EQ(base::Is(e, *k), k == c.kind) << c.code;
    }
    // The errno survives further wrapping.
    EXPECT_EQ(ErrnoOf(base::Error::Wrap("outer", e)), c.code);
  }
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

TEST(PathHelpersTest, DirAndJoin) {
  struct Case {
    const char* in;
    const char* dir;
  };
  // Trailing slashes are dropped before the last part is cut, so "a/b/" gives "a". For "/a//b" the
  // cut leaves "/a/", whose slash is then trimmed as well.
  for (Case c : {Case{"a/b/c", "a/b"}, Case{"c", "."}, Case{"/c", "/"}, Case{"/a//b", "/a"}, Case{"a/b/", "a"}}) {
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(Join("/r", "qz"), "/r/qz");
  // Slashes on both sides of the seam collapse into one, and an empty first part adds none, so the
  // result stays relative.
  EXPECT_EQ(Join("/r/", "/qz"), "/r/qz");
  EXPECT_EQ(Join("", "qz"), "qz");
}

}  // namespace
}  // namespace ombrel::fsutil
