// The backend contract on the S3 backend against the S3 server of the
// fixtures (s3rver on 127.0.0.1), started once for the program.
#include <gtest/gtest.h>

#include <stdexcept>

#include "pkg/infra/cloud/backend_contract.h"
#include "pkg/infra/cloud/s3.h"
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
  std::shared_ptr<Backend> OpenWithWrongCredentials(std::string* secret) {
    S3Config c = Config("");
    c.AccessKey = "NOT-A-KNOWN-KEY";
    *secret = c.SecretKey;
    auto b = NewS3Backend(c);
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
};

using BackendContractTypes = ::testing::Types<S3Harness>;

}  // namespace tarnel::cloud::testing

#include "pkg/infra/cloud/backend_contract_cases.h"
