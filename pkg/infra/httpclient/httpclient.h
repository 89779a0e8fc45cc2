// The one outgoing HTTP client of the server and of the command-line client,
// over libcurl: http and https only, proxies from the environment
// (http_proxy, https_proxy, no_proxy), an overall and a connect time limit,
// an optional check of the address each connection reached before anything
// is sent, and the caller's context that aborts the transfer when it ends.
// Backends, webhooks, notifications, the usage ping, the update check and
// the `tarnel` program all send through it.
//
// A Client holds only its options and may be used from any number of tasks
// at once; each call is one transfer on its own handle.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace tarnel::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  Response() = default;
  // Also Response{status, body}: answers made by fakes need no headers.
  Response(int status_, std::string body_, std::vector<std::pair<std::string, std::string>> headers_ = {})
      : status(status_), body(std::move(body_)), headers(std::move(headers_)) {}

  int status = 0;
  std::string body;  // at most the limit the caller gave
  // The answer's header lines in the order received, names as the peer
  // wrote them. After followed redirects, those of the last answer only.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The kind of the errors of a transfer that failed before any byte of the
// request left this machine: the name did not resolve, the connection was
// refused or could not be made in time, or the TLS handshake failed (the
// peer's certificate included). The peer cannot have acted on such a
// request, so it is safe to send again whatever its method.
inline const base::ErrorKind ErrNotSent{"request not sent"};

// Sees the address and port that a connection reached (the proxy's when a
// proxy is used) before the request is sent on it; an error refuses the
// connection and the call fails with that error.
using AddressCheck = std::function<base::Status(const std::string& ip, int port)>;

struct Options {
  // The whole transfer; zero means no limit.
  base::Duration timeout = std::chrono::seconds(30);
  // Establishing the connection; zero means libcurl's own limit.
  base::Duration connectTimeout{};
  // Redirects are followed (over http and https only, at most maxRedirects)
  // when set; otherwise the redirect answer itself is returned.
  bool followRedirects = false;
  long maxRedirects = 10;
  // Proxies from the environment when set; a direct connection otherwise.
  bool proxyFromEnvironment = true;
  AddressCheck checkAddress;
  // A PEM file of CA certificates that https peers are verified against in
  // addition to the system's (libcurl keeps its built-in CA folder,
  // /etc/ssl/certs on Debian). A file that cannot be read fails every
  // https transfer with ErrNotSent.
  std::string caFile;
  // No verification at all of an https peer's certificate and name.
  bool insecureTLS = false;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and keeps at most maxBody bytes of the answer (the
  // transfer stops there, which is no error). Any answer, whatever its
  // status, is a success; no answer fails with "<Method> \"<url>\":
  // <reason>" ("Get", "Post", ...), of kind ErrNotSent when nothing was
  // sent, the context's own error when it ended, or the address check's
  // error.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req, size_t maxBody) = 0;
};

std::shared_ptr<Client> New(Options opts = {});

}  // namespace tarnel::httpclient
