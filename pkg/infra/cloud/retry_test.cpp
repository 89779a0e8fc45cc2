// The retry loop on a clock that records its waits, and the classifiers.
#include "pkg/infra/cloud/retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/base/testing/testing.h"

using namespace std::chrono_literals;

namespace tarnel::cloud {
namespace {

using base::testing::bg;

// Records every wait and passes it at once; `during` runs inside the wait
// numbered `at` (from 1), as a cancellation arriving mid-wait would.
class RecordingClock : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::FromUnix(1'700'000'000); }
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    // Recorded before `during` runs, so the size of the list is already the number of the wait in
    // progress.
    waits.push_back(d);
    if (during && static_cast<int>(waits.size()) == at) during();
    // False once the context has ended, including when `during` ended it just now; withRetry takes
    // that as a cancelled wait.
    return !ctx.Done();
  }
  std::vector<base::Duration> waits;
  std::function<void()> during;
  // Zero matches no wait, because the count is at least 1 when it is compared.
  int at = 0;
};

// An operation that fails with the given texts in turn, then succeeds.
struct ScriptedOp {
  std::vector<std::string> failures;
  // Counts every call, the successful one included.
  int calls = 0;
  base::Status operator()() {
    ++calls;
    // The counter has already moved, so call 1 reads index 0. With two texts, call 3 is the first
    // to succeed.
    if (static_cast<size_t>(calls) <= failures.size()) return base::Error(failures[static_cast<size_t>(calls) - 1]);
    return base::OkStatus();
  }
};

// Keeps the default's three retries, doubling and predicate. Its own waits are 2 s, 4 s and 8 s,
// so the 30 s maximum matters only for an asked wait.
RetryPolicy googleDrivePolicy() {
  RetryPolicy p = DefaultRetryPolicy();
  p.BaseDelay = 2s;
  p.MaxDelay = 30s;
  return p;
}

TEST(CloudRetry, WaitsAndOutcomesOfTheLoop) {
  RetryPolicy noPredicate = DefaultRetryPolicy();
  // With no predicate, even texts the default refuses, such as "Forbidden", are tried again.
  noPredicate.Retryable = nullptr;
  // A factor of 10 passes the maximum in one step: 1 s would grow to 10 s and is cut to 5 s, where
  // it stays.
  RetryPolicy capped{3, 1s, 5s, 10.0, nullptr};
  // Retryable through its whole number 503; it holds none of the refusing words.
  const std::string busy = "operation error S3: PutObject, https response error StatusCode: 503";
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<std::string> failures;
    std::string want;  // "" for success
    // One more than the number of waits in each row, since every attempt after the first follows
    // exactly one wait.
    int calls;
    std::vector<base::Duration> waits;
  } cases[] = {
      {"success at once", DefaultRetryPolicy(), {}, "", 1, {}},
      {"three transient failures", DefaultRetryPolicy(), {busy, busy, busy}, "", 4, {1s, 2s, 4s}},
      {"every attempt fails",
       DefaultRetryPolicy(),
       {busy, busy, busy, "read: connection reset by peer"},
       "all 4 attempts failed, last error: read: connection reset by peer",
       4,
       {1s, 2s, 4s}},
      {"a permanent error ends at once",
       DefaultRetryPolicy(),
       {"object not found: k (503)"},
       "object not found: k (503)",
       1,
       {}},
      {"the service's wait, once",
       DefaultRetryPolicy(),
       {R"(too_many_requests {"error":"too_many_requests","retry_after": 5})", busy},
       "",
       3,
       {6s, 2s}},
      {"the service's wait stops at the policy's maximum",
       DefaultRetryPolicy(),
       {R"(too_many_requests {"error":"too_many_requests","retry_after": 30})", busy},
       "",
       3,
       {8s, 2s}},
      {"the wait of a Retry-After header",
       DefaultRetryPolicy(),
       {"operation error S3: GetObject, https response error StatusCode: 503, api error SlowDown: Please reduce your "
        "request rate. (retry_after: 4)"},
       "",
       2,
       {5s}},
      {"a shorter asked wait keeps the delay",
       DefaultRetryPolicy(),
       {busy, busy, R"(429 {"retry_after": 1})"},
       "",
       4,
       {1s, 2s, 4s}},
      {"Google Drive's values",
       googleDrivePolicy(),
       {busy, busy, busy, busy},
       "all 4 attempts failed, last error: " + busy,
       4,
       {2s, 4s, 8s}},
      {"without a predicate every error is retried", noPredicate, {"object not found", "Forbidden"}, "", 3, {1s, 2s}},
      {"the delay stops at its cap", capped, {"x", "x", "x"}, "", 4, {1s, 5s, 5s}},
      {"no retries: one call, the error unchanged", RetryPolicy{0, 1s, 8s, 2, nullptr}, {busy}, busy, 1, {}},
  };
  for (auto& c : cases) {
    // A fresh clock and operation for each row, because both accumulate what they see.
    RecordingClock clock;
    ScriptedOp op{c.failures};
    // std::function copies its callable. Without std::ref the calls would be counted in a copy,
    // and op.calls would stay 0.
    base::Status st = withRetry(bg, c.policy, std::ref(op), clock);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want) << c.name;
    }
    EXPECT_EQ(op.calls, c.calls) << c.name;
    // Compares the whole list, so an extra wait after the last attempt would fail the row as well
    // as a wrong duration.
    EXPECT_EQ(clock.waits, c.waits) << c.name;
  }
}

TEST(CloudRetry, TheContextEndsTheLoopBeforeAnAttemptOrDuringAWait) {
  auto [done, cancel] = base::WithCancel(bg);
  // Cancelled before the loop starts, so the check ahead of attempt 1 must catch it.
  cancel();
  RecordingClock clock;
  ScriptedOp op{{"timeout"}};
  base::Status before = withRetry(done, DefaultRetryPolicy(), std::ref(op), clock);
  EXPECT_EQ(before.message(), "context cancelled before attempt 1: context canceled");
  // The loop's message wraps the context's error, so callers can still recognise a cancellation by
  // its kind.
  EXPECT_TRUE(base::Is(before, base::ErrCanceled));
  EXPECT_EQ(op.calls, 0);

  // Without retries the context is not even looked at.
  ScriptedOp once{{"timeout"}};
  EXPECT_EQ(withRetry(done, RetryPolicy{0, 1s, 1s, 2, nullptr}, std::ref(once), clock).message(), "timeout");
  EXPECT_EQ(once.calls, 1);

  auto [live, stop] = base::WithCancel(bg);
  RecordingClock midWait;
  // The second wait follows the second failure. Cancelling there leaves two calls made and the
  // third scripted text unused.
  midWait.at = 2;
  // The cancel function itself is the hook, so the context ends inside Sleep rather than between
  // attempts.
  midWait.during = stop;
  ScriptedOp failing{{"timeout", "timeout", "timeout"}};
  base::Status during = withRetry(live, DefaultRetryPolicy(), std::ref(failing), midWait);
  EXPECT_EQ(during.message(), "context cancelled during retry delay: context canceled");
  EXPECT_EQ(failing.calls, 2);
}

TEST(CloudRetry, EachRetryIsLoggedWithItsAttemptAndWait) {
  base::testing::CaptureLog log;
  RecordingClock clock;
  // Two failures and then a success: the log should hold one line for each wait and none for the
  // attempt that succeeded.
  ScriptedOp op{{"i/o timeout", "i/o timeout"}};
  ASSERT_TRUE(withRetry(bg, DefaultRetryPolicy(), std::ref(op), clock).ok());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"retryable error, retrying\" component=cloud delay=1s"), std::string::npos)
      << lines[0];
  // The number is that of the attempt that just failed, out of the total including the first,
  // hence 1/4 under three retries.
  EXPECT_NE(lines[0].find("attempt=1/4"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("delay=2s"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("attempt=2/4"), std::string::npos) << lines[1];
}

TEST(CloudRetry, WhatIsRetryable) {
  // Many of the refused rows pair a refusing word with a retryable code or "timeout", so they pass
  // only while refusals are checked first. The wrapped rows show the opposite: the marker outranks
  // "Unauthorized" in the text.
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::Error("object not found: qz/ab (status 503)"), false},
      {base::Error("api error NoSuchKey: The specified key does not exist. StatusCode: 500"), false},
      {base::Error("403 Forbidden"), false},
      {base::Error("401 Unauthorized"), false},
      {base::Error("api error AccessDenied: Access Denied because of Object Lock, 503"), false},
      {base::Error("api error InvalidAccessKeyId: unknown key, timeout"), false},
      {base::Error("SignatureDoesNotMatch"), false},
      {base::Error("bad request: 502"), false},
      {base::Error("api error InvalidArgument"), false},
      {base::Error("MalformedXML 504"), false},
      {WrapAuthError(sftpAuthError, base::Error("ssh: handshake failed: Unauthorized")), true},
      {WrapAuthError(webdavAuthError, base::Error("PROPFIND: 401 Unauthorized")), true},
      // Status codes count as numbers of their own, not as digits inside a
      // port, a key or a longer number.
      {base::Error("upload qz/50/500abc.qz: short write"), false},
      {base::Error("MKCOL http://127.0.0.1:50273/dav/qz: 409 Conflict"), false},
      {base::Error("PUT qz/e5/e5029a.qz (42 bytes): 409 Conflict"), false},
      {base::Error("GET x: 404 after 15003 bytes"), false},
      {base::Error("PUT x: 502 Bad Gateway"), true},
      {base::Error("upload: status 503"), true},
      {base::Error("api error: StatusCode: 500, RequestID: 1"), true},
      {base::Error("graph (429)"), true},
      {base::Error("HTTP 504"), true},
      {base::Error("Put \"x\": context canceled"), false},
      {base::Errorf("request: %w", base::Error(base::ErrDeadlineExceeded)), true},
      {base::Error("read: connection reset by peer"), true},
      {base::Error("unexpected EOF"), true},
      {base::Error("checksum mismatch"), false},
      {base::Error("Post \"https://oauth2.example/token\": net/http: TLS handshake timeout"), true},
      {base::Error("write tcp 10.0.0.2:51234->52.1.2.3:443: wsasend: An existing connection was forcibly closed"),
       true},
      {base::Error("dropbox: too_many_write_operations/.."), true},
      {base::Error("api error SlowDown: Please reduce your request rate. Slow Down"), true},
      {base::Error("api error ServiceUnavailable: Reduce your request rate"), true},
      {base::Error("read: use of closed network connection"), true},
      {base::Error("dial tcp: lookup s3.example.com: temporary failure in name resolution"), true},
      {base::Error("graph: 429 Too Many Requests"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryableError(c.err), c.want) << c.err.message();
  // The Status overload must test for success first, as a success has no error to classify.
  EXPECT_FALSE(IsRetryableError(base::OkStatus()));
  // The auth markers keep their cause reachable.
  base::Error wrapped = WrapAuthError(sftpAuthError, base::Error(base::ErrCanceled));
  EXPECT_TRUE(base::Is(wrapped, sftpAuthError));
  EXPECT_TRUE(base::Is(wrapped, base::ErrCanceled));
  // The text is the cause's, not the marker's "sftp authentication failed".
  EXPECT_EQ(wrapped.message(), "context canceled");
}

TEST(CloudRetry, PermanentAuthErrorsAndTheServicesWait) {
  // Only the grant texts make an error permanent: the row with "invalid_client" is refused by the
  // service too, yet does not count.
  EXPECT_TRUE(IsPermanentAuthError(base::Error("refresh failed with status 400: invalid_grant: Bad Request")));
  EXPECT_TRUE(IsPermanentAuthError(base::Error("oauth2: Token has been expired or revoked.")));
  EXPECT_FALSE(IsPermanentAuthError(base::Error("refresh failed with status 401: invalid_client")));
  EXPECT_FALSE(IsPermanentAuthError(base::OkStatus()));

  // Covers the spellings that are read (quoted or bare key, white space around the colon) and
  // those that are not. A number in quotes gives no wait, because the digits must follow the colon
  // and its white space directly.
  struct Case {
    const char* text;
    base::Duration want;
  } cases[] = {
      {R"({"error_summary":"too_many_requests/","error":{"retry_after": 30}})", 30s},
      {R"("retry_after":7)", 7s},
      {"\"retry_after\"\n:\t12", 12s},
      {R"("retry_after": 0)", 0s},
      {R"(retry_after: 5)", 5s},
      {R"(gdrive GET k: 429 (retry_after: 12))", 12s},
      {R"(retry_after_seconds: 5)", 0s},
      {R"(xretry_after: 5)", 0s},
      {R"("retry_after": "5")", 0s},
      {R"("retry_after": x, later "retry_after": 9)", 9s},
      {"no wait asked", 0s},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(base::Error(c.text)), c.want) << c.text;
}

TEST(CloudRetry, ARetryAfterHeaderOfSecondsOrADateIsNotedForTheRetryToRead) {
  // 2023-11-14 22:13:20 UTC, a Tuesday.
  const base::Time now = base::Time::FromUnix(1'700'000'000);
  // Half a second past `now`, so that distances to a whole-second date come out fractional:
  // 22:13:50 is 29.5 s away and must be noted as 30.
  const base::Time halfPast = base::Time::FromUnix(1'700'000'000, 500'000'000);
  // Each row gives a header, the time it is measured from and the exact note, where an empty note
  // leaves the policy's own delay in force.
  struct Case {
    const char* header;
    base::Time now;
    std::string note;
  } cases[] = {
      {"7", now, " (retry_after: 7)"},
      {" 120 ", now, " (retry_after: 120)"},
      {"", now, ""},
      {"-3", now, ""},
      {"1e3", now, ""},
      {"1234567890", now, ""},
      {"Tue, 14 Nov 2023 22:13:50 GMT", now, " (retry_after: 30)"},
      {"Tuesday, 14-Nov-23 22:14:20 GMT", now, " (retry_after: 60)"},
      {"Tue Nov 14 22:13:21 2023", now, " (retry_after: 1)"},
      // Part of a second left counts as a whole one.
      {"Tue, 14 Nov 2023 22:13:50 GMT", halfPast, " (retry_after: 30)"},
      {"Tue, 14 Nov 2023 22:13:21 GMT", halfPast, " (retry_after: 1)"},
      // A date reached or past asks for no wait of its own.
      {"Tue, 14 Nov 2023 22:13:20 GMT", now, ""},
      {"Sun, 06 Nov 1994 08:49:37 GMT", now, ""},
      {"Tue, 14 Nov 2023 22:13:20 GMT", halfPast, ""},
      {"2023-11-14T22:13:50Z", now, ""},
      {"Tue, 14 Nov 2023 25:13:50 GMT", now, ""},
      {"tomorrow", now, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryAfterNote(c.header, c.now), c.note) << c.header;
    // Ties the writer to the reader: whatever note is produced must come back from parseRetryAfter
    // as a positive wait, even behind a text that holds a status code.
    if (!c.note.empty()) {
      EXPECT_GT(parseRetryAfter(base::Error("HEAD k: 503 Service Unavailable" + c.note)).count(), 0) << c.header;
    }
  }
  // Without a time given, the distance is taken from the system clock's.
  const std::string inAnHour = base::Now().Add(1h).UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT");
  const base::Duration asked = parseRetryAfter(base::Error("GET k: 429" + retryAfterNote(inAnHour)));
  // The lower bound leaves ten seconds for the time that passes between the two clock readings.
  // The upper one holds because the fraction was dropped and the distance is rounded up to at most
  // 3600.
  EXPECT_GE(asked, 3590s) << inAnHour;
  EXPECT_LE(asked, 3600s) << inAnHour;
}

TEST(CloudRetry, TheWaitOfADatedRetryAfterIsCappedAtThePolicysMaximum) {
  const base::Time now = base::Time::FromUnix(1'700'000'000);
  // Each row makes one failure, so `want` is the single wait before the successful second attempt.
  struct Case {
    const char* name;
    RetryPolicy policy;
    const char* header;
    base::Duration want;
  } cases[] = {
      {"20 s asked under a 30 s cap: plus one", googleDrivePolicy(), "Tue, 14 Nov 2023 22:13:40 GMT", 21s},
      {"an hour asked under an 8 s cap", DefaultRetryPolicy(), "Tue, 14 Nov 2023 23:13:20 GMT", 8s},
      {"a past date keeps the policy's delay", googleDrivePolicy(), "Tue, 14 Nov 2023 22:00:00 GMT", 2s},
  };
  for (const auto& c : cases) {
    RecordingClock clock;
    // The note is computed against the fixed `now`, not the system clock, so the distances are
    // exact: 20 s, 3600 s and a date already past. The 503 in the text is what makes the error
    // retryable.
    ScriptedOp op{{"GET k: 503 Service Unavailable" + retryAfterNote(c.header, now)}};
    ASSERT_TRUE(withRetry(bg, c.policy, std::ref(op), clock).ok()) << c.name;
    // 20 s plus one is 21 s, under the 30 s maximum. 3601 s is cut to 8 s. The past date adds no
    // note, which leaves the base delay of 2 s.
    EXPECT_EQ(clock.waits, std::vector<base::Duration>{c.want}) << c.name;
  }
}

}  // namespace
}  // namespace tarnel::cloud
