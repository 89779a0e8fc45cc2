// The checker's HTTP transport over libcurl. Kept small and local to this
// package; it follows redirects over http and https only, takes proxies from
// the environment, and aborts when the caller's context ends.
#include <curl/curl.h>

#include <mutex>

#include "pkg/base/format.h"
#include "pkg/infra/updatecheck/updatecheck.h"

namespace tarnel::updatecheck {
namespace {

// Shared by both callbacks during one Do call. body never grows beyond maxBody, and truncated
// tells a deliberate stop from a real write failure.
struct Transfer {
  const base::Context* ctx;
  std::string body;
  size_t maxBody;
  bool truncated = false;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Cannot wrap below zero, since body never exceeds maxBody. With maxBody 10 and 8 bytes held, a
  // chunk of 5 leaves room for 2: those are kept and the transfer ends. A chunk of exactly 2 fits
  // and does not count as truncated.
  const size_t room = t->maxBody - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    // Any count other than len makes libcurl stop with CURLE_WRITE_ERROR, which Do turns back into
    // success.
    return 0;  // enough: ends the transfer
  }
  t->body.append(data, len);
  return len;
}

// A nonzero return aborts the running transfer, and Do then reports the context's error.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

class curlClient : public HTTPClient {
 public:
  explicit curlClient(base::Duration timeout) : timeout_(timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req, size_t maxBody) override {
    if (ctx.Done()) return ctx.Err().error();
    CURL* h = curl_easy_init();
    if (h == nullptr) return base::Error("cannot start an HTTP transfer");
    // Passed by address to both callbacks, so it must outlive curl_easy_perform.
    Transfer t{&ctx, {}, maxBody};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // A longer chain of redirects fails the transfer, so a loop cannot run until the timeout.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Without this libcurl never calls onProgress, and a cancel would not stop a running transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // Only the pointer is kept, so req.body must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    } else if (req.method != "GET") {
      // Replaces only the method name; req.body is sent for POST alone. GET needs no option
      // because it is libcurl's default.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // Must be read before the cleanup, which destroys the handle.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // Both conditions are needed: a write error without truncated is a real failure and must stay
    // one.
    if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;  // we stopped reading on purpose
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err().error();
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return base::Error(base::Format("%s %q: %s", req.method == "GET" ? "Get" : "Post", req.url, why));
    }
    // Any HTTP status is a successful result here, 404 and 500 included, so the caller has to
    // check it. A body cut at maxBody carries no mark of that.
    return HTTPResponse{static_cast<int>(status), std::move(t.body)};
  }

 private:
  base::Duration timeout_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewCurlClient(base::Duration timeout) { return std::make_shared<curlClient>(timeout); }

}  // namespace tarnel::updatecheck
