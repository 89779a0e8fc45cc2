// The registry step against a real S3 server: the registry stored in a cloud
// repository keeps the fields other writers put there, and its snapshot
// count and newest snapshot come from the manifests the bucket holds.
#include <gtest/gtest.h>

#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/services/safety/testing/patrol_fixture.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::safety {
namespace {

class PatrolRegistryS3Test : public testing::PatrolFixture {};

TEST_F(PatrolRegistryS3Test, CloudRegistryKeepsItsFieldsAndCountsFromTheBucket) {
  base::testing::ScopedEnv internal{"TARNEL_ALLOW_INTERNAL_ENDPOINTS", "1"};  // the server is on loopback
  auto server = fixtures::StartS3Server();
  ASSERT_TRUE(server.ok()) << server.error().message();
  repository::CloudBackend b;
  b.Config = (*server)->BackendConfig();
  b.Type = b.Config.Type;
  b.Name = b.Config.Name;
  ASSERT_TRUE(clouds->Create(ctx, &b).ok());
  const std::string path = repository::FormatCloudPath(b.ID, "team/docs");
  auto src = AddSource("docs", {path});

  // What another writer stored, and two manifests of the source.
  auto real = cloud::NewBackendFactory();
  auto cfg = cloud::CloudConfigFromBackend(b, "team/docs");
  auto backend = real->Create(cfg, "");
  ASSERT_TRUE(backend.ok()) << backend.error().message();
  cloudstore::CloudBlobStore store(*backend, "");
  ombrel::simple::SourceRegistry stored;
  stored.CloudID = src.CloudID;
  stored.Settings = ombrel::simple::RegistrySettings{};
  stored.Settings->Schedule = "weekly";
  stored.Notes = {{path, 1'700'000'000'000'000, "kept", "", "ai", 1, "dev1", "me"}};
  ASSERT_TRUE(store.UploadSourceRegistry(ctx, stored).ok());
  for (const char* t : {"1700000000", "1700000100"}) {
    ASSERT_TRUE((*backend)
                    ->Put(ctx, ".tarnel-backup/manifests/" + src.CloudID + "/" + t + "_dev1.json.zst",
                          base::ByteView(reinterpret_cast<const uint8_t*>("m"), 1))
                    .ok());
  }

  auto d = Deps();
  d.backendFactory = real;
  svc = NewPatrolService(std::move(d));
  svc->syncSourceRegistries(ctx);

  auto reg = store.DownloadSourceRegistry(ctx, src.CloudID);
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->Name, "docs");
  EXPECT_EQ(reg->SnapshotCount, 2);
  EXPECT_EQ(reg->LastSnapshot, "2023-11-14T22:15:00Z");
  ASSERT_TRUE(reg->Settings.has_value());
  EXPECT_EQ(reg->Settings->Schedule, "weekly");
  ASSERT_EQ(reg->Notes.size(), 1u);
  EXPECT_EQ(reg->Notes[0].Content, "kept");
  (void)(*backend)->Close();
}

}  // namespace
}  // namespace tarnel::safety
