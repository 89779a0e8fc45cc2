// The retry loop and the error classifiers.
#include "pkg/infra/cloud/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cloud {
namespace {

// Repeats an operation until it succeeds, fails with an error not worth another try, loses its
// context or runs out of attempts, and bases those decisions on the error alone. withRetry puts
// each failure to the policy's predicate, by default IsRetryableError, and weighs its own growing
// delay against the wait that parseRetryAfter finds in the text. retryAfterNote writes a header's
// wait in the form parseRetryAfter reads, so the header travels to the loop inside the error
// message. The functions keep no state between calls.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

// ASCII letters and digits only; a byte of a multi-byte character counts as a boundary.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The HTTP statuses worth another attempt, matched as whole numbers.
constexpr std::array<std::string_view, 5> kRetryableStatusCodes = {"429", "500", "502", "503", "504"};

// Matched as plain substrings with their case: "Slow Down" does not match "SlowDown", which is
// retried through its status code instead.
constexpr std::array<std::string_view, 21> kRetryableFragments = {
    "timeout",
    "deadline exceeded",
    "connection reset",
    "connection refused",
    "no such host",
    "temporary failure",
    "Slow Down",
    "ServiceUnavailable",
    "InternalError",
    "i/o timeout",
    "TLS handshake timeout",
    "too_many_requests",
    "too_many_write_operations",
    "rate_limit",
    "EOF",
    "connection closed",
    "broken pipe",
    "forcibly closed",
    "wsasend",
    "wsareset",
    "use of closed network connection",
};

}  // namespace

RetryPolicy DefaultRetryPolicy() {
  // With three retries the loop's own waits are 1 s, 2 s and 4 s, so the 8 s bound is felt only by
  // waits a service asks for. The lambda picks one of the two IsRetryableError overloads.
  return RetryPolicy{3, std::chrono::seconds(1), std::chrono::seconds(8), 2.0,
                     [](const base::Error& e) { return IsRetryableError(e); }};
}

base::Status withRetry(const base::Context& ctx, const RetryPolicy& policy, const std::function<base::Status()>& op,
                       base::Clock& clock) {
  // This path skips the context check, the predicate and the wrapping of the last error.
  if (policy.MaxRetries < 1) return op();
  const int total = policy.MaxRetries + 1;
  base::Duration delay = policy.BaseDelay;
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= total; ++attempt) {
    // Checked ahead of every attempt, so a context that has already ended yields an error without
    // op being called.
    if (ctx.Done()) return base::Errorf("context cancelled before attempt %d: %w", attempt, ctx.Err().error());
    base::Status st = op();
    if (st.ok()) return st;
    if (policy.Retryable && !policy.Retryable(st.error())) return st;
    last = st.error();
    // Nothing follows the last attempt, so four attempts make at most three waits.
    if (attempt == total) break;
    base::Duration wait = delay;
    const base::Duration asked = parseRetryAfter(st.error());
    if (asked.count() > 0) {
      // With a delay of 1 s, an asked 5 s gives 6 s, and an asked 30 s gives 31 s, cut to 8 s by
      // the default policy. With a delay of 4 s, an asked 1 s leaves 4 s. The inner max below
      // keeps the cut from going under the current delay.
      wait = std::max(delay, asked + std::chrono::seconds(1));
      if (policy.MaxDelay.count() > 0) wait = std::min(wait, std::max(delay, policy.MaxDelay));
    }
    base::Log().Error("retryable error, retrying", {{"component", "cloud"},
                                                    {"delay", wait},
                                                    {"error", st.error()},
                                                    {"attempt", base::Format("%d/%d", attempt, total)}});
    if (!clock.Sleep(ctx, wait)) return base::Errorf("context cancelled during retry delay: %w", ctx.Err().error());
    // The next delay grows from `delay`, not from `wait`, so one long asked wait does not inflate
    // the later ones: waits of 6 s and then 2 s are normal. The cap is applied while the value is
    // still a double, before the conversion to an integer.
    const double next = static_cast<double>(delay.count()) * policy.Multiplier;
    const double cap = static_cast<double>(policy.MaxDelay.count());
    delay = base::Duration(static_cast<int64_t>(std::trunc(std::min(next, cap))));
  }
  // `last` is set here: at least two attempts are planned, and a pass that does not return stores
  // its error before it can leave the loop.
  return base::Errorf("all %d attempts failed, last error: %w", total, *last);
}

base::Status withRetry(const base::Context& ctx, const RetryPolicy& policy, const std::function<base::Status()>& op) {
  return withRetry(ctx, policy, op, *base::SystemClock());
}

bool IsRetryableError(const base::Error& err) {
  // The order of the checks is the rule. The host key marker wins over everything, and the two
  // authentication markers must come before the text checks, which would refuse their
  // "Unauthorized".
  if (base::Is(err, ErrHostKeyUnconfirmed)) return false;
  if (base::Is(err, webdavAuthError) || base::Is(err, sftpAuthError)) return true;
  const std::string& text = err.message();
  if (containsAny(text, {"AccessDenied", "InvalidAccessKeyId", "SignatureDoesNotMatch"})) return false;
  if (containsAny(text, {"Forbidden", "Unauthorized"})) return false;
  // Refusals are tested before status codes and fragments, so "object not found: k (503)" is final
  // although it holds a retryable number.
  if (containsAny(text, {"not found", "NoSuchKey", "NotFound", "bad request", "InvalidArgument", "MalformedXML"})) {
    return false;
  }
  for (auto code : kRetryableStatusCodes) {
    if (containsWholeNumber(text, code)) return true;
  }
  for (auto f : kRetryableFragments) {
    if (contains(text, f)) return true;
  }
  // The socket layer's time-outs and temporary failures reach this point
  // only as texts: the HTTP client writes every one of them with a
  // fragment above ("i/o timeout", "TLS handshake timeout", ...).
  return false;
}

bool IsRetryableError(const base::Status& st) { return !st.ok() && IsRetryableError(st.error()); }

bool IsPermanentAuthError(const base::Error& err) {
  return containsAny(err.message(), {"invalid_grant", "Token has been expired or revoked"});
}

bool IsPermanentAuthError(const base::Status& st) { return !st.ok() && IsPermanentAuthError(st.error()); }

// Goes through the occurrences of the key until one is followed by an optional quote, a colon and
// digits. In `"retry_after": x, later "retry_after": 9` the first has no digits and the second
// gives 9 s.
base::Duration parseRetryAfter(const base::Error& err) {
  const std::string& t = err.message();
  static constexpr std::string_view kKey = "retry_after";
  for (size_t at = t.find(kKey); at != std::string::npos; at = t.find(kKey, at + 1)) {
    // Refuses the key as the tail of a longer name, such as "xretry_after". A longer name that
    // begins with it, such as "retry_after_seconds", fails at the colon check.
    if (at > 0 && (isAlnum(t[at - 1]) || t[at - 1] == '_')) continue;
    size_t i = at + kKey.size();
    if (i < t.size() && t[i] == '"') ++i;
    auto space = [&] {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\f')) ++i;
    };
    space();
    if (i >= t.size() || t[i] != ':') continue;
    ++i;
    space();
    int64_t n = 0;
    size_t digits = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
      if (n < 1'000'000'000) n = n * 10 + (t[i] - '0');
    }
    if (digits == 0) continue;
    // An explicit 0 ends the search with no wait; later occurrences are not consulted.
    return n > 0 ? base::Duration(std::chrono::seconds(n)) : base::Duration{};
  }
  return {};
}

std::string retryAfterNote(std::string_view headerValue, base::Time now) {
  while (!headerValue.empty() && (headerValue.front() == ' ' || headerValue.front() == '\t')) {
    headerValue.remove_prefix(1);
  }
  while (!headerValue.empty() && (headerValue.back() == ' ' || headerValue.back() == '\t'))
    headerValue.remove_suffix(1);
  if (headerValue.empty()) return "";
  if (std::all_of(headerValue.begin(), headerValue.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Ten or more digits count as unreadable, which matches the bound put on dates below.
    if (headerValue.size() > 9) return "";
    return " (retry_after: " + std::string(headerValue) + ")";
  }
  // Zero is taken as "not a date", so "tomorrow" gives no note.
  const int64_t at = httpclient::ParseHTTPDate(headerValue);
  if (at == 0) return "";
  const base::Duration left = base::Time::FromUnix(at).Sub(now);
  if (left <= base::Duration(0)) return "";
  // A date further off than the seconds form allows is noted at that
  // bound: the retry's cap is far below it anyway.
  const int64_t secs = std::min<int64_t>(std::chrono::ceil<std::chrono::seconds>(left).count(), 999'999'999);
  return base::Format(" (retry_after: %d)", secs);
}

std::string retryAfterNote(std::string_view headerValue) { return retryAfterNote(headerValue, base::Now()); }

bool containsWholeNumber(std::string_view text, std::string_view number) {
  // A rejected match does not end the search, which resumes one character on: in "500abc, status
  // 500" the first is refused and the second counts.
  for (size_t at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
    const bool before = at > 0 && isAlnum(text[at - 1]);
    const size_t end = at + number.size();
    const bool after = end < text.size() && isAlnum(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

base::Error WrapAuthError(const base::ErrorKind& marker, const base::Error& cause) {
  // The cause's message is kept as the whole text, so parseRetryAfter can still find a wait in a
  // wrapped error.
  return base::Error::WithCauses(cause.message(), {cause, base::Error(marker)});
}

}  // namespace tarnel::cloud
