#include "ombrel-core/simple/baseline_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/sha256.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

// A manifest of files at the given paths, each its path's hash text.
Manifest feedManifest(const std::vector<std::string>& paths, const std::string& ts = "2024-05-06T07:08:09Z") {
  Manifest m;
  m.SourceID = 7;
  m.CloudID = "dev/7";
  m.SourceName = "docs";
  m.SourcePath = "/src";
  m.DeviceID = "dev";
  m.Timestamp = ts;
  for (const auto& p : paths) {
    FileEntry f;
    f.Name = p;
    f.ContentHash = std::string(64, "0123456789abcdef"[std::hash<std::string>()(p) % 16]);
    f.Size = static_cast<int64_t>(p.size());
    f.Mtime = "2024-01-01T00:00:00Z";
    m.AddFile(f);
  }
  return m;
}

// A manifest file of the text given, in its envelope ("QZR1", SHA-256 of
// the text, the text), at path.
void writeEnveloped(const std::string& path, const std::string& text) {
  base::Bytes file{'Q', 'Z', 'R', '1'};
  const auto digest = base::Sha256(base::AsBytes(text));
  file.insert(file.end(), digest.begin(), digest.end());
  file.insert(file.end(), text.begin(), text.end());
  ASSERT_TRUE(fsutil::WriteFileAtomic(path, file).ok()) << path;
}

class BaselineFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { SetManifestDecryptHook({}); }

  std::shared_ptr<const PreviousSnapshot> save(Manifest m) {
    auto path = SaveManifestWithKey(meta(), m, {});
    EXPECT_TRUE(path.ok()) << path.error().message();
    if (!path.ok()) return nullptr;
    auto prev = LoadPreviousSnapshot(*path);
    EXPECT_TRUE(prev.ok()) << prev.error().message();
    return prev.ok() ? *prev : nullptr;
  }
  std::string meta() const { return tmp.path().string() + "/.tarnel-backup"; }

  base::testing::TempDir tmp{"baseline-feed"};
};

// Folders whose names hold characters that sort before "/" ("a-b", "a.b",
// "a b") come in key order before "a/b", where the walk gives them after
// it. In every order of asking, each folder's records are those recorded,
// absent folders have none, and the count of files is the snapshot's.
TEST_F(BaselineFeedTest, EveryOrderOfAskingFindsTheSameRecords) {
  const std::vector<std::string> paths = {"top",     "a/x",   "a/b/one", "a/b/c/d/e/deep", "a-b/c", "a-b/d/e",
                                          "a b/f",   "a.b/g", "a/b-c/h", "a/b/c-d/i",      "b/j",   "a/b/two",
                                          "a/b/c/k", "~/l",   "a0/m"};
  auto prev = save(feedManifest(paths));
  ASSERT_TRUE(prev);
  ASSERT_FALSE(prev->whole) << "a manifest as the engine writes it is read again, not loaded whole";
  const Manifest expected = feedManifest(paths);
  std::vector<std::string> keys;
  for (const auto& [key, dir] : expected.Dirs) {
    if (dir && !dir->Files.empty()) keys.push_back(key);
  }
  // The walk's order: depth first, each folder's entries by name.
  const std::vector<std::string> walk = {"",    "a",   "a/b",   "a/b/c", "a/b/c/d/e", "a/b/c-d", "a/b-c",
                                         "a b", "a-b", "a-b/d", "a.b",   "a0",        "b",       "~"};
  std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  const std::map<std::string, std::vector<std::string>> orders = {
      {"walk", walk}, {"key", keys}, {"reversed", reversed}};
  for (const auto& [name, order] : orders) {
    BaselineFeed feed(prev);
    size_t found = 0;
    for (const auto& key : order) {
      auto records = feed.Folder(key);
      ASSERT_TRUE(records) << name << ": " << key;
      const auto& want = expected.Dirs.at(key)->Files;
      for (const auto& f : want) {
        const std::string path = key.empty() ? f.Name : key + "/" + f.Name;
        auto got = records->Find(path);
        ASSERT_TRUE(got) << name << ": " << path;
        EXPECT_EQ(got->ContentHash, f.ContentHash) << name << ": " << path;
        ++found;
      }
      EXPECT_FALSE(records->Find(key.empty() ? "absent" : key + "/absent")) << name << ": " << key;
      // Folders without files of their own, and folders the snapshot never
      // had, have no records.
      for (const char* none : {"a/b/c/d", "missing", "a/b/zz"}) EXPECT_FALSE(feed.Folder(none)) << name << ": " << none;
      feed.Forget(key);
    }
    EXPECT_EQ(found, paths.size()) << name;
    auto total = feed.Finish();
    ASSERT_TRUE(total.ok()) << total.error().message();
    EXPECT_EQ(*total, paths.size()) << name;
  }
}

// Asked for in key order and forgotten behind, the feed holds a few
// folders at a time, not the snapshot; a folder it read on its way to a
// later key is held until it is asked for.
TEST_F(BaselineFeedTest, HoldsAWindowOfFoldersWhenAskedInOrder) {
  std::vector<std::string> paths;
  const int folders = 40;
  for (int d = 0; d < folders; ++d) {
    for (int i = 0; i < 600; ++i) paths.push_back("d" + std::to_string(100 + d) + "/f" + std::to_string(i));
  }
  paths.push_back("d120-x/late");  // read before "d120/..." would be, in key order
  auto prev = save(feedManifest(paths));
  ASSERT_TRUE(prev);
  ASSERT_FALSE(prev->whole);
  BaselineFeed feed(prev);
  size_t most = 0;
  for (int d = 0; d < folders; ++d) {
    const std::string key = "d" + std::to_string(100 + d);
    auto records = feed.Folder(key);
    ASSERT_TRUE(records) << key;
    EXPECT_TRUE(records->Has(key + "/f599")) << key;
    most = std::max(most, feed.HeldFolders());
    feed.Forget(key);
  }
  // A window of about 8,192 files ahead of the folder asked for (14
  // folders of 600), not the 40 of the snapshot.
  EXPECT_LE(most, 17u) << "the feed held most of the snapshot";
  // Passed on the way to "d121" (key order puts "d120-x" first) and held
  // until asked.
  auto late = feed.Folder("d120-x");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Has("d120-x/late"));
  auto total = feed.Finish();
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, paths.size());
}

// What a run reads in the document's tail (scan errors, completeness) is
// known before any folder is read again; a document the whole load rejects
// is rejected with its error, and one of another form is loaded whole.
TEST_F(BaselineFeedTest, LoadKeepsTheTailAndTheWholeLoadsVerdicts) {
  Manifest flawed = feedManifest({"a/x", "b/y"});
  flawed.Stats.ScanErrors = 3;
  flawed.Completeness = "incomplete";
  auto prev = save(flawed);
  ASSERT_TRUE(prev);
  EXPECT_FALSE(prev->whole);
  EXPECT_EQ(prev->Header().Stats.ScanErrors, 3);
  EXPECT_EQ(prev->Header().Completeness, "incomplete");
  EXPECT_EQ(prev->Header().Timestamp, "2024-05-06T07:08:09Z");
  EXPECT_EQ(prev->files, 2);
  EXPECT_EQ(prev->nameBytes, 2u);  // "x" and "y": the names, not the paths

  // Cases the whole load rejects: each is rejected here too.
  struct badCase {
    const char* name;
    std::function<void(Manifest&)> spoil;
  };
  const std::vector<badCase> bad = {
      {"subfolder without a record", [](Manifest& m) { m.Dirs.at("a")->SubDirs.push_back("gone"); }},
      {"duplicate name", [](Manifest& m) { m.Dirs.at("a")->Files.push_back(m.Dirs.at("a")->Files.front()); }},
      {"count off", [](Manifest& m) { m.Stats.FileCount += 1; }},
      {"null folder", [](Manifest& m) { m.Dirs["n"] = std::nullopt; }},
      {"negative size", [](Manifest& m) { m.Dirs.at("b")->Files.front().Size = -1; }},
      {"dot name", [](Manifest& m) { m.Dirs.at("b")->Files.front().Name = ".."; }},
      {"chunk sizes off",
       [](Manifest& m) {
         FileEntry& f = m.Dirs.at("a")->Files.front();
         f.Chunks = {{f.ContentHash, f.Size + 1}};
       }},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    Manifest m = feedManifest({"a/x", "a/y", "b/z"});
    bad[i].spoil(m);
    // The document as the engine writes it, in its envelope, whatever it
    // holds.
    const std::string path = tmp.path().string() + "/bad" + std::to_string(i) + ".json";
    ASSERT_NO_FATAL_FAILURE(writeEnveloped(path, MarshalManifest(m)));
    auto whole = LoadCompactManifest(path);
    ASSERT_FALSE(whole.ok()) << bad[i].name;
    auto fed = LoadPreviousSnapshot(path);
    ASSERT_FALSE(fed.ok()) << bad[i].name;
    EXPECT_EQ(fed.error().message(), whole.error().message()) << bad[i].name;
  }
  // The same document, valid, in this form is read again by folder.
  const std::string text = MarshalManifest(feedManifest({"a/x"}));
  ASSERT_NO_FATAL_FAILURE(writeEnveloped(tmp.path().string() + "/good.json", text));
  auto good = LoadPreviousSnapshot(tmp.path().string() + "/good.json");
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_FALSE((*good)->whole);
  // With white space it is not of the written form: it is loaded whole.
  ASSERT_NO_FATAL_FAILURE(writeEnveloped(tmp.path().string() + "/spaced.json", " " + text));
  auto spacedPrev = LoadPreviousSnapshot(tmp.path().string() + "/spaced.json");
  ASSERT_TRUE(spacedPrev.ok()) << spacedPrev.error().message();
  ASSERT_TRUE((*spacedPrev)->whole);
  EXPECT_TRUE((*spacedPrev)->whole->FindFile("a/x").second);
}

// The newest manifest of a source is the one a run reads again; an older
// one is read when the newest cannot be.
TEST_F(BaselineFeedTest, LatestIsTheNewestReadableManifest) {
  ASSERT_TRUE(save(feedManifest({"old/a"}, "2024-05-06T07:08:09Z")));
  ASSERT_TRUE(save(feedManifest({"new/a", "new/b"}, "2024-05-06T07:08:19Z")));
  auto latest = LoadLatestPreviousSnapshot(meta(), "dev/7");
  ASSERT_TRUE(latest.ok()) << latest.error().message();
  EXPECT_EQ((*latest)->files, 2);
  BaselineFeed feed(*latest);
  auto records = feed.Folder("new");
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->Has("new/b"));
  EXPECT_FALSE(feed.Folder("old"));
  auto total = feed.Finish();
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 2u);
}

// A feed dropped before its end (a cancelled run) stops its reader.
TEST_F(BaselineFeedTest, DroppedBeforeItsEndStopsReading) {
  std::vector<std::string> paths;
  for (int d = 0; d < 50; ++d) paths.push_back("d" + std::to_string(d) + "/f");
  auto prev = save(feedManifest(paths));
  ASSERT_TRUE(prev);
  {
    BaselineFeed feed(prev);
    EXPECT_TRUE(feed.Folder("d1"));
  }
  BaselineFeed again(prev);
  EXPECT_TRUE(again.Folder("d49"));
  EXPECT_TRUE(again.Folder("d10")) << "passed on the way, held";
}

}  // namespace
}  // namespace ombrel::simple
