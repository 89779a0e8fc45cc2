/*
 * Pins down the two path checks of the restore code: which destinations are refused, with which
 * exact text, and when one path counts as lying inside another. The rule table feeds in plain
 * strings and compares the message alone, so an empty expected text stands for acceptance. The
 * link tests build real folders and symlinks in a temporary directory, because their answers
 * depend on what a path resolves to.
 */
#include "pkg/domain/restore/restore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/testing/testing.h"

namespace tarnel::restore {
namespace {

const std::string kNotClean = "dest_path must be a clean absolute path (no . or .. components)";
const std::string kNotAbs = "dest_path must be an absolute path";
const std::string kSystem = "dest_path cannot be inside a system directory";
const std::string kLink = "dest_path cannot be a symlink";

// The empty string expects the "clean" text rather than the "absolute" one, while "relative/dir"
// gets the latter, so the order of the checks shows in the messages. "/etcetera" passes because a
// system folder matches by whole components, not by leading characters.
TEST(ValidateRestoreDestPathTest, LexicalRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/home/me/restore", ""},
      {"/home/me/restore/", kNotClean},
      {"/home//me", kNotClean},
      {"/data/../x", kNotClean},
      {"/data/./x", kNotClean},
      {"relative/dir", kNotAbs},
      {"C:/Users/me", kNotAbs},
      {"/etc", kSystem},
      {"/etc/cron.d", kSystem},
      {"/var/lib/x", kSystem},
      {"/proc/1", kSystem},
      {"/etcetera", ""},
      {"/ETC", ""},  // a different folder on a case-sensitive file system
      {"", kNotClean},
  };
  for (const auto& c : cases) {
    base::Status st = ValidateRestoreDestPath(c.in);
    EXPECT_EQ(st.message(), c.want) << c.in;
  }
}

// A folder holds itself and what lies below it, as written or through a
// link; a name that only begins like it is another folder.
TEST(InsideFolderTest, WrittenAndResolved) {
  base::testing::TempDir tmp("inside_folder");
  // Resolved up front, so that the alias made below is the one link in these paths even where the
  // temporary directory is itself reached through one.
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  std::filesystem::create_directories(root + "/repo/qz");
  std::filesystem::create_directory_symlink(root + "/repo", root + "/alias");
  struct Case {
    std::string folder, path;
    bool inside;
  } cases[] = {
      {root + "/repo", root + "/repo", true},
      {root + "/repo/", root + "/repo/qz", true},
      {root + "/repo", root + "/repo/not-yet/made", true},
      {root + "/repo", root + "/alias/qz", true},
      {root + "/alias", root + "/repo", true},
      {root + "/repo", root + "/repository", false},
      {root + "/repo", root, false},
      {"repo", root + "/repo", false},
      {root + "/repo", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InsideFolder(c.folder, c.path), c.inside) << c.folder << " " << c.path;
}

TEST(ValidateRestoreDestPathTest, LinksCannotSmuggleIntoSystemFolders) {
  base::testing::TempDir tmp("restore_test");
  const std::filesystem::path& dir = tmp.path();
  std::filesystem::create_symlink("/etc", dir / "to_etc");
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "to_real");

  EXPECT_EQ(ValidateRestoreDestPath((dir / "to_etc").string()).message(), kSystem);
  EXPECT_EQ(ValidateRestoreDestPath((dir / "to_etc" / "new" / "deeper").string()).message(), kSystem);
  // A destination that is itself a link is refused even when its target is harmless; the next line
  // shows that a link higher up in the path is accepted.
  EXPECT_EQ(ValidateRestoreDestPath((dir / "to_real").string()).message(), kLink);
  EXPECT_TRUE(ValidateRestoreDestPath((dir / "to_real" / "missing").string()).ok());
  EXPECT_TRUE(ValidateRestoreDestPath((dir / "real" / "a" / "b").string()).ok());
}

}  // namespace
}  // namespace tarnel::restore
