// Fuzz target: the server's answers as the client decodes and prints them.
// An object answer decodes to an object (null to an empty one), a list
// answer to a list of objects, or to an error; every value prints without
// a control character but line feed and tab reaching the terminal.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/cli/api.h"
#include "pkg/cli/output.h"

namespace {

void cliPrintAll(const base::Json& v, int depth) {
  const std::string shown = tarnel::cli::escapeControls(tarnel::cli::formatValue(&v));
  for (char c : shown) {
    const auto u = static_cast<unsigned char>(c);
    base::fuzz::Check((u >= 0x20 || c == '\n' || c == '\t') && u != 0x7f, "no control character is printed");
  }
  (void)tarnel::cli::padCell(shown, 24);
  (void)tarnel::cli::formatBytes(tarnel::cli::toInt64(&v));
  (void)tarnel::cli::formatTime(tarnel::cli::toInt64(&v));
  (void)tarnel::cli::toFloat64(&v);
  if (depth > 8 || !v.is_structured()) return;
  for (const auto& e : v) cliPrintAll(e, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::cli;
  const auto text = base::fuzz::Text(data, size);
  if (auto o = decodeObject(text); o.ok()) {
    base::fuzz::Check(o->is_object(), "an object answer decodes to an object");
    (void)encodeSorted(*o);
    cliPrintAll(*o, 0);
  }
  if (auto l = decodeObjectList(text); l.ok()) {
    base::fuzz::Check(l->is_array(), "a list answer decodes to a list");
    for (const auto& e : *l) base::fuzz::Check(e.is_object(), "every listed entry is an object");
  }
  return 0;
}
