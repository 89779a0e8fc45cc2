// Fuzz target: the configuration vault's payload as it reads once opened
// (the sealing itself is the cipher's, checked by its own tests): the
// snapshot, each cloud backend's credentials and the repository keys. What
// reads holds credentials that are JSON objects without their id, and only
// keys that decoded to bytes.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/services/safety/cross_repo_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::safety;
  auto v = decodeVaultPayload(base::fuzz::Text(data, size));
  if (!v.ok()) {
    base::fuzz::Check(v.error().message().rfind("parse vault payload: ", 0) == 0, "a refused payload says why");
    return 0;
  }
  for (const auto& [id, creds] : v->CloudCredentials) {
    auto j = base::JsonParse(base::AsString(creds.view()));
    base::fuzz::Check(j.ok() && j->is_object() && !j->contains("id"), "credentials are an object without the id");
  }
  for (const auto& k : v->Keys) base::fuzz::Check(!k.MasterKey.view().empty(), "every key holds bytes");
  return 0;
}
