// The cloud blob store on the S3 server of the fixtures (s3rver on
// 127.0.0.1), started once for the program: the whole repository layout,
// and the engine's blob-store contract.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "ombrel-core/simple/testing/blob_store_contract.h"
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/cloudstore/testing/cloud_store_layout.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::cloudstore {
namespace {

struct S3Harness {
  static constexpr const char* kName = "s3";
  // The one server of the program; a server that cannot start fails every
  // case.
  static fixtures::S3Server& Server() {
    static base::Result<std::unique_ptr<fixtures::S3Server>> server = fixtures::StartS3Server();
    if (!server.ok()) throw std::runtime_error(server.error().message());
    return **server;
  }
  static std::shared_ptr<cloud::Backend> Open(const std::string& basePath) {
    auto& s = Server();
    auto b = cloud::NewS3Backend(cloud::S3Config{s.endpoint(), s.region(), s.bucket(), s.accessKey(), s.secretKey(),
                                                 basePath, "layout", "", 0});
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
};
[[maybe_unused]] const bool kS3Layout = testing::RegisterCloudStoreLayout<S3Harness>();

// The contract kind: one base path per folder root, so that two stores
// over one root see the same objects.
struct S3StoreKind {
  static std::shared_ptr<ombrel::simple::SimpleBlobStore> Open(const std::string& root) {
    const std::string base = "contract/" + std::filesystem::path(root).filename().string();
    return std::make_shared<CloudBlobStore>(S3Harness::Open(base), "");
  }
  static ombrel::simple::testing::BlobStoreTraits Traits() {
    ombrel::simple::testing::BlobStoreTraits t;
    t.putUploadsAgain = true;
    t.streamErrorPrefix = "read blob stream: ";
    return t;
  }
};
[[maybe_unused]] const bool kS3Contract = ombrel::simple::testing::RegisterBlobStoreContract<S3StoreKind>("CloudS3");

}  // namespace
}  // namespace tarnel::cloudstore
