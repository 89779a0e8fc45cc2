// Whole backup-and-restore rounds over the engine's pipeline: names as long
// as a folder entry allows, folders without files, and a damaged blob that
// the next backup stores again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/restore/testing/pipeline_restore_env.h"

namespace tarnel::services {
namespace restore_rounds_test {

namespace fs = std::filesystem;
using testing::PipelineRestoreEnv;

// Maps each regular file below root to its text, keyed by its path relative to root, so comparing
// the maps of two trees checks names and contents in both directions. Folders leave no trace here,
// which is why foldersUnder exists. A missing root makes the iterator throw, which fails the test.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = base::testing::ReadFileText(e.path());
  }
  return out;
}

// Collects the folders below root, without root itself, as relative paths. A set makes the
// comparison independent of the order in which the file system lists them.
std::set<std::string> foldersUnder(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// Gives assertions a reason to print, and an empty string when the task recorded no error, so
// Errors is not indexed while empty.
std::string firstError(const restore::RestoreTask& t) { return t.Errors.empty() ? "" : t.Errors[0].Error; }

TEST(MendsThreeDoneWhen, LongNamesRestore) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    PipelineRestoreEnv env("long-names", encrypted);
    std::string utf8;  // 255 bytes of two-byte characters and one more
    while (utf8.size() < 254) utf8 += "\xc3\xa9";
    // The loop stops at 127 two-byte characters, 254 bytes, and this byte brings the name to 255.
    // A cut at an odd offset within the first 254 bytes falls inside a character.
    utf8 += "x";
    ASSERT_EQ(utf8.size(), 255u);
    // This name fills the folder entry by itself, so a temporary name made by adding a suffix to
    // it would be too long.
    env.write(std::string(255, 'n'), "the longest name");
    env.write("sub/" + std::string(230, 'm'), "230 bytes");
    env.write("sub/" + std::string(229, 'k'), "229 bytes: the long temporary name still fits");
    env.write("sub/" + utf8, "cut between characters");
    env.write("sub/" + std::string(250, 'b') + ".bin", std::string(300'000, 'z'));
    ASSERT_NE(env.backup().Snapshot, nullptr);

    // Into an empty folder, over the files just restored, and with the
    // rename that never replaces a name.
    const std::pair<const char*, std::string> rounds[] = {
        {"overwrite", env.dest}, {"overwrite", env.dest}, {"skip", env.dest + "-skip"}};
    // The second round finds all five files in place and must replace them. The "skip" round needs
    // its own empty destination: over restored files the selection would leave out all five and
    // RestoredFiles would be 0.
    for (const auto& [conflict, dest] : rounds) {
      SCOPED_TRACE(conflict);
      auto req = env.request();
      req.Conflict = conflict;
      req.DestPath = dest;
      auto t = env.restore(req);
      EXPECT_EQ(t.Status, "completed") << firstError(t);
      EXPECT_EQ(t.RestoredFiles, 5);
      EXPECT_EQ(filesUnder(dest), filesUnder(env.src));
      // Looks at entries of every kind, while filesUnder sees only regular files, and names the
      // leftover in the failure.
      for (const auto& e : fs::recursive_directory_iterator(dest)) {
        EXPECT_FALSE(e.path().string().ends_with(ombrel::simple::kRestoreTempSuffix)) << e.path();
      }
    }
  }
}

TEST(MendsThreeDoneWhen, EmptyFoldersRestore) {
  PipelineRestoreEnv env("empty-folders", false);
  env.write("a/file.txt", "a file");
  // create_directories also makes the parents, so "keep/x/y" adds a chain of three folders with no
  // file anywhere in it.
  for (const char* dir : {"empty", "a/b/leaf", "a/c", "keep/x/y"}) fs::create_directories(env.src / dir);
  auto m = env.backup().Snapshot->Expand();
  ASSERT_NE(m, nullptr);
  // Checked before restoring, so that a folder the backup failed to record is not mistaken for a
  // restore failure.
  ASSERT_TRUE(m->Dirs.count("a/b/leaf") && m->Dirs.count("empty")) << "the snapshot records its empty folders";

  auto whole = env.restore(env.request());
  ASSERT_EQ(whole.Status, "completed") << firstError(whole);
  EXPECT_EQ(foldersUnder(env.dest), foldersUnder(env.src));
  EXPECT_EQ(filesUnder(env.dest), filesUnder(env.src));

  // A folder restore makes the folders inside the chosen one, and only those.
  auto req = env.request();
  // A fresh destination, because the folders left by the whole restore would hide what this one
  // makes.
  req.DestPath = env.dest + "-folder";
  req.RelPaths = {"a"};
  auto folder = env.restore(req);
  ASSERT_EQ(folder.Status, "completed") << firstError(folder);
  // "empty" and "keep" lie outside the chosen folder and must be absent, while "a" itself is
  // present.
  EXPECT_EQ(foldersUnder(req.DestPath), (std::set<std::string>{"a", "a/b", "a/b/leaf", "a/c"}));
  EXPECT_EQ(filesUnder(req.DestPath), (std::map<std::string, std::string>{{"a/file.txt", "a file"}}));
}

TEST(MendsThreeDoneWhen, TruncatedBlobIsStoredAgain) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    PipelineRestoreEnv env("truncated-blob", encrypted);
    std::string victim;
    for (int i = 0; i < 40; ++i) victim += "line " + std::to_string(i) + " of the damaged file\n";
    env.write("victim.txt", victim);
    env.write("other.txt", "first version");
    auto first = env.backup().Snapshot;
    ASSERT_NE(first, nullptr);
    auto entry = first->FindFile("victim.txt");
    ASSERT_TRUE(entry.second);
    const std::string blob = env.blobPath(entry.first.ContentHash);
    // Taken before the cut, as the size the second backup has to bring back.
    const auto whole = fs::file_size(blob);
    fs::resize_file(blob, whole / 2);

    // Only other.txt changes. victim.txt keeps its content, so its hash still leads to the
    // shortened blob.
    env.write("other.txt", "second version, longer");
    base::testing::CaptureLog log;
    auto second = env.backup();
    ASSERT_NE(second.Snapshot, nullptr);
    EXPECT_EQ(second.FailedFiles, 0);
    EXPECT_EQ(fs::file_size(blob), whole) << "the blob is whole again";
    EXPECT_GE(log.Count("damaged"), 1u) << "the run says it stored a damaged blob again";

    auto req = env.request();
    // Names the second snapshot's manifest, so the restore reads the state saved after the damage.
    req.ManifestPath = second.Snapshot->Header().FilePath;
    auto t = env.restore(req);
    EXPECT_EQ(t.Status, "completed") << firstError(t);
    EXPECT_EQ(filesUnder(env.dest), filesUnder(env.src));
  }
}

// A killed run leaves temporary files of its puts and of its manifest save:
// the next run removes those no live writer can own, and counts them.
TEST(PipelineRounds, LeftoverTemporariesOfAKilledRunAreRemovedAndCounted) {
  PipelineRestoreEnv env("leftovers", true);
  env.write("a.txt", "a file");
  ASSERT_NE(env.backup().Snapshot, nullptr);
  const std::string hash(64, 'a');
  const fs::path shard = fs::path(env.repo) / "qz" / "aa";
  const fs::path manifests = fs::path(ombrel::simple::MetaDir(env.repo)) / "manifests" / "dev1" / "7";
  // Only the shard is made here. The manifests folder has to exist from the first backup, since
  // opening an ofstream creates no folders.
  fs::create_directories(shard);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path oldBlob = shard / (hash + ".qz." + uuid + ".tmp");
  const fs::path oldManifest = manifests / ("1700000000_dev1.json.zst." + uuid + ".tmp");
  const fs::path freshBlob = shard / (hash + ".qz.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp");
  const fs::path notOurs = shard / "notes.tmp";
  for (const auto& p : {oldBlob, oldManifest, freshBlob, notOurs}) std::ofstream(p) << "partial";
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // freshBlob is left out and keeps its current time, so it differs from oldBlob by age, whereas
  // notes.tmp is old enough but has no engine-style name.
  for (const auto& p : {oldBlob, oldManifest, notOurs}) fs::last_write_time(p, hourAgo);

  env.write("b.txt", "another file");
  auto r = env.backup();
  ASSERT_NE(r.Snapshot, nullptr);
  EXPECT_EQ(r.RemovedTemporaries, 2);
  EXPECT_FALSE(fs::exists(oldBlob));
  EXPECT_FALSE(fs::exists(oldManifest));
  EXPECT_TRUE(fs::exists(freshBlob)) << "a temporary of a run that may be live stays";
  EXPECT_TRUE(fs::exists(notOurs)) << "a name the engine never writes stays";
}

}  // namespace restore_rounds_test
}  // namespace tarnel::services
