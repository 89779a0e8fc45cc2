/*
 * Wraps handlers in closures that either pass a request on or answer it themselves, and counts
 * what a handler writes. Each wrapper sets its headers before calling the next handler, because
 * headers set after the answer has started would come too late. The closures own their policy,
 * flags and next handler, so the wrappers can be nested freely.
 */
#include "pkg/api/http/middleware.h"

#include <cstdlib>

#include "pkg/api/http/helpers.h"

namespace tarnel::api::http {

Handler withSecurityHeaders(std::string policy, Handler next) {
  return [policy = std::move(policy), next = std::move(next)](ResponseWriter& w, Request& r) {
    auto& h = w.header();
    // "/health" is the health answer, and the interface's health page when
    // a browser opens it.
    bool page = r.path.rfind("/api/", 0) != 0 && (r.path != "/health" || isPageNavigation(r)) &&
                r.path.find('.') == std::string::npos;
    if (page) h.Set("Content-Security-Policy", policy);
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.Set("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
    next(w, r);
  };
}

Handler requireHTTPS(bool trust_proxy, Handler next) {
  return [trust_proxy, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (r.tls || isDirectlyLocal(r)) {
      next(w, r);
      return;
    }
    // The header counts only from a loopback peer, since a remote client could write it itself.
    if (trust_proxy && isLoopbackPeer(r) && r.header.Get("X-Forwarded-Proto") == "https") {
      next(w, r);
      return;
    }
    Redirect(w, r, "https://" + r.host + r.target, 301);
  };
}

bool DevModeFromEnv() {
  const char* v = std::getenv("TARNEL_DEV");
  return v && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

Handler withCORS(Handler next, std::function<bool()> dev_mode) {
  return [next = std::move(next), dev_mode = std::move(dev_mode)](ResponseWriter& w, Request& r) {
    std::string origin(r.header.Get("Origin"));
    if (!origin.empty()) {
      auto& h = w.header();
      // The mode is asked for on each request, and an empty function counts as off.
      if (dev_mode && dev_mode() && isLocalhostOrigin(origin)) {
        h.Set("Access-Control-Allow-Origin", origin);
        h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        h.Set("Access-Control-Allow-Headers", "Content-Type, X-Tarnel-Token, X-Session-Token");
        h.Set("Access-Control-Allow-Credentials", "true");
      }
      // Set for refused origins too, so that a cache does not serve one origin's answer to
      // another.
      h.Set("Vary", "Origin");
    }
    // OPTIONS ends here with or without an Origin, so it never reaches the wrapped handler.
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

void responseWriter::WriteHeader(int s) {
  // Only the first status is recorded, but each call is still forwarded.
  if (!wrote_header_) {
    wrote_header_ = true;
    status = s;
  }
  inner_.WriteHeader(s);
}

base::Result<size_t> responseWriter::Write(std::string_view data) {
  // A write without WriteHeader implies 200, so a later WriteHeader no longer changes the recorded
  // status.
  wrote_header_ = true;
  auto n = inner_.Write(data);
  if (n.ok()) bytesWritten += static_cast<int64_t>(*n);
  return n;
}

}  // namespace tarnel::api::http
