/*
 * Checks ApplyPatch against two kinds of patches: those the system's diff prints for pairs of
 * texts, and hand-written ones for forms and refusals that need exact control. For the first kind,
 * unifiedDiff writes both texts to a temporary folder, runs diff on them and hands its output to
 * ApplyPatch, whose result must equal the new text byte for byte. Refusals are compared by their
 * full message, so a change of wording in ApplyPatch has to be made here too.
 */
#include "pkg/infra/diff/diff.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/base/testing/testing.h"

// POSIX leaves this declaration to the program; posix_spawnp needs it to give diff the environment
// of the test.
extern char** environ;

namespace fs = std::filesystem;
using tarnel::diff::ApplyPatch;

namespace {

void writeFile(const fs::path& p, const std::string& s) {
  // Binary mode keeps line ends as they are, which the carriage return and final newline cases
  // depend on. The stream closes on return, so the text is on disk before diff starts.
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Runs `diff -u a b` and returns its output, or nothing when diff cannot run.
std::optional<std::string> unifiedDiff(const std::string& a, const std::string& b) {
  base::testing::TempDir tmp("diff-test");
  const fs::path& dir = tmp.path();
  writeFile(dir / "old.txt", a);
  writeFile(dir / "new.txt", b);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::string oldPath = (dir / "old.txt").string(), newPath = (dir / "new.txt").string();
  char* argv[] = {const_cast<char*>("diff"), const_cast<char*>("-u"), oldPath.data(), newPath.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "diff", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  // The parent's write end is closed by now, otherwise read would never report the end of the
  // output. Reading comes before waitpid because diff would block on a full pipe and never exit.
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  // diff exits 1 when the files differ, 0 when equal, 2 on trouble.
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return out;
}

std::string numbered(int from, int to, const std::string& tag = "line") {
  std::string s;
  for (int i = from; i <= to; ++i) s += tag + " " + std::to_string(i) + "\n";
  return s;
}

}  // namespace

TEST(ApplyPatch, ReproducesTheNewTextFromRealDiffOutput) {
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n"},
      {"lines added at both ends", "m\n", "first\nm\nlast\n"},
      {"from empty", "", "one\ntwo\n"},
      {"to empty", "one\ntwo\n", ""},
      {"final newline removed", "a\nb\n", "a\nb"},
      {"final newline added", "a\nb", "a\nb\n"},
      {"no final newline on either side, last line changed", "a\nb", "a\nc"},
      {"no final newline, change far from the end", numbered(1, 20) + "end", "changed\n" + numbered(2, 20) + "end"},
      {"deleted and added lines that look like file headers", "body\n-- \nsignature\n++ plus\nkeep\n",
       "body\n++ added\nsignature\n-- minus\nkeep\n"},
      {"lines ending in carriage returns", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
      {"several hunks", numbered(1, 60), numbered(1, 9) + "ten\n" + numbered(11, 49) + numbered(51, 60) + "tail\n"},
      {"blank lines as context", "x\n\n\ny\n\nz\n", "x\n\n\nY\n\nz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto patch = unifiedDiff(c.before, c.after);
    if (!patch) GTEST_SKIP() << "diff is not available";
    auto got = ApplyPatch(c.before, *patch);
    ASSERT_TRUE(got.ok()) << got.error().message() << "\npatch:\n" << *patch;
    EXPECT_EQ(*got, c.after) << "patch:\n" << *patch;
  }
}

// After " keep" the header still expects one old line, so "--- sig" is read as the deletion of "--
// sig". Were it taken for a file header, the first call would succeed and leave the text
// unchanged.
TEST(ApplyPatch, HeaderLikeDeletionIsCheckedAgainstTheText) {
  // "-- sig" deleted in the patch, but the text holds another line there.
  const std::string patch = "--- a\n+++ b\n@@ -1,2 +1,1 @@\n keep\n--- sig\n";
  auto r = ApplyPatch("keep\n-- other\n", patch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "hunk 1: deletion mismatch at line 2\n  expected: \"-- sig\"\n  got: \"-- other\"");
  auto ok = ApplyPatch("keep\n-- sig\n", patch);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "keep\n");
}

// These forms rarely or never come from diff itself. For additions beyond the end, old start 5
// asks for four lines to be copied first, but the text has one, so copying stops there and "z"
// follows it. In the mixed line end cases a trailing carriage return is ignored when comparing;
// context is then copied from the text and additions from the patch.
TEST(ApplyPatch, HandWrittenPatches) {
  struct Case {
    const char* name;
    std::string base, patch, want;
  } cases[] = {
      {"empty base, additions at old start 0", "", "@@ -0,0 +1,2 @@\n+one\n+two\n", "one\ntwo\n"},
      {"second of two lines replaced", "first\nsecond\n", "@@ -1,2 +1,2 @@\n first\n-second\n+new\n", "first\nnew\n"},
      {"CRLF text, LF patch: base keeps its line ends, added lines the patch's", "a\r\nb\r\nc\r\n",
       "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", "a\r\nB\nc\r\n"},
      {"LF text, CRLF patch", "a\nb\n", "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+B\r\n", "a\nB\r\n"},
      {"empty patch line copies the text line unchecked", "a\nanything\nc\n", "@@ -1,3 +1,3 @@\n-a\n+A\n\n c\n",
       "A\nanything\nc\n"},
      {"additions only, beyond the end, are appended", "a\n", "@@ -5,0 +6,1 @@\n+z\n", "a\nz\n"},
      {"absent counts read as 1", "x\ny\n", "@@ -2 +2 @@ section heading\n-y\n+Y\n", "x\nY\n"},
      {"file headers between two files' hunks are skipped", "a\nb\nc\nd\ne\nf\ng\n",
       "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-a\n+A\n--- a/f\n+++ b/f\n@@ -7,1 +7,1 @@\n-g\n+G\n",
       "A\nb\nc\nd\ne\nf\nG\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ApplyPatch(c.base, c.patch);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ApplyPatch, Refusals) {
  struct Case {
    const char* name;
    std::string base, patch, message;
  } cases[] = {
      {"headers but no hunk", "a\n", "--- a\n+++ b\nindex 1234\n", "no hunks found in patch"},
      {"empty patch", "a\n", "", "no hunks found in patch"},
      {"hunks in reverse order", numbered(1, 10), "@@ -8,1 +8,1 @@\n-line 8\n+eight\n@@ -2,1 +2,1 @@\n-line 2\n+two\n",
       "hunk 2: overlapping or out-of-order (oldStart=2, current=9)"},
      {"context differs", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-x\n+y\n",
       "hunk 1: deletion mismatch at line 2\n  expected: \"x\"\n  got: \"b\""},
      {"context mismatch quotes carriage returns", "a\r\nb\n", "@@ -1,1 +1,1 @@\n z\r\n",
       "hunk 1: context mismatch at line 1\n  expected: \"z\\r\"\n  got: \"a\\r\""},
      {"context past the end", "a\n", "@@ -1,2 +1,2 @@\n a\n b\n",
       "hunk 1: context line beyond end of original (line 2)"},
      {"deletion past the end", "a\n", "@@ -3,1 +3,0 @@\n-c\n",
       "hunk 1: deletion line beyond end of original (line 2)"},
      {"unknown prefix", "a\n", "@@ -1,1 +1,1 @@\n*a\n", "hunk 1: unexpected line prefix '*'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ApplyPatch(c.base, c.patch);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message(), c.message);
  }
}
