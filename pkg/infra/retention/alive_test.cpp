// The alive set of a local repository over manifests written by the
// engine, its refusals on anything unreadable, and the pending-GC markers.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/infra/retention/testing/fixture.h"

namespace tarnel::retention {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using testing::Hash;
using testing::kOwnDevice;
using testing::RetentionFixture;
using testing::WriteText;

// Checks which blobs count as alive when the set is read straight from the manifests, and that a
// partly readable repository yields an error instead of a smaller set. The fixture only works out
// the paths; each test writes live manifests, moves some into the trash or damages them, and then
// asks the service. Paths that are not local and the markers of a pending collection are covered
// as well.
class AliveSet : public RetentionFixture {
 protected:
  void SetUp() override {
    RetentionFixture::SetUp();
    repo = (tdb.dir.path() / "repo").string();
    meta = ombrel::simple::MetaDir(repo);
  }
  // Moves a saved manifest (and its side files) into the trash of its cloud id.
  void Trash(const std::string& cloudID, const std::string& manifestPath) {
    // The trash mirrors the manifest folders, with the cloud id as a subpath, so the same id is
    // used for saving and for moving.
    const fs::path dir = fs::path(meta) / "trash" / cloudID;
    fs::create_directories(dir);
    fs::rename(manifestPath, dir / fs::path(manifestPath).filename());
  }
  std::string repo, meta;
};

TEST_F(AliveSet, ManifestsAndTrashedManifestsKeepTheirBlobs) {
  const std::string a = std::string(kOwnDevice) + "/1";
  const std::string b = std::string(kOwnDevice) + "/2";
  SaveManifest(meta, a, kOwnDevice, 1000, 'a');            // a b c
  Trash(a, SaveManifest(meta, a, kOwnDevice, 2000, 'k'));  // k l m, trash of a listed id
  Trash(b, SaveManifest(meta, b, kOwnDevice, 3000, 'p'));  // p q r, trash-only id
  auto alive = Service()->computeAliveBlobsOMBREL(bg, repo);
  ASSERT_TRUE(alive.ok()) << alive.error().message();
  for (char c : std::string("abcklmpqr")) EXPECT_TRUE(alive->count(Hash(c))) << c;
  // Three manifests with three blobs each give 9; a tenth entry would be a content hash taken for
  // a blob.
  EXPECT_EQ(alive->size(), 9u) << "a chunked file's content hash is no blob";

  // The folder does not exist. That is a success with an empty set, unlike folders that exist and
  // cannot be read.
  auto none = Service()->computeAliveBlobsOMBREL(bg, (tdb.dir.path() / "empty").string());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty()) << "a repository without manifests keeps nothing alive";
}

TEST_F(AliveSet, AnythingUnreadableFailsTheSet) {
  // The damage is done beside one good manifest, and want is a part of the message that the
  // failure must carry.
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> damage;
    std::string want;
  };
  const Case cases[] = {
      {"damaged manifest",
       [&](const std::string& id) { WriteText(meta + "/manifests/" + id + "/5000_x.json.zst", "garbage"); },
       "1/2 source(s) failed to load manifests"},
      {"damaged trashed manifest",
       [&](const std::string& id) { WriteText(meta + "/trash/" + id + "/5000_x.json.zst", "garbage"); },
       "GC aborted: 1 manifest(s) failed to load"},
      {"linked device folder",
       [&](const std::string&) {
         // The link's target holds a folder in the place of a source folder, so following the link
         // would look like a normal device.
         fs::create_directories(tdb.dir.path() / "elsewhere" / "9");
         fs::create_symlink(tdb.dir.path() / "elsewhere", fs::path(meta) / "manifests" / "linkeddevice");
       },
       "symbolic link"},
      {"linked source folder",
       [&](const std::string& id) {
         // This target is empty: reading through the link would find nothing wrong and give a set
         // without its blobs, so the link itself must be refused.
         fs::create_directories(tdb.dir.path() / "elsewhere2");
         // The part of the id before the slash is the device folder, so the link lies beside the
         // source folder 1 under the name 77.
         fs::create_symlink(tdb.dir.path() / "elsewhere2",
                            fs::path(meta) / "manifests" / id.substr(0, id.find('/')) / "77");
       },
       "symbolic link"},
      {"linked trash device folder",
       [&](const std::string&) {
         // The good manifest is a live one and the folders were just wiped, so the trash has to be
         // created before a link can be put into it.
         fs::create_directories(fs::path(meta) / "trash");
         fs::create_directories(tdb.dir.path() / "elsewhere3" / "9");
         fs::create_symlink(tdb.dir.path() / "elsewhere3", fs::path(meta) / "trash" / "dev");
       },
       "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, or the damage of the one before would fail it. Removing a
    // folder tree deletes links but not what they lead to, so the targets are removed on their
    // own.
    fs::remove_all(meta);
    fs::remove_all(tdb.dir.path() / "elsewhere");
    fs::remove_all(tdb.dir.path() / "elsewhere2");
    fs::remove_all(tdb.dir.path() / "elsewhere3");
    const std::string id = std::string(kOwnDevice) + "/1";
    SaveManifest(meta, id, kOwnDevice, 1000, 'a');
    c.damage(id);
    auto alive = Service()->computeAliveBlobsOMBREL(bg, repo);
    ASSERT_FALSE(alive.ok()) << "a partly read alive set is never used";
    EXPECT_NE(alive.error().message().find(c.want), std::string::npos) << alive.error().message();
    // The message must not suggest forcing the collection, since that would run it on an
    // incomplete set.
    EXPECT_EQ(alive.error().message().find("use force"), std::string::npos);
  }
}

TEST_F(AliveSet, PeerAndCloudPaths) {
  // A peer path is answered with an empty set and no error, so callers cannot take success alone
  // as a sign that manifests were read.
  auto peer = Service()->ComputeAliveBlobs(bg, "peer://x/y");
  ASSERT_TRUE(peer.ok());
  EXPECT_TRUE(peer->empty());
  // Cloud paths go to the cloud alive set: a backend that is not
  // configured (or an older path form) fails before anything is read.
  for (const char* path : {"cloud://3/r", "s3://b/r", "sftp://h/r"}) {
    auto cloud = Service()->ComputeAliveBlobs(bg, path);
    ASSERT_FALSE(cloud.ok()) << path;
    // Searching backwards from position 0 can match only at the start, so this requires the
    // message to begin with the text.
    EXPECT_EQ(cloud.error().message().rfind("create cloud backend for alive blobs: ", 0), 0u)
        << cloud.error().message();
  }
}

TEST_F(AliveSet, PendingMarkersOfSeveralSourcesClearTogether) {
  auto svc = Service();
  EXPECT_FALSE(svc->hasPendingGC(repo, 4));
  // No manifest was saved in this test, so writing a marker must also create the folders it needs.
  svc->writePendingGC(repo, 4);
  svc->writePendingGC(repo, 9);
  EXPECT_TRUE(svc->hasPendingGC(repo, 4));
  EXPECT_TRUE(svc->hasPendingGC(repo, 9));
  // Each source has a file named by its id, which holds the time of writing in nanoseconds, unlike
  // the microseconds of the cache files.
  EXPECT_EQ(testing::ReadText(meta + "/pending-gc/4"), std::to_string(clock->Now().UnixNano()));
  // Clearing takes no source id: it drops the markers of all sources of the repository, so it fits
  // only once a collection has covered the whole repository.
  svc->clearPendingGC(repo);
  EXPECT_FALSE(svc->hasPendingGC(repo, 4));
  EXPECT_FALSE(svc->hasPendingGC(repo, 9));
  EXPECT_FALSE(fs::exists(meta + "/pending-gc"));
  svc->clearPendingGC(repo);  // no folder: nothing to do
}

}  // namespace
}  // namespace tarnel::retention
