// libcurl behind httpclient::Client.
#include "pkg/infra/httpclient/httpclient.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>

#include "pkg/base/format.h"

namespace tarnel::httpclient {
namespace {

struct Transfer {
  const base::Context* ctx;
  const AddressCheck* check;
  size_t maxBody;
  std::string body;
  bool truncated = false;
  std::optional<base::Error> refused;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One header line of the answer. A status line starts a new answer (after
// a redirect or an interim 1xx), whose headers replace the ones before.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

// Whether a failed transfer ended before any byte of the request was sent:
// the failures of name resolution, connection and TLS handshake, and the
// codes that also come later (a time limit, a scheme refused or an answer
// in an unknown protocol) when the transfer had not yet started sending.
bool notSent(CURLcode rc, CURL* h) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return true;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t pretransfer = 0;
      return curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer == 0;
    }
    default: return false;
  }
}

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = t->maxBody - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // enough: ends the transfer
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

int onConnected(void* user, char* remote_ip, char*, int remote_port, int) {
  auto* t = static_cast<Transfer*>(user);
  base::Status st = (*t->check)(remote_ip, remote_port);
  if (st.ok()) return CURL_PREREQFUNC_OK;
  t->refused = st.error();
  return CURL_PREREQFUNC_ABORT;
}

long millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "Get", "Post", ...: the method as error messages name it.
std::string opName(const std::string& method) {
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

class curlClient final : public Client {
 public:
  explicit curlClient(Options o) : o_(std::move(o)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  base::Result<Response> Do(const base::Context& ctx, const Request& req, size_t maxBody) override {
    if (ctx.Done()) return ctx.Err().error();
    CURL* h = curl_easy_init();
    if (h == nullptr) return base::Error("cannot start an HTTP transfer");
    Transfer t{&ctx, &o_.checkAddress, maxBody, {}, false, std::nullopt, {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (o_.followRedirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, o_.maxRedirects);
    }
    // libcurl reads the proxy variables itself unless told there is none.
    if (!o_.proxyFromEnvironment) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (o_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(o_.timeout));
    if (o_.connectTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(o_.connectTimeout));
    if (o_.checkAddress) {
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    }
    // The CA file joins the trusted roots: libcurl still searches its
    // built-in CA folder besides the file named here.
    if (!o_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o_.caFile.c_str());
    if (o_.insecureTLS) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (!req.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
      }
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const bool unsent = rc != CURLE_OK && notSent(rc, h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;  // we stopped reading on purpose
    if (rc != CURLE_OK) {
      if (t.refused) return *t.refused;
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err().error();
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      std::string msg = base::Format("%s %q: %s", opName(req.method), req.url, why);
      if (unsent) return base::Error::OfKind(ErrNotSent, std::move(msg));
      return base::Error(std::move(msg));
    }
    return Response{static_cast<int>(status), std::move(t.body), std::move(t.headers)};
  }

 private:
  Options o_;
};

}  // namespace

std::shared_ptr<Client> New(Options opts) { return std::make_shared<curlClient>(std::move(opts)); }

}  // namespace tarnel::httpclient
