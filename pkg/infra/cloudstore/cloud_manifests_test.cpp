// The read side of the cloud store over the in-memory backend, in both of
// its listing depths: every object under a prefix (S3) and one folder level
// with folder entries (SFTP).
#include <gtest/gtest.h>

#include <fstream>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"

namespace tarnel::cloudstore {
namespace {

using ombrel::simple::Manifest;

class CloudManifests : public ::testing::TestWithParam<bool> {
 protected:
  CloudManifests() : backend(std::make_shared<cloud::testing::FakeBackend>()) { backend->oneLevelListing = GetParam(); }

  // The bytes the engine's manifest writer stores for a manifest of this
  // second and source path (QZR1 envelope; QVM1 inside when a key is given).
  std::string ManifestBytes(int64_t seconds, const std::string& source_path, base::ByteView key = {}) {
    auto m = ombrel::simple::NewManifest(42, "d1/42", "docs", source_path, "d1");
    m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
    ombrel::simple::FileEntry e;
    e.Name = "a.txt";
    e.Size = 1;
    e.ContentHash = std::string(64, 'a');
    e.Mtime = "2024-01-02T03:04:05Z";
    m->AddFile(e);
    auto path = ombrel::simple::SaveManifestWithKey((tmp.path() / std::to_string(++saved)).string(), *m, key);
    EXPECT_TRUE(path.ok()) << (path.ok() ? "" : path.error().message());
    return base::testing::ReadFileText(*path);
  }

  std::string RegistryBytes(const std::string& cloud_id, const std::string& name) {
    ombrel::simple::SourceRegistry reg;
    reg.CloudID = cloud_id;
    reg.Name = name;
    reg.Path = "/src/" + name;
    auto b = ombrel::simple::EncodeSourceRegistry(reg);
    EXPECT_TRUE(b.ok());
    return std::string(b->begin(), b->end());
  }

  CloudBlobStore Store(const std::string& prefix = "") { return CloudBlobStore(backend, prefix); }

  base::Context ctx = base::Context::Background();
  base::testing::TempDir tmp{"cloudstore"};
  int saved = 0;
  std::shared_ptr<cloud::testing::FakeBackend> backend;
};

TEST_P(CloudManifests, SidecarsAndAliveIndexesAreNotManifests) {
  const std::string dir = "repo/.tarnel-backup/manifests/d1/42/";
  const std::string manifest = ManifestBytes(1000, "/src/docs");
  backend->SetObject(dir + "1000_d1.alive.json.zst", manifest);  // decodable, still never a manifest
  backend->SetObject(dir + "1000_d1.json.zst", manifest);
  backend->SetObject(dir + "1000_d1.json.zst.sha256", "0000");
  auto store = Store("repo/");

  auto ts = store.ListManifestTimestamps(ctx, "d1/42");
  ASSERT_TRUE(ts.ok()) << ts.error().message();
  EXPECT_EQ(*ts, std::vector<std::string>{"1970-01-01T00:16:40Z"});

  auto all = store.ListManifests(ctx, "d1/42");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->SourcePath, "/src/docs");
  EXPECT_EQ((*all)[0]->FilePath, "");

  const int getsBefore = backend->Calls("get");
  auto latest = store.DownloadLatestManifest(ctx, "d1/42");
  ASSERT_TRUE(latest.ok() && *latest);
  EXPECT_EQ((*latest)->Timestamp, "1970-01-01T00:16:40Z");
  EXPECT_EQ(backend->Calls("get"), getsBefore + 1);  // the alive index was never fetched
  EXPECT_EQ(*backend->Object(dir + "1000_d1.json.zst"), manifest);

  auto byTime = store.DownloadManifestByTimestamp(ctx, "d1/42", 1000);
  ASSERT_TRUE(byTime.ok() && *byTime);
  EXPECT_EQ((*byTime)->SourcePath, "/src/docs");
  auto missing = store.DownloadManifestByTimestamp(ctx, "d1/42", 999);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

TEST_P(CloudManifests, LatestIsTheGreatestNameTimeAboveZero) {
  const std::string dir = ".tarnel-backup/manifests/d1/42/";
  backend->SetObject(dir + "1000_a.json.zst", ManifestBytes(1000, "/older"));
  backend->SetObject(dir + "1005_b.json", ManifestBytes(1005, "/newer"));
  backend->SetObject(dir + "notime_c.json.zst", ManifestBytes(2000, "/no-number"));
  backend->SetObject(dir + "0_d.json.zst", ManifestBytes(3000, "/zero"));
  auto store = Store();

  auto latest = store.DownloadLatestManifest(ctx, "d1/42");
  ASSERT_TRUE(latest.ok() && *latest);
  EXPECT_EQ((*latest)->SourcePath, "/newer");

  auto ts = store.ListManifestTimestamps(ctx, "d1/42");
  ASSERT_TRUE(ts.ok());
  // Listing order, not sorted; names without a time skipped.
  EXPECT_EQ(*ts, (std::vector<std::string>{"1970-01-01T00:00:00Z", "1970-01-01T00:16:40Z", "1970-01-01T00:16:45Z"}));

  // The manifest time comes from the name; a same-second match on another
  // device of the same source is the first in listing order.
  backend->SetObject(dir + "1005_a.json.zst", ManifestBytes(1005, "/same-second"));
  auto byTime = store.DownloadManifestByTimestamp(ctx, "d1/42", 1005);
  ASSERT_TRUE(byTime.ok() && *byTime);
  EXPECT_EQ((*byTime)->SourcePath, "/same-second");
}

TEST_P(CloudManifests, EmptyFolderHasNoManifestAndNoError) {
  backend->SetObject(".tarnel-backup/manifests/d1/42/1000_d1.json.zst.sha256", "x");
  auto store = Store();
  auto latest = store.DownloadLatestManifest(ctx, "d1/42");
  ASSERT_TRUE(latest.ok());
  EXPECT_FALSE(*latest);
  auto ts = store.ListManifestTimestamps(ctx, "d1/42");
  ASSERT_TRUE(ts.ok());
  EXPECT_TRUE(ts->empty());
  auto none = store.ListManifests(ctx, "other/1");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(CloudManifests, CompressedAndEncryptedObjectsDecode) {
  const std::string dir = ".tarnel-backup/manifests/d1/42/";
  // A copy without its envelope, compressed once more as a whole.
  auto m = ombrel::simple::NewManifest(42, "d1/42", "docs", "/zstd", "d1");
  m->Timestamp = "1970-01-01T00:16:40Z";
  std::string json = ombrel::simple::MarshalManifest(*m);
  auto z = ombrel::compress::SharedManifestZstd()->Compress(
      base::ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  ASSERT_TRUE(z.ok());
  backend->SetObject(dir + "1000_d1.json.zst", std::string(z->begin(), z->end()));
  // An encrypted manifest, opened through the process-wide hook.
  const base::Bytes key(32, 7);
  backend->SetObject(dir + "2000_d1.json.zst", ManifestBytes(2000, "/sealed", key));
  ombrel::simple::SetManifestDecryptHook(
      [key](base::ByteView data) { return ombrel::crypto::DecryptManifest(data, key); });
  auto store = Store();
  auto all = store.ListManifests(ctx, "d1/42");
  ombrel::simple::SetManifestDecryptHook(nullptr);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]->SourcePath, "/zstd");
  EXPECT_EQ((*all)[1]->SourcePath, "/sealed");

  // Without the hook the sealed one is skipped, the other still loads.
  auto without = store.ListManifests(ctx, "d1/42");
  ASSERT_TRUE(without.ok());
  ASSERT_EQ(without->size(), 1u);
  EXPECT_EQ((*without)[0]->SourcePath, "/zstd");
}

TEST_P(CloudManifests, ObjectsThatFailAreSkippedByTheFullListing) {
  const std::string dir = ".tarnel-backup/manifests/d1/42/";
  backend->SetObject(dir + "1000_d1.json.zst", ManifestBytes(1000, "/good"));
  backend->SetObject(dir + "1001_d1.json.zst", "QZR1 truncated");
  backend->SetObject(dir + "1002_d1.json.zst", std::string("\x28\xb5\x2f\xfd garbage", 12));
  backend->SetObject(dir + "1003_d1.json.zst", ManifestBytes(1003, "/unreachable"));
  backend->Fail("get", dir + "1003_d1.json.zst", "connection reset");
  auto store = Store();
  auto all = store.ListManifests(ctx, "d1/42");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->SourcePath, "/good");

  // The single downloads report their failures.
  auto latest = store.DownloadLatestManifest(ctx, "d1/42");
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().message(), "download latest manifest: connection reset");
  auto corrupt = store.DownloadManifestByTimestamp(ctx, "d1/42", 1002);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().message().rfind("decompress manifest by timestamp: ", 0), 0u) << corrupt.error().message();
}

TEST_P(CloudManifests, ListingFailuresNameTheOperation) {
  backend->Fail("list", "", "i/o timeout");
  auto store = Store();
  struct Case {
    std::string want;
    std::optional<base::Error> got;
  };
  auto errOf = [](auto r) { return r.ok() ? std::nullopt : std::optional<base::Error>(r.error()); };
  std::vector<Case> cases = {
      {"list manifest timestamps: i/o timeout", errOf(store.ListManifestTimestamps(ctx, "d1/42"))},
      {"list manifests: i/o timeout", errOf(store.ListManifests(ctx, "d1/42"))},
      {"list manifests for latest: i/o timeout", errOf(store.DownloadLatestManifest(ctx, "d1/42"))},
      {"list manifests for timestamp: i/o timeout", errOf(store.DownloadManifestByTimestamp(ctx, "d1/42", 1))},
      {"list source registries: i/o timeout", errOf(store.ListSourceRegistries(ctx))},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.want;
    EXPECT_EQ(c.got->message(), c.want);
  }
}

TEST_P(CloudManifests, RegistriesFirstOfEachCloudIDAndFailuresBeside) {
  const std::string dir = "repo/.tarnel-backup/manifests/_sources/";
  backend->SetObject(dir + "d1_1.json.zst", RegistryBytes("d1/1", "one"));
  backend->SetObject(dir + "d1_2.json.zst", RegistryBytes("d1/2", "two"));
  backend->SetObject(dir + "d1_2b.json.zst", RegistryBytes("d1/2", "two again"));
  backend->SetObject(dir + "d1_3.json.zst", "not a registry");
  backend->SetObject(dir + "d1_4.json.zst", RegistryBytes("d1/4", "four"));
  backend->SetObject(dir + "d1_5.json.zst", RegistryBytes("d1/5", "five"));
  backend->SetObject(dir + "d1_6.json.zst", RegistryBytes("d1/6", "six"));
  backend->Fail("get", dir + "d1_6.json.zst", "EOF");
  backend->SetObject(dir + "deeper/d1_7.json.zst", RegistryBytes("d1/7", "seven"));
  backend->SetObject(dir + "d1_8.json", RegistryBytes("d1/8", "eight"));
  auto store = Store("repo/");
  auto list = store.ListSourceRegistries(ctx);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  for (const auto& r : list->registries) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "four", "five"}));
  ASSERT_TRUE(list->err.has_value());
  EXPECT_EQ(list->err->message().rfind("2 source registries failed to load: ", 0), 0u) << list->err->message();
  const auto* failures = base::As<ombrel::simple::SourceRegistryLoadError>(*list->err);
  ASSERT_NE(failures, nullptr);
  ASSERT_EQ(failures->Failures.size(), 2u);
  EXPECT_EQ(failures->Failures[0].CloudID, "d1_3");
  EXPECT_EQ(failures->Failures[0].Path, dir + "d1_3.json.zst");
  EXPECT_EQ(failures->Failures[1].CloudID, "d1_6");
  EXPECT_EQ(failures->Failures[1].Err.message(), "download: EOF");

  backend->ClearFailures();
  backend->SetObject(dir + "d1_3.json.zst", RegistryBytes("d1/3", "three"));
  auto clean = store.ListSourceRegistries(ctx);
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(clean->err.has_value());
  EXPECT_EQ(clean->registries.size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(ListingDepth, CloudManifests, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("OneLevel") : std::string("Deep"); });

}  // namespace
}  // namespace tarnel::cloudstore
