// Connection settings and the API client.
#include "pkg/cli/api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "pkg/base/escape.h"
#include "pkg/base/json.h"
#include "pkg/cli/config.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cli {
namespace {

using namespace std::chrono_literals;

// Settles how a run reaches the server and turns each exchange into an answer body or a readable
// error. resolveConnection merges flags, environment, saved settings and the URL file into
// ConnectionSettings, from which APIClient builds its base URL and two HTTP clients that differ in
// their time limit. The get, post and delete calls go through doRequest, which retries, maps
// statuses to errors and returns the raw body; the decoders then check its JSON shape. kMaxBody,
// 64 MiB, goes along with each request.
constexpr size_t kMaxBody = 64u << 20;
constexpr const char* kUnauthorized = "unauthorized: check API token (run 'tarnel config save --token-file FILE')";
constexpr const char* kRateLimited = "rate limited: too many requests, wait and try again";

// How long a 429 asks the client to wait, in whole seconds (rounded up by
// the server): its Retry-After header, else the body's
// "retry_after_seconds"; 0 when it says neither.
int64_t retryAfterSeconds(const httpclient::Response& r) {
  const std::string header = r.Header("Retry-After");
  // At most nine digits keep the value within 999999999, so stoll cannot throw. A header in date
  // form fails the digit test, and the body is asked instead.
  if (!header.empty() && header.size() < 10 && header.find_first_not_of("0123456789") == std::string::npos) {
    return std::stoll(header);
  }
  if (auto doc = base::JsonParse(r.body); doc.ok() && doc->is_object()) {
    // The field may stand beside the "error" object or inside it; the outer place is tried first.
    const base::Json* places[] = {&*doc, base::JsonFind(*doc, "error")};
    for (const base::Json* at : places) {
      if (at == nullptr || !at->is_object()) continue;
      if (const base::Json* v = base::JsonFind(*at, "retry_after_seconds"); v != nullptr && v->is_number()) {
        const double secs = v->get<double>();
        // Rounding up turns 899.2 into 900, so the user is not sent back too early. The bounds
        // drop waits of zero or less and keep the cast in range.
        if (secs > 0 && secs < 1e9) return static_cast<int64_t>(std::ceil(secs));
      }
    }
  }
  return 0;
}

// What a failed exchange adds for the user: where the client looked when
// nothing answered, and where the CA is when the certificate was refused.
std::string connectionHint(const base::Error& err, const ConnectionSettings& s) {
  const std::string& text = err.message();
  const std::string server = base::Format("%s://%s:%s", s.scheme, s.host, s.port);
  // The cause is recognised by its wording alone: if the transport worded it differently, the hint
  // would silently disappear.
  if (text.find("connection refused") != std::string::npos) {
    return base::Format(" (nothing answers at %s: the server may not be running)", server);
  }
  if (text.find("failed to verify certificate") != std::string::npos) {
    return base::Format(
        " (the certificate of %s is not trusted%s: a server with another data folder has its CA in that folder's "
        "certs/ca.crt; name it with --ca-file)",
        server, s.caFile.empty() ? std::string() : " by " + s.caFile);
  }
  return "";
}

// False for an empty string too, so an empty port is refused just like "abc".
bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The URL path of a request as the messages name it: "/api/v1" and the
// path up to its query, percent escapes decoded.
std::string messagePath(const std::string& path) {
  const std::string raw = "/api/v1" + path.substr(0, path.find('?'));
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // The length test makes sure that both digits exist: "%2F" becomes "/", while a cut-off "%2"
    // at the end is copied as it stands.
    if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Takes message and code from the "error" object when the body has one, else the body itself as
// the message. The APIError goes along as payload, so a caller can read the status and code
// without parsing the text.
base::Error apiError(int status, const std::string& body) {
  APIError e;
  e.status = status;
  if (auto doc = base::JsonParse(body); doc.ok() && doc->is_object()) {
    if (const base::Json* env = base::JsonFind(*doc, "error"); env != nullptr && env->is_object()) {
      (void)base::JsonGet(*env, "message", &e.message);
      (void)base::JsonGet(*env, "code", &e.code);
    }
  }
  if (e.message.empty()) {
    // The whole body, as one line: a plain-text answer ends in a line feed.
    std::string_view text = body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    e.message = std::string(text);
    // The text now comes from the body, so a code found beside an empty message is dropped with
    // it.
    e.code.clear();
  }
  std::string msg = base::Format("API error %d: %s", status, e.message);
  return base::Error::WithPayload(std::move(msg), std::move(e));
}

base::Error notInto(const base::Json& v, std::string_view type) {
  return base::Error(base::Format("json: cannot unmarshal %s into Go value of type %s", base::JsonKindName(v), type));
}

constexpr std::string_view kMapType = "map[string]interface {}";

}  // namespace

// Compares the exact lower-case name, then parses the text as an address without any lookup;
// "LOCALHOST" and "[::1]" are therefore both false.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
  if (std::memcmp(&v6, &loop, sizeof v6) == 0) return true;
  // ::ffff:127.x.y.z, an IPv4 loopback address in IPv6 form.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, mapped, sizeof mapped) == 0 && v6.s6_addr[12] == 127;
}

// The order of the steps matters: the scheme depends on the host and on the port that won, and the
// plain-HTTP refusal needs both scheme and token.
base::Result<ConnectionSettings> resolveConnection(const ConnectionFlags& f, const Env& env, SecretSource& secrets) {
  const std::optional<CLIConfig> cfg = loadConfig(env);
  ConnectionSettings s;
  s.host = f.host.empty() ? "127.0.0.1" : f.host;
  const bool loopback = isLoopbackHost(s.host);
  const std::optional<ServerURL> running = loopback ? readServerURLFile(env) : std::nullopt;

  const std::string envPort = env.getenv("TARNEL_PORT");
  const std::string savedPort = cfg ? cfg->APIPort : "";
  if (!envPort.empty()) {
    s.port = envPort;
  } else if (loopback) {
    // port holds "9275" even when the flag is absent. Without the portGiven test that default
    // would hide the saved port and the URL file.
    if (f.portGiven && !f.port.empty()) {
      s.port = f.port;
    } else if (!savedPort.empty()) {
      s.port = savedPort;
    } else if (running) {
      s.port = running->port;
    } else {
      s.port = "9275";
    }
  } else {
    // portGiven is not asked here, so the flag's default of 9275 beats a saved port; only an empty
    // --port lets the saved one through.
    s.port = !f.port.empty() ? f.port : !savedPort.empty() ? savedPort : "9275";
  }

  if (std::string t = env.getenv("TARNEL_TOKEN"); !t.empty()) {
    s.token = t;
  } else if (!f.token.empty()) {
    s.token = f.token;
  } else if (!f.tokenFile.empty()) {
    // Read only when neither the variable nor --token gave a token, so a missing file does no harm
    // when one of them did.
    auto read = secrets.FirstLine("--token-file", f.tokenFile);
    if (!read.ok()) return base::Errorf("read token file: %w", read.error());
    s.token = *read;
  } else if (cfg) {
    s.token = cfg->APIToken;
  }

  // Stays unset when neither the flag nor an exact "1" or "0" decides. A value such as "true" thus
  // leaves the choice to the URL file or the HTTPS default.
  std::optional<bool> tls;
  if (f.tlsGiven) {
    tls = f.tls;
  } else if (const std::string e = env.getenv("TARNEL_TLS"); e == "1" || e == "0") {
    tls = e == "1";
  }
  bool https = true;
  if (tls) {
    https = *tls;
  } else if (loopback && running && running->port == s.port) {
    https = running->scheme == "https";
  }
  s.scheme = https ? "https" : "http";
  if (!https && !loopback && !s.token.empty()) {
    return base::Error(base::Format("refusing to send the API token over plain HTTP to %s: use TLS", s.host));
  }
  s.insecure = f.insecure || env.getenv("TARNEL_TLS_INSECURE") == "1";
  s.caFile = !f.caFile.empty() ? f.caFile : loopback ? localCAFile(env) : "";
  return s;
}

// Keeps the address of env, which must outlive the client. baseURL_ reads s_, so s_ has to stay
// declared before it: members are initialised in the order of their declaration.
APIClient::APIClient(ConnectionSettings settings, Env& env)
    : s_(std::move(settings)), env_(&env), baseURL_(base::Format("%s://%s:%s/api/v1", s_.scheme, s_.host, s_.port)) {
  httpclient::Options o;
  o.timeout = 30s;
  // The token goes to the server named, never to one a redirect names.
  o.followRedirects = false;
  o.proxyFromEnvironment = false;
  o.caFile = s_.caFile;
  o.insecureTLS = s_.insecure;
  client_ = httpclient::New(o);
  // The same options serve again with a new time limit, so redirects, proxy and certificate
  // settings are equal for both clients.
  o.timeout = 120s;
  longClient_ = httpclient::New(o);
}

APIClient::~APIClient() = default;
APIClient::APIClient(APIClient&&) noexcept = default;
APIClient& APIClient::operator=(APIClient&&) noexcept = default;

base::Result<std::string> APIClient::doRequest(const std::string& method, const std::string& path,
                                               const base::Json* body, bool useLong, int retries) {
  const std::string url = baseURL_ + path;
  // Checked before the loop, so a bad port costs no attempt and no wait.
  if (!allDigits(s_.port)) {
    return base::Errorf("create request: %w",
                        base::Error(base::Format("parse %q: invalid port %q after host", url, ":" + s_.port)));
  }
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!s_.token.empty()) req.headers.emplace_back("X-Tarnel-Token", s_.token);
  if (body != nullptr) req.body = base::JsonEncode(*body);
  const std::string where = messagePath(path);
  // Only a GET may be repeated after it may have reached the server.
  const bool resendable = method == "GET" || method == "HEAD";
  std::optional<base::Error> last;
  bool limited = false;
  // retries counts the attempts after the first, so 2 gives at most three. They wait 500 ms and
  // then 1 s, each with 2 s more if the answer before was a 429.
  for (int i = 0; i <= retries; ++i) {
    if (i > 0) {
      if (limited) env_->sleep(2s);
      env_->sleep(i * 500ms);
    }
    limited = false;
    auto r = (useLong ? longClient_ : client_)->Do(base::Context::Background(), req, kMaxBody);
    if (!r.ok()) {
      const std::string hint = connectionHint(r.error(), s_);
      // Only ErrNotSent shows that a POST or DELETE can be repeated without running twice; after
      // other transport failures it stops here.
      if (!resendable && !base::Is(r.error(), httpclient::ErrNotSent)) {
        return base::Errorf("request %s %s: %w (the server may have acted on it)%s", method, where, r.error(), hint);
      }
      last = base::Errorf("request %s %s: %w%s", method, where, r.error(), hint);
      continue;
    }
    if (r->status == 401) return base::Error(kUnauthorized);
    if (r->status == 429) {
      const int64_t wait = retryAfterSeconds(*r);
      last = wait > 0 ? base::Error(base::Format("rate limited: too many requests, try again in %d s", wait))
                      : base::Error(kRateLimited);
      limited = true;
      continue;
    }
    // Without this branch a redirect would be returned as a success, since only 400 and above
    // counts as an error below.
    if (r->status >= 300 && r->status < 400) {
      const std::string to = r->Header("Location");
      return base::Error(base::Format(
          "API error %d: the server answered with a redirect to %s, which is not followed: check the server address",
          r->status, to.empty() ? std::string("nowhere") : base::Quote(to)));
    }
    if (r->status >= 400) return apiError(r->status, r->body);
    return std::move(r->body);
  }
  // Each path that continues the loop sets last, so it holds an error here as long as retries is
  // not negative.
  return *last;
}

base::Result<base::Json> APIClient::getObject(const std::string& path) {
  return decodeObject(BASE_TRY(doRequest("GET", path, nullptr, false, 2)));
}

base::Result<base::Json> APIClient::getObjectList(const std::string& path) {
  return decodeObjectList(BASE_TRY(doRequest("GET", path, nullptr, false, 2)));
}

base::Result<base::Json> APIClient::getAny(const std::string& path) {
  return decodeAny(BASE_TRY(doRequest("GET", path, nullptr, false, 2)));
}

base::Result<std::string> APIClient::getRaw(const std::string& path) {
  return doRequest("GET", path, nullptr, false, 2);
}

// Asking for three attempts does not make a POST run twice: doRequest decides after each failure
// whether it may be repeated.
base::Result<base::Json> APIClient::postObject(const std::string& path, const base::Json* body) {
  return decodeObject(BASE_TRY(doRequest("POST", path, body, false, 2)));
}

base::Result<base::Json> APIClient::deleteObject(const std::string& path) {
  return decodeObject(BASE_TRY(doRequest("DELETE", path, nullptr, false, 2)));
}

base::Result<base::Json> decodeAny(std::string_view body) { return base::JsonParse(body); }

base::Result<base::Json> decodeObject(std::string_view body) {
  base::Json v = BASE_TRY(base::JsonParse(body));
  if (v.is_null()) return base::Json::object();
  if (!v.is_object()) return notInto(v, kMapType);
  return v;
}

base::Result<base::Json> decodeObjectList(std::string_view body) {
  base::Json v = BASE_TRY(base::JsonParse(body));
  if (v.is_null()) return base::Json::array();
  if (!v.is_array()) return notInto(v, "[]" + std::string(kMapType));
  // A null element becomes an empty object, so [null,{"a":1}] gives [{},{"a":1}], and callers can
  // treat each element as an object. One element of another kind fails the whole list.
  for (auto& e : v) {
    if (e.is_null()) {
      e = base::Json::object();
    } else if (!e.is_object()) {
      return notInto(e, kMapType);
    }
  }
  return v;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // The stable sort keeps pairs with the same key in the order given.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return out;
}

std::string escapePathSegment(std::string_view s) { return base::PercentEscape(s, "-_~", false); }

}  // namespace tarnel::cli
