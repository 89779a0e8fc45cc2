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
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/cloud/sftp.h"
#include "pkg/infra/cloud/webdav.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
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
    auto b = cloud::NewS3Backend(
        cloud::S3Config{s.endpoint(), s.region(), s.bucket(), s.accessKey(), s.secretKey(), basePath, "layout", "", 0});
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
};
[[maybe_unused]] const bool kS3Layout = testing::RegisterCloudStoreLayout<S3Harness>();

// The backend trusts the server through a known-hosts file that lists the
// fixture's host key.
struct SFTPHarness {
  static constexpr const char* kName = "sftp";
  static fixtures::SSHDServer& Server() {
    static base::Result<std::unique_ptr<fixtures::SSHDServer>> server = fixtures::StartSSHD();
    if (!server.ok()) throw std::runtime_error(server.error().message());
    return **server;
  }
  static std::string KnownHosts() {
    static base::testing::TempDir dir("tarnel-sftp-layout");
    static const std::string path = [] {
      auto& s = Server();
      const std::string p = (dir.path() / "known_hosts").string();
      std::ofstream(p) << "[" << s.host() << "]:" << s.port() << " " << s.hostKeyPublic() << "\n";
      return p;
    }();
    return path;
  }
  static std::shared_ptr<cloud::Backend> Open(const std::string& basePath) {
    auto& s = Server();
    cloud::SFTPDeps d;
    d.knownHostsFile = KnownHosts();
    auto b = cloud::NewSFTPBackend(s.host(), s.port(), s.keyUser(), "", s.privateKey(), s.root() + "/" + basePath,
                                   "layout", d);
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
};
[[maybe_unused]] const bool kSFTPLayout = testing::RegisterCloudStoreLayout<SFTPHarness>();

// The base folder is made on the server first: the backend never makes it.
struct WebDAVHarness {
  static constexpr const char* kName = "webdav";
  static fixtures::WebDAVServer& Server() {
    static base::Result<std::unique_ptr<fixtures::WebDAVServer>> server = fixtures::StartWebDAV();
    if (!server.ok()) throw std::runtime_error(server.error().message());
    return **server;
  }
  static std::shared_ptr<cloud::Backend> Open(const std::string& basePath) {
    auto& s = Server();
    if (auto st = s.MakeFolder(basePath); !st.ok()) throw std::runtime_error(st.message());
    auto b = cloud::NewWebDAVBackend(s.url(), s.user(), s.password(), basePath, "layout", false, {});
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
};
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
