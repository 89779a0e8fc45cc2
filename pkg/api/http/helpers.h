// Request helpers and the JSON writers shared by every handler.
//
// Every JSON answer of the API goes through writeJSON; every error answer
// through writeError, which writes the one error envelope of the API:
//   {"error":{"code":"bad_request","message":"..."}}
// For status 500 and above the message sent is always "Internal server
// error"; the real cause reaches only the log.
//
// The switches these helpers read (proxy trust) are passed in by the
// caller, which holds them from the server's construction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/types.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::api::http {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Content-Type, the status, then the value as JSON and a newline. A write
// failure after the status has been sent is ignored.
void writeJSON(ResponseWriter& w, int status, const base::Json& value);
// The same with the value already encoded by the JSON writer (base::JsonEncode
// or a writer that answers its bytes).
void writeJSONText(ResponseWriter& w, int status, std::string body);
// The error envelope; logs 4xx at warn ("client error") and 5xx at error
// ("server error", with the given message as `error`).
void writeError(ResponseWriter& w, int status, std::string_view code, std::string_view message);
// The error envelope of an answer the client may try again after a wait:
// with a positive wait, the Retry-After header and the envelope's
// "retry_after_seconds" (whole seconds, rounded up).
void writeErrorRetryAfter(ResponseWriter& w, int status, std::string_view code, std::string_view message,
                          base::Duration retryAfter);

// Reads at most 1 MiB of the body and decodes it as one JSON value; a longer
// body is cut at the limit and so fails to decode.
base::Result<base::Json> readJSON(Request& r);

// The client address: with proxy trust, X-Real-IP, else the first element
// of X-Forwarded-For (trimmed); otherwise the host of the TCP peer, or the
// whole peer address when it has no port.
std::string getClientIP(const Request& r, bool trust_proxy);

// The host part of the TCP peer is exactly "127.0.0.1" or "::1".
bool isLoopbackPeer(const Request& r);

// A request straight from this machine's user: no forwarding headers, a
// loopback Host ("127.0.0.1", "localhost", "::1"), a loopback peer, and a
// client socket owned by the server's own user id.
bool isDirectlyLocal(const Request& r);

// "POST", "PUT", "PATCH" or "DELETE", exact.
bool isStateChangingMethod(std::string_view method);

// Origins of the web interface served from this machine in development.
bool isLocalhostOrigin(std::string_view origin);

// One listening socket of the server: whether it speaks TLS and its port.
struct ListenerAddr {
  bool tls = false;
  int port = 0;
};

// Whether an Origin names this machine's loopback ("localhost", "127.0.0.1"
// or "[::1]", as browsers write them) with the scheme and port of one of the
// listeners: the origin of a page this server served itself. A missing port
// is the scheme's default; anything after the port (a path) fails.
bool isListenerOrigin(std::string_view origin, const std::vector<ListenerAddr>& listeners);

// Whether a Content-Type is one a page of any origin may send without a
// preflight: "text/plain", "application/x-www-form-urlencoded" or
// "multipart/form-data", in any case and with any parameters.
bool isSimpleFormContentType(std::string_view content_type);

// 32 random bytes as 64 lower-case hexadecimal characters.
base::Result<std::string> generateToken();

}  // namespace tarnel::api::http
