// The contract of SimpleBlobStore (blob_store_contract.h), run on every store
// and wrapper of the engine. A new store joins by adding a kind here, or, in
// another package, by registering its own kind with the same header.
#include "ombrel-core/simple/blob_store.h"

#include <memory>
#include <string>

#include "ombrel-core/ratelimit/limiter.h"
#include "ombrel-core/simple/blob_store_contract.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/rate_limited_store.h"

namespace ombrel::simple {
namespace {

// Every kind builds a store object over a repository folder; two objects
// over one folder see the same records.
struct LocalKind {
  static std::shared_ptr<SimpleBlobStore> Open(const std::string& root) { return NewLocalBlobStore(root); }
};
struct RateLimitedLocalKind {
  static std::shared_ptr<SimpleBlobStore> Open(const std::string& root) {
    return NewRateLimitedBlobStore(NewLocalBlobStore(root), ratelimit::NewLimiter(1 << 30));
  }
};
struct UnlimitedWrapperKind {
  static std::shared_ptr<SimpleBlobStore> Open(const std::string& root) {
    return NewRateLimitedBlobStore(NewLocalBlobStore(root), nullptr);
  }
};

using testing::RegisterBlobStoreContract;
[[maybe_unused]] const bool kLocal = RegisterBlobStoreContract<LocalKind>("Local");
[[maybe_unused]] const bool kRateLimitedLocal = RegisterBlobStoreContract<RateLimitedLocalKind>("RateLimitedLocal");
[[maybe_unused]] const bool kUnlimitedWrapper = RegisterBlobStoreContract<UnlimitedWrapperKind>("UnlimitedWrapper");

}  // namespace
}  // namespace ombrel::simple
