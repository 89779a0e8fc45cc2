// Fuzz target: manifest decoding (envelope, layers, JSON, version 1,
// structure check) and the hashes-only reader must fail cleanly on any input.
#include <cstddef>
#include <cstdint>

#include "ombrel-core/simple/manifest_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::simple;
  base::ByteView in(data, size);
  auto m = LoadManifestFromData(in);
  if (m.ok()) {
    // Whatever loads must encode, decode again and stay valid.
    std::string json = MarshalManifest(**m);
    Manifest back;
    ManifestV1Parts v1;
    if (!UnmarshalManifest(json, &back, &v1).ok() || !back.ValidateStructure().ok()) __builtin_trap();
    (void)(*m)->FindFileTolerant("A/b");
    (void)(*m)->AllFiles();
  }
  (void)extractHashesFromJSON(base::AsString(in));
  return 0;
}
