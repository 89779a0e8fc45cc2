// The backend contract on the backends of real servers, each started once
// for the program on 127.0.0.1 by the fixtures: the S3 backend against
// s3rver, the SFTP backend against sshd, the WebDAV backend against Apache.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/cloud/sftp.h"
#include "pkg/infra/cloud/testing/backend_contract.h"
#include "pkg/infra/cloud/webdav.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::cloud::testing {

struct S3Harness {
  static constexpr const char* kName = "s3";
  static BackendTraits Traits() {
    BackendTraits t;
    t.missingKeyText = "NoSuchKey";
    t.refusedCredentialsText = "InvalidAccessKeyId";
    return t;
  }
  // The one server of the program; a server that cannot start fails every
  // case.
  static fixtures::S3Server& Server() {
    static base::Result<std::unique_ptr<fixtures::S3Server>> server = fixtures::StartS3Server();
    if (!server.ok()) throw std::runtime_error(server.error().message());
    return **server;
  }
  S3Config Config(const std::string& basePath) {
    auto& s = Server();
    return S3Config{s.endpoint(), s.region(), s.bucket(), s.accessKey(), s.secretKey(), basePath, "contract", "", 0};
  }
  std::shared_ptr<Backend> Open(const std::string& basePath) {
    auto b = NewS3Backend(Config(basePath));
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
  base::Result<std::shared_ptr<Backend>> OpenWithWrongCredentials(std::string* secret) {
    S3Config c = Config("");
    c.AccessKey = "NOT-A-KNOWN-KEY";
    *secret = c.SecretKey;
    auto b = NewS3Backend(c);
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return std::shared_ptr<Backend>(*b);
  }
};

// Each case's backend trusts the server through a known-hosts file of its
// own that lists the fixture's host key.
struct SFTPHarness {
  static constexpr const char* kName = "sftp";
  static BackendTraits Traits() {
    BackendTraits t;
    t.oneLevelListing = true;
    t.missingKeyText = "not found";
    t.refusedCredentialsText = "unable to authenticate";
    return t;
  }
  static fixtures::SSHDServer& Server() {
    static base::Result<std::unique_ptr<fixtures::SSHDServer>> server = fixtures::StartSSHD();
    if (!server.ok()) throw std::runtime_error(server.error().message());
    return **server;
  }
  SFTPHarness() {
    auto& s = Server();
    std::ofstream(knownHosts()) << "[" << s.host() << "]:" << s.port() << " " << s.hostKeyPublic() << "\n";
  }
  std::string knownHosts() const { return (dir.path() / "known_hosts").string(); }
  SFTPDeps Deps() const {
    SFTPDeps d;
    d.knownHostsFile = knownHosts();
    return d;
  }
  std::shared_ptr<Backend> Open(const std::string& basePath) {
    auto& s = Server();
    auto b = NewSFTPBackend(s.host(), s.port(), s.keyUser(), "", s.privateKey(), s.root() + "/" + basePath, "contract",
                            Deps());
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
  base::Result<std::shared_ptr<Backend>> OpenWithWrongCredentials(std::string* secret) {
    auto& s = Server();
    *secret = "not-the-password-" + s.password();
    const std::string user = s.hasPasswordLogin() ? s.passwordUser() : s.keyUser();
    auto b = NewSFTPBackend(s.host(), s.port(), user, *secret, "", s.root(), "contract", Deps());
    if (!b.ok()) return b.error();
    return std::shared_ptr<Backend>(*b);
  }
  base::testing::TempDir dir{"tarnel-sftp-contract"};
};

// The real time, on which every wait passes at once.
class passingClock : public base::Clock {
 public:
  base::Time Now() const override { return base::Now(); }
  bool Sleep(const base::Context& ctx, base::Duration) override { return !ctx.Done(); }
};

// The base folder of each case is made on the server first: the backend
// never makes it.
struct WebDAVHarness {
  static constexpr const char* kName = "webdav";
  static BackendTraits Traits() {
    BackendTraits t;
    t.twoLevelListing = true;
    t.missingKeyText = "not found";
    t.refusedCredentialsText = "401 Unauthorized";
    return t;
  }
  static fixtures::WebDAVServer& Server() {
    static base::Result<std::unique_ptr<fixtures::WebDAVServer>> server = fixtures::StartWebDAV();
    if (!server.ok()) throw std::runtime_error(server.error().message());
    return **server;
  }
  static WebDAVDeps Deps() {
    WebDAVDeps d;
    RetryPolicy quick = DefaultRetryPolicy();
    quick.BaseDelay = std::chrono::milliseconds(1);
    quick.MaxDelay = std::chrono::milliseconds(4);
    d.retry = quick;
    return d;
  }
  std::shared_ptr<Backend> Open(const std::string& basePath) {
    auto& s = Server();
    if (auto st = s.MakeFolder(basePath); !st.ok()) throw std::runtime_error(st.message());
    auto b = NewWebDAVBackend(s.url(), s.user(), s.password(), basePath, "contract", false, Deps());
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
  base::Result<std::shared_ptr<Backend>> OpenWithWrongCredentials(std::string* secret) {
    auto& s = Server();
    *secret = "not-the-password-" + s.password();
    // The refusals open the backend's authentication breaker, whose waits
    // (30 s each) are not what the case checks: on this clock they pass at once.
    WebDAVDeps deps = Deps();
    deps.clock = std::make_shared<passingClock>();
    auto b = NewWebDAVBackend(s.url(), s.user(), *secret, "", "contract", false, deps);
    if (!b.ok()) return b.error();
    return std::shared_ptr<Backend>(*b);
  }
};

using BackendContractTypes = ::testing::Types<S3Harness, SFTPHarness, WebDAVHarness>;

}  // namespace tarnel::cloud::testing

#include "pkg/infra/cloud/testing/backend_contract_cases.h"
