// Backend error classes (see backend_errors.h).
#include "pkg/infra/cloudstore/backend_errors.h"

#include <cctype>
#include <initializer_list>
#include <string>

#include "ombrel-core/simple/blob_store.h"
#include "pkg/base/format.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/cloud/s3.h"

namespace tarnel::cloudstore {

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The kind supplies both the message's middle part and the wrapped error. The cause adds text
// alone, so a caller that needs its payload must read it before classifying.
base::Error classified(const base::ErrorKind& kind, std::string_view op, std::string_view hash,
                       const base::Error& err) {
  return base::Error::WithCause(base::Format("%s blob %s: %s: %s", op, hash, kind.message(), err.message()),
                                base::Error(kind));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters for bytes above 127: where char is signed they would reach
  // std::tolower as negative numbers, which is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Error notFound(std::string_view op, std::string_view hash, const base::Error& err) {
  return classified(ombrel::simple::ErrBlobNotFound, op, hash, err);
}
base::Error permissionDenied(std::string_view op, std::string_view hash, const base::Error& err) {
  return classified(ombrel::simple::ErrBlobStorePermissionDenied, op, hash, err);
}
base::Error transient(std::string_view op, std::string_view hash, const base::Error& err) {
  return classified(ombrel::simple::ErrBlobTransient, op, hash, err);
}

int httpStatusCode(const base::Error& err) {
  const auto* e = base::As<cloud::S3APIError>(err);
  // A payload whose status is zero or negative gives the same 0 as no payload, so the switch in
  // ClassifyBackendError falls to its default and the text tests decide.
  return e != nullptr && e->StatusCode > 0 ? e->StatusCode : 0;
}

bool isObjectNotFoundText(std::string_view lowerText) {
  // Tested first because such texts often match the list below too: "nosuchbucket: the bucket does
  // not exist (404)" holds both "404" and "does not exist", yet no single object is missing.
  if (containsAny(lowerText, {"bucket not found", "nosuchbucket", "no such bucket", "repository not found"})) {
    return false;
  }
  return cloud::containsWholeNumber(lowerText, "404") ||
         containsAny(lowerText, {"nosuchkey", "not found", "does not exist", "no such file"});
}

bool isPermissionText(std::string_view text) {
  return containsAny(text, {"AccessDenied", "Forbidden", "Unauthorized", "InvalidAccessKeyId", "SignatureDoesNotMatch",
                            "permission denied", "access denied"});
}

bool isCloudNotFound(const base::Error& err) {
  const std::string& t = err.message();
  return cloud::containsWholeNumber(t, "404") || containsAny(t, {"not found", "NoSuchKey", "NotFound"});
}

base::Status ClassifyBackendError(std::string_view op, std::string_view hash, const base::Status& st) {
  if (st.ok()) return base::OkStatus();
  const base::Error& err = st.error();
  // A payload with an empty code, or with a code not listed here, is not decided yet: it falls
  // through to the HTTP status.
  if (const auto* api = base::As<cloud::S3APIError>(err); api != nullptr && !api->Code.empty()) {
    const std::string& code = api->Code;
    if (code == "NotFound" || code == "NoSuchKey") return notFound(op, hash, err);
    if (code == "Forbidden" || code == "AccessDenied" || code == "Unauthorized" || code == "InvalidAccessKeyId" ||
        code == "SignatureDoesNotMatch") {
      return permissionDenied(op, hash, err);
    }
  }
  // Reached by unlisted codes, so "Weird" with 401 becomes permission denied. Statuses such as 400
  // or 503 decide nothing and go on to the text.
  switch (httpStatusCode(err)) {
    case 401:
    case 403: return permissionDenied(op, hash, err);
    case 404: return notFound(op, hash, err);
    default: break;
  }
  // Comes before the not-found words, since an authentication error may contain them: "token not
  // found: invalid_grant" must not read as a missing blob.
  if (cloud::IsPermanentAuthError(err)) return permissionDenied(op, hash, err);
  if (isObjectNotFoundText(lower(err.message()))) return notFound(op, hash, err);
  if (isPermissionText(err.message())) return permissionDenied(op, hash, err);
  // Asked last, so a text that already names a missing object or a refused permission is not
  // reported as transient.
  if (cloud::IsRetryableError(err)) return transient(op, hash, err);
  return base::Error(base::Format("%s blob %s: %s", op, hash, err.message()));
}

}  // namespace tarnel::cloudstore
