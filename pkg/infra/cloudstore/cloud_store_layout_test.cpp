// The cloud blob store on the real servers of the fixtures, each started
// once for the program on 127.0.0.1: s3rver (S3), sshd (SFTP, listings one
// level deep) and Apache with mod_dav (WebDAV). The whole repository layout
// on each, and the engine's blob-store contract on S3 and SFTP.
#include "pkg/infra/cloudstore/testing/cloud_store_layout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ombrel-core/simple/testing/blob_store_contract.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/cloudstore/testing/server_harnesses.h"

namespace tarnel::cloudstore {
namespace {

using testing::S3Harness;
using testing::SFTPHarness;
using testing::WebDAVHarness;

[[maybe_unused]] const bool kS3Layout = testing::RegisterCloudStoreLayout<S3Harness>();
[[maybe_unused]] const bool kSFTPLayout = testing::RegisterCloudStoreLayout<SFTPHarness>();
[[maybe_unused]] const bool kWebDAVLayout = testing::RegisterCloudStoreLayout<WebDAVHarness>();

// The contract kinds: one base path per folder root, so that two stores
// over one root see the same objects.
template <class Harness>
struct StoreKind {
  static std::shared_ptr<ombrel::simple::SimpleBlobStore> Open(const std::string& root) {
    const std::string base = "contract-" + std::filesystem::path(root).filename().string();
    return std::make_shared<CloudBlobStore>(Harness::Open(base), "");
  }
  static ombrel::simple::testing::BlobStoreTraits Traits() {
    ombrel::simple::testing::BlobStoreTraits t;
    t.putUploadsAgain = true;
    t.streamErrorPrefix = "read blob stream: ";
    return t;
  }
};
[[maybe_unused]] const bool kS3Contract =
    ombrel::simple::testing::RegisterBlobStoreContract<StoreKind<S3Harness>>("CloudS3");
[[maybe_unused]] const bool kSFTPContract =
    ombrel::simple::testing::RegisterBlobStoreContract<StoreKind<SFTPHarness>>("CloudSFTP");

}  // namespace
}  // namespace tarnel::cloudstore
