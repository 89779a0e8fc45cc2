/*
 * Checks the exclude rules from single globs up to whole decisions on a path, and the reading of
 * an ignore file from a real folder. The path, glob and size tests walk tables of cases and print
 * the pattern or text of a failing row, so a new case is one more row. Glob matching is tested on
 * its own, with its malformed flag, and through MatchPattern, which compares exact case, while
 * IsExcluded and ShouldSkipDir fold case first. The ignore file tests share a fixture that writes
 * the file and reads it back through LoadIgnoreFile.
 */
#include "ombrel-core/simple/exclude.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

TEST(MatchPattern, DocumentedExamples) {
  struct Case {
    const char* pattern;
    std::vector<const char*> yes;
    std::vector<const char*> no;
  } cases[] = {
      {"*.tmp", {"a.tmp", "x/y/a.tmp"}, {"a.tmp/b", "a.tmpx"}},
      {"node_modules",
       {"node_modules", "web/node_modules", "web/node_modules/x.js"},
       {"node_modules2", "my_node_modules"}},
      {"build/", {"build", "build/out.o", "src/build"}, {"rebuild"}},
      {"docs/old", {"docs/old", "docs/old/a.md", "x/docs/old"}, {"docs/older"}},
      {"**/cache", {"cache", "a/cache", "a/cache/b"}, {"a/cached"}},
      {"logs/**", {"logs", "logs/a.log", "x/logs/a.log"}, {"x/logs"}},
      {"src/**/*.o", {"src/a.o", "src/lib/a.o", "lib/src2/x.o"}, {"src.o", "lib/a.o"}},
      {"**", {"a", "a/b/c", ""}, {}},
      {"**.log", {"x.log", "d/x.log"}, {"x.txt"}},
      {"a/**/b/**", {"x/a/**/b/c"}, {"a/x/b/c"}},
  };
  for (const auto& c : cases) {
    for (const char* p : c.yes) EXPECT_TRUE(MatchPattern(p, c.pattern)) << c.pattern << " vs " << p;
    for (const char* p : c.no) EXPECT_FALSE(MatchPattern(p, c.pattern)) << c.pattern << " vs " << p;
  }
}

TEST(GlobMatch, FollowsGoFilepathMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  } cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"[a-ζ]*", "α", true, false},
      {"*[a-ζ]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"\\", "a", false, true},
  };
  for (const auto& c : cases) {
    auto [m, bad] = GlobMatch(c.pattern, c.name);
    EXPECT_EQ(m, c.match) << c.pattern << " vs " << c.name;
    EXPECT_EQ(bad, c.bad) << c.pattern << " vs " << c.name;
  }
  // A malformed glob matches nothing through MatchPattern.
  EXPECT_FALSE(MatchPattern("a[", "a["));
}

TEST(Exclusion, CaseNegationsAndRestoreTemporaries) {
  std::vector<std::string> pos{"*.tmp"}, neg{"important.tmp"};
  // Both lists match here, the negation by the last part of the path, and the negation decides.
  EXPECT_FALSE(IsExcluded("a/important.tmp", pos, neg));
  EXPECT_TRUE(IsExcluded("a/other.tmp", pos, neg));

  EXPECT_TRUE(IsExcluded("Photo.jpg", {"*.JPG"}, {}));
  EXPECT_FALSE(MatchPattern("Photo.jpg", "*.JPG"));
  EXPECT_TRUE(IsExcluded("ÄRGER/x", {"ärger"}, {}));

  EXPECT_TRUE(IsExcluded("a/f.Tarnel-Backup-Restore-TMP", {}, {}));
  // Even a negation that matches every path leaves the restore temporary excluded, as its suffix
  // is tested before the patterns.
  EXPECT_TRUE(IsExcluded("a/f.tarnel-backup-restore-tmp", {}, {"**"}));
  EXPECT_FALSE(IsExcluded("a/f.txt", {}, {}));
}

TEST(Exclusion, ShouldSkipDir) {
  // A negation naming the folder itself, a folder above it or something
  // below it keeps the folder, so that the walk reaches what it
  // re-includes; IsExcluded still leaves out the rest inside.
  EXPECT_FALSE(ShouldSkipDir("build", {"build"}, {"build/keep.txt"}));
  EXPECT_TRUE(IsExcluded("build/other.txt", {"build"}, {"build/keep.txt"}));
  EXPECT_FALSE(ShouldSkipDir("build", {"build"}, {"build"}));
  EXPECT_FALSE(ShouldSkipDir("Build", {"build"}, {"BUILD"}));
  EXPECT_FALSE(ShouldSkipDir("a", {"a"}, {"a/b"}));
  EXPECT_FALSE(ShouldSkipDir("Default", {"*"}, {"Default/Bookmarks"}));
  // Only whole elements count: neither "defaults/" nor, in the next line, "default/cache/" is the
  // start of "default/bookmarks".
  EXPECT_TRUE(ShouldSkipDir("Defaults", {"*"}, {"Default/Bookmarks"}));
  EXPECT_TRUE(ShouldSkipDir("Default/Cache", {"*"}, {"Default/Bookmarks"}));
  EXPECT_FALSE(ShouldSkipDir("a/b", {"a"}, {"a"}));
  EXPECT_TRUE(ShouldSkipDir("a/b", {"a"}, {"a/bc"}));
  EXPECT_FALSE(ShouldSkipDir("src", {"build"}, {}));
}

// The rows cover both ends of the number range: INT64_MAX passes without a unit, while
// 9007199254740992kb would be 2^63 bytes, one more than int64_t holds. Spaces may stand around the
// text, after the operator and before the unit.
TEST(SizeFilters, ParseAndApply) {
  struct Case {
    const char* text;
    bool ok;
    const char* op;
    int64_t bytes;
  } cases[] = {
      {"size:>100mb", true, ">", 104857600},
      {"size:<= 1 GB", true, "<=", 1073741824},
      {"size:>=10", true, ">=", 10},
      {"  size:<5kB ", true, "<", 5120},
      {"size:>7b", true, ">", 7},
      {"size:>+3", true, ">", 3},
      {"size:>9223372036854775807", true, ">", INT64_MAX},
      {"size:>9007199254740992kb", false, "", 0},
      {"size:>1.5gb", false, "", 0},
      {"SIZE:>1mb", false, "", 0},
      {"size:=5", false, "", 0},
      {"size:>", false, "", 0},
      {"size:>-1", false, "", 0},
      {"size:>1_000", false, "", 0},
  };
  for (const auto& c : cases) {
    auto [f, ok] = ParseSizeFilter(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
      EXPECT_EQ(f, (SizeFilter{c.op, c.bytes})) << c.text;
    }
  }
  EXPECT_TRUE(IsSizeExcluded(1, {{">", 0}}));
  EXPECT_FALSE(IsSizeExcluded(0, {{">", 0}}));
  EXPECT_TRUE(IsSizeExcluded(1023, {{"<", 1024}}));
  EXPECT_FALSE(IsSizeExcluded(1024, {{"<", 1024}}));
  EXPECT_TRUE(IsSizeExcluded(1048576, {{">=", 1048576}}));
  EXPECT_FALSE(IsSizeExcluded(1048575, {{">=", 1048576}}));
  // An operator outside the four known ones excludes nothing, even at equal size.
  EXPECT_FALSE(IsSizeExcluded(5, {{"==", 5}}));
  EXPECT_FALSE(IsSizeExcluded(5, {}));
}

// Only the first "!" is taken off, so "!!x" gives "!x". Splitting and merging do not trim, so " a
// " and " c" keep their spaces.
TEST(SplitAndMerge, KindsAndFirstOccurrence) {
  auto s = SplitExcludePatterns({"*.o", "!keep.o", "!!x", "!size:>1mb", "size:>1mb", "size:>1.5gb", " a "});
  EXPECT_EQ(s.positives, (std::vector<std::string>{"*.o", "size:>1.5gb", " a "}));
  EXPECT_EQ(s.negations, (std::vector<std::string>{"keep.o", "!x", "size:>1mb"}));
  EXPECT_EQ(s.sizeFilters, (std::vector<SizeFilter>{{">", 1048576}}));
  EXPECT_EQ(MergeExcludes({"a", "b", "a"}, {"b", "c", " c"}), (std::vector<std::string>{"a", "b", "c", " c"}));
}

class IgnoreFile : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the content is written
  // out before LoadIgnoreFile opens the file. Binary mode keeps "\r\n" as given.
  void Write(const std::string& content) { std::ofstream(dir_ + "/.tarnel-backupignore", std::ios::binary) << content; }
  base::testing::TempDir tmp_{"ignore_test"};
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path().string();
};

TEST_F(IgnoreFile, LinesAreTrimmedAndCommentsDropped) {
  // Nothing has been written yet, so this covers the missing file.
  EXPECT_TRUE(LoadIgnoreFile(dir_).empty());
  Write("  # note\r\n\r\n *.bak \r\n!keep.bak\nsize:>1mb");
  EXPECT_EQ(LoadIgnoreFile(dir_), (std::vector<std::string>{"*.bak", "!keep.bak", "size:>1mb"}));
}

TEST_F(IgnoreFile, ByteOrderMarkStaysOnFirstPattern) {
  Write("\xEF\xBB\xBF*.log\n*.tmp\n");
  auto p = LoadIgnoreFile(dir_);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], "\xEF\xBB\xBF*.log");
  // Trim does not count U+FEFF as a space, so the pattern still asks for a name that starts with
  // those three bytes.
  EXPECT_FALSE(IsExcluded("a.log", {p[0]}, {}));
  EXPECT_TRUE(IsExcluded("a.tmp", {p[1]}, {}));
}

// One byte decides: 65535 bytes before the line end make a pattern, 65536 stop the reading, so the
// ordinary line "c" after them is not returned.
TEST_F(IgnoreFile, OverlongLineEndsReading) {
  Write("a\n" + std::string(65535, 'x') + "\nb\n" + std::string(65536, 'y') + "\nc\n");
  auto p = LoadIgnoreFile(dir_);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], "a");
  EXPECT_EQ(p[1].size(), 65535u);
  EXPECT_EQ(p[2], "b");
}

}  // namespace
}  // namespace ombrel::simple
