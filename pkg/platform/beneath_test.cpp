#include "pkg/platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/base/testing/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A folder with a file, a sub-folder, a link to a file inside and a link
// to a file outside.
struct Tree {
  Tree() : dir("beneath") {
    root = (dir.path() / "root").string();
    fs::create_directories(fs::path(root) / "sub");
    std::ofstream(fs::path(root) / "sub" / "a.txt") << "inside";
    std::ofstream(dir.path() / "outside.txt") << "outside";
    fs::create_symlink("sub/a.txt", fs::path(root) / "inner-link");
    fs::create_symlink("../outside.txt", fs::path(root) / "outer-link");
    fs::create_directory_symlink("sub", fs::path(root) / "dir-link");
  }
  base::testing::TempDir dir;
  std::string root;
};

struct WalkSwitch {
  explicit WalkSwitch(bool on) { ForceBeneathWalk(on); }
  ~WalkSwitch() { ForceBeneathWalk(false); }
};

// Whether OpenBeneath opened rel for reading.
bool Opens(const std::string& root, std::string_view rel) {
  auto elems = SplitRelativePath(rel);
  if (!elems.ok()) return false;
  auto fd = OpenBeneath(root, *elems, O_RDONLY);
  if (!fd.ok()) return false;
  ::close(*fd);
  return true;
}

TEST(OpenBeneath, BothWaysKeepInsideTheFolder) {
  Tree t;
  struct Case {
    std::string rel;
    bool native;  // with openat2
    bool walk;    // element by element
  } cases[] = {
      {"sub/a.txt", true, true},     {"sub/../sub/a.txt", false, false},  // ".." is refused before opening
      {"outer-link", false, false},  {"dir-link/a.txt", true, false},
      {"inner-link", true, false},  // the walk refuses links altogether
      {"sub/missing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Opens(t.root, c.rel), c.native) << "openat2: " << c.rel;
    WalkSwitch walk(true);
    EXPECT_EQ(Opens(t.root, c.rel), c.walk) << "walk: " << c.rel;
  }
}

TEST(OpenBeneath, WalkCreatesFilesBeneath) {
  Tree t;
  WalkSwitch walk(true);
  auto fd = OpenBeneath(t.root, {"sub", "new.txt"}, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ::close(*fd);
  EXPECT_TRUE(fs::exists(fs::path(t.root) / "sub" / "new.txt"));
  auto escaped = OpenBeneath(t.root, {"dir-link", "x.txt"}, O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(escaped.ok());
  EXPECT_TRUE(base::Is(escaped.error(), ErrPathEscapes)) << escaped.error().message();
}

// Behind a system-call filter that answers EPERM for openat2 (as container
// runtimes that do not know it do), files still open, by the walk.
TEST(OpenBeneath, FilterAnsweringEPERMTakesTheWalk) {
  Tree t;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      ::_exit(3);
    }
    open_how how{};
    how.flags = O_RDONLY;
    if (::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof(how)) >= 0 || errno != EPERM) ::_exit(4);
    // A file opens (through the walk); a link still does not.
    ::_exit(Opens(t.root, "sub/a.txt") && !Opens(t.root, "inner-link") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no system-call filters here";
  EXPECT_NE(WEXITSTATUS(status), 4) << "the filter did not answer EPERM";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a file beneath the folder did not open behind the filter";
}

}  // namespace
}  // namespace platform
