// The contract every cloud::Backend keeps, as one typed suite whose gtest
// suites are named "BackendContract/<name>" (ctest runs one per backend).
// A test program declares its harnesses, then includes
// backend_contract_cases.h:
//
//   struct Harness {
//     static constexpr const char* kName = "s3";
//     static BackendTraits Traits();
//     // A backend over the harness's one store, under `basePath`; backends
//     // opened with different base paths see one another's objects.
//     std::shared_ptr<Backend> Open(const std::string& basePath);
//     // With credentials the service refuses, and the secret they carry
//     // (only called when Traits().credentials); a backend that signs in
//     // when it is built answers the refusal here.
//     base::Result<std::shared_ptr<Backend>> OpenWithWrongCredentials(std::string* secret);
//   };
//   namespace tarnel::cloud::testing {
//   using BackendContractTypes = ::testing::Types<Harness, ...>;
//   }
//   #include "pkg/infra/cloud/testing/backend_contract_cases.h"
//
// A harness object lives for one test; each test works under a base path
// of its own. What the backends' rules let differ is in BackendTraits; a
// case is skipped only where the traits say it does not apply. Tests only.
#pragma once

#include <string>

namespace tarnel::cloud::testing {
struct BackendTraits {
  // Listings reach one level below the prefix, with folders as entries
  // ending in "/"; otherwise every object at any depth (or two levels, see
  // below).
  bool oneLevelListing = false;
  // Listings answer the objects directly below the prefix and directly
  // below its sub-folders, and no folders.
  bool twoLevelListing = false;
  // Recursive listings answer every folder below the prefix too, as an
  // entry ending in "/".
  bool folderEntries = false;
  // Listing a prefix under which nothing exists fails instead of answering
  // an empty list.
  bool missingPrefixFails = false;
  // A fragment of the text of Get for a missing key.
  std::string missingKeyText = "not found";
  // Head answers the object's real modification time (else 0).
  bool hasTimes = true;
  // There is a transfer in flight that a cancelled context can end.
  bool cancellable = true;
  // There are credentials that the service can refuse, and the fragment the
  // refusal's text holds.
  bool credentials = true;
  std::string refusedCredentialsText;
  // The backend takes only the keys of the repository layout (blob keys and
  // the keys below the metadata folder) and offers no ranges: the cases
  // then name every object below ".tarnel-backup/" and expect
  // ErrRangeNotSupported from GetRange.
  bool layoutKeysOnly = false;
  // Backends opened on nested base paths see one another's objects (not so
  // where every base path is a repository of its own).
  bool nestedBasePaths = true;
};

struct BackendContractNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
}  // namespace tarnel::cloud::testing
