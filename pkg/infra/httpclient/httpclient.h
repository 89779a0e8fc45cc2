// The one outgoing HTTP client of the server, over libcurl: http and https
// only, proxies from the environment (http_proxy, https_proxy, no_proxy) or
// chosen per request by the caller, an overall, a connect and a no-progress
// time limit, an optional check of the address each connection reached
// before anything is sent, addresses pinned per host, and the caller's
// context that aborts the transfer when it ends. Backends, webhooks,
// notifications, the usage ping and the update check all send through it.
//
// Failures read like the errors that callers classify by text ("connection
// refused", "i/o timeout", "no such host", "EOF", ...): libcurl's codes and
// the socket's errno are mapped onto those texts here and nowhere else
// (DescribeFailure).
//
// A Client holds only its options and may be used from any number of tasks
// at once; each call is one transfer on its own handle.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace tarnel::httpclient {

// The kind of a failure where no byte of the request left this machine: the
// name did not resolve, the connection was refused or could not be made, or
// the TLS handshake failed. Such a request can be sent again without doubt
// that the server saw it.
inline const base::ErrorKind ErrNotSent{"request not sent"};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent from these bytes instead of `body`, without a
  // copy (they must stay valid for the call); a resend rewinds them.
  std::optional<base::ByteView> bodyView{};
  // When set, the answer's body is stored here instead of Response::body,
  // in one allocation when the answer says its length.
  base::Bytes* bodyInto = nullptr;
  // When set, the answer's body goes to this function piece by piece
  // instead (at most maxBody bytes in all); `head` holds the status and the
  // headers of the answer. An error ends the transfer, and the call fails
  // with that error.
  std::function<base::Status(const Response& head, std::string_view piece)> bodySink{};
};

struct Response {
  Response() = default;
  // Also Response{status, body}: answers made by fakes need no headers.
  Response(int status_, std::string body_, std::vector<std::pair<std::string, std::string>> headers_ = {})
      : status(status_), body(std::move(body_)), headers(std::move(headers_)) {}

  int status = 0;
  std::string body;  // at most the limit the caller gave
  // The answer's headers in the order received, names as the server wrote
  // them (only the final answer's, after redirects and "100 Continue").
  std::vector<std::pair<std::string, std::string>> headers{};

  // The value of the first header of that name, compared without regard to
  // case; empty when there is none.
  std::string Header(std::string_view name) const;
};

// Sees the address and port that a connection reached (the proxy's when a
// proxy is used) before the request is sent on it; an error refuses the
// connection and the call fails with that error.
using AddressCheck = std::function<base::Status(const std::string& ip, int port)>;

// The proxy of one request: its URL, nullopt to connect directly, or an
// error that fails the request.
using ProxyFunc = std::function<base::Result<std::optional<std::string>>(const Request& req)>;

// Connections to host:port go only to these addresses, as if the name had
// resolved to them, and a direct connection that reached any other address
// is refused with "connection to unchecked address %s refused". Not applied
// to a request that goes through a proxy (the connection is the proxy's).
struct PinnedHost {
  std::string host;
  int port = 0;
  std::vector<std::string> addresses;
};

// A peer server's certificate pin. The handshake's own chain and host-name
// check is replaced by this one: when caPEM holds at least one certificate
// that parses, the presented chain must lead to one of those (and no other
// root) for server authentication, whatever the host name; otherwise the
// leaf's SHA-256 must match the fingerprint (a shorter pin is a prefix, both
// compared without regard to case). With neither, every handshake fails:
// a peer is never checked against the system's roots.
struct PeerPin {
  std::string fingerprint;
  std::string caPEM;
};

struct Options {
  // The whole transfer; zero means no limit.
  base::Duration timeout = std::chrono::seconds(30);
  // Establishing the connection; zero means libcurl's own limit.
  base::Duration connectTimeout{};
  // Fails a transfer that moved no byte for this long; zero means no limit.
  base::Duration noProgressTimeout{};
  // Redirects are followed (over http and https only, at most maxRedirects)
  // when set; otherwise the redirect answer itself is returned.
  bool followRedirects = false;
  long maxRedirects = 10;
  // Without `proxy`: proxies from the environment as libcurl reads them
  // when set, a direct connection otherwise.
  bool proxyFromEnvironment = true;
  // When set, chooses the proxy of every request (proxyFromEnvironment is
  // then not looked at).
  ProxyFunc proxy;
  AddressCheck checkAddress;
  std::optional<PinnedHost> pin;
  // A PEM file of certificates trusted in addition to the system's roots.
  std::string caFile;
  // Checks the server's certificate against a peer pin instead (caFile and
  // insecureTLS are then not looked at).
  std::optional<PeerPin> peerTLS;
  // Accepts any server certificate and name (no verification at all).
  bool insecureTLS = false;
  // Connects over IPv4 only.
  bool ipv4Only = false;
  // TLS 1.2 at the least, and HTTP/2 offered over TLS (HTTP/1.1 when the
  // server does not choose it).
  bool modernTLS = false;
  // Errors name the URL by its origin alone (RedactURLOrigin), for callers
  // whose URL paths carry secrets (tokens, keys, webhook addresses).
  bool redactToOrigin = false;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and keeps at most maxBody bytes of the answer (the
  // transfer stops there, which is no error). Any answer, whatever its
  // status, is a success; no answer fails with "<Method> \"<url>\":
  // <reason>" ("Get", "Post", ...; the URL without user information and
  // query, see RedactURL; the origin alone with redactToOrigin), of kind ErrNotSent when nothing was sent, the
  // context's own error when it ended, or the address check's error.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req, size_t maxBody) = 0;
};

std::shared_ptr<Client> New(Options opts = {});

// The reason text of a failed transfer, from libcurl's result code, the
// socket's errno and libcurl's own message, and whether no byte of the
// request was sent.
struct Failure {
  std::string text;
  bool notSent = false;
};
Failure DescribeFailure(int curlCode, int osErrno, std::string_view curlMessage);

// A URL as it may appear in an error or a log: without user information,
// query and fragment, which may carry secrets.
std::string RedactURL(std::string_view url);

// Stricter: only the scheme, host and port of the URL ("https://host:8443");
// text without a scheme gives "".
std::string RedactURLOrigin(std::string_view url);

// The checks behind a peer pin, on DER certificates as the server presented
// them (leaf first). A fingerprint pin: "certificate fingerprint mismatch:
// expected prefix %s, got %s" (shorter than 64) or "...: expected %s, got
// %s". A CA pin: intermediates that do not parse are skipped; "peer cert
// not signed by pinned CA: %w". No certificate: "no peer certificate
// presented".
base::Status verifyPeerFingerprint(const std::vector<std::string>& derChain, std::string_view pin);
base::Status verifyChainAgainstCA(const std::vector<std::string>& derChain, std::string_view caPEM);
// The number of certificates in a PEM text that parse.
int countPEMCertificates(std::string_view pem);
// The check a PeerPin stands for (see PeerPin).
base::Status verifyPeerPin(const std::vector<std::string>& derChain, const PeerPin& pin);

// The addresses a host name resolves to (an address literal gives itself),
// in the resolver's order, as text, duplicates removed. A failure reads
// "lookup <host>: no such host" (or the resolver's own reason).
base::Result<std::vector<std::string>> LookupHost(const std::string& host);

}  // namespace tarnel::httpclient
