#include "pkg/domain/repository/layout.h"

#include <gtest/gtest.h>

#include "ombrel-core/simple/layout.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::repository {
namespace {

// Every kind of repository path: what it is, and where a source's registry
// of it lives. Remote paths of every kind, peer ones included, share the
// source's local copy under the data folder; a local folder keeps its
// registry in its own metadata folder. Schemes are exact prefixes.
TEST(RepositoryLayoutTest, PathKindsAndRegistryFolders) {
  const std::string data = "/var/lib/tarnel";
  const std::string cloudID = "dev-1/7";
  const std::string copy = "/var/lib/tarnel/cloud-manifests/dev-1/7";
  struct Case {
    std::string path;
    bool cloud;
    bool peer;
    bool remote;
    std::string registry;
  } cases[] = {
      {"/srv/repo", false, false, false, "/srv/repo/.tarnel-backup"},
      {"/srv/repo/", false, false, false, "/srv/repo/.tarnel-backup"},
      {"/mnt/USB Disk/Repo", false, false, false, "/mnt/USB Disk/Repo/.tarnel-backup"},
      {"/srv/cloud://x", false, false, false, "/srv/cloud://x/.tarnel-backup"},
      {"cloud://3", true, false, true, copy},
      {"cloud://3/backups/laptop", true, false, true, copy},
      {"peer://4/12", false, true, true, copy},
      {"s3://bucket/prefix", false, false, true, copy},
      {"webdav://host/dav", false, false, true, copy},
      {"sftp://host/srv", false, false, true, copy},
      {"Cloud://3", false, false, false, "Cloud://3/.tarnel-backup"},
      {"PEER://4/12", false, false, false, "PEER://4/12/.tarnel-backup"},
      {"S3://bucket", false, false, false, "S3://bucket/.tarnel-backup"},
      {"cloud:/3", false, false, false, "cloud:/3/.tarnel-backup"},
      {"ftp://host", false, false, false, "ftp://host/.tarnel-backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsCloudPath(c.path), c.cloud);
    EXPECT_EQ(IsPeerPath(c.path), c.peer);
    EXPECT_EQ(IsRemotePath(c.path), c.remote);
    EXPECT_EQ(SourceRegistryDir(data, c.path, cloudID), c.registry);
    // A local registry folder is the engine's metadata folder of the path.
    if (!c.remote) EXPECT_EQ(c.registry, ombrel::simple::MetaDir(c.path));
  }
  EXPECT_FALSE(IsRemotePath(""));
  // Remote paths are kept as written by the one normal form.
  for (const auto& c : cases) {
    if (c.remote) EXPECT_EQ(normalizeRepoPath(c.path), c.path);
  }
}

TEST(RepositoryLayoutTest, DataFolderPaths) {
  EXPECT_EQ(CloudManifestsDir("/var/lib/tarnel"), "/var/lib/tarnel/cloud-manifests");
  EXPECT_EQ(CloudManifestCopyDir("/var/lib/tarnel", "42"), "/var/lib/tarnel/cloud-manifests/42");
  EXPECT_EQ(DefaultDataDir("/home/ada"), "/home/ada/.tarnel-backup");
  EXPECT_EQ(DefaultDataDir("/home/Ada Lovelace"), "/home/Ada Lovelace/.tarnel-backup");
}

}  // namespace
}  // namespace tarnel::repository
