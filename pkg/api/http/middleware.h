// The outer middleware of the API server (security headers, HTTPS
// redirect, CORS) and the status-recording writer of the per-route
// authentication.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/api/http/types.h"

namespace tarnel::api::http {

// The Content-Security-Policy of the web interface pages.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'; "
    "object-src 'none'";

// Sets the policy on page paths (not under "/api/", not "/health", no "."
// in the path) and four fixed security headers on every answer.
Handler withSecurityHeaders(std::string policy, Handler next);

// Lets TLS requests, directly local requests and (with proxy trust) a
// loopback proxy's "X-Forwarded-Proto: https" through; redirects every
// other request with 301 to "https://<Host><URI>".
Handler requireHTTPS(bool trust_proxy, Handler next);

// Development mode: TARNEL_DEV is exactly "1" or "true", read per call.
bool DevModeFromEnv();

// Answers OPTIONS with 204; allows localhost origins only in development
// mode; sets "Vary: Origin" whenever an Origin is present.
Handler withCORS(Handler next, std::function<bool()> dev_mode = DevModeFromEnv);

// Records the status (200 until WriteHeader) and the bytes written, for the
// audit line of the authentication wrapper. Never buffers.
class responseWriter : public ForwardingWriter {
 public:
  explicit responseWriter(ResponseWriter& inner) : ForwardingWriter(inner) {}
  void WriteHeader(int s) override;
  base::Result<size_t> Write(std::string_view data) override;

  int64_t status = 200;
  int64_t bytesWritten = 0;

 private:
  bool wrote_header_ = false;
};

}  // namespace tarnel::api::http
