// Fuzz target: the repository-wide alive cache and alive summary as the
// cloud blob store downloads them from a backend another installation
// writes to. The first byte picks the file and the form: the input as the
// object's bytes, or as the JSON text the writer compresses. A cache whose
// members have the written types reads; one that reads keeps its hashes
// through the writer (sorted, each once); a summary that reads does the
// same.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "ombrel-core/compress/compress.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"

namespace {

using namespace tarnel;
using base::fuzz::Check;

// Whether j is an object whose alive cache members are absent or of the
// types the writer gives them.
bool writtenCacheShape(const std::optional<base::Json>& j) {
  if (!j || !j->is_object()) return false;
  // Members are matched as the reader matches them, in any letter case.
  auto typed = [&](const char* k, auto is) {
    const base::Json* v = base::JsonFind(*j, k);
    return v == nullptr || is(*v);
  };
  return typed("version", [](const base::Json& v) { return v.is_number_integer(); }) &&
         typed("source_count", [](const base::Json& v) { return v.is_number_integer(); }) &&
         typed("rebuilt_at", [](const base::Json& v) { return v.is_string(); }) &&
         typed("hashes", [](const base::Json& v) {
           if (!v.is_array()) return false;
           for (const auto& h : v) {
             if (!h.is_string()) return false;
           }
           return true;
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The store logs every upload; the runs would drown in it.
  static const bool quiet = (base::SetDefaultLogger(base::Logger(nullptr)), true);
  (void)quiet;
  static auto backend = std::make_shared<cloud::testing::FakeBackend>();
  static cloudstore::CloudBlobStore store(backend, "");
  const base::Context ctx = base::Context::Background();
  if (size == 0) return 0;
  const bool raw = (data[0] & 1) != 0;
  const bool summary = (data[0] & 2) != 0;
  const base::ByteView input(data + 1, size - 1);
  base::Bytes object;
  if (raw) {
    object.assign(input.begin(), input.end());
  } else {
    auto packed = ombrel::compress::SharedManifestZstd()->Compress(input);
    Check(packed.ok(), "the writer's compression compresses");
    object = std::move(*packed);
  }
  const std::string key = summary ? store.aliveSummaryKey() : store.aliveCacheKey();
  Check(backend->Put(ctx, key, object).ok(), "the fake backend keeps the object");

  if (summary) {
    auto got = store.DownloadAliveSummary(ctx);
    if (!got.ok()) return 0;
    const cloudstore::HashSet first = *got;
    store.UploadAliveSummary(ctx, first);
    auto back = store.DownloadAliveSummary(ctx);
    Check(back.ok() && *back == first, "a written alive summary reads to the same hashes");
    return 0;
  }
  auto got = store.DownloadAliveCache(ctx);
  if (!raw) {
    const auto j = base::fuzz::ParseJson(data + 1, size - 1);
    if (writtenCacheShape(j)) Check(got.ok(), "an alive cache of the written shape reads");
  }
  if (!got.ok()) return 0;
  const std::set<std::string> hashes(got->Hashes.begin(), got->Hashes.end());
  store.UploadAliveCache(ctx, cloudstore::HashSet(hashes.begin(), hashes.end()));
  auto back = store.DownloadAliveCache(ctx);
  Check(back.ok(), "a written alive cache reads");
  Check(std::vector<std::string>(hashes.begin(), hashes.end()) == back->Hashes,
        "a written alive cache keeps its hashes, sorted, each once");
  Check(back->Version == 1 && back->SourceCount == 0, "a written alive cache is of version 1");
  return 0;
}
