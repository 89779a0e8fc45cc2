// The one retry loop of every cloud backend and OAuth2 request, and the two
// classifiers that decide from an error alone whether another attempt can
// help (IsRetryableError) or only a new authorisation by the user
// (IsPermanentAuthError). The cloud repository store and the backup service
// use the same classifiers for failed uploads.
//
// The classifiers read error texts: the backends' texts bind (each
// backend's header gives its formats), and the HTTP client maps transport
// failures onto the fragments read here. Everything here is pure apart from
// logging and waiting and may run on any number of tasks at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::cloud {

// Copied by value into each backend.
struct RetryPolicy {
  int MaxRetries = 0;  // retries after the first attempt
  base::Duration BaseDelay{};
  base::Duration MaxDelay{};
  double Multiplier = 1;
  // Whether an error is worth another attempt; absent retries every error.
  std::function<bool(const base::Error&)> Retryable;
};

// 3 retries, 1 s doubling to at most 8 s, IsRetryableError.
RetryPolicy DefaultRetryPolicy();

// Runs op under the policy, waiting on `clock` between attempts. Answers
// success, an error the predicate rejects unchanged, "context cancelled
// before attempt %d: %w", "context cancelled during retry delay: %w", or
// "all %d attempts failed, last error: %w". A policy with no retries calls
// op once and answers its outcome unchanged. Each retry is logged at error
// level ("retryable error, retrying").
base::Status withRetry(const base::Context& ctx, const RetryPolicy& policy, const std::function<base::Status()>& op,
                       base::Clock& clock);
// The same on the system clock.
base::Status withRetry(const base::Context& ctx, const RetryPolicy& policy, const std::function<base::Status()>& op);

bool IsRetryableError(const base::Error& err);
bool IsRetryableError(const base::Status& st);  // false on success
// True when the text says an OAuth2 grant was revoked or expired for good.
bool IsPermanentAuthError(const base::Error& err);
bool IsPermanentAuthError(const base::Status& st);
// The wait a service asked for with "retry_after": n (quoted or not) in the
// error text, or zero. withRetry waits that long plus one second, at least
// the policy's current delay and at most its MaxDelay.
base::Duration parseRetryAfter(const base::Error& err);
// The text a backend appends to the error of an answer with a Retry-After
// header: " (retry_after: n)", which parseRetryAfter reads. The header holds
// a number of seconds, or an HTTP date whose distance from `now` is noted
// (rounded up to whole seconds); the retry caps either at the policy's
// MaxDelay. Empty, so that the policy's own delay holds, for an absent or
// unreadable header and for a date that is not after `now`.
std::string retryAfterNote(std::string_view headerValue, base::Time now);
// The same from the system clock's time.
std::string retryAfterNote(std::string_view headerValue);

// True when `number` occurs in text with no letter or digit right before or
// after it. A status code counts only as a number of its own: a port
// (":50273"), a byte count or a hash in a key ("e502f") holds the same digits
// and says nothing about the answer, while "503 Service Unavailable",
// "status 503" and "StatusCode: 500" name it.
bool containsWholeNumber(std::string_view text, std::string_view number);

// The authentication failures of the SFTP and WebDAV backends. Each wraps
// its cause: the text is the cause's text, and both the marker and the
// cause stay in the chain (base::Is finds either). Authentication failures
// of these two are retried although their texts may say "Unauthorized".
inline const base::ErrorKind sftpAuthError{"sftp authentication failed"};
inline const base::ErrorKind webdavAuthError{"webdav authentication failed"};
// An SFTP server whose key is not in the known-hosts file and that no one
// confirmed (see sftp.h). Never retried, whatever its text holds.
inline const base::ErrorKind ErrHostKeyUnconfirmed{"host key not confirmed"};
base::Error WrapAuthError(const base::ErrorKind& marker, const base::Error& cause);

}  // namespace tarnel::cloud
