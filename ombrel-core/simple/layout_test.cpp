#include "ombrel-core/simple/layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;

// Every local path of a repository root, in the forms a root arrives in: a
// trailing "/" never doubles a separator, and the file system's root is a
// repository like any other folder.
TEST(LayoutTest, LocalPathsOfARoot) {
  const std::string key = std::string(62, 'a');
  struct Case {
    std::string root;
    std::string meta;
  } cases[] = {
      {"/srv/repo", "/srv/repo"},
      {"/srv/repo/", "/srv/repo"},
      {"/", ""},
      {"/mnt/Backup Drive/Repo", "/mnt/Backup Drive/Repo"},  // never case-folded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    const std::string r = c.meta;
    EXPECT_EQ(MetaDir(c.root), r + "/.tarnel-backup");
    EXPECT_EQ(ManifestsDir(c.root), r + "/.tarnel-backup/manifests");
    EXPECT_EQ(ConfigPath(c.root), r + "/.tarnel-backup/config.json");
    EXPECT_EQ(KeyFilePath(c.root), r + "/.tarnel-backup/repo.key");
    EXPECT_EQ(RepoInfoPath(c.root), r + "/.tarnel-backup/REPO.json");
    EXPECT_EQ(MaintenanceLockPath(c.root), r + "/.tarnel-backup/maintenance.lock");
    EXPECT_EQ(BlobDir(c.root), r + "/qz");
    EXPECT_EQ(BlobShardDir(c.root, "ab" + key), r + "/qz/ab");
    EXPECT_EQ(BlobPath(c.root, "ab" + key), r + "/qz/ab/ab" + key + ".qz");
    EXPECT_EQ(RepoRootOfMetaDir(MetaDir(c.root)), c.meta.empty() ? "/" : c.meta);
  }
}

// The folders below a metadata folder, which is a repository's own or the
// local copy of a remote one's (any folder laid out alike), with cloud ids
// of one part and of two ("<device>/<source>").
TEST(LayoutTest, FoldersOfAMetadataFolder) {
  struct Case {
    std::string meta;
    std::string cloudID;
    std::string manifests;
    std::string sources;
  } cases[] = {
      {"/srv/repo/.tarnel-backup", "42", "/srv/repo/.tarnel-backup/manifests/42",
       "/srv/repo/.tarnel-backup/manifests/_sources"},
      {"/data/cloud-manifests/dev-1/7", "dev-1/7", "/data/cloud-manifests/dev-1/7/manifests/dev-1/7",
       "/data/cloud-manifests/dev-1/7/manifests/_sources"},
      {"/srv/repo/.tarnel-backup/", "x", "/srv/repo/.tarnel-backup/manifests/x",
       "/srv/repo/.tarnel-backup/manifests/_sources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    EXPECT_EQ(ManifestDirIn(c.meta, c.cloudID), c.manifests);
    EXPECT_EQ(SourceRegistryDirIn(c.meta), c.sources);
  }
}

TEST(LayoutTest, RepoRootOfMetaDirRefusesOtherFolders) {
  struct Case {
    std::string meta;
    std::string root;
  } cases[] = {
      {"/srv/repo/.tarnel-backup", "/srv/repo"},
      {"/srv/repo/.tarnel-backup//", "/srv/repo"},
      {".tarnel-backup", "."},
      {"/srv/repo/.Tarnel-Backup", ""},  // exact name only
      {"/srv/repo/.tarnel-backup/manifests", ""},
      {"/data/cloud-manifests/42", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RepoRootOfMetaDir(c.meta), c.root) << c.meta;
}

// The repository-relative object keys: no leading "/", folders end in "/",
// and a store's prefix goes directly in front of them.
TEST(LayoutTest, ObjectKeys) {
  const std::string hash = "0f" + std::string(62, 'e');
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {MetaKeyPrefix(), ".tarnel-backup/"},
      {ManifestsKeyPrefix(), ".tarnel-backup/manifests/"},
      {ManifestDirKey("42"), ".tarnel-backup/manifests/42/"},
      {ManifestDirKey("dev-1/7"), ".tarnel-backup/manifests/dev-1/7/"},
      {SourceRegistryDirKey(), ".tarnel-backup/manifests/_sources/"},
      {ConfigKey(), ".tarnel-backup/config.json"},
      {KeyFileKey(), ".tarnel-backup/repo.key"},
      {RepoInfoKey(), ".tarnel-backup/REPO.json"},
      {BlobKeyPrefix(), "qz/"},
      {BlobShardKey("0f"), "qz/0f/"},
      {BlobKey(hash), "qz/0f/" + hash + ".qz"},
      {"backups/laptop/" + ManifestDirKey("42"), "backups/laptop/.tarnel-backup/manifests/42/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The local paths and the object keys describe one tree: every key, taken
// relative to a root, names the path the local builder gives.
TEST(LayoutTest, KeysMatchLocalPaths) {
  const std::string root = "/srv/repo";
  const std::string hash = std::string(64, 'c');
  struct Case {
    std::string local;
    std::string key;
  } cases[] = {
      {ConfigPath(root), ConfigKey()},
      {KeyFilePath(root), KeyFileKey()},
      {RepoInfoPath(root), RepoInfoKey()},
      {ManifestDirIn(MetaDir(root), "42") + "/", ManifestDirKey("42")},
      {SourceRegistryDirIn(MetaDir(root)) + "/", SourceRegistryDirKey()},
      {BlobPath(root, hash), BlobKey(hash)},
      {BlobShardDir(root, hash) + "/", BlobShardKey("cc")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.local, root + "/" + c.key);
}

// The engine's readers and writers use these names: a repository made by
// InitRepo and a registry saved into it lie where the builders say, and the
// manifest listing leaves the registry folder out of the cloud ids.
TEST(LayoutTest, EngineWritesWhereTheLayoutSays) {
  base::testing::TempDir tmp{"layout-test"};
  const std::string root = tmp.path().string();
  ASSERT_TRUE(InitRepo(root, "dev").ok());
  EXPECT_TRUE(fs::is_regular_file(ConfigPath(root)));
  EXPECT_TRUE(fs::is_directory(ManifestsDir(root)));
  EXPECT_TRUE(fs::is_directory(BlobDir(root)));

  SourceRegistry reg;
  reg.CloudID = "dev/1";
  ASSERT_TRUE(SaveSourceRegistry(MetaDir(root), reg).ok());
  EXPECT_TRUE(fs::is_regular_file(SourceRegistryDirIn(MetaDir(root)) + "/dev/1.json.zst"));

  fs::create_directories(ManifestDirIn(MetaDir(root), "dev/1"));
  auto ids = ListSourceCloudIDs(ManifestsDir(root));
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(*ids, std::vector<std::string>{"dev/1"});
}

}  // namespace
}  // namespace ombrel::simple
