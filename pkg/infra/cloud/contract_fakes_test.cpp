// The backend contract on the OAuth2 backends, each against the local fake
// of its service's wire format (tests/fixtures/cloud_fakes.h), started once
// for the program on 127.0.0.1.
#include <gtest/gtest.h>

#include <stdexcept>

#include "pkg/infra/cloud/dropbox.h"
#include "pkg/infra/cloud/gdrive.h"
#include "pkg/infra/cloud/onedrive.h"
#include "pkg/infra/cloud/providers.h"
#include "pkg/infra/cloud/testing/backend_contract.h"
#include "pkg/infra/cloud/testing/oauth2_fakes.h"

namespace tarnel::cloud::testing {

// OneDriveHarness opens backends with good and with bad tokens through the same Fake<>
// instantiation, so both kinds talk to one running service.
struct OneDriveHarness {
  static constexpr const char* kName = "onedrive";
  static BackendTraits Traits() {
    BackendTraits t;
    t.folderEntries = true;
    // This is the OAuth2 error code for a refresh token the token endpoint does not accept, so the
    // refusal is expected from the refresh and not from a file request.
    t.refusedCredentialsText = "invalid_grant";
    return t;
  }
  std::shared_ptr<Backend> Open(const std::string& basePath) {
    auto& f = Fake<fixtures::StartOneDriveFake>();
    // Each Open asks the fake for tokens of its own, so the backends of two cases do not share a
    // token set.
    auto t = f.Issue();
    return NewOneDriveBackend("", f.clientID(), "", t.access, t.refresh, t.expiry, basePath, "contract",
                              FakeDeps(f, "onedrive"));
  }
  // Building the backend reports no refusal here: the Result always holds a backend, and the bad
  // tokens can only show once a case uses it. The refresh token is also handed out through secret,
  // for the caller to compare against.
  base::Result<std::shared_ptr<Backend>> OpenWithWrongCredentials(std::string* secret) {
    auto& f = Fake<fixtures::StartOneDriveFake>();
    *secret = "rt-not-issued-by-the-service";
    return std::shared_ptr<Backend>(
        NewOneDriveBackend("", f.clientID(), "", "at-not-issued", *secret, 0, "", "contract", FakeDeps(f, "onedrive")));
  }
};

struct GoogleDriveHarness {
  static constexpr const char* kName = "googledrive";
  static BackendTraits Traits() {
    BackendTraits t;
    t.missingPrefixFails = true;
    t.refusedCredentialsText = "invalid_grant";
    return t;
  }
  std::shared_ptr<Backend> Open(const std::string& basePath) {
    auto& f = Fake<fixtures::StartGoogleDriveFake>();
    auto t = f.Issue();
    return NewGoogleDriveBackend("", f.clientID(), f.clientSecret(), t.access, t.refresh, t.expiry, basePath,
                                 "contract", FakeDeps(f, "googledrive"));
  }
  base::Result<std::shared_ptr<Backend>> OpenWithWrongCredentials(std::string* secret) {
    auto& f = Fake<fixtures::StartGoogleDriveFake>();
    *secret = "rt-not-issued-by-the-service";
    // Only the two tokens are wrong. The client ID and client secret are the fake's own, so a
    // refusal is about the tokens and not about the client.
    return std::shared_ptr<Backend>(NewGoogleDriveBackend("", f.clientID(), f.clientSecret(), "at-not-issued", *secret,
                                                          0, "", "contract", FakeDeps(f, "googledrive")));
  }
};

struct DropboxHarness {
  static constexpr const char* kName = "dropbox";
  static BackendTraits Traits() {
    BackendTraits t;
    // DropboxBackend::List reads a folder and its direct subfolders and leaves out what lies
    // deeper, which is the behaviour declared here.
    t.twoLevelListing = true;
    t.refusedCredentialsText = "invalid_grant";
    return t;
  }
  std::shared_ptr<Backend> Open(const std::string& basePath) {
    auto& f = Fake<fixtures::StartDropboxFake>();
    auto t = f.Issue();
    return NewDropboxBackend(f.clientID(), "", t.access, t.refresh, t.expiry, basePath, "contract",
                             FakeDeps(f, "dropbox"));
  }
  base::Result<std::shared_ptr<Backend>> OpenWithWrongCredentials(std::string* secret) {
    auto& f = Fake<fixtures::StartDropboxFake>();
    *secret = "rt-not-issued-by-the-service";
    return std::shared_ptr<Backend>(
        NewDropboxBackend(f.clientID(), "", "at-not-issued", *secret, 0, "", "contract", FakeDeps(f, "dropbox")));
  }
};

using BackendContractTypes = ::testing::Types<DropboxHarness, OneDriveHarness, GoogleDriveHarness>;

}  // namespace tarnel::cloud::testing

#include "pkg/infra/cloud/testing/backend_contract_cases.h"

// The whole repository layout through the cloud blob store on each.
#include "pkg/infra/cloudstore/testing/cloud_store_layout.h"

namespace tarnel::cloud::testing {
namespace {

// Adapts a contract harness to the layout suite by offering Open as a static function. The
// temporary H dies on return, which is fine because these harnesses have no data members that the
// backend could depend on.
template <class H>
struct LayoutHarness {
  static constexpr const char* kName = H::kName;
  static std::shared_ptr<Backend> Open(const std::string& basePath) { return H().Open(basePath); }
};
// The call is a global's initializer so that the tests are registered before the test run starts.
// Nothing reads the bool, hence maybe_unused.
[[maybe_unused]] const bool kDropboxLayout =
    cloudstore::testing::RegisterCloudStoreLayout<LayoutHarness<DropboxHarness>>();
[[maybe_unused]] const bool kOneDriveLayout =
    cloudstore::testing::RegisterCloudStoreLayout<LayoutHarness<OneDriveHarness>>();
[[maybe_unused]] const bool kGoogleDriveLayout =
    cloudstore::testing::RegisterCloudStoreLayout<LayoutHarness<GoogleDriveHarness>>();

}  // namespace
}  // namespace tarnel::cloud::testing
