// What the OAuth2 backends (Dropbox, Google Drive, OneDrive) share: the
// token they are built with, their HTTP client, the operation wrapper that
// refreshes a rejected token and runs the operation once more, redirects
// that never carry the bearer header to another host, and a mutex wait
// that gives up with the caller's context. Pure helpers apart from the
// client and the wrapper's logging; any task may call them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/oauth2_token.h"
#include "pkg/infra/cloud/providers.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cloud {

// The lifetime in seconds of a stored token with this expiry (Unix
// seconds): 3600 without one (0 or less), else the whole seconds left, 0
// once it has passed.
int64_t computeExpiresIn(int64_t expiry, base::Time now);

// The token of a stored row: obtained now without an expiry, else at the
// expiry less its lifetime (so that obtained plus lifetime is the stored
// expiry while that lies ahead, and the expiry itself once it passed).
OAuth2Token storedToken(const std::string& access, const std::string& refresh, int64_t expiry, base::Time now);

// What an OAuth2 backend is built with besides its settings; absent
// members take the process's own.
struct OAuth2BackendDeps {
  std::shared_ptr<base::Clock> clock;
  std::optional<RetryPolicy> retry;
  // The provider row (token URL, client defaults and hosts); absent: the
  // row of OAuth2Providers.
  std::optional<OAuth2ProviderConfig> provider;
};

// A client of an OAuth2 backend: IPv4 only with a 10 s connect limit, the
// proxy of proxyFromEnvironmentOrSystem, `timeout` for a whole request,
// redirects not followed (sendFollowing does that).
std::shared_ptr<httpclient::Client> newProviderClient(base::Duration timeout);

// Sends the request and follows up to 10 redirects, each only where
// redirectAllowed says so (else the redirect answer itself is returned);
// the Authorization header is dropped once the origin changes, and a 303
// turns the request into a GET without body.
base::Result<httpclient::Response> sendFollowing(httpclient::Client& client, const base::Context& ctx,
                                                 httpclient::Request req, size_t maxBody);

// Runs op under the policy; when the final error is one `isAuth`
// recognises, logs `warning` (component "cloud", error), invalidates the
// refresher's token and runs the whole series once more.
base::Status withTokenRetry(const base::Context& ctx, const RetryPolicy& policy, base::Clock& clock,
                            TokenRefresher& refresher, bool (*isAuth)(const base::Error&), const char* warning,
                            const std::function<base::Status()>& op);

// Takes the mutex, or gives up when ctx ends first (answering ctx's
// error, without the mutex). The wait tries the mutex in short slices and
// checks the context between them, so a wait that gave up leaves nothing
// behind and the mutex is always released by the task that took it.
base::Status lockWithContext(const base::Context& ctx, std::timed_mutex& mu);

// The JSON object of <dir>/folder_cache.json; nullopt without a folder, or
// when the file is missing, unreadable or not an object.
std::optional<base::Json> readFolderCacheFile(const std::string& dir);
// Writes the cache as one compact object (keys sorted) into
// <dir>/folder_cache.json, making the folder; failures are ignored.
void writeFolderCacheFile(const std::string& dir, const std::map<std::string, std::string>& cache);

// Lists `count` sub-folders with `list` (given a context and the index), at
// most `slots` (1 to 64) at a time. The first failure cancels the others and
// is answered once every one of them has ended; otherwise the blocks in the
// order the listings finished.
base::Result<std::vector<ObjectInfo>> listSubfolders(
    const base::Context& ctx, size_t count, int slots,
    const std::function<base::Result<std::vector<ObjectInfo>>(const base::Context&, size_t)>& list);

// The outcome of an existence check from a lookup: found on success,
// missing (no error) when `isMissing` recognises the failure, otherwise the
// failure.
template <class T>
base::Status existsFromLookup(const base::Result<T>& lookup, bool (*isMissing)(const base::Error&), bool* found) {
  *found = lookup.ok();
  if (lookup.ok() || isMissing(lookup.error())) return base::OkStatus();
  return lookup.error();
}

// "/" trimmed from both ends.
std::string trimSlashes(const std::string& s);
// The non-empty segments of a "/"-separated path.
std::vector<std::string> pathSegments(const std::string& path);

// A path with each segment percent-encoded for a URL path ("/" kept).
std::string escapePathSegments(const std::string& path);

}  // namespace tarnel::cloud
