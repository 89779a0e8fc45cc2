// Helpers shared by the OAuth2 backends.
#include "pkg/infra/cloud/oauth2_backend.h"

#include <filesystem>
#include <semaphore>
#include <thread>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/escape.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/cloud/providers.h"
#include "pkg/infra/cloud/proxy.h"
#include "pkg/infra/cloud/url.h"

namespace tarnel::cloud {

// Turns stored expiry times into tokens, sends requests through redirects and token refreshes, and
// keeps a folder cache on disk. A request goes out through a client that follows no redirects
// itself, so that sendFollowing can decide on each hop. Operations run inside withTokenRetry,
// which allows one refresh between two series of tries. Folder listings run side by side on
// threads that are all joined before the result is read.
int64_t computeExpiresIn(int64_t expiry, base::Time now) {
  if (expiry <= 0) return 3600;
  const int64_t left = expiry - now.Unix();
  return left > 0 ? left : 0;
}

OAuth2Token storedToken(const std::string& access, const std::string& refresh, int64_t expiry, base::Time now) {
  OAuth2Token t;
  t.AccessToken = access;
  t.RefreshToken = refresh;
  t.ExpiresIn = computeExpiresIn(expiry, now);
  // With now at 1000, an expiry of 1600 gives a lifetime of 600 and a start of 1000; a past expiry
  // of 900 gives 0 and 900.
  t.obtainedAt = expiry <= 0 ? now : base::Time::FromUnix(expiry - t.ExpiresIn);
  return t;
}

std::shared_ptr<httpclient::Client> newProviderClient(base::Duration timeout) {
  httpclient::Options o;
  o.timeout = timeout;
  o.connectTimeout = std::chrono::seconds(10);
  o.ipv4Only = true;
  o.proxy = proxyFromEnvironmentOrSystem;
  // A redirect followed inside the client would bypass the header and method rules of
  // sendFollowing.
  o.followRedirects = false;
  return httpclient::New(o);
}

namespace {

std::string originOf(const std::string& url) {
  auto u = ParseURL(url);
  return u.ok() ? u->Scheme + "://" + asciiLower(u->Host) : "";
}

}  // namespace

base::Result<httpclient::Response> sendFollowing(httpclient::Client& client, const base::Context& ctx,
                                                 httpclient::Request req, size_t maxBody) {
  // Hops 0 to 10 make at most 11 requests; a redirect answer at hop 10 is returned as it is.
  for (int hop = 0;; ++hop) {
    auto resp = client.Do(ctx, req, maxBody);
    if (!resp.ok()) return resp;
    const int s = resp->status;
    if ((s != 301 && s != 302 && s != 303 && s != 307 && s != 308) || hop >= 10) return resp;
    std::string location = resp->Header("Location");
    if (!location.empty() && location[0] == '/') location = originOf(req.url) + location;
    if (location.empty() || !redirectAllowed(req.url, location)) return resp;
    // req is this function's own copy, so a dropped header stays dropped even if a later hop leads
    // back to the first origin.
    if (originOf(location) != originOf(req.url)) {
      std::erase_if(req.headers, [](const auto& h) { return asciiLower(h.first) == "authorization"; });
    }
    // 307 and 308 keep method and body, so they skip this step.
    if (s == 303 || ((s == 301 || s == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      req.bodyView.reset();
    }
    if (req.bodyInto != nullptr) req.bodyInto->clear();
    req.url = location;
  }
}

base::Status withTokenRetry(const base::Context& ctx, const RetryPolicy& policy, base::Clock& clock,
                            TokenRefresher& refresher, bool (*isAuth)(const base::Error&), const char* warning,
                            const std::function<base::Status()>& op) {
  base::Status st = withRetry(ctx, policy, op, clock);
  if (st.ok() || !isAuth(st.error())) return st;
  base::Log().Warn(warning, {{"component", "cloud"}, {"error", st.error()}});
  // The same op runs again, so it must fetch its token on each run for the refresh to take effect.
  // A second rejection is returned.
  refresher.InvalidateToken();
  return withRetry(ctx, policy, op, clock);
}

base::Status lockWithContext(const base::Context& ctx, std::timed_mutex& mu) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (mu.try_lock_for(std::chrono::milliseconds(20))) {
      // Taken just as the context ended: the caller gave up.
      if (ctx.Done()) {
        mu.unlock();
        return ctx.Err();
      }
      return base::OkStatus();
    }
  }
}

std::optional<base::Json> readFolderCacheFile(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto data = ombrel::fsutil::ReadFile((std::filesystem::path(dir) / "folder_cache.json").string(), 64 << 20);
  if (!data.ok()) return std::nullopt;
  auto j = base::JsonParse(base::AsString(*data));
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return *j;
}

void writeFolderCacheFile(const std::string& dir, const std::map<std::string, std::string>& cache) {
  if (dir.empty()) return;
  const std::string text = base::JsonEncode(base::JsonMap(cache));
  std::error_code ec;
  // The error_code overload does not throw; if the folder is missing, the write below fails and is
  // ignored too.
  std::filesystem::create_directories(dir, ec);
  (void)ombrel::fsutil::WriteFileAtomic((std::filesystem::path(dir) / "folder_cache.json").string(),
                                        base::AsBytes(text));
}

base::Result<std::vector<ObjectInfo>> listSubfolders(
    const base::Context& ctx, size_t count, int slots,
    const std::function<base::Result<std::vector<ObjectInfo>>(const base::Context&, size_t)>& list) {
  auto [sub, cancel] = base::WithCancel(ctx);
  // At least one slot, or acquire would block for good; 64 is the limit the semaphore's type is
  // declared with.
  std::counting_semaphore<64> free(std::clamp(slots, 1, 64));
  std::mutex mu;
  std::optional<base::Error> first;
  std::vector<std::vector<ObjectInfo>> blocks;
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < count; ++i) {
    // Waits on the calling thread before a new one starts. After a failure the remaining listings
    // still start, with the cancelled context.
    free.acquire();
    tasks.emplace_back([&, i, sub = sub, cancel = cancel] {
      std::optional<base::Result<std::vector<ObjectInfo>>> got;
      auto crash = base::CatchPanic([&] { got = list(sub, i); });
      {
        std::lock_guard l(mu);
        // After a crash got may still be empty, so it is filled before the check below.
        if (crash) got = base::Error(*crash);
        if (!got->ok()) {
          // Listings that fail later, perhaps just from the cancel, do not replace the first
          // error.
          if (!first) first = got->error();
          cancel();
        } else {
          blocks.push_back(std::move(**got));
        }
      }
      free.release();
    });
  }
  // After the joins no thread touches first or blocks, so they are read without the lock.
  for (auto& t : tasks) t.join();
  cancel();
  if (first) return *first;
  std::vector<ObjectInfo> out;
  for (auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string trimSlashes(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == '/') ++a;
  while (b > a && s[b - 1] == '/') --b;
  return s.substr(a, b - a);
}

std::vector<std::string> pathSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  // "a//b/" gives "a" and "b": the empty pieces are skipped, and at ends at 6, past the size of 5.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string escapePathSegments(const std::string& path) { return base::PercentEscape(path, "-._~/!$&'()*,;=@", false); }

}  // namespace tarnel::cloud
