// The WebDAV backend (RFC 4918): one resource per key below a base URL and
// base path, over the server's HTTP client with HTTP Basic authentication.
// Parent collections are made with MKCOL before an upload and remembered;
// the base path itself is never made (it must exist on the server).
// Listings use PROPFIND with "Depth: 1" and reach two levels below the
// prefix (the objects directly below it and below its sub-collections).
//
// Keys and the base path go into URLs with each segment percent-encoded;
// the hrefs of a multistatus answer are decoded, cut to their path (an
// absolute URL's scheme and host dropped), and the base URL's path and the
// base path are taken off, so that listings answer keys as Put takes them.
//
// Every request runs through withAuthRetry: it first waits while the
// authentication breaker is open, then runs the request under the default
// retry policy; a 401 or 403 empties the folder cache and is retried as an
// authentication failure (webdavAuthError), and after three operations in
// a row that ended so, the breaker opens for 30 s, doubling up to 300 s
// (a single wait is at most 30 s, and the operation then goes ahead). The
// breaker waits on the backend's clock. A status error ends with
// retryAfterNote of the answer's Retry-After header, whose wait the retry
// holds (up to the policy's maximum). Idle connections stay open for the
// next requests (httpclient keepConnections).
//
// Connections go straight to the server, never through a proxy; a request
// fails when connecting takes 30 s or no byte moved for 60 s (a large
// object on a slow line is not cut off by a limit on the whole request).
//
// One backend serves any number of tasks at once.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cloud {

// One entry of a PROPFIND answer.
struct webdavEntry {
  std::string Key;  // relative to the base path, no leading or trailing "/"
  bool IsDir = false;
  int64_t Size = 0;
  int64_t LastModified = 0;  // Unix seconds, 0 when absent
  bool operator==(const webdavEntry&) const = default;
};

// The authentication circuit breaker, on a clock.
class authBreaker {
 public:
  explicit authBreaker(std::shared_ptr<base::Clock> clock);
  // While open, waits the rest of the open period: at most half the time
  // left before ctx's deadline (but not below 5 s), never more than 30 s.
  // Answers ctx's error when it ended during the wait; otherwise nothing,
  // also when the breaker is still open.
  base::Status waitForRecovery(const base::Context& ctx);
  void recordFailure();
  void recordSuccess();
  int failCount() const;
  // The zero Time when closed.
  base::Time openUntil() const;

 private:
  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  int failCount_ = 0;
  base::Time openUntil_;
};

// What the backend needs besides its settings; absent members take the
// process's own.
struct WebDAVDeps {
  std::shared_ptr<base::Clock> clock;
  // The host's checked addresses: connections go only there.
  std::vector<std::string> pinnedAddresses;
  // A PEM file of certificates trusted besides the system's.
  std::string caFile;
  std::optional<RetryPolicy> retry;
};

class WebDAVBackend;

// Never fails (the answer is a Result for the factory's sake).
base::Result<std::shared_ptr<WebDAVBackend>> NewWebDAVBackend(const std::string& baseURL, const std::string& username,
                                                              const std::string& password, const std::string& basePath,
                                                              const std::string& name, bool insecureTLS,
                                                              WebDAVDeps deps = {});

// Parses a multistatus answer into entries relative to the base path;
// `urlPath` is the base URL's path. The listed collection's own entry is
// left out. Fails with "parse multistatus: %w".
base::Result<std::vector<webdavEntry>> parseMultiStatusWithDir(std::string_view body, const std::string& urlPath,
                                                               const std::string& basePath,
                                                               const std::string& collection);
// Whether an entry path is the listed collection itself.
bool isDirSelf(const std::string& entry, const std::string& collection);

class WebDAVBackend final : public Backend, public FolderEntryLister {
 public:
  struct Impl;
  explicit WebDAVBackend(std::unique_ptr<Impl> impl);
  ~WebDAVBackend() override;

  base::Status Close() override { return base::OkStatus(); }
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
  std::string Type() const override { return "webdav"; }
  base::Result<std::vector<ObjectInfo>> ListFolderEntries(const base::Context& ctx, const std::string& folder) override;

  // The URL of a key or collection path.
  std::string url(const std::string& path) const;
  // The breaker and the folder cache (tests).
  authBreaker& breaker();
  size_t cachedDirs() const;
  void invalidateDirCache();

 private:
  std::unique_ptr<Impl> impl_;
};

// The rule of Create for WebDAV over plain http: a configuration with a
// user name and an http:// URL is refused unless its host is a loopback
// literal or "localhost", or TARNEL_ALLOW_PLAIN_HTTP_WEBDAV is "1" or
// "true" (read at each call). Fails with "webdav: plain http:// with
// credentials is refused for %s (use https://, or set
// TARNEL_ALLOW_PLAIN_HTTP_WEBDAV=1)".
base::Status checkPlainHTTPWebDAV(const std::string& url, const std::string& username);

}  // namespace tarnel::cloud
