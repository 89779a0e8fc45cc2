// The S3 backend's requests and its reading of answers, against a server on
// 127.0.0.1 that records each request and answers from the test's script:
// Object Lock, ranges, listings with continuation, errors and retries. The
// S3 server of the fixtures runs the contract suite (contract_s3_test.cpp).
#include "pkg/infra/cloud/s3.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"

using namespace std::chrono_literals;

namespace tarnel::cloud {
namespace {

using base::testing::bg;
using httpclient::testing::HTTPResponse;
using httpclient::testing::LoopbackServer;

// Passed as the secret key in the rigs and searched for in a sent request and in a transport
// error, so it has to be text that could not turn up there by chance.
const char kSecret[] = "s3-secret-that-never-shows";

// The headers argument is raw header text: a line passed in it must end with its own CRLF, as the
// Content-Range lines further down do.
std::string xmlAnswer(int status, const std::string& xml, const std::string& headers = "") {
  return HTTPResponse(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + xml, headers);
}
// Code and message are pasted in without XML escaping, so a case must not use "<" or "&" in them.
std::string errorAnswer(int status, const std::string& code, const std::string& message) {
  return xmlAnswer(status, "<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>");
}
// A header line's value in a recorded request, or "" when absent.
std::string headerOf(const std::string& req, const std::string& name) {
  // The leading CRLF ties the match to the start of a line, so the request line cannot match and
  // "Date" does not hit "x-amz-date". The match is case-sensitive: the name must be spelled as the
  // client sends it.
  const size_t at = req.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 is the CRLF before the name plus the ": " after it. For "Range" the matched text is 9
  // characters long, and the value starts 9 past the match.
  const size_t from = at + name.size() + 4;
  return req.substr(from, req.find("\r\n", from) - from);
}
std::string requestLine(const std::string& req) { return req.substr(0, req.find("\r\n")); }

// A loopback server and a backend pointed at it. The members are built in the order clock, server,
// backend and destroyed in reverse, so the backend is gone before its server. Handlers that
// capture a test's locals by reference need those locals declared before the rig.
struct S3Rig {
  explicit S3Rig(LoopbackServer::Handler h, S3Config extra = {}) : server(std::move(h)) {
    // A test chooses the base path, lock settings, region and name through extra; endpoint, bucket
    // and keys are overwritten below whatever it sets.
    S3Config cfg = extra;
    cfg.Endpoint = server.url("");
    cfg.Bucket = "bucket";
    cfg.AccessKey = "AKIDEXAMPLE";
    cfg.SecretKey = kSecret;
    if (cfg.Name.empty()) cfg.Name = "rig";
    RetryPolicy quick = DefaultRetryPolicy();
    // Zero delays take the pauses out but keep the default policy's number of attempts, which the
    // retry test counts on.
    quick.BaseDelay = quick.MaxDelay = {};
    // The fake clock makes the dates in requests predictable. The empty address list pins nothing.
    auto b = NewS3Backend(cfg, S3Deps{clock, {}, quick});
    // GoogleTest's ASSERT macros cannot be used in a constructor, because they return from the
    // function; a throw ends the test instead.
    if (!b.ok()) throw std::runtime_error(b.error().message());
    backend = *b;
  }
  // Returns a snapshot by value: requests sent after the call need another call to be seen.
  std::vector<std::string> requests() { return server.requests(); }
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  LoopbackServer server;
  std::shared_ptr<S3Backend> backend;
};

// One upload is compared header by header. The lock is set through the config, and the region is
// left empty to take its default, which then shows in the credential scope.
TEST(S3Backend, PutSignsTheBodyAndCarriesTheRetentionOfTheLockMode) {
  S3Config locked;
  locked.BasePath = "base/dir";
  locked.ObjectLockMode = "compliance";
  locked.ObjectLockDays = 30;
  S3Rig rig([](const std::string&) { return HTTPResponse(200, ""); }, locked);
  const std::string body = "blob bytes";
  ASSERT_TRUE(rig.backend->Put(bg, "qz/ab/k y.qz", base::AsBytes(body)).ok());
  auto reqs = rig.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& r = reqs[0];
  // Path-style address: bucket, base path, then key. The space becomes %20 while the slashes
  // inside the key stay as they are.
  EXPECT_EQ(requestLine(r), "PUT /bucket/base/dir/qz/ab/k%20y.qz HTTP/1.1");
  EXPECT_EQ(headerOf(r, "x-amz-content-sha256"), base::Sha256Hex(body));
  // The configured mode is lower case, but the header carries S3's upper-case spelling.
  EXPECT_EQ(headerOf(r, "x-amz-object-lock-mode"), "COMPLIANCE");
  // The fake clock stands at 2026-01-01T00:00:00Z, as x-amz-date below shows, and 30 days on from
  // there is 2026-01-31.
  EXPECT_EQ(headerOf(r, "x-amz-object-lock-retain-until-date"), "2026-01-31T00:00:00Z");
  // S3 wants a body checksum such as this one on uploads that set a retention. The value is the
  // base64 form of the body's MD5 digest.
  EXPECT_EQ(headerOf(r, "Content-MD5"), "LPBKw7UOv+aM8LK5KhPSFA==");
  EXPECT_EQ(headerOf(r, "Content-Length"), "10");
  EXPECT_EQ(headerOf(r, "x-amz-date"), "20260101T000000Z");
  const std::string auth = headerOf(r, "Authorization");
  // rfind with position 0 is a prefix test, so the signature's own value is left out of the
  // comparison. The signed headers are listed in alphabetical order, and both lock headers are
  // among them: a changed retention would no longer match the signature.
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260101/us-east-1/s3/aws4_request, SignedHeaders="
                       "content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-object-lock-mode;"
                       "x-amz-object-lock-retain-until-date, Signature=",
                       0),
            0u)
      << auth;
  EXPECT_EQ(r.find(kSecret), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - body.size()), body);

  // Any other spelling of the mode is no lock: no retention, no lock check.
  for (const char* mode : {"Compliance", "legal-hold", ""}) {
    S3Config other;
    other.ObjectLockMode = mode;
    // The days stay at 30, so it is the mode alone that turns the retention off.
    other.ObjectLockDays = 30;
    S3Rig plain([](const std::string&) { return HTTPResponse(200, ""); }, other);
    ASSERT_TRUE(plain.backend->Put(bg, "k", base::AsBytes(body)).ok());
    ASSERT_TRUE(plain.backend->TestConnection(bg).ok());
    auto sent = plain.requests();
    // One PUT and one HEAD. A lock check would show up as a third request.
    ASSERT_EQ(sent.size(), 2u) << mode;
    EXPECT_EQ(headerOf(sent[0], "x-amz-object-lock-mode"), "") << mode;
    EXPECT_EQ(requestLine(sent[1]), "HEAD /bucket HTTP/1.1") << mode;
  }
}

TEST(S3Backend, TestConnectionChecksTheBucketAndItsLockConfiguration) {
  const std::string enabled =
      "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled></ObjectLockConfiguration>";
  // lockAnswer is what the server says to the lock query; want is the expected message, empty for
  // success.
  struct Case {
    const char* name;
    std::string lockAnswer;
    std::string want;
  } cases[] = {
      {"enabled", xmlAnswer(200, enabled), ""},
      {"not enabled", xmlAnswer(200, "<ObjectLockConfiguration></ObjectLockConfiguration>"),
       "object lock verification: bucket bucket does not have Object Lock enabled"},
      {"not implemented",
       errorAnswer(501, "NotImplemented", "A parameter you provided implies functionality that is not implemented"),
       "object lock verification: get object lock config: operation error S3: GetObjectLockConfiguration, https "
       "response error StatusCode: 501, api error NotImplemented: A parameter you provided implies functionality that "
       "is not implemented"},
  };
  for (const auto& c : cases) {
    S3Config governance;
    governance.ObjectLockMode = "governance";
    governance.ObjectLockDays = 0;
    S3Rig rig(
        [&](const std::string& req) {
          // Just the lock query gets the case's answer. The bucket's HEAD and the later PUT
          // succeed, so a failure can come from the lock check alone.
          return requestLine(req).find("?object-lock=") != std::string::npos ? c.lockAnswer : HTTPResponse(200, "");
        },
        governance);
    auto st = rig.backend->TestConnection(bg);
    EXPECT_EQ(st.message(), c.want) << c.name;
    auto reqs = rig.requests();
    // The HEAD and a single lock query, in the 501 case too: the verification is not repeated
    // after a server error.
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(requestLine(reqs[1]), "GET /bucket?object-lock= HTTP/1.1");
    // With 0 days nothing is retained, though the lock is required.
    ASSERT_TRUE(rig.backend->Put(bg, "k", base::AsBytes("x")).ok());
    // Fetched again because reqs was taken before this Put.
    EXPECT_EQ(headerOf(rig.requests().back(), "x-amz-object-lock-mode"), "") << c.name;
  }
}

TEST(S3Backend, ARefusedBucketIsNamedByTheServicesOwnReason) {
  S3Rig rig([](const std::string& req) {
    // A HEAD answer has no body, so the 403 alone cannot say why the bucket was refused. The
    // backend then sends a listing, whose error document holds the code and message expected
    // below.
    if (req.rfind("HEAD ", 0) == 0) return HTTPResponse(403, "");
    return errorAnswer(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
  });
  auto st = rig.backend->TestConnection(bg);
  EXPECT_EQ(
      st.message(),
      "operation error S3: ListObjectsV2, https response error StatusCode: 403, api error InvalidAccessKeyId: The "
      "AWS Access Key Id you provided does not exist in our records.");
  auto reqs = rig.requests();
  ASSERT_EQ(reqs.size(), 2u) << "a refusal is not retried";
  // max-keys=0 asks for no objects: the listing serves to obtain the service's reason, not any
  // keys.
  EXPECT_EQ(requestLine(reqs[1]), "GET /bucket?list-type=2&max-keys=0 HTTP/1.1");
}

TEST(S3Backend, DeletionsTheLockRefusesAnswerTheSentinel) {
  // The cases mark where a lock refusal begins. AccessDenied counts when its message speaks of
  // Object Lock, the code ObjectLocked counts by itself, and the same word in the message of a 404
  // NoSuchBucket does not. Locked cases leave want empty because their text is the sentinel's.
  struct Case {
    std::string answer;
    bool locked;
    std::string want;
  } cases[] = {
      {errorAnswer(403, "AccessDenied", "Access Denied because of Object Lock retention"), true, ""},
      {errorAnswer(400, "ObjectLocked", "locked"), true, ""},
      {errorAnswer(403, "AccessDenied", "Access Denied"), false,
       "operation error S3: DeleteObject, https response error StatusCode: 403, api error AccessDenied: Access Denied"},
      {errorAnswer(404, "NoSuchBucket", "ObjectLocked? The specified bucket does not exist"), false,
       "operation error S3: DeleteObject, https response error StatusCode: 404, api error NoSuchBucket: ObjectLocked? "
       "The "
       "specified bucket does not exist"},
      {HTTPResponse(204, ""), false, ""},
  };
  for (const auto& c : cases) {
    S3Rig rig([&](const std::string&) { return c.answer; });
    auto st = rig.backend->Delete(bg, "qz/ab/k");
    if (c.locked) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(base::Is(st, ErrObjectLocked)) << st.message();
      // The sentinel's text stands alone, without the usual "operation error S3" prefix.
      EXPECT_EQ(st.message(), "object is locked by S3 Object Lock and cannot be deleted");
    } else {
      EXPECT_EQ(st.message(), c.want);
      EXPECT_FALSE(base::Is(st, ErrObjectLocked));
    }
    EXPECT_EQ(rig.requests().size(), 1u) << "refusals are not retried";
  }
}

TEST(S3Backend, RangesAreCheckedByTheirStatus) {
  // The request is for bytes 10 to 19. A 206 that starts at 10 but runs to 22 is cut to the 10
  // bytes wanted, while a 206 that starts at 0 is an error, since its bytes would be the wrong
  // ones. A 200 means the server ignored the range.
  struct Case {
    std::string answer;
    std::string want;  // the bytes, or the error
    bool ok;
  } cases[] = {
      {HTTPResponse(206, "0123456789", "Content-Range: bytes 10-19/100\r\n"), "0123456789", true},
      {HTTPResponse(206, "0123456789abc", "Content-Range: bytes 10-22/100\r\n"), "0123456789", true},
      {HTTPResponse(206, "0123456789", "Content-Range: bytes 0-9/100\r\n"),
       "s3 GetRange qz/k: the answer starts at byte 0, not 10", false},
      {HTTPResponse(200, std::string(100, 'w')), "s3 GetRange qz/k: range requests not supported", false},
      {errorAnswer(416, "InvalidRange", "The requested range is not satisfiable"),
       "s3 GetRange qz/k: operation error S3: GetObject, https response error StatusCode: 416, api error InvalidRange: "
       "The requested range is not satisfiable",
       false},
      {errorAnswer(404, "NoSuchKey", "The specified key does not exist."),
       "s3 GetRange qz/k: operation error S3: GetObject, https response error StatusCode: 404, api error NoSuchKey: "
       "The specified key does not exist.",
       false},
  };
  for (const auto& c : cases) {
    S3Rig rig([&](const std::string&) { return c.answer; });
    auto got = rig.backend->GetRange(bg, "qz/k", 10, 10);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(base::AsString(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
    // HTTP ranges include their last byte: offset 10 and length 10 end at 10 + 10 - 1 = 19.
    EXPECT_EQ(headerOf(rig.requests()[0], "Range"), "bytes=10-19");
  }
  S3Rig whole([](const std::string&) { return HTTPResponse(200, "whole"); });
  // Even at offset 0, where the first two bytes of "whole" would be the right ones, a 200 is
  // refused. The sentinel is still found by Is beneath the "s3 GetRange" prefix.
  EXPECT_TRUE(base::Is(whole.backend->GetRange(bg, "k", 0, 2).error(), ErrRangeNotSupported));
}

TEST(S3Backend, HeadExistsAndGetOfPresentAndMissingKeys) {
  S3Rig rig([](const std::string& req) {
    const std::string line = requestLine(req);
    if (line.find("/missing") != std::string::npos) {
      // The two answers differ as they do on a real service: HEAD gets a bare 404, so its error
      // code is made from the status, while GET gets a document with NoSuchKey. The messages at
      // the end of the test depend on this.
      return req.rfind("HEAD", 0) == 0 ? HTTPResponse(404, "")
                                       : errorAnswer(404, "NoSuchKey", "The specified key does not exist.");
    }
    return HTTPResponse(200, "content", "Last-Modified: Thu, 17 Dec 2026 00:32:18 GMT\r\n");
  });
  // Head's result is the Last-Modified header as Unix seconds, not the object's size.
  EXPECT_EQ(*rig.backend->Head(bg, "present"), base::Time::Date(2026, 12, 17, 0, 32, 18, 0).Unix());
  EXPECT_TRUE(*rig.backend->Exists(bg, "present"));
  EXPECT_EQ(base::AsString(*rig.backend->Get(bg, "present")), "content");
  // Earlier calls have already filled the record, so the missing key's requests are counted as a
  // difference.
  const size_t before = rig.requests().size();
  auto exists = rig.backend->Exists(bg, "missing");
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  EXPECT_EQ(rig.requests().size(), before + 1) << "no retry for a missing key";
  EXPECT_EQ(rig.backend->Head(bg, "missing").error().message(),
            "operation error S3: HeadObject, https response error StatusCode: 404, api error NotFound: Not Found");
  EXPECT_EQ(rig.backend->Get(bg, "missing").error().message(),
            "operation error S3: GetObject, https response error StatusCode: 404, api error NoSuchKey: The specified "
            "key does not exist.");
}

TEST(S3Backend, ListingsFollowContinuationAndLoseTheBasePath) {
  S3Config based;
  based.BasePath = "repo";
  int pages = 0;
  S3Rig rig(
      [&](const std::string& req) {
        ++pages;
        // The first request carries no token and gets a truncated page; the one that brings a
        // token gets the last page.
        if (requestLine(req).find("continuation-token=") == std::string::npos) {
          return xmlAnswer(200,
                           "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>tok/1=</"
                           "NextContinuationToken><Contents><Key>repo/qz/ab/1.qz</Key><LastModified>2026-12-17T00:32:"
                           "18.000Z</LastModified><Size>12</Size></Contents></ListBucketResult>");
        }
        return xmlAnswer(200,
                         "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>repo/qz/cd/2.qz</"
                         "Key><LastModified>2026-12-17T00:32:19.000Z</LastModified><Size>34</Size></Contents></"
                         "ListBucketResult>");
      },
      based);
  auto list = rig.backend->List(bg, "qz/");
  ASSERT_TRUE(list.ok()) << list.error().message();
  const int64_t t = base::Time::Date(2026, 12, 17, 0, 32, 18, 0).Unix();
  // "repo/qz/ab/1.qz" comes back as "qz/ab/1.qz", a key that can be handed to Get as it is. The
  // second page's time is one second after the first's, hence t + 1, and the order of the pages is
  // kept.
  EXPECT_EQ(*list, (std::vector<ObjectInfo>{{"qz/ab/1.qz", 12, t}, {"qz/cd/2.qz", 34, t + 1}}));
  auto reqs = rig.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(requestLine(reqs[0]), "GET /bucket?list-type=2&prefix=repo%2Fqz%2F HTTP/1.1");
  // The token "tok/1=" has to be escaped to survive the query string. Parameters are sorted by
  // name, the order Signature Version 4 uses, which puts the token ahead of list-type.
  EXPECT_EQ(requestLine(reqs[1]), "GET /bucket?continuation-token=tok%2F1%3D&list-type=2&prefix=repo%2Fqz%2F HTTP/1.1");
}

// A server that leads the listing back to a token it gave before would
// hold it in a loop for good: the listing fails at the repeat.
TEST(S3Backend, AListingLedInACircleFails) {
  int pages = 0;
  S3Rig rig([&](const std::string& req) {
    ++pages;
    // Asked with b the server gives a, otherwise it gives b, so the tokens run b, a, b. No token
    // equals the one just before it: comparing neighbours would miss the circle, and the listing
    // has to remember the earlier tokens.
    const bool second = requestLine(req).find("continuation-token=b") != std::string::npos;
    return xmlAnswer(200, std::string("<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>") +
                              (second ? "a" : "b") +
                              "</NextContinuationToken><Contents><Key>qz/1.qz</Key><Size>1</Size></Contents>"
                              "</ListBucketResult>");
  });
  auto list = rig.backend->List(bg, "qz/");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(),
            "operation error S3: ListObjectsV2, the answer repeats its continuation token \"b\"");
  EXPECT_EQ(pages, 3) << "first page, b, a, then b again is refused";
}

TEST(S3Backend, BusyAnswersAreRetriedAndFailuresHoldNoSecret) {
  int calls = 0;
  S3Rig rig([&](const std::string&) {
    // Calls 1 and 2 are refused as busy and call 3 succeeds, within the policy's 4 attempts.
    return ++calls <= 2 ? errorAnswer(503, "SlowDown", "Please reduce your request rate.") : HTTPResponse(200, "");
  });
  ASSERT_TRUE(rig.backend->Put(bg, "k", base::AsBytes("x")).ok());
  EXPECT_EQ(calls, 3);

  S3Rig busy([](const std::string&) { return errorAnswer(503, "SlowDown", "Please reduce your request rate."); });
  auto st = busy.backend->Put(bg, "k", base::AsBytes("x"));
  // When the attempts run out, the last answer's error is kept whole behind the count of attempts.
  EXPECT_EQ(st.message(),
            "all 4 attempts failed, last error: operation error S3: PutObject, https response error StatusCode: 503, "
            "api error SlowDown: Please reduce your request rate.");
  EXPECT_EQ(busy.requests().size(), 4u);

  S3Config nowhere;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once.
  nowhere.Endpoint = "http://127.0.0.1:1";
  nowhere.Bucket = "b";
  nowhere.AccessKey = "AK";
  nowhere.SecretKey = kSecret;
  // A default-made policy does not retry, which is why the message below has no "all 4 attempts
  // failed" in front.
  RetryPolicy once;
  auto refused = NewS3Backend(nowhere, S3Deps{nullptr, {}, once});
  ASSERT_TRUE(refused.ok());
  auto down = (*refused)->Get(bg, "k");
  ASSERT_FALSE(down.ok());
  // The connection was never made, so the error can be told apart from one where the request may
  // have reached the service.
  EXPECT_TRUE(base::Is(down.error(), httpclient::ErrNotSent));
  EXPECT_EQ(down.error().message(),
            "operation error S3: GetObject, Get \"http://127.0.0.1:1/b/k\": dial tcp: connect: connection refused");
  EXPECT_EQ(down.error().message().find(kSecret), std::string::npos);
}

TEST(S3Backend, EndpointsThatCannotBeUsed) {
  // A scheme that is not HTTP, a missing host and a port that is no number: all are refused when
  // the backend is made, before any request.
  for (const char* endpoint : {"ftp://host/", "http://", "https://host:port"}) {
    S3Config c;
    c.Endpoint = endpoint;
    auto b = NewS3Backend(c);
    ASSERT_FALSE(b.ok()) << endpoint;
    EXPECT_EQ(b.error().message().rfind("load AWS config: ", 0), 0u) << b.error().message();
  }
}

TEST(CloudFactoryPinning, TheBackendConnectsToTheAddressTheCheckResolved) {
  LoopbackServer server(HTTPResponse(200, ""));
  int lookups = 0;
  // Stands in for the name lookup of the endpoint check. It counts its calls and fails for any
  // other host, so a lookup of a changed name would surface as an error.
  auto factory = NewBackendFactory(FactoryDeps{[&](const std::string& host) -> base::Result<std::vector<std::string>> {
                                                 ++lookups;
                                                 if (host != "s3.rebind.invalid") return base::Error("unexpected host");
                                                 return std::vector<std::string>{"127.0.0.1"};
                                               },
                                               nullptr});
  // The lookup answers with a loopback address, which is an internal endpoint; the variable is set
  // before Create and holds until the test ends.
  base::testing::ScopedEnv allow("TARNEL_ALLOW_INTERNAL_ENDPOINTS", "1");
  BackendConfig cfg;
  cfg.Type = "s3";
  cfg.Name = "pinned";
  cfg.Endpoint = "http://s3.rebind.invalid:" + std::to_string(server.port());
  cfg.Bucket = "b";
  auto b = factory->Create(cfg, "");
  ASSERT_TRUE(b.ok()) << b.error().message();
  // The system resolver knows no such name: the one answer of the check is
  // where the backend goes, and it asks no second time.
  auto st = (*b)->TestConnection(bg);
  ASSERT_TRUE(st.ok()) << st.message();
  // The count covers both Create and TestConnection.
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(headerOf(server.requests()[0], "Host"), "s3.rebind.invalid:" + std::to_string(server.port()));
}

}  // namespace
}  // namespace tarnel::cloud
