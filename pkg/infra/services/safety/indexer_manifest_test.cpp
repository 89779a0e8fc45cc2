/*
 * Checks the hand-off record as JSON, as a file on disk, as snapshot and target records, and under
 * the directory clean-ups. The file tests work on real entries in a temporary data directory,
 * since permissions, links and modification times are part of what is checked. sample() supplies a
 * record with one local and one cloud repository, which tests adjust for the case at hand. touch()
 * and setAge() build the clean-up scenes: ages are stamped relative to a single `now` that is also
 * handed to the clean-up, so no test has to wait.
 */
#include "pkg/infra/services/safety/indexer_manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/safety/testing/manifests.h"

namespace tarnel::safety {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parents come first because an output stream cannot create folders. An existing file is
// truncated, and the temporary stream closes at the end of its statement, so a later setAge() is
// not overwritten by a late flush.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Sets the modification time of the entry itself (a link is not followed).
void setAge(const fs::path& p, base::Time now, base::Duration age) {
  // The nanoseconds matter for the edge case: with now at 100.7 s, a stamp cut to whole seconds
  // would make a file meant to be exactly 1 h old 0.7 s older, and it would be removed.
  base::Time t = now.Add(-age);
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t.Unix();
  ts[0].tv_nsec = ts[1].tv_nsec = t.nanosecond();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Version stays 0, so a 1 read back from disk must come from WriteManifest. The snapshot time is
// in microseconds: 1700000000123456 is second 1700000000, the number that starts the default
// manifest names.
IndexerManifest sample() {
  IndexerManifest m;
  m.SourceID = 7;
  m.SnapshotTime = 1700000000123456;
  m.DurationMs = 900;
  m.RepoPaths = {"/r/a", "cloud://3/x"};
  m.SnapshotMeta.FileCount = 10;
  m.SnapshotMeta.TotalSize = 100;
  m.SnapshotMeta.NewFiles = 2;
  // The first result names its manifest file and the second leaves the name empty, so both ways of
  // building a target's manifest path are covered.
  m.SnapshotMeta.TargetRepos = {{"/r/a", "complete", 10, 100, 5, 0, 2, 0, 40, "1700000000_dev9.json.zst"},
                                {"cloud://3/x", "syncing", 10, 100, 7, 0, 2, 0, 40, ""}};
  return m;
}

TEST(IndexerManifestFormat, CompactWithOmittedKeysAndNullLists) {
  IndexerManifest m;
  m.Version = 1;
  m.SourceID = 3;
  m.SnapshotTime = 5;
  // The whole text is compared, which fixes the key order too. Of the unset strings, source_name
  // is still written, while cloud_id, device_id and trigger disappear.
  EXPECT_EQ(base::JsonEncode(ToJson(m)),
            R"({"version":1,"source_id":3,"source_name":"","snapshot_time":5,"duration_ms":0,"repo_paths":null,)"
            R"("is_pure_lightweight":false,"changed_summaries":null,"deleted_paths":null,"empty_dirs":null,)"
            R"("all_current_paths":null,"scanned_paths":null,"new_repo_paths":null,"exclude_patterns":null,)"
            R"("snapshot_meta":{"file_count":0,"dir_count":0,"deleted_count":0,"total_size":0,"new_files":0,)"
            R"("changed_files":0,"new_bytes":0,"target_repos":null}})");
  auto full = sample();
  full.CloudID = "dev9/7";
  full.Trigger = "manual";
  // The backslash has to survive JSON escaping both ways, and the octal mode 0644 is the number
  // 420.
  full.ChangedSummaries = {{"a\\b.txt", "h", 3, 4, 0644}};
  full.EmptyDirs = {{"e", "e"}};
  full.DeletedPaths = {"gone"};
  IndexerManifest back;
  ASSERT_TRUE(FromJson(ToJson(full), &back).ok());
  // The defaulted comparison covers every field, so a field forgotten in ToJson or FromJson shows
  // here once the sample gives it a non-default value.
  EXPECT_EQ(back, full);
}

TEST(IndexerManifestFiles, WriteListReadAndMove) {
  base::testing::TempDir dir;
  const std::string data = dir.path().string();
  auto m = sample();
  ASSERT_TRUE(WriteManifest(data, m).ok());
  m.DurationMs = 901;  // the same snapshot again: one file, the second record
  ASSERT_TRUE(WriteManifest(data, m).ok());
  const fs::path pending = dir.path() / "pending";
  struct stat st;
  ASSERT_EQ(::stat(pending.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Leftovers that are no hand-off files.
  touch(pending / "2023-01-01T00-00-00_1_1.json.tmp");
  // The suffix match is case-sensitive. The folder and the link below do end in ".json" and must
  // be left out by type; the link leads to a regular file, so a check that followed links would
  // list it.
  touch(pending / "UPPER.JSON");
  fs::create_directories(pending / "folder.json");
  fs::create_symlink(pending / "UPPER.JSON", pending / "link.json");
  auto list = ListPendingManifests(data);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  const std::string name = ManifestFileName(7, 1700000000123456);
  EXPECT_EQ((*list)[0], (pending / name).string());
  // Only the end of the name is compared, because its beginning depends on the time zone of the
  // machine.
  EXPECT_TRUE(name.ends_with("_7_1700000000123456.json"));
  ASSERT_EQ(::stat((*list)[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::testing::ReadFileText((*list)[0]);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto read = ReadManifest((*list)[0]);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Version, 1);
  EXPECT_EQ(read->DurationMs, 901);
  ASSERT_TRUE(MoveManifestToDone(data, (*list)[0]).ok());
  EXPECT_TRUE(fs::exists(dir.path() / "indexed" / name));
  EXPECT_TRUE(ListPendingManifests(data)->empty());

  touch(pending / "bad.json", "{not json");
  // rfind with position 0 tests for a prefix; the rest of the message is the wrapped cause and is
  // left open.
  EXPECT_EQ(ReadManifest((pending / "bad.json").string()).error().message().rfind("unmarshal manifest: ", 0), 0u);
  EXPECT_EQ(ReadManifest((pending / "none.json").string()).error().message().rfind("read manifest: ", 0), 0u);
}

TEST(IndexerManifestFiles, FileNameIsTheLocalTime) {
  // POSIX zone strings count west as positive, so "UTC-2" is two hours ahead of UTC. 1700000000 is
  // 22:13:20 UTC on 14 November, hence 00:13:20 on the 15th: a name built from UTC would differ
  // even in its date.
  testing::ScopedTZ tz("UTC-2");
  EXPECT_EQ(ManifestFileName(4, 1700000000000000), "2023-11-15T00-13-20_4_1700000000000000.json");
}

TEST(IndexerManifestConvert, RecordsAndTargets) {
  auto m = sample();
  m.Trigger = "schedule";
  // Far from the snapshot time, so a CreatedAt filled from the wrong clock value cannot pass.
  const base::Time now = base::Time::FromUnix(1800000000);
  auto s = m.ToSnapshotRecord(now);
  EXPECT_EQ(s.Status, "complete");
  EXPECT_EQ(s.Trigger, "schedule");
  EXPECT_EQ(s.FileCount, 10);
  EXPECT_EQ(s.CreatedAt, now.UnixMicro());
  // wantCloudPath belongs to the second target, the one without a file name. With both ids empty,
  // source id 7 stands in twice: as the folder and as the device part of "1700000000_7".
  struct Case {
    std::string cloud, device, wantCloudPath;
  } cases[] = {
      {"", "", ".tarnel-backup/manifests/7/1700000000_7.json.zst"},
      {"dev9/7", "dev9", ".tarnel-backup/manifests/dev9/7/1700000000_dev9.json.zst"},
  };
  for (const auto& c : cases) {
    m.CloudID = c.cloud;
    m.DeviceID = c.device;
    auto ts = m.ToSnapshotTargets(now);
    ASSERT_EQ(ts.size(), 2u);
    // The given name keeps its "dev9" even in the case without a device id; only the folder
    // follows the cloud id.
    EXPECT_EQ(ts[0].ManifestPath,
              ombrel::simple::ManifestDirKey(c.cloud.empty() ? "7" : c.cloud) + "1700000000_dev9.json.zst")
        << "the named file is kept";
    EXPECT_EQ(ts[1].ManifestPath, c.wantCloudPath) << "the default name";
    EXPECT_EQ(ts[1].Status, "syncing");
    EXPECT_EQ(ts[1].SnapshotTime, m.SnapshotTime);
  }
  m.SnapshotMeta.TargetRepos.clear();
  EXPECT_TRUE(m.ToSnapshotTargets(now).empty());
}

TEST(IndexerManifestConvert, WriterInputMapsOntoTheRecord) {
  backup::OMBRELManifestData d;
  d.SourceID = 2;
  d.CloudID = "dev/2";
  d.SnapshotTime = 9;
  // The trailing "/repo" has no counterpart in manifestFileSummary and is dropped by the mapping.
  d.Files = {{"x/y", "hh", 1, 2, 3, "/repo"}};
  d.FileCount = 4;
  // Each number differs from its neighbours, so two swapped fields would show: 7 has to arrive as
  // DeletedCount.
  d.TargetRepos = {{"/repo", "complete", 4, 5, 6, 7, 8, 9, 10, "f.json.zst"}};
  auto m = FromOMBRELManifestData(d);
  EXPECT_EQ(m.ChangedSummaries, (std::vector<manifestFileSummary>{{"x/y", "hh", 1, 2, 3}}));
  EXPECT_EQ(m.SnapshotMeta.FileCount, 4);
  EXPECT_EQ(m.SnapshotMeta.DirCount, 0);
  ASSERT_EQ(m.SnapshotMeta.TargetRepos.size(), 1u);
  EXPECT_EQ(m.SnapshotMeta.TargetRepos[0].DeletedCount, 7);
  std::string text = base::JsonEncode(ToJson(m));
  // The quotes are part of the search, so only a whole key name matches.
  for (const char* absent : {"\"trigger\"", "\"device_id\""}) EXPECT_EQ(text.find(absent), std::string::npos);
}

TEST(IndexerManifestCleanup, IndexedAndCacheByAge) {
  base::testing::TempDir dir;
  const std::string data = dir.path().string();
  const base::Time now = base::Now();
  // Absent folders count nothing.
  EXPECT_EQ(*CleanupIndexedDir(data, 1h, now), 0);
  EXPECT_EQ(*CleanupCacheDir(data, 24h, now), 0);
  EXPECT_EQ(*CleanupOrphanCloudManifests(data, {}, {}), 0);

  const fs::path indexed = dir.path() / "indexed";
  touch(indexed / "edge.json");
  // Together with old.json, one second older, this pins the comparison as strictly older than the
  // limit.
  setAge(indexed / "edge.json", now, 1h);
  touch(indexed / "old.json");
  setAge(indexed / "old.json", now, 1h + 1s);
  EXPECT_EQ(*CleanupIndexedDir(data, 1h, now), 1) << "exactly one hour old stays";
  EXPECT_TRUE(fs::exists(indexed / "edge.json"));
  // Moving `now` forward by one second makes edge.json 1 h 1 s old without waiting.
  EXPECT_EQ(*CleanupIndexedDir(data, 1h, now.Add(1s)), 1);
  EXPECT_FALSE(fs::exists(indexed)) << "the emptied folder goes";

  const fs::path cache = dir.path() / "cache";
  // Nested, so "empty" lists empty only after "deeper" is gone: folders have to be handled from
  // the inside out.
  fs::create_directories(cache / "empty" / "deeper");
  touch(cache / "kept" / "new.bin");
  touch(cache / "kept" / "old.bin");
  setAge(cache / "kept" / "old.bin", now, 25h);
  // A link out of the cache: an entry of its own, removed when old, its
  // target untouched.
  const fs::path outside = dir.path() / "outside";
  touch(outside / "precious", "keep me");
  // Older than the limit itself, so a clean-up that went through the link would delete it.
  setAge(outside / "precious", now, 48h);
  fs::create_directory_symlink(outside, cache / "link");
  setAge(cache / "link", now, 30h);
  // The two are old.bin and the link; the folders "empty" and "deeper" also go but are not part of
  // the count.
  EXPECT_EQ(*CleanupCacheDir(data, 24h, now), 2);
  EXPECT_FALSE(fs::exists(cache / "empty")) << "empty folders go even with nothing old in them";
  EXPECT_TRUE(fs::exists(cache / "kept" / "new.bin"));
  EXPECT_FALSE(fs::exists(cache / "kept" / "old.bin"));
  EXPECT_FALSE(fs::is_symlink(cache / "link"));
  EXPECT_TRUE(fs::exists(outside / "precious"));
}

TEST(IndexerManifestCleanup, OrphanCloudManifestFolders) {
  base::testing::TempDir dir;
  const fs::path cm = dir.path() / "cloud-manifests";
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"17", false},                               // no source 17
      {"5", true},                                 // source 5 exists
      {"901", true},                               // the stored cloud id of source 6
      {"17a", true},                               // not a number
      {"3f9a0b", true},                            // a device id
      {"12345678901234567890123456789012", true},  // 32 digits: a device id
  };
  // Each folder holds a nested file, so an orphan has to be removed with its contents.
  for (const auto& c : cases) touch(cm / c.name / "manifests" / "m.json.zst");
  // The name is numeric and matches no source, so only its being a file keeps it.
  touch(cm / "99");  // a file, not a folder
  // "5" is kept through the source ids and "901" through the cloud ids; "17" is in neither set and
  // is the one removal counted.
  auto n = CleanupOrphanCloudManifests(dir.path().string(), {5, 6}, {"dev/5", "901"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(cm / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(cm / "99"));
}

}  // namespace
}  // namespace tarnel::safety
