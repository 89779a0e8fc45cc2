// Request, response and handler types of the HTTP API.
//
// Everything above the transport (middleware, the route table, every handler)
// speaks these types only; the socket, TLS and HTTP parsing library stays
// inside the server's .cpp files. The shapes follow the server side of Go's
// net/http: a Request with its headers and a streamed body, a ResponseWriter
// that takes headers, a status and then body bytes (streamed, chunked when the
// length is not known), and handlers and middleware as plain functions.
//
// Thread safety: a Request and its ResponseWriter belong to the one task that
// serves the request. Handlers are called from many tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace tarnel::api::http {

// Failures of body reads and writes. Callers classify by these sentinels.
inline const base::ErrorKind ErrBodyTooLarge{"http: request body too large"};
inline const base::ErrorKind ErrTimeout{"i/o timeout"};
inline const base::ErrorKind ErrConnectionClosed{"http: connection closed"};
inline const base::ErrorKind ErrWriteAfterClose{"http: response already finished"};

// Case-insensitive header map that keeps insertion order and repeated keys.
class Header {
 public:
  // The first value of key, or "" when absent.
  std::string_view Get(std::string_view key) const;
  // All values of key, in order.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key by one value.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

bool EqualFold(std::string_view a, std::string_view b);

// A readable body. Read returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads the rest of the body. More than `limit` bytes fail with
// ErrBodyTooLarge (nothing beyond limit+1 bytes is read).
base::Result<std::string> ReadAll(BodyReader& body, size_t limit);

// A body that fails with ErrBodyTooLarge once more than `limit` bytes have
// been read (Go's MaxBytesReader).
std::unique_ptr<BodyReader> LimitBody(std::unique_ptr<BodyReader> inner, int64_t limit);
// A body over a fixed text (tests and internal requests).
std::unique_ptr<BodyReader> StringBody(std::string data);

// What the transport knows about the connection a request came on.
struct ConnInfo {
  std::string remote_addr;  // "127.0.0.1:5555", "[::1]:5555"
  std::string local_addr;   // the listener side of the connection
  bool tls = false;
  // Whether the process at the other end of a loopback connection runs
  // under this server's user id. Computed once per connection by the
  // server's owner lookup; false when it cannot be established.
  std::function<bool()> peer_is_same_user;
};

struct Request {
  std::string method;     // "GET", exact case as received
  std::string target;     // the request URI as received: path and query
  std::string path;       // escaped path part of target ("/a%20b")
  std::string raw_query;  // after "?", without it
  std::string proto = "HTTP/1.1";
  Header header;
  std::string host;         // the Host header as received
  std::string remote_addr;  // the TCP peer ("ip:port")
  bool tls = false;
  int64_t content_length = -1;  // -1 when unknown
  std::unique_ptr<BodyReader> body;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<const ConnInfo> conn;
  // Values of wildcard segments matched by the router ("id" -> "42").
  std::map<std::string, std::string, std::less<>> path_values;
  // How the authentication wrapper let the request in: "localhost" (trust
  // of a direct local caller), "token" or "session"; "" before it ran.
  std::string auth_kind;

  std::string_view PathValue(std::string_view name) const;
  // The first value of the query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  // The value of a cookie; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The decoded path.
  std::string DecodedPath() const;
};

// A response under construction. Headers may change until the status is
// sent (WriteHeader, or the first Write, which sends 200).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; returns the count written.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Sends everything buffered so far to the client.
  virtual base::Status Flush() = 0;
  // Moves the write deadline of this response (zero Time: no deadline).
  virtual base::Status SetWriteDeadline(base::Time deadline) = 0;
  // The writer this one wraps, or nullptr (Go's Unwrap).
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

// Forwards everything to an inner writer; middleware derives from it.
class ForwardingWriter : public ResponseWriter {
 public:
  explicit ForwardingWriter(ResponseWriter& inner) : inner_(inner) {}
  Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  base::Result<size_t> Write(std::string_view data) override { return inner_.Write(data); }
  base::Status Flush() override { return inner_.Flush(); }
  base::Status SetWriteDeadline(base::Time deadline) override { return inner_.SetWriteDeadline(deadline); }
  ResponseWriter* Unwrap() override { return &inner_; }

 protected:
  ResponseWriter& inner_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Go's http.StatusText ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

// Plain-text error answer like Go's http.Error: the text and a newline,
// "text/plain; charset=utf-8", X-Content-Type-Options nosniff.
void Error(ResponseWriter& w, std::string_view text, int status);
// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Go's http.Redirect for an absolute-path or absolute URL target.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// Host and port split like Go's net.SplitHostPort; nullopt when the text has
// no port or is malformed. Brackets are removed from an IPv6 host.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Percent-decoding of a path (no '+' rule) or a query component ('+' is a
// space). nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

// A response recorded in memory (tests, internal sub-requests).
class RecordingWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Status Flush() override { return base::OkStatus(); }
  base::Status SetWriteDeadline(base::Time) override { return base::OkStatus(); }

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  // Headers as they were when the status was sent (or now, when not yet).
  const Header& sent_header() const { return status_ == 0 ? header_ : snapshot_; }

 private:
  Header header_;
  Header snapshot_;
  int status_ = 0;
  std::string body_;
};

// A request for tests and internal calls: method, target ("/a?b=c"), no body.
Request NewRequest(std::string method, std::string target, std::string body = {});

}  // namespace tarnel::api::http
