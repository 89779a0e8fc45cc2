// The engine's blob-store error classes (not found, permission denied,
// transient; ombrel-core/simple/blob_store.h) derived from whatever a cloud
// backend returned. Typed information is read first (the S3 client's error
// payload: its API code, then its HTTP status; no other backend claims a
// status), then the backends' shared classifiers and the error's text.
//
// A classified error prints "<op> blob <hash>: <sentinel>: <cause text>" and
// wraps only the sentinel: callers test the class with base::Is, and the
// backend's error cannot be reached by unwrapping. An error of no class
// prints "<op> blob <hash>: <cause text>" and wraps nothing.
//
// Status numbers in texts ("404") count only as whole numbers, with no
// letter or digit beside them: keys and hashes sit in error texts, and a
// hash holding "404" is no not-found answer.
//
// Everything here is pure and may run on any number of tasks at once.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace tarnel::cloudstore {

// No error for ok; otherwise the classified or unclassified error above.
base::Status ClassifyBackendError(std::string_view op, std::string_view hash, const base::Status& err);

// The classified errors of each class.
base::Error notFound(std::string_view op, std::string_view hash, const base::Error& err);
base::Error permissionDenied(std::string_view op, std::string_view hash, const base::Error& err);
base::Error transient(std::string_view op, std::string_view hash, const base::Error& err);

// The HTTP status of an S3 client error in the chain, or 0.
int httpStatusCode(const base::Error& err);
// On the lower-cased text: a missing object, never a missing bucket or
// repository.
bool isObjectNotFoundText(std::string_view lower);
// Case-sensitive permission words.
bool isPermissionText(std::string_view text);
// The absence test of the metadata files: "not found", the whole number
// "404", "NoSuchKey" or "NotFound" in the text (case-sensitive).
bool isCloudNotFound(const base::Error& err);

}  // namespace tarnel::cloudstore
