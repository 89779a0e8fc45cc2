// The S3-compatible backend: one object per key in one bucket, under an
// optional base prefix, over our own small S3 client (Signature Version 4,
// "x-amz-content-sha256" on every request, path-style addressing when an
// endpoint is set, virtual-hosted Amazon S3 for the region otherwise).
// Buckets with Object Lock are supported: new objects get the configured
// retention, and deletions the lock refuses answer ErrObjectLocked.
//
// Every request but Close, Name and Type runs inside withRetry with the
// default policy. Requests have a connect limit of 30 s and fail when no
// byte moved for 60 s; a large object on a slow line is not cut off by a
// limit on the whole request. Proxies come from the environment's
// conventional rules only; redirects are not followed.
//
// Errors of the service read "operation error S3: <operation>, https
// response error StatusCode: <status>, api error <Code>: <Message>" (a
// HEAD answer has no body: its code is "NotFound", "Forbidden", ... from
// the status; an answer with a Retry-After header (seconds or a date) ends with
// retryAfterNote, whose wait the retry holds), and carry an S3APIError; transport failures read "operation
// error S3: <operation>, <cause>". A missing key: Get fails with NoSuchKey,
// Head with NotFound, GetRange with "s3 GetRange <key>: " around NoSuchKey;
// Exists answers false and Delete succeeds. No text ever holds a secret.
//
// The backend holds no mutable state; any number of tasks may use it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cloud {

inline const base::ErrorKind ErrObjectLocked{"object is locked by S3 Object Lock and cannot be deleted"};

struct S3Config {
  std::string Endpoint;  // empty: Amazon S3 for Region
  std::string Region;    // empty: "us-east-1"
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string BasePath;  // without leading or trailing "/"
  std::string Name;
  std::string ObjectLockMode;  // "compliance", "governance"; anything else: no lock
  int32_t ObjectLockDays = 0;
};

// What the backend needs besides its settings; absent members take the
// process's own.
struct S3Deps {
  std::shared_ptr<base::Clock> clock;
  // The endpoint host's checked addresses: connections go only there.
  std::vector<std::string> pinnedAddresses;
  // Replaces the default retry policy (tests).
  std::optional<RetryPolicy> retry;
};

// A service's error answer.
struct S3APIError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
};

class S3Backend;
base::Result<std::shared_ptr<S3Backend>> NewS3Backend(const S3Config& cfg, S3Deps deps = {});

// Whether the service refused an operation because of Object Lock.
bool isObjectLockedError(const base::Error& err);

class S3Backend final : public Backend {
 public:
  struct Impl;
  explicit S3Backend(std::unique_ptr<Impl> impl);
  ~S3Backend() override;

  base::Status Close() override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override;
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<base::Bytes> GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                     int64_t length) override;
  base::Result<int64_t> Head(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<ObjectInfo>> List(const base::Context& ctx, const std::string& prefix) override;
  std::string Name() const override;
  base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) override;
  base::Status TestConnection(const base::Context& ctx) override;
  std::string Type() const override { return "s3"; }

  // The bucket's Object Lock configuration must say "Enabled" (no retry).
  base::Status verifyObjectLockEnabled(const base::Context& ctx);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::cloud
