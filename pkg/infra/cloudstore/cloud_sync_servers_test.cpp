// The blob sync on the fixtures' real servers (S3, SFTP, WebDAV): one sync
// of a local repository's blobs into a fresh cloud repository, then a rerun
// that the blob index answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/base/sha256.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/infra/cloudstore/cloud_sync.h"
#include "pkg/infra/cloudstore/testing/counting_backend.h"
#include "pkg/infra/cloudstore/testing/server_harnesses.h"

namespace tarnel::cloudstore {
namespace {

constexpr int kBlobs = 40;  // above the validation sample of 20

template <class Harness>
class CloudSyncServersTest : public ::testing::Test {};

using Harnesses = ::testing::Types<testing::S3Harness, testing::SFTPHarness, testing::WebDAVHarness>;
struct HarnessNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
TYPED_TEST_SUITE(CloudSyncServersTest, Harnesses, HarnessNames);

TYPED_TEST(CloudSyncServersTest, SyncThenRerunFromTheIndex) {
  base::testing::TempDir tmp;
  const auto ctx = base::Context::Background();
  const std::string repo = (tmp.path() / "local").string();
  auto local = ombrel::simple::NewLocalBlobStore(repo);
  ombrel::simple::Manifest m;
  auto& dir = m.Dirs[""].emplace();
  std::vector<std::string> hashes;
  for (int i = 0; i < kBlobs; ++i) {
    const std::string content = "server blob " + std::to_string(i) + std::string(static_cast<size_t>(i) * 97, 'z');
    const std::string h = base::Sha256Hex(std::string_view(content));
    ASSERT_TRUE(local->Put(ctx, h, base::AsBytes(content)).ok());
    ombrel::simple::FileEntry f;
    f.ContentHash = h;
    dir.Files.push_back(f);
    hashes.push_back(h);
  }
  const std::string base = "sync-" + base::NewUUID().substr(0, 8);
  const std::string path = "cloud://7/" + base;
  auto run = [&](std::shared_ptr<cloudstore::testing::CountingBackend> b) {
    CachedCloudBlobStore store(std::make_unique<CloudBlobStore>(b, ""), cloud::RepoCacheDir(tmp.path().string(), path),
                               path);
    CloudSyncConfig cfg;
    cfg.LocalRepoPath = repo;
    auto out = SyncOMBRELToCloud(ctx, m, store, cfg);
    EXPECT_TRUE(store.CleanupBlobCache().ok());
    EXPECT_TRUE(store.Close().ok());
    return out;
  };

  auto first = std::make_shared<cloudstore::testing::CountingBackend>(TypeParam::Open(base));
  auto out = run(first);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.result.Uploaded, kBlobs);
  EXPECT_EQ(out.result.Skipped, 0);
  EXPECT_EQ(first->Calls("exists"), 0);  // the index rebuilt from the listing answers

  // Each blob lies at its key, byte for byte.
  auto check = TypeParam::Open(base);
  for (const auto& h : hashes) {
    auto got = check->Get(ctx, ombrel::simple::BlobKey(h));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, *local->Get(ctx, h));
  }
  (void)check->Close();

  auto second = std::make_shared<cloudstore::testing::CountingBackend>(TypeParam::Open(base));
  out = run(second);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.result.Skipped, kBlobs);
  EXPECT_EQ(out.result.Uploaded, 0);
  // Only the index's validation sample asks the backend; no blob does.
  EXPECT_EQ(second->Calls("exists"), static_cast<int>(CachedCloudBlobStore::kValidateSample));
  EXPECT_EQ(second->Calls("put"), 0);
  EXPECT_EQ(second->Calls("list"), 0);
}

}  // namespace
}  // namespace tarnel::cloudstore
