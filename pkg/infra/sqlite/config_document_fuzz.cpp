// Fuzz target: the configuration document, the mirror of this server's
// configuration that a reinstall or another machine reads back. A document
// that reads writes a form that reads to the same document.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/sqlite/config_mirror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::sqlite;
  (void)base::fuzz::TextRoundTrip(base::fuzz::Text(data, size), ParseConfigDocument, EncodeConfigDocument,
                                  "a document keeps its value through writing");
  return 0;
}
