// Fuzz target: the collection's own records that a later run (or a run
// after a crash) reads back: the GC directives of a cloud backend and the
// pending manifest removals. What reads writes a text that reads to the
// same value; what does not read is an error, never an empty success (an
// empty list would drop work that must still be done).
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/retention/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::retention;
  const auto text = base::fuzz::Text(data, size);
  if (auto d = parseGCDirective(text); d.ok()) {
    auto back = parseGCDirective(encodeGCDirective(*d));
    base::fuzz::Check(back.ok(), "a written directive reads");
    base::fuzz::Check(back->Version == d->Version && back->CloudID == d->CloudID && back->Entries == d->Entries,
                      "a directive keeps its value through writing");
  } else {
    base::fuzz::Check(!d.error().message().empty(), "a refused directive says why");
  }
  if (auto p = parsePendingRemovals(text); p.ok()) {
    auto back = parsePendingRemovals(encodePendingRemovals(*p));
    base::fuzz::Check(back.ok() && *back == *p, "pending removals keep their value through writing");
  } else {
    base::fuzz::Check(p.error().message().rfind("parse pending removals", 0) == 0, "a refused list says why");
  }
  return 0;
}
