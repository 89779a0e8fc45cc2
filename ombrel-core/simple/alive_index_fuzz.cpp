// Fuzz target: an alive index (per manifest, per source, the summary), the
// file that tells a collection on another machine which blobs are still in
// use. Its two readers accept and refuse the same texts and read the same
// hashes in the same order; what reads writes a form that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ombrel-core/simple/trash.h"
#include "pkg/base/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::simple;
  const auto text = base::fuzz::Text(data, size);
  auto idx = UnmarshalAliveIndex(text);
  std::vector<std::string> streamed;
  auto version = UnmarshalAliveIndexInto(text, [&](std::string_view h) { streamed.emplace_back(h); });
  base::fuzz::Check(idx.ok() == version.ok(), "both readers accept the same texts");
  if (!idx.ok()) {
    base::fuzz::Check(idx.error().message() == version.error().message(), "both readers refuse with one error");
    base::fuzz::Check(streamed.empty(), "a refused text hands over no hash");
    return 0;
  }
  base::fuzz::Check(*version == idx->Version, "both readers read the version");
  base::fuzz::Check(streamed == idx->Hashes, "both readers read the same hashes");
  auto back = UnmarshalAliveIndex(MarshalAliveIndex(*idx));
  base::fuzz::Check(back.ok() && back->Version == idx->Version && back->Hashes == idx->Hashes,
                    "an alive index keeps its value through writing");
  return 0;
}
