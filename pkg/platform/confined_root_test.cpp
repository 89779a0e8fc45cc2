/*
 * Runs ConfinedRoot against real folders and links in a temporary directory. The parameterised
 * tests run once for each resolving mode, so that openat2 and the walk must agree wherever they
 * are meant to. SetUp builds a new dest and outside for each run and opens dest as the root. The
 * tests then act through that root and check the result on disk by ordinary paths, which do not
 * depend on the code being tested. The last test needs no opened root, so it stands apart from the
 * fixture.
 */
#include "pkg/platform/confined_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A destination folder "dest" beside a folder "outside" that holds a file
// the tree must never touch; dest holds links that lead out.
class ConfinedRootTest : public ::testing::TestWithParam<ConfineMode> {
 protected:
  void SetUp() override {
    dest = tmp.path() / "dest";
    outside = tmp.path() / "outside";
    fs::create_directories(dest / "inner");
    fs::create_directories(outside);
    writeText(outside / "secret.txt", "keep");
    // Links of different forms are needed: out and leaf.txt hold the path built from tmp, while
    // rel climbs out with "..".
    fs::create_directory_symlink(outside, dest / "out");
    fs::create_symlink(outside / "secret.txt", dest / "leaf.txt");
    // A relative target is read from the folder that holds the link, so this one resolves to
    // dest/../outside.
    fs::create_directory_symlink("../outside", dest / "rel");
    auto r = ConfinedRoot::Open(dest.string(), GetParam());
    ASSERT_TRUE(r.ok()) << r.error().message();
    root = std::move(*r);
    // Without openat2 the kAuto run would only repeat the walk, so it is skipped instead of
    // passing under the wrong name.
    if (GetParam() == ConfineMode::kAuto && !root->UsesOpenat2()) GTEST_SKIP() << "kernel without openat2";
  }

  // Declared first and so destroyed last: root closes its descriptor before the temporary
  // directory's destructor runs.
  base::testing::TempDir tmp;
  fs::path dest, outside;
  std::unique_ptr<ConfinedRoot> root;
};

TEST_P(ConfinedRootTest, WritesRenamesAndRemovesInsideTheRoot) {
  ASSERT_TRUE(root->MkdirAll("a/b/c", 0755).ok());
  // This time mkdirat reports EEXIST for each of the three elements, which exercises the branch
  // that inspects what is there.
  ASSERT_TRUE(root->MkdirAll("a/b/c", 0755).ok()) << "an existing folder is fine";
  auto f = root->OpenFile("a/b/c/file.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(WriteAll(f->get(), "hello", 5).ok());
  ASSERT_TRUE(SetFileMode(f->get(), 04755).ok());
  // Set after the write, which would otherwise replace the modification time. The close and rename
  // that follow leave it alone.
  ASSERT_TRUE(SetFileTimes(f->get(), base::Time::FromUnix(1'600'000'000, 250'000'000)).ok());
  ASSERT_TRUE(f->Close().ok());
  // Both names have the prefix "a/b/c/", so this takes the branch that opens the folder once.
  ASSERT_TRUE(root->Rename("a/b/c/file.tmp", "a/b/c/file").ok());
  ASSERT_TRUE(root->SyncDir("a/b/c").ok());

  EXPECT_EQ(base::testing::ReadFileText(dest / "a/b/c/file"), "hello");
  EXPECT_FALSE(fs::exists(dest / "a/b/c/file.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dest / "a/b/c/file").c_str(), &st), 0);
  // The mask 07777 keeps the set-id bits in view; with 0777 the check would pass even if 04000 had
  // survived.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits are dropped";
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250'000'000);

  EXPECT_EQ(*root->Stat("a/b/c/file"), EntryKind::kFile);
  EXPECT_EQ(*root->Stat("a/b"), EntryKind::kDir);
  EXPECT_EQ(*root->Stat("leaf.txt"), EntryKind::kLink);
  // The missing folder makes openParent fail, so kNone comes from there and not from the query of
  // the leaf.
  EXPECT_EQ(*root->Stat("missing/x"), EntryKind::kNone);
  ASSERT_TRUE(root->Unlink("a/b/c/file").ok());
  ASSERT_TRUE(root->Unlink("a/b/c/file").ok()) << "a missing name is no error";
  EXPECT_EQ(*root->Stat("a/b/c/file"), EntryKind::kNone);
}

// Every way out of the root is refused and leaves the outside folder as it
// was, through openat2 and through the walk alike.
TEST_P(ConfinedRootTest, PathsThatLeaveTheRootAreRefused) {
  struct Case {
    const char* name;
    std::function<base::Status(const ConfinedRoot&)> op;
  };
  // O_CREAT and O_TRUNC make a leak visible: a path that got through would leave a new file or
  // empty secret.txt. The lambda keeps only the pointer, which is enough for string literals.
  auto openW = [](const char* rel) {
    return [rel](const ConfinedRoot& r) -> base::Status {
      auto f = r.OpenFile(rel, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      return f.ok() ? base::OkStatus() : base::Status(f.error());
    };
  };
  // Names with "..", a leading slash, an empty element or a zero byte fail in splitRel before any
  // system call. The link cases have well-formed names and are refused only while being resolved
  // or opened.
  const Case cases[] = {
      {"dot-dot name", openW("../x")},
      {"dot-dot inside", openW("inner/../../x")},
      {"absolute name", openW("/tmp/x")},
      {"folder link to outside", openW("out/new.txt")},
      {"relative folder link to outside", openW("rel/new.txt")},
      {"leaf link to outside file", openW("leaf.txt")},
      {"mkdir through link", [](const ConfinedRoot& r) { return r.MkdirAll("out/sub", 0755); }},
      {"mkdir dot-dot", [](const ConfinedRoot& r) { return r.MkdirAll("../sub", 0755); }},
      {"rename into link", [](const ConfinedRoot& r) { return r.Rename("inner", "out/inner"); }},
      {"rename from outside", [](const ConfinedRoot& r) { return r.Rename("out/secret.txt", "stolen"); }},
      {"unlink through link", [](const ConfinedRoot& r) { return r.Unlink("out/secret.txt"); }},
      {"empty element", openW("inner//x")},
      {"zero byte",
       [](const ConfinedRoot& r) {
         // The explicit length 3 keeps the zero byte; built from the bare literal, the view would
         // end after "a".
         auto f = r.OpenFile(std::string_view("a\0b", 3), O_WRONLY | O_CREAT, 0600);
         return f.ok() ? base::OkStatus() : base::Status(f.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op(*root);
    ASSERT_FALSE(st.ok());
    // The kind matters as well as the failure: a plain "no such file" error would also be not ok,
    // without showing that the escape was noticed.
    EXPECT_TRUE(base::Is(st, ErrPathEscapesRoot)) << st.message();
  }
  EXPECT_EQ(base::testing::ReadFileText(outside / "secret.txt"), "keep");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
  // A single remaining name rules out new.txt, sub and inner having been created through the
  // links.
  EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
  // From dest, "../x" and "../sub" would land directly in the temporary directory.
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
  EXPECT_FALSE(fs::exists(tmp.path() / "sub"));
  EXPECT_TRUE(fs::is_symlink(dest / "leaf.txt")) << "the link itself stays";
}

TEST_P(ConfinedRootTest, RenameOntoAFolderFailsAndKeepsBoth) {
  ASSERT_TRUE(root->MkdirAll("target/child", 0755).ok());
  auto f = root->OpenFile("file.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(WriteAll(f->get(), "new", 3).ok());
  ASSERT_TRUE(f->Close().ok());
  auto st = root->Rename("file.tmp", "target");
  ASSERT_FALSE(st.ok());
  // The path is well formed and stays inside, so the system's refusal to put a file over a folder
  // must come back as an ordinary error.
  EXPECT_FALSE(base::Is(st, ErrPathEscapesRoot));
  EXPECT_TRUE(fs::is_directory(dest / "target/child"));
  EXPECT_EQ(base::testing::ReadFileText(dest / "file.tmp"), "new");
}

TEST_P(ConfinedRootTest, RenameReplacesALinkAsItself) {
  auto f = root->OpenFile("file.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(WriteAll(f->get(), "new", 3).ok());
  ASSERT_TRUE(f->Close().ok());
  // renameat acts on the name leaf.txt itself, so the link is replaced and its target in outside
  // keeps its text.
  ASSERT_TRUE(root->Rename("file.tmp", "leaf.txt").ok());
  EXPECT_FALSE(fs::is_symlink(dest / "leaf.txt"));
  EXPECT_EQ(base::testing::ReadFileText(dest / "leaf.txt"), "new");
  EXPECT_EQ(base::testing::ReadFileText(outside / "secret.txt"), "keep");
}

// Only openat2 follows a link that stays below the root; the walk refuses
// every link.
TEST_P(ConfinedRootTest, LinksInsideTheRootDependOnTheMode) {
  // The target is relative to dest, so alias leads to dest/inner and never leaves the root.
  fs::create_directory_symlink("inner", dest / "alias");
  auto f = root->OpenFile("alias/x", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (root->UsesOpenat2()) {
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_TRUE(fs::exists(dest / "inner/x"));
  } else {
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(base::Is(f.error(), ErrPathEscapesRoot)) << f.error().message();
    EXPECT_FALSE(fs::exists(dest / "inner/x"));
  }
}

// The generator turns the parameter into a readable test name suffix, Openat2 or Walk.
INSTANTIATE_TEST_SUITE_P(Modes, ConfinedRootTest, ::testing::Values(ConfineMode::kAuto, ConfineMode::kWalkOnly),
                         [](const auto& info) { return info.param == ConfineMode::kAuto ? "Openat2" : "Walk"; });

TEST(ConfinedRootOpen, ALinkAsTheRootOrAMissingFolderIsRefused) {
  base::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // Open refuses the link through O_NOFOLLOW although its target is a valid folder.
  EXPECT_FALSE(ConfinedRoot::Open((tmp.path() / "link").string()).ok());
  auto missing = ConfinedRoot::Open((tmp.path() / "none").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace platform
