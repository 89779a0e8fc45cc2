// The ping's HTTP transport over libcurl. Kept small and local to this
// package; it speaks http and https only, takes proxies from the
// environment, and aborts when the caller's context ends.
#include <curl/curl.h>

#include <mutex>

#include "pkg/base/format.h"
#include "pkg/infra/telemetry/telemetry.h"

namespace tarnel::telemetry {
namespace {

struct Transfer {
  const base::Context* ctx;
};

// The answer's body is not looked at.
size_t onData(char*, size_t size, size_t n, void*) { return size * n; }

// A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which Post
// turns into the context's own error. This is how a cancel reaches a transfer that is already
// running.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

class curlClient : public HTTPClient {
 public:
  explicit curlClient(base::Duration timeout) : timeout_(timeout) {
    static std::once_flag once;
    // The flag is shared by all instances, so the global setup runs once however many clients are
    // built, and before the first handle is created.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  base::Status Post(const base::Context& ctx, const std::string& url, const std::string& contentType,
                    const std::string& body) override {
    if (ctx.Done()) return ctx.Err().error();
    CURL* h = curl_easy_init();
    if (h == nullptr) return base::Error("cannot start an HTTP transfer");
    // Lives on this stack frame and borrows ctx. That is enough because curl_easy_perform blocks
    // until the transfer is over.
    Transfer t{&ctx};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which is needed in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole transfer, connecting included: 10 s becomes 10000. libcurl reads 0 as no
    // limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must stay unchanged until the transfer
    // ends. The explicit size below means the length is not taken from a terminating NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Progress callbacks are off by default; without this line onProgress would never run and a
    // cancel would go unnoticed until the timeout.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    // The handle refers to the list during the transfer, so it can be freed only after
    // curl_easy_perform returns.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // Covers transport failures only. An answer with status 500 still gives CURLE_OK and is
    // reported as success.
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err().error();
      // errbuf can be left empty for some failures, and then the generic text for the code is
      // used.
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return base::Error(base::Format("Post %q: %s", url, why));
    }
    return base::OkStatus();
  }

 private:
  base::Duration timeout_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewCurlClient(base::Duration timeout) { return std::make_shared<curlClient>(timeout); }

}  // namespace tarnel::telemetry
