// The fixtures' real cloud servers as backends for the tests of this
// package: one harness per server type, each server started once for the
// test program on 127.0.0.1 (s3rver, sshd with a known-hosts file listing
// its host key, Apache with mod_dav). A server that cannot start throws from
// Open, failing the case. Tests only.
#pragma once

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/cloud/sftp.h"
#include "pkg/infra/cloud/webdav.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::cloudstore::testing {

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

}  // namespace tarnel::cloudstore::testing
