// Fuzz target: a paired server's /peer/repos answer, the receive
// repositories it offers. Any answer gives a list without failing: one
// entry for each object of its "repos" list.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/peer/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = base::fuzz::ParseJson(data, size);
  if (!j) return 0;
  const auto repos = tarnel::peerinfra::parseRemoteRepos(*j);
  size_t objects = 0;
  if (j->is_object()) {
    if (auto list = j->find("repos"); list != j->end() && list->is_array()) {
      for (const auto& e : *list) objects += e.is_object() ? 1 : 0;
    }
  }
  base::fuzz::Check(repos.size() == objects, "every offered repository is listed once");
  return 0;
}
