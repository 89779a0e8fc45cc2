// Fuzz target: the decoder of remote manifest bytes (envelope, QVM1, zstd,
// JSON) must fail cleanly on any input, and whatever decodes must list,
// search and estimate without fault.
#include <cstddef>
#include <cstdint>

#include "ombrel-core/compress/compress.h"
#include "pkg/infra/services/manifest/manifest_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::services;
  static auto svc = NewManifestFallbackService(nullptr, nullptr, nullptr, nullptr, nullptr,
                                               ombrel::compress::NewCompressor("zstd", 3), "");
  auto ctx = base::Context::Background();
  auto m = svc->resolveManifestData(ctx, base::ByteView(data, size), "cloud://1");
  if (!m.ok()) return 0;
  auto c = ombrel::simple::CompactManifest::From(**m);
  for (const auto& [dir, d] : (*m)->Dirs) (void)listDirFromManifest(*c, dir);
  (void)listDirFromManifest(*c, "/");
  (void)svc->collectManifestMatches(ctx, *c, "a", 0);
  (void)svc->collectManifestMatches(ctx, *c, "a/b", 0);
  (void)svc->searchManifestFiles(ctx, *c, "", 10, 5);
  (void)(*m)->BuildFileMap();
  (void)(*m)->FindFileTolerant("A/b");
  (void)c->FindFileTolerant("A/b");
  (void)c->Bytes();
  return 0;
}
