// The client's connection to the server's HTTP API: how host, port, token
// and TLS are chosen for a run, and APIClient, which sends the requests.
//
// Requests go through the one HTTP client (pkg/infra/httpclient): no proxy,
// a 30 s limit per request (120 s for the long operations), TLS verified
// always (loopback hosts against the system's roots plus the local CA of a
// server on this machine, other hosts against the system's roots plus
// --ca-file) unless --insecure or TARNEL_TLS_INSECURE=1 switch verification
// off. GET requests are tried up to three times after transport failures
// and 429 answers; POST and DELETE are sent again only when nothing of the
// first attempt reached the server or it answered 429, so that a backup,
// a push or a collection never runs twice for one command.
//
// An APIClient belongs to one command run and is used from one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/cli/env.h"
#include "pkg/cli/secrets.h"

namespace tarnel::httpclient {
class Client;
}

namespace tarnel::cli {

// The global connection flags of a run, as given on the command line.
struct ConnectionFlags {
  std::string host = "127.0.0.1";
  std::string port = "9275";
  bool portGiven = false;
  std::string token;
  std::string tokenFile;
  std::string caFile;
  bool tls = false;
  bool tlsGiven = false;
  bool insecure = false;
};

// What a run connects with.
struct ConnectionSettings {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::string port;
  std::string token;  // empty: no token header
  std::string caFile;
  bool insecure = false;
};

// True for "localhost" and for IPv4 or IPv6 addresses (without brackets)
// in 127.0.0.0/8 or ::1; not for names that merely resolve there.
bool isLoopbackHost(std::string_view host);

// The settings of a run from the flags, the environment, the settings file
// and, for a loopback host, the URL file of a server on this machine:
// port from TARNEL_PORT, --port (given), api_port, the URL file, 9275;
// token from TARNEL_TOKEN, --token, --token-file, api_token; the scheme
// from --tls or TARNEL_TLS ("1" on, "0" off), else the URL file's when its
// port is the one chosen, else HTTPS. Other hosts: TARNEL_PORT, --port,
// api_port (when --port is empty), 9275, and HTTPS unless switched off.
// A token is never sent over plain HTTP to another host: that fails with
// "refusing to send the API token over plain HTTP to <host>: use TLS".
base::Result<ConnectionSettings> resolveConnection(const ConnectionFlags& flags, const Env& env, SecretSource& secrets);

// An error status of the server; attached to the "API error" errors.
struct APIError {
  int status = 0;
  std::string code;     // the envelope's code, "" when there is none
  std::string message;  // the envelope's message, else the body
};

class APIClient {
 public:
  APIClient(ConnectionSettings settings, Env& env);
  ~APIClient();
  APIClient(APIClient&&) noexcept;
  APIClient& operator=(APIClient&&) noexcept;

  // "<scheme>://<host>:<port>/api/v1".
  const std::string& baseURL() const { return baseURL_; }

  // One request to baseURL + path (a body sent as JSON when given), on the
  // long client when asked, with up to `retries` further attempts where
  // they are safe (see the file comment). The answer's body, or:
  // "request <METHOD> <path>: <cause>" (with " (the server may have acted
  // on it)" after a failure that followed sending a POST or DELETE), the
  // unauthorized message for 401, the rate-limit message after 429s, and
  // "API error <status>: <message>" for any other status of 400 or more.
  base::Result<std::string> doRequest(const std::string& method, const std::string& path, const base::Json* body,
                                      bool useLong, int retries);

  // The usual calls: the normal client, three attempts, the answer decoded
  // as an object (a JSON null gives an empty object), as a list of objects
  // (null gives an empty list), as any value, or kept raw.
  base::Result<base::Json> getObject(const std::string& path);
  base::Result<base::Json> getObjectList(const std::string& path);
  base::Result<base::Json> getAny(const std::string& path);
  base::Result<std::string> getRaw(const std::string& path);
  base::Result<base::Json> postObject(const std::string& path, const base::Json* body);
  base::Result<base::Json> deleteObject(const std::string& path);

 private:
  ConnectionSettings s_;
  Env* env_;
  std::string baseURL_;
  std::shared_ptr<httpclient::Client> client_, longClient_;
};

// Decoders of answer bodies with the JSON decoder's own messages
// ("unexpected end of JSON input", "json: cannot unmarshal array into Go
// value of type map[string]interface {}", ...).
base::Result<base::Json> decodeObject(std::string_view body);
base::Result<base::Json> decodeObjectList(std::string_view body);
base::Result<base::Json> decodeAny(std::string_view body);

// Form-encoded pairs, keys in ascending order: "a=1&b=x+y".
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);
// One path segment: every byte but letters, digits, "-", "_" and "~" as
// "%XX", so that no "/" or dot segment can lead to another route.
std::string escapePathSegment(std::string_view s);

}  // namespace tarnel::cli
