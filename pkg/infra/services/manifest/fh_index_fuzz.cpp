// Fuzz target: the stored file-history index (and its legacy JSON form)
// must fail cleanly on any input; whatever loads as well formed must query,
// prune into a well-formed index, and encode back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ombrel-core/compress/compress.h"
#include "pkg/infra/services/manifest/file_history_index.h"
#include "pkg/infra/services/manifest/manifest_reader.h"

namespace {

void exercise(tarnel::services::fhIndex idx) {
  using namespace tarnel::services;
  if (idx.V != 1 || !idx.wellFormed()) return;
  for (const auto& [path, versions] : idx.Files) (void)idx.query(path);
  auto back = decodeFHIndex(encodeFHIndex(idx));
  if (!back.ok() || !(*back == idx)) std::abort();
  std::vector<int64_t> kept;
  for (size_t i = 0; i < idx.St.size(); i += 2) kept.push_back(idx.St[i]);
  manifestFallbackService::pruneFHIndex(idx, kept);
  if (idx.St != kept || !idx.wellFormed()) std::abort();
  for (const auto& [path, versions] : idx.Files) (void)idx.query(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::services;
  base::ByteView in(data, size);
  base::Bytes plain;
  if (ombrel::compress::IsZstdFrame(in)) {
    auto dec = ombrel::compress::SharedBlobZstd()->Decompress(in);
    if (dec.ok()) {
      plain = std::move(*dec);
      in = plain;
    }
  }
  if (auto idx = decodeFHIndex(in); idx.ok()) exercise(std::move(*idx));
  if (auto legacy = migrateLegacyFHIndex(base::ByteView(data, size)); legacy.ok() && *legacy) {
    exercise(std::move(**legacy));
  }
  return 0;
}
