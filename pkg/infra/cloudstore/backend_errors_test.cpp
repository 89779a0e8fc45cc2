// ClassifyBackendError as one table over typed S3 errors, the backends'
// texts and the unwrapping of the result.
#include "pkg/infra/cloudstore/backend_errors.h"

#include <gtest/gtest.h>

#include "ombrel-core/simple/blob_store.h"
#include "pkg/base/format.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/cloud/s3.h"

namespace tarnel::cloudstore {
namespace {

using ombrel::simple::ErrBlobNotFound;
using ombrel::simple::ErrBlobStorePermissionDenied;
using ombrel::simple::ErrBlobTransient;

// Status and code appear in the payload and again in the text, so the text tests could match as
// well. Rows built with this helper therefore also show that the payload is read first.
base::Error s3Error(int status, const std::string& code) {
  return base::Error::WithPayload(
      base::Format("operation error S3: GetObject, https response error StatusCode: %d, api error %s: x", status, code),
      cloud::S3APIError{status, code, "x"});
}

// None stands for an error that wraps none of the three sentinels; it is still an error, not
// success.
enum class Class { None, NotFound, Permission, Transient };

TEST(ClassifyBackendError, DecidesByCodeThenStatusThenText) {
  // Builds 64 characters, 5 + 59, in which "404" stands between 'b' and 'c'. With a letter on
  // either side it must not count as a status.
  const std::string hash404 = "ab404" + std::string(59, 'c');
  struct Case {
    std::string name;
    base::Error err;
    Class want;
  };
  // Several rows hold words of two classes and so pin the order of the tests. "no such bucket
  // tarnel: 503 Service Unavailable" is refused by the not-found test and then reaches the retry
  // test, which makes it Transient. A new row should state the class that the first matching test
  // gives.
  const Case cases[] = {
      {"code NoSuchKey", s3Error(404, "NoSuchKey"), Class::NotFound},
      {"code AccessDenied", s3Error(403, "AccessDenied"), Class::Permission},
      {"code InvalidAccessKeyId under 400", s3Error(400, "InvalidAccessKeyId"), Class::Permission},
      // SlowDown is no listed code; 503 no decided status: the retry test.
      {"SlowDown 503", s3Error(503, "SlowDown"), Class::Transient},
      // A missing bucket answers 404: typed tests come before the bucket
      // words of the text.
      {"NoSuchBucket 404", s3Error(404, "NoSuchBucket"), Class::NotFound},
      {"status 401", s3Error(401, "Weird"), Class::Permission},
      {"wrapped typed error", base::Error::Wrap("all 4 attempts failed, last error", s3Error(404, "NoSuchKey")),
       Class::NotFound},
      {"missing bucket in text", base::Error("NoSuchBucket: the bucket does not exist (404)"), Class::None},
      {"no such bucket, throttled", base::Error("no such bucket tarnel: 503 Service Unavailable"), Class::Transient},
      {"missing repository", base::Error("repository not found"), Class::None},
      {"does not exist", base::Error("qz/ab/x.qz does not exist"), Class::NotFound},
      {"sftp no such file", base::Error("sftp open qz/ab/x.qz: no such file"), Class::NotFound},
      {"404 Not Found", base::Error("webdav GET qz/ab/x.qz: 404 Not Found"), Class::NotFound},
      {"hash holding 404", base::Error("webdav GET qz/ab/" + hash404 + ".qz: quota exceeded"), Class::None},
      {"hash holding 404, refused", base::Error("dial qz/ab/" + hash404 + ": connection refused"), Class::Transient},
      {"permission lower case", base::Error("sftp open: permission denied"), Class::Permission},
      {"Permission capital", base::Error("sftp open: Permission denied"), Class::None},
      {"invalid_grant before not found", base::Error("token not found: invalid_grant"), Class::Permission},
      {"cancelled", base::Error(base::ErrCanceled), Class::None},
      {"deadline", base::Error("context deadline exceeded"), Class::Transient},
      {"sftp auth failure", cloud::WrapAuthError(cloud::sftpAuthError, base::Error("ssh: handshake refused")),
       Class::Transient},
  };
  for (const auto& c : cases) {
    base::Status st = ClassifyBackendError("get", "h1", c.err);
    ASSERT_FALSE(st.ok()) << c.name;
    const base::Error& e = st.error();
    // The three checks run for every row, so a classified error must match its own sentinel and
    // neither of the others, and a None row must match none at all.
    EXPECT_EQ(base::Is(e, ErrBlobNotFound), c.want == Class::NotFound) << c.name << ": " << e.message();
    EXPECT_EQ(base::Is(e, ErrBlobStorePermissionDenied), c.want == Class::Permission) << c.name << ": " << e.message();
    EXPECT_EQ(base::Is(e, ErrBlobTransient), c.want == Class::Transient) << c.name << ": " << e.message();
    const std::string_view sentinel = c.want == Class::NotFound     ? ErrBlobNotFound.message()
                                      : c.want == Class::Permission ? ErrBlobStorePermissionDenied.message()
                                      : c.want == Class::Transient  ? ErrBlobTransient.message()
                                                                    : std::string_view();
    // For None the sentinel view is empty, which selects the short form without a middle part. A
    // quota error thus reads "get blob h1: " followed by its unchanged text.
    const std::string want = sentinel.empty() ? "get blob h1: " + c.err.message()
                                              : "get blob h1: " + std::string(sentinel) + ": " + c.err.message();
    // Compared whole, so a change to the format strings or to a sentinel's wording in the message
    // shows up here.
    EXPECT_EQ(e.message(), want) << c.name;
    // The cause is text only: unwrapping finds the sentinel, never the
    // backend's error or its payload.
    EXPECT_EQ(base::As<cloud::S3APIError>(e), nullptr) << c.name;
    // The "cancelled" row feeds in ErrCanceled itself and the sftp row feeds in sftpAuthError;
    // these two checks prove that neither stays reachable through the result.
    EXPECT_FALSE(base::Is(e, base::ErrCanceled)) << c.name;
    EXPECT_FALSE(base::Is(e, cloud::sftpAuthError)) << c.name;
  }
  EXPECT_TRUE(ClassifyBackendError("get", "h1", base::OkStatus()).ok());
}

TEST(ClassifyBackendError, StatusNumbersCountOnlyAsWholeNumbers) {
  struct Case {
    std::string text;
    bool found;
  };
  // Punctuation, spaces and the ends of the text count as borders: "status 404." and "code=404
  // body" match. In "40444" the first three digits are 404 but another 4 follows, so it does not.
  const Case cases[] = {{"404", true},   {"status 404.", true}, {"(404)", true},           {"a404", false},
                        {"4040", false}, {"x/404b/y", false},   {"qz/40/40444.qz", false}, {"code=404 body", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::containsWholeNumber(c.text, "404"), c.found) << c.text;
    // None of these texts holds one of the not-found words, so the number alone decides and both
    // functions must agree on every row.
    EXPECT_EQ(isCloudNotFound(base::Error(c.text)), c.found) << c.text;
  }
  EXPECT_TRUE(isCloudNotFound(base::Error("NoSuchKey")));
  EXPECT_TRUE(isCloudNotFound(base::Error("object not found: k")));
  EXPECT_FALSE(isCloudNotFound(base::Error("Not Found")));  // case-sensitive
}

}  // namespace
}  // namespace tarnel::cloudstore
