// libcurl behind httpclient::Client.
#include "pkg/infra/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/base/bytes.h"
#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace tarnel::httpclient {
namespace {

// The request body served from the caller's bytes.
struct Upload {
  // Borrowed bytes: the caller's buffer has to stay valid until the transfer ends.
  base::ByteView data;
  // The next byte onRead will serve; onSeek moves it back when libcurl has to send the body again.
  size_t pos = 0;
};

// The state of one call of Do, which keeps it on its stack and gives its address to the libcurl
// callbacks. A callback can return no more than a code, so it leaves the real error here, and Do
// picks it up once curl_easy_perform has returned.
struct Transfer {
  const base::Context* ctx;
  const Options* opts;
  // Set when the caller's proxy function named a proxy. The connection then reaches the proxy, so
  // onConnected must not compare its address with the pinned ones.
  bool viaProxy = false;
  // The invariant received <= maxBody lets onData compute the room left without the unsigned
  // subtraction wrapping around.
  size_t maxBody;
  // Filled when the request has neither a sink nor a target buffer, and moved into the Response at
  // the end.
  std::string body;
  base::Bytes* into = nullptr;
  size_t received = 0;
  // Tells a stop at maxBody from a real write failure, as libcurl reports both with the same code.
  bool truncated = false;
  std::vector<std::pair<std::string, std::string>> headers;
  Upload upload;
  // The error of the address check or the pinned addresses; Do returns it unchanged instead of
  // libcurl's "aborted by callback".
  std::optional<base::Error> refused;
  // Why the peer pin refused the server's certificate.
  std::optional<base::Error> pinRefused;
  const Request* req = nullptr;
  int status = 0;  // of the status line last seen
  // The answer as the sink sees it, without a body. It is built at the first piece, when the final
  // answer's headers are in, and reused for later pieces.
  std::optional<Response> head;
  std::optional<base::Error> sinkFailed;
};

// Delivers one piece of the body to the sink, the target buffer or Transfer::body, in that order
// of preference. Returning fewer bytes than were offered makes libcurl stop with
// CURLE_WRITE_ERROR, which Do then interprets through sinkFailed and truncated.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = t->maxBody - t->received;
  // With maxBody 10, 8 bytes received and a piece of 5, room is 2: two bytes are delivered,
  // received becomes 10 and the transfer ends as truncated. A body of exactly 10 bytes never gets
  // there, as take equals len.
  const size_t take = std::min(len, room);
  if (t->req != nullptr && t->req->bodySink) {
    if (!t->head) t->head = Response{t->status, "", t->headers};
    // With maxBody 0 the first piece leaves nothing to deliver, and the sink is not called with an
    // empty piece.
    if (take > 0) {
      if (auto st = t->req->bodySink(*t->head, std::string_view(data, take)); !st.ok()) {
        t->sinkFailed = st.error();
        return 0;
      }
    }
  } else if (t->into != nullptr) {
    // Appends, so bytes that the caller already had in the buffer stay in front of the answer.
    t->into->insert(t->into->end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + take);
  } else {
    t->body.append(data, take);
  }
  t->received += take;
  if (take < len) {
    t->truncated = true;
    return 0;  // enough: ends the transfer
  }
  return len;
}

// One header line; a status line starts the headers of a new answer (after
// "100 Continue" or a redirect), so the earlier ones are dropped.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  // libcurl passes status lines through the header callback too. "HTTP/1.1 404 Not Found" has its
  // first space at 8, so the three characters from 9 give 404; a line without a space leaves the
  // status as it was.
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. It must still be reported as consumed,
  // since any other count fails the transfer.
  if (colon == std::string_view::npos) return len;
  std::string name(base::TrimSpace(line.substr(0, colon)));
  std::string value(base::TrimSpace(line.substr(colon + 1)));
  // Reserves the target buffer once for the announced length. The announcement is capped at
  // maxBody, so a length of 10 GiB with a limit of 1 MiB reserves 1 MiB; a value that does not
  // start with a number reserves nothing.
  if (t->into != nullptr && base::EqualFoldASCII(name, "Content-Length")) {
    char* end = nullptr;
    const unsigned long long cl = std::strtoull(value.c_str(), &end, 10);
    if (end != value.c_str()) t->into->reserve(t->into->size() + std::min<unsigned long long>(cl, t->maxBody));
  }
  t->headers.emplace_back(std::move(name), std::move(value));
  return len;
}

// Hands libcurl the next part of the upload; 0 means the end of the body. A position at or past
// the end counts as nothing left, which keeps the subtraction from wrapping.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t left = u->pos < u->data.size() ? u->data.size() - u->pos : 0;
  const size_t take = std::min(size * n, left);
  if (take > 0) std::memcpy(buf, u->data.data() + u->pos, take);
  u->pos += take;
  return take;
}

// Lets libcurl rewind the upload when it must send the body a second time, for example after a
// redirect or on a fresh connection. Only absolute offsets are taken; for others libcurl is told
// that seeking is impossible.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* u = static_cast<Upload*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  u->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// libcurl calls this regularly during a transfer, also while no data moves. A nonzero result
// aborts with CURLE_ABORTED_BY_CALLBACK, which is how the end of the context reaches a running
// transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// The binary form of an address text, for comparing IPv4 and IPv6 texts
// that differ only in how they are written.
std::optional<std::string> addressKey(const std::string& ip) {
  unsigned char buf[sizeof(in6_addr)];
  // The key is 4 bytes for IPv4 and 16 for IPv6, so an IPv4 address and its IPv4-mapped IPv6 form
  // are different keys. "::1" and "0:0:0:0:0:0:0:1" give the same one.
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

// A URL's host without the brackets of an IPv6 literal ("[::1]" is ::1).
std::string unbracketed(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Compares binary forms, so a different spelling of a pinned address still matches. An empty
// address list refuses every connection.
base::Status checkPinned(const PinnedHost& pin, const std::string& ip) {
  auto key = addressKey(ip);
  for (const auto& a : pin.addresses) {
    // The test of key comes first because two texts that are not addresses both give nullopt, and
    // those would compare equal.
    if (key && addressKey(a) == key) return base::OkStatus();
  }
  return base::Errorf("connection to unchecked address %s refused", ip);
}

// Runs when a connection is ready and before the request is written to it, for reused connections
// as well. Both checks must pass, the pin first; checkAddress is not asked about an address that
// the pin has refused.
int onConnected(void* user, char* remote_ip, char*, int remote_port, int) {
  auto* t = static_cast<Transfer*>(user);
  base::Status st;
  if (t->opts->pin && !t->viaProxy) st = checkPinned(*t->opts->pin, remote_ip);
  if (st.ok() && t->opts->checkAddress) st = t->opts->checkAddress(remote_ip, remote_port);
  if (st.ok()) return CURL_PREREQFUNC_OK;
  t->refused = st.error();
  return CURL_PREREQFUNC_ABORT;
}

// Adds the certificates of the caller's CA file to the roots the handshake
// trusts.
CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  FILE* f = std::fopen(file->c_str(), "re");
  if (f == nullptr) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  int added = 0;
  // Reads certificate after certificate until the end of the file or a block that does not parse.
  // The store takes its own reference, so the local one is freed whether or not adding worked.
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  std::fclose(f);
  // A file that gave no certificate fails the handshake setup, rather than going on silently with
  // the system's roots alone.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The peer pin's check in place of OpenSSL's chain verification.
int onPeerVerify(X509_STORE_CTX* sctx, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::vector<std::string> chain;
  // i2d_X509 allocates the buffer when given a null pointer, and OPENSSL_free accepts the null
  // that is left if encoding failed. The result is then an empty string, which later fails to
  // parse as a certificate.
  auto der = [](X509* c) {
    unsigned char* buf = nullptr;
    const int n = i2d_X509(c, &buf);
    std::string out;
    if (n > 0) out.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return out;
  };
  // The leaf is put first because verifyPeerPin treats element 0 as the server's own certificate.
  // OpenSSL's untrusted list normally holds that same object again, so it is skipped there by
  // pointer.
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf != nullptr) chain.push_back(der(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      if (c == leaf) continue;
      chain.push_back(der(c));
    }
  }
  base::Status st = verifyPeerPin(chain, *t->opts->peerTLS);
  if (st.ok()) {
    // The callback has to set the context's error itself: it is what OpenSSL later reports as the
    // verification result, apart from the return value that lets the handshake continue or fail.
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  t->pinRefused = st.error();
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode onPeerSSLContext(CURL*, void* sslctx, void* user) {
  // The Transfer is passed on as the argument, giving onPeerVerify both the pin to check and a
  // place for its error.
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), onPeerVerify, user);
  return CURLE_OK;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns null unless the bytes are exactly one certificate. d2i_X509 moves p past what it read,
// so p short of the end means trailing bytes, and these are refused too.
X509Ptr parseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (c != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(c);
    c = nullptr;
  }
  return X509Ptr(c, X509_free);
}

// Collects the certificates of a PEM text in their order. Other blocks, such as keys, and
// certificates with malformed contents are skipped; reading ends where no further block can be
// read.
std::vector<X509Ptr> parsePEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return out;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    const bool isCert = std::strcmp(name, "CERTIFICATE") == 0;
    std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!isCert) continue;
    if (auto c = parseDER(der)) out.push_back(std::move(c));
  }
  // Reaching the end of the text leaves an entry in the thread's OpenSSL error queue. This code
  // also runs inside a handshake, where a leftover entry could be taken for a failure of the
  // connection.
  ERR_clear_error();
  return out;
}

std::string lowerHex(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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

std::string resolveEntry(const PinnedHost& pin) {
  std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
  for (size_t i = 0; i < pin.addresses.size(); ++i) {
    const std::string& a = pin.addresses[i];
    if (i > 0) entry += ",";
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return entry;
}

// Chooses the method and the source of the body. libcurl does not copy POSTFIELDS, and the upload
// is read through a pointer into t, so both req and t must outlive curl_easy_perform.
void setBody(CURL* h, const Request& req, Transfer* t) {
  const bool hasBody = req.bodyView.has_value() || !req.body.empty();
  // bodyView wins over body even when it is empty: the request then has a body of length 0.
  if (req.bodyView) {
    t->upload.data = *req.bodyView;
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t->upload);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t->upload);
  }
  const auto size = static_cast<curl_off_t>(req.bodyView ? req.bodyView->size() : req.body.size());
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Without POSTFIELDS libcurl fetches a POST body through the read callback, which is onRead
    // here. The explicit size gives the request a Content-Length, and lets a string body contain
    // zero bytes.
    if (!req.bodyView) curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || hasBody) {
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.bodyView) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
    } else if (!req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
    }
  }
}

// Holds the options and, if connections are kept, a libcurl share. Each Do uses a handle of its
// own, so the share is what carries open connections from one call to the next.
class curlClient final : public Client {
 public:
  explicit curlClient(Options o) : o_(std::move(o)) {
    static std::once_flag once;
    // Global setup must happen once before handles are made, and several clients may be
    // constructed at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (o_.keepConnections) {
      share_ = curl_share_init();
      // Without a share the client still works: share_ stays null and each call opens its own
      // connections.
      if (share_ != nullptr) {
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      }
    }
  }
  ~curlClient() override {
    // Runs before the members are destroyed, which matters because the cleanup itself calls the
    // lock functions and they use shareLocks_.
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  // The share keeps this object's address as the argument of its lock functions, so the object
  // must stay in place.
  curlClient(const curlClient&) = delete;
  curlClient& operator=(const curlClient&) = delete;

  base::Result<Response> Do(const base::Context& ctx, const Request& req, size_t maxBody) override {
    // A context that has already ended costs neither a proxy lookup nor a connection.
    if (ctx.Done()) return ctx.Err().error();
    std::optional<std::string> proxy;
    if (o_.proxy) {
      auto p = o_.proxy(req);
      if (!p.ok()) return base::Error::Wrap(base::Format("%s %q", opName(req.method), redact(req.url)), p.error());
      proxy = *p;
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) return base::Error("cannot start an HTTP transfer");
    // The values are positional, so they must follow the order of Transfer's fields; a field added
    // in the middle needs a value at the same place here.
    Transfer t{&ctx, &o_,          proxy.has_value(), maxBody, {}, req.bodyInto, 0,           false, {},
               {},   std::nullopt, std::nullopt,      &req,    0,  std::nullopt, std::nullopt};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    bool expectSet = false;
    // libcurl copies each line into the list. The list itself is only borrowed by the handle, so
    // it is freed after the transfer.
    for (const auto& [k, v] : req.headers) {
      headers = curl_slist_append(headers, (k + ": " + v).c_str());
      expectSet = expectSet || base::EqualFoldASCII(k, "Expect");
    }
    // No "Expect: 100-continue" round trip before an upload.
    if (req.bodyView && !expectSet) headers = curl_slist_append(headers, "Expect:");
    curl_slist* resolve = nullptr;
    // An address literal needs no entry: nothing is resolved, and the check
    // below still holds the connection to the pinned addresses.
    if (o_.pin && !proxy && !addressKey(unbracketed(o_.pin->host))) {
      resolve = curl_slist_append(resolve, resolveEntry(*o_.pin).c_str());
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    }
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (o_.followRedirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, o_.maxRedirects);
    }
    // libcurl reads the proxy variables itself unless told which proxy to
    // use, "" meaning none.
    if (o_.proxy) {
      curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    } else if (!o_.proxyFromEnvironment) {
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
    // several threads run transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Larger pieces than libcurl's 16 KiB and 64 KiB: objects of many MiB
    // move in fewer system calls and callbacks.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L << 10);
    if (req.bodyView) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L << 10);
    if (o_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(o_.timeout));
    if (o_.connectTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(o_.connectTimeout));
    if (o_.noProgressTimeout.count() > 0) {
      // The limit is in bytes per second and the time in whole seconds, so 2500 ms becomes 2. A
      // value of 400 ms is raised to 1, because 0 would turn the check off.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, millis(o_.noProgressTimeout) / 1000));
    }
    if (o_.ipv4Only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (o_.modernTLS) {
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    }
    if (o_.peerTLS) {
      // The pin stands for the peer's identity under any address: no
      // host-name check, and the chain check is the pin's alone.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      // A resumed TLS session sends no certificate again, so the pin check would not run on it.
      curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      // Nor are the system's roots loaded, as they are of no use to that
      // check: reading their bundle was most of the work of each connection.
      curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onPeerSSLContext);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    } else if (o_.insecureTLS) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // A handle has one SSL context callback, so the CA file's callback must not displace that of
    // the peer pin.
    if (!o_.peerTLS && !o_.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &o_.caFile);
    }
    if (o_.checkAddress || o_.pin) {
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // The progress callback is not called while NOPROGRESS has its default of 1, and the context
    // could then not stop a transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    setBody(h, req, &t);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    long osErrno = 0;
    // Both values belong to the handle and must be read before it is cleaned up.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(h);
    // The limit was reached, so the bytes kept so far and the answer's status make a successful
    // result.
    if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;  // we stopped reading on purpose
    if (t.sinkFailed) return *t.sinkFailed;
    if (rc != CURLE_OK) {
      // Comes before the context test below: a refused address also ends with
      // CURLE_ABORTED_BY_CALLBACK, and a context that ended meanwhile would hide the real reason.
      if (t.refused) return *t.refused;
      if (t.pinRefused) {
        return base::Error::OfKind(
            ErrNotSent, base::Format("%s %q: tls: %s", opName(req.method), redact(req.url), t.pinRefused->message()));
      }
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err().error();
      // The error buffer has the more specific text, but libcurl does not fill it for each
      // failure; the general text of the code stands in.
      Failure f = DescribeFailure(rc, static_cast<int>(osErrno), errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
      std::string msg = base::Format("%s %q: %s", opName(req.method), redact(req.url), f.text);
      if (f.notSent) return base::Error::OfKind(ErrNotSent, std::move(msg));
      return base::Error(std::move(msg));
    }
    // The body is empty here when the answer went to bodyInto or bodySink.
    return Response{static_cast<int>(status), std::move(t.body), std::move(t.headers)};
  }

 private:
  std::string redact(std::string_view url) const { return o_.redactToOrigin ? RedactURLOrigin(url) : RedactURL(url); }

  // The share's locks, one per kind of shared data (the connection cache
  // only is shared).
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // Readers and writers take the same exclusive lock, as the access kind is not looked at.
    static_cast<curlClient*>(self)->shareLocks_[lockIndex(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<curlClient*>(self)->shareLocks_[lockIndex(data)].unlock();
  }
  static size_t lockIndex(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    // Keeps the index inside the array. Lock and unlock use the same mapping, so a kind outside
    // the range still releases the mutex it took.
    return i < kShareLocks ? i : 0;
  }

  static constexpr size_t kShareLocks = CURL_LOCK_DATA_LAST;
  Options o_;
  CURLSH* share_ = nullptr;
  std::mutex shareLocks_[kShareLocks];
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::shared_ptr<Client> New(Options opts) { return std::make_shared<curlClient>(std::move(opts)); }

// Checks element 0 alone; the rest of the chain plays no part. The pin must not be empty, which
// verifyPeerPin sees to before it calls this.
base::Status verifyPeerFingerprint(const std::vector<std::string>& derChain, std::string_view pin) {
  if (derChain.empty()) return base::Error("no peer certificate presented");
  const std::string actual = base::Sha256Hex(std::string_view(derChain[0]));
  const std::string want = lowerHex(pin);
  // A SHA-256 digest has 64 hex digits. The pin "AB12" becomes "ab12" and matches a digest that
  // starts so; from 64 characters on, the whole text must be equal.
  if (pin.size() < 64) {
    if (actual.rfind(want, 0) == 0) return base::OkStatus();
    return base::Errorf("certificate fingerprint mismatch: expected prefix %s, got %s", pin, actual);
  }
  if (want == actual) return base::OkStatus();
  return base::Errorf("certificate fingerprint mismatch: expected %s, got %s", pin, actual);
}

base::Status verifyChainAgainstCA(const std::vector<std::string>& derChain, std::string_view caPEM) {
  if (derChain.empty()) return base::Error("no peer certificate presented");
  X509Ptr leaf = parseDER(derChain[0]);
  if (!leaf) {
    ERR_clear_error();
    return base::Errorf("parse peer cert: %w", base::Error("x509: malformed certificate"));
  }
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> roots(X509_STORE_new(), X509_STORE_free);
  // The store takes its own reference to each certificate, so the pointers of the loop may free
  // theirs.
  for (auto& c : parsePEMCertificates(caPEM)) X509_STORE_add_cert(roots.get(), c.get());
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> inter(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  for (size_t i = 1; i < derChain.size(); ++i) {
    // The stack now owns the certificate, and its deleter frees it together with the stack. These
    // only help to build the path and are not trusted by themselves.
    if (X509Ptr c = parseDER(derChain[i])) sk_X509_push(inter.get(), c.release());
  }
  ERR_clear_error();
  // Declared last so that it is destroyed first: it points to the roots, the leaf and the
  // intermediates without owning them.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!vctx || X509_STORE_CTX_init(vctx.get(), roots.get(), leaf.get(), inter.get()) != 1) {
    return base::Errorf("peer cert not signed by pinned CA: %w", base::Error("cannot start verification"));
  }
  // Makes a certificate that is not allowed to act as a TLS server fail, even if a pinned one
  // signed it.
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
  // Only the pinned certificates are roots: a partial chain ending at one
  // of them is complete.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(vctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(vctx.get()) == 1) return base::OkStatus();
  // The reason is kept in the context, not in the error queue, so clearing the queue does not lose
  // it.
  const int err = X509_STORE_CTX_get_error(vctx.get());
  ERR_clear_error();
  return base::Errorf("peer cert not signed by pinned CA: %w", base::Error(X509_verify_cert_error_string(err)));
}

int countPEMCertificates(std::string_view pem) { return static_cast<int>(parsePEMCertificates(pem).size()); }

base::Status verifyPeerPin(const std::vector<std::string>& derChain, const PeerPin& pin) {
  // The CA pin takes precedence and its verdict is final: a failure does not fall back to the
  // fingerprint. The fingerprint counts when caPEM is empty or holds no certificate that parses.
  if (!pin.caPEM.empty() && countPEMCertificates(pin.caPEM) > 0) return verifyChainAgainstCA(derChain, pin.caPEM);
  if (!pin.fingerprint.empty()) return verifyPeerFingerprint(derChain, pin.fingerprint);
  return base::Error("peer call without a pinned certificate refused");
}

Failure DescribeFailure(int curlCode, int osErrno, std::string_view curlMessage) {
  const std::string detail(curlMessage);
  switch (curlCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return {"dial tcp: lookup: no such host (" + detail + ")", true};
    case CURLE_COULDNT_CONNECT:
      switch (osErrno) {
        case ECONNREFUSED: return {"dial tcp: connect: connection refused", true};
        case ETIMEDOUT: return {"dial tcp: i/o timeout", true};
        case ECONNRESET: return {"dial tcp: connection reset by peer", true};
        case 0: return {"dial tcp: " + detail, true};
        default: return {"dial tcp: connect: " + base::ErrnoText(osErrno), true};
      }
    case CURLE_OPERATION_TIMEDOUT:
      // The timeout code is the same for each phase, so the phase is read from libcurl's message.
      // "Connection timed out after 5000 milliseconds" is a dial timeout; "Operation timed out
      // ..." matches none of these and may have happened after the request went out.
      if (contains(curlMessage, "SSL connection timeout")) return {"net/http: TLS handshake timeout", true};
      if (contains(curlMessage, "Connection timed out") || contains(curlMessage, "Connection timeout") ||
          contains(curlMessage, "Resolving timed out")) {
        return {"dial tcp: i/o timeout", true};
      }
      return {"i/o timeout (" + detail + ")", false};
    case CURLE_SSL_CONNECT_ERROR:
      if (osErrno == ECONNRESET) return {"tls: handshake: connection reset by peer", true};
      return {"tls: handshake failure (" + detail + ")", true};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return {"tls: failed to verify certificate (" + detail + ")", true};
    // The connection closed without any answer. The server may have handled the request before
    // that, so it does not count as unsent.
    case CURLE_GOT_NOTHING: return {"EOF", false};
    case CURLE_PARTIAL_FILE: return {"unexpected EOF", false};
    case CURLE_SEND_ERROR:
      if (osErrno == EPIPE) return {"write: broken pipe", false};
      if (osErrno == ECONNRESET) return {"write: connection reset by peer", false};
      return {"write: " + (osErrno != 0 ? base::ErrnoText(osErrno) : detail), false};
    case CURLE_RECV_ERROR:
      if (osErrno == ECONNRESET) return {"read: connection reset by peer", false};
      // No socket error means that the other side ended the stream early, hence an EOF text
      // instead of an errno text.
      if (osErrno == 0) return {"unexpected EOF (" + detail + ")", false};
      return {"read: " + base::ErrnoText(osErrno), false};
    default: return {detail, false};
  }
}

std::string RedactURL(std::string_view url) {
  std::string_view u = url;
  // Query and fragment go first, so that an '@' or a '/' inside them cannot be taken for part of
  // the address.
  const size_t cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  const size_t scheme = u.find("://");
  if (scheme == std::string_view::npos) return std::string(u);
  const size_t hostStart = scheme + 3;
  const size_t pathStart = u.find('/', hostStart);
  const std::string_view authority =
      u.substr(hostStart, pathStart == std::string_view::npos ? std::string_view::npos : pathStart - hostStart);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  return std::string(u.substr(0, hostStart)) + std::string(u.substr(hostStart + at + 1));
}

std::string RedactURLOrigin(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  const size_t hostStart = scheme + 3;
  const size_t end = url.find_first_of("/?#", hostStart);
  std::string_view authority =
      url.substr(hostStart, end == std::string_view::npos ? std::string_view::npos : end - hostStart);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(url.substr(0, hostStart)) + std::string(authority);
}

// Tries the three date forms that HTTP allows and takes the first that parses. The result is in
// Unix seconds; 0 stands for an unreadable date and is also what the epoch itself would give.
int64_t ParseHTTPDate(std::string_view text) {
  for (const char* layout :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan _2 15:04:05 2006"}) {
    if (auto t = base::ParseLayout(layout, text); t.ok()) return t->Unix();
  }
  return 0;
}

base::Result<std::vector<std::string>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return base::Errorf("lookup %s: no such host", host);
    if (rc == EAI_AGAIN) return base::Errorf("lookup %s: temporary failure in name resolution", host);
    return base::Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = a->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (inet_ntop(a->ai_family, addr, buf, sizeof buf) == nullptr) continue;
    // Keeps the first occurrence, and with it the resolver's order of preference.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  // A successful result therefore holds at least one address.
  if (out.empty()) return base::Errorf("lookup %s: no such host", host);
  return out;
}

}  // namespace tarnel::httpclient
