// Fuzz target: a JavaScript plugin's manifest.json. A manifest reads or
// fails with an error; one that reads is validated without failing.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/plugin/js_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::plugin;
  auto j = base::fuzz::ParseJson(data, size);
  if (!j) return 0;
  jsPluginManifest m;
  auto st = FromJson(*j, &m);
  if (!st.ok()) {
    base::fuzz::Check(!st.message().empty(), "a refused manifest says why");
    return 0;
  }
  auto valid = validateManifest(m);
  if (!valid.ok()) base::fuzz::Check(!valid.message().empty(), "an invalid manifest says why");
  return 0;
}
