/*
 * Checks the cache folder names made from repository paths and the removal of indexes from real
 * files in a temporary folder. The removal tests build their tree with the same path functions
 * they rely on, so the name test pins those down with literal paths and a known digest. Captured
 * log records are counted along with the return value, because silence when there is nothing to do
 * is part of the behaviour.
 */
#include "pkg/domain/cloud/cache_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"

namespace tarnel::cloud {
namespace {

namespace fs = std::filesystem;

TEST(CacheDir, FoldersOfRepositoryPaths) {
  struct Case {
    // The last two fields are the expected results. A peer path or id 0 expects no backend folder
    // but still a repository folder below cloud_0; an empty data directory expects neither.
    std::string dataDir, repoPath, backend, repo;
  };
  // The repository folder hashes the path exactly as given: the trailing "/"
  // and the letter case make other folders.
  const std::vector<Case> cases = {
      {"/d", "cloud://7/a", "/d/cache/qz/cloud_7",
       "/d/cache/qz/cloud_7/repo-" + base::Sha256Hex(std::string_view("cloud://7/a")).substr(0, 16)},
      {"/d", "cloud://7/a/", "/d/cache/qz/cloud_7",
       "/d/cache/qz/cloud_7/repo-" + base::Sha256Hex(std::string_view("cloud://7/a/")).substr(0, 16)},
      {"/d", "cloud://7/A", "/d/cache/qz/cloud_7",
       "/d/cache/qz/cloud_7/repo-" + base::Sha256Hex(std::string_view("cloud://7/A")).substr(0, 16)},
      {"/d", "cloud://12", "/d/cache/qz/cloud_12",
       "/d/cache/qz/cloud_12/repo-" + base::Sha256Hex(std::string_view("cloud://12")).substr(0, 16)},
      {"/d", "peer://3/9", "",
       "/d/cache/qz/cloud_0/repo-" + base::Sha256Hex(std::string_view("peer://3/9")).substr(0, 16)},
      {"/d", "cloud://0/x", "",
       "/d/cache/qz/cloud_0/repo-" + base::Sha256Hex(std::string_view("cloud://0/x")).substr(0, 16)},
      {"", "cloud://7/a", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataDir + " " + c.repoPath);
    EXPECT_EQ(BackendCacheDir(c.dataDir, c.repoPath), c.backend);
    EXPECT_EQ(RepoCacheDir(c.dataDir, c.repoPath), c.repo);
  }
  // A known digest, so that the folder name cannot drift from the hash of
  // the path: sha256("cloud://7/a") begins with these 16 digits.
  EXPECT_EQ(RepoCacheDir("/d", "cloud://7/a"), "/d/cache/qz/cloud_7/repo-929d133b6812bed5");
  EXPECT_NE(RepoCacheDir("/d", "cloud://7/a"), RepoCacheDir("/d", "cloud://7/b"));
}

// Creates missing parent folders first, since opening a stream does not. The temporary stream is
// closed at the end of its statement, so the file is complete on return.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(CacheDir, InvalidateReachesEveryRepositoryIndex) {
  base::testing::TempDir tmp;
  const std::string data = tmp.path().string();
  const std::string backend = BackendCacheDir(data, "cloud://7/a");
  const std::string a = RepoCacheDir(data, "cloud://7/a");
  const std::string b = RepoCacheDir(data, "cloud://7/b");
  const std::string other = RepoCacheDir(data, "cloud://8/a");
  writeFile(backend + "/index.json", "{}");
  writeFile(backend + "/folder_cache.json", "{}");
  writeFile(a + "/index.json", "{}");
  writeFile(a + "/qz/ab/blob.qz", "x");
  writeFile(b + "/index.json", "{}");
  writeFile(backend + "/notarepo/index.json", "{}");
  writeFile(other + "/index.json", "{}");

  base::testing::CaptureLog log;
  // The three are the backend's own index and those of a and b. The folder "notarepo" lacks the
  // "repo-" prefix, and the other repository lies under cloud_8, beside this backend.
  EXPECT_EQ(InvalidateCloudCache(backend), 3);
  EXPECT_FALSE(fs::exists(backend + "/index.json"));
  EXPECT_FALSE(fs::exists(a + "/index.json"));
  EXPECT_FALSE(fs::exists(b + "/index.json"));
  EXPECT_EQ(log.Count("invalidated cloud cache index"), 3u);
  // Only indexes go, and only this backend's repositories'.
  EXPECT_TRUE(fs::exists(backend + "/folder_cache.json"));
  EXPECT_TRUE(fs::exists(a + "/qz/ab/blob.qz"));
  EXPECT_TRUE(fs::exists(backend + "/notarepo/index.json"));
  EXPECT_TRUE(fs::exists(other + "/index.json"));

  // Again, and with nothing to do: no log record.
  EXPECT_EQ(InvalidateCloudCache(backend), 0);
  EXPECT_EQ(InvalidateCloudCache(""), 0);
  EXPECT_EQ(InvalidateCloudCache(data + "/missing"), 0);
  // The searched text is common to the success and the warning message, so a total still at 3
  // shows that the last three calls logged neither.
  EXPECT_EQ(log.Count("cloud cache index"), 3u);
}

TEST(CacheDir, InvalidateLogsAFailedRemoval) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
  base::testing::TempDir tmp;
  const std::string backend = BackendCacheDir(tmp.path().string(), "cloud://7/a");
  const std::string a = RepoCacheDir(tmp.path().string(), "cloud://7/a");
  writeFile(a + "/index.json", "{}");
  // Removing a file needs write permission on its folder, not on the file. Read and execute still
  // let the index be found, so the failure happens at the removal itself.
  fs::permissions(a, fs::perms::owner_read | fs::perms::owner_exec);
  base::testing::CaptureLog log;
  // A failed removal is not counted, and the backend folder has no index of its own, hence 0
  // removed with exactly one warning.
  EXPECT_EQ(InvalidateCloudCache(backend), 0);
  EXPECT_EQ(log.Count("failed to invalidate cloud cache index"), 1u);
  EXPECT_TRUE(fs::exists(a + "/index.json"));
}

}  // namespace
}  // namespace tarnel::cloud
