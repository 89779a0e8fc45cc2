// The backend contract on the shared in-memory fake, in both listing modes,
// so that every service test using the fake runs on a backend that keeps it.
#include <gtest/gtest.h>

#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/cloud/testing/backend_contract.h"

namespace tarnel::cloud::testing {

template <bool OneLevel>
struct FakeHarness {
  static constexpr const char* kName = OneLevel ? "fake_onelevel" : "fake";
  static BackendTraits Traits() {
    BackendTraits t;
    t.oneLevelListing = OneLevel;
    t.missingKeyText = "not found";
    t.hasTimes = false;     // the fake keeps no times
    t.cancellable = false;  // nothing is in flight
    t.credentials = false;  // nothing to sign in with
    return t;
  }
  std::shared_ptr<Backend> Open(const std::string& basePath) {
    auto b = std::make_shared<FakeBackend>(store, basePath);
    b->oneLevelListing = OneLevel;
    return b;
  }
  base::Result<std::shared_ptr<Backend>> OpenWithWrongCredentials(std::string*) {
    return base::Error("the fake has no credentials");
  }
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
};

using BackendContractTypes = ::testing::Types<FakeHarness<false>, FakeHarness<true>>;

}  // namespace tarnel::cloud::testing

#include "pkg/infra/cloud/testing/backend_contract_cases.h"
