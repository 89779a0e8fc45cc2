/*
 * Turns the failure of a blob operation into a status naming the operation and key and, where the
 * cause is recognised, carrying a sentinel that callers test with base::Is.
 */
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_store.h"
#include "pkg/base/format.h"

namespace ombrel::simple {

base::Status ClassifyPathError(std::string_view op, std::string_view hash, const base::Status& cause) {
  if (cause.ok()) return base::OkStatus();
  const base::Error& err = cause.error();
  if (base::Is(err, fsutil::ErrNotExist)) {
    // Both the sentinel and the cause are wrapped, so a caller can test for ErrBlobNotFound while
    // the platform error stays in the chain.
    return base::Errorf("%s blob %s: %w: %w", op, hash, base::Error(ErrBlobNotFound), err);
  }
  if (base::Is(err, fsutil::ErrPermission)) {
    return base::Errorf("%s blob %s: %w: %w", op, hash, base::Error(ErrBlobStorePermissionDenied), err);
  }
  return base::Errorf("%s blob %s: %w", op, hash, err);
}

base::Status classifyOSError(std::string_view op, std::string_view hash, const base::Status& cause) {
  if (cause.ok()) return base::OkStatus();
  if (fsutil::IsNotExist(cause.error())) return ClassifyPathError(op, hash, cause);
  return base::Errorf("%s blob %s: %w", op, hash, cause.error());
}

bool IsValidBlobHash(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Status SyncBlobStore(const base::Context& ctx, SimpleBlobStore* store) {
  // The lookup walks through wrappers, so a barrier below a wrapper is found; a null store gives
  // nullptr and so ok.
  auto* barrier = As<BlobSyncBarrier>(store);
  return barrier == nullptr ? base::OkStatus() : barrier->SyncBarrier(ctx);
}

}  // namespace ombrel::simple
