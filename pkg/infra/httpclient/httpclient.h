// The one outgoing HTTP client of the server, over libcurl: http and https
// only, proxies from the environment (http_proxy, https_proxy, no_proxy),
// an overall and a connect time limit, an optional check of the address each
// connection reached before anything is sent, and the caller's context that
// aborts the transfer when it ends. Backends, webhooks, notifications, the
// usage ping and the update check all send through it.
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
  int status = 0;
  std::string body;  // at most the limit the caller gave
};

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
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and keeps at most maxBody bytes of the answer (the
  // transfer stops there, which is no error). Any answer, whatever its
  // status, is a success; no answer fails with "<Method> \"<url>\":
  // <reason>" ("Get", "Post", ...), the context's own error when it ended,
  // or the address check's error.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req, size_t maxBody) = 0;
};

std::shared_ptr<Client> New(Options opts = {});

}  // namespace tarnel::httpclient
