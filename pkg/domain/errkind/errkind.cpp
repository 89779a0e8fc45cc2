/*
 * Sorts an error into one of a fixed set of kind strings. Of(Error) first looks for known
 * sentinels and errno values in the error's chain, and only when these say nothing does it search
 * the message through OfText. Both passes return at the first match, so the order of their tests
 * decides the kind of an error that fits several. OfText can also be called alone when just the
 * text is at hand.
 */
#include "pkg/domain/errkind/errkind.h"

#include <cerrno>
#include <initializer_list>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/pipeline.h"
#include "pkg/base/context.h"
#include "pkg/base/strings.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/source/source.h"

namespace tarnel::errkind {

namespace {

// The kinds are passed by address, so base::Is sees the sentinel objects themselves and not
// copies.
bool errkindIsAny(const base::Error& err, std::initializer_list<const base::ErrorKind*> kinds) {
  for (const auto* k : kinds) {
    if (base::Is(err, *k)) return true;
  }
  return false;
}

// The cloud layer marks its authentication failures with kinds of its own
// ("sftp authentication failed", ...), which this layer cannot name: any
// kind in the chain that says so counts.
bool errkindHasAuthMarker(const base::Error& err) {
  // An error may have no kind, hence the null test. The kind's own message is searched here, not
  // the text of the error, and the causes below are then walked depth first.
  if (err.kind() && err.kind()->message().find("authentication failed") != std::string_view::npos) return true;
  for (const auto& c : err.causes()) {
    if (errkindHasAuthMarker(c)) return true;
  }
  return false;
}

// The kind from sentinels and errno alone; "" when neither says.
std::string_view errkindFromChain(const base::Error& err) {
  // Cancellation comes first, so an operation that was cancelled keeps that kind even if its chain
  // also holds, say, a connection error.
  if (errkindIsAny(err, {&base::ErrCanceled})) return kCancelled;
  if (errkindIsAny(err, {&ombrel::simple::ErrWrongPassword})) return kWrongPassword;
  if (errkindIsAny(err, {&ErrRepositoryLocked})) return kLocked;
  if (ombrel::simple::IsNoSpace(err)) return kNoSpace;
  const int e = ombrel::fsutil::ErrnoOf(err);
  // A read-only file system counts as a permission problem, as it does in OfText.
  if (e == EACCES || e == EPERM || e == EROFS ||
      errkindIsAny(err, {&ombrel::fsutil::ErrPermission, &ombrel::simple::ErrBlobStorePermissionDenied})) {
    return kPermission;
  }
  // ENOTDIR means that a parent in the path is not a directory, so the path cannot exist.
  if (e == ENOENT || e == ENOTDIR ||
      errkindIsAny(err, {&ombrel::fsutil::ErrNotExist, &ombrel::simple::ErrManifestNotFound,
                         &repository::ErrRepositoryNotFound, &source::ErrSourceNotFound, &cloud::ErrBackendNotFound})) {
    return kNotFound;
  }
  if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == ETIMEDOUT || e == ECONNRESET ||
      e == EHOSTDOWN || e == ENETDOWN) {
    return kUnreachable;
  }
  // Tested last in this pass: a marked login failure whose errno is ECONNRESET is reported as
  // kUnreachable.
  if (errkindHasAuthMarker(err)) return kAuth;
  return {};
}

}  // namespace

std::string OfText(std::string_view t) {
  if (base::ContainsAny(t, {"context canceled"})) return std::string(kCancelled);
  if (base::ContainsAny(t, {"wrong password"})) return std::string(kWrongPassword);
  if (base::ContainsAny(
          t, {"repository is locked", "is locked: unlock it", "repository may be locked", "encrypted and locked"})) {
    return std::string(kLocked);
  }
  // A full disk, and a full cloud storage (WebDAV's 507, the quota errors
  // of the object stores and drives).
  if (base::ContainsAny(t, {"no space left", "disk quota exceeded", "507 Insufficient Storage", "StatusCode: 507",
                            "QuotaExceeded", "storageQuotaExceeded", "insufficient_space"})) {
    // This comes before the authentication test, so a text with both "403 Forbidden" and
    // "storageQuotaExceeded" is a lack of space and not a refused login.
    return std::string(kNoSpace);
  }
  if (base::ContainsAny(t, {"permission denied", "operation not permitted", "read-only file system"})) {
    return std::string(kPermission);
  }
  // Authentication before "not found" and network failures: a refused
  // login's text may carry either word.
  if (base::ContainsAny(t, {"StatusCode: 401", "StatusCode: 403", "401 Unauthorized", "403 Forbidden",
                            "InvalidAccessKeyId", "SignatureDoesNotMatch", "AccessDenied", "authentication failed",
                            "unable to authenticate", "invalid_grant", "Token has been expired or revoked"})) {
    return std::string(kAuth);
  }
  if (base::ContainsAny(t, {"no such file or directory", "not a directory", "NoSuchBucket", "NoSuchKey",
                            "StatusCode: 404", "404 Not Found"})) {
    return std::string(kNotFound);
  }
  if (base::ContainsAny(t, {"connection refused", "no such host", "i/o timeout", "connection reset",
                            "network is unreachable", "no route to host", "TLS handshake timeout", "host is down"})) {
    return std::string(kUnreachable);
  }
  // Unlike the chain pass, this one always settles on a kind; an empty text ends here too.
  return std::string(kOther);
}

std::string Of(const base::Error& err) {
  if (auto k = errkindFromChain(err); !k.empty()) return std::string(k);
  return OfText(err.message());
}

// An ok status has no error to sort, so it answers the empty string and not kOther.
std::string Of(const base::Status& st) { return st.ok() ? std::string() : Of(st.error()); }

}  // namespace tarnel::errkind
