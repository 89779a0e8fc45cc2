// The OAuth2 authorisation flows and the store of attempts in progress.
#include "pkg/infra/cloud/oauth2_flows.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/api/http/server.h"
#include "pkg/base/bytes.h"
#include "pkg/base/escape.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/cloud/oauth2_token.h"
#include "pkg/infra/cloud/retry.h"

namespace tarnel::cloud {

// The loopback listener of one browser flow: an HTTP server on
// 127.0.0.1:<port> served by a task of its own. Close is idempotent and may
// be called from any task but the listener's own request tasks (those ask
// closeLater).
class callbackListener : public std::enable_shared_from_this<callbackListener> {
  // Static because the constructor calls it while srv_ is still being built. The loopback address
  // keeps the port out of reach of other machines.
  static api::http::ServerOptions listenerOptions(int port) {
    api::http::ServerOptions o;
    o.addr = base::Format("127.0.0.1:%d", port);
    return o;
  }

 public:
  // Opens no port yet. Call Listen, then Serve once Listen has succeeded; Close may come at any
  // point after construction.
  callbackListener(int port, api::http::Handler handler) : srv_(listenerOptions(port), std::move(handler)) {}
  ~callbackListener() { Close(); }

  base::Status Listen() { return srv_.Listen(); }
  // Returns at once, while the thread keeps using this object until Close has joined it.
  // ErrServerClosed is the normal end after a shutdown, so it is not logged.
  void Serve() {
    thread_ = std::thread([this] {
      base::Status st = srv_.Serve();
      if (!st.ok() && !base::Is(st, api::http::ErrServerClosed)) {
        base::Log().Error("OAuth2 callback server error", {{"component", "oauth2"}, {"error", st.error()}});
      }
    });
  }
  void Close() {
    // The shutdown makes srv_.Serve return, which lets the join end; joining first would wait for
    // good. A second caller arriving meanwhile waits until the first has finished.
    std::call_once(once_, [this] {
      (void)srv_.Shutdown(std::chrono::seconds(5));
      if (thread_.joinable()) thread_.join();
    });
  }
  // Closes from a detached task, once the answer being written is sent.
  void closeLater() {
    // The copy of the pointer keeps the listener alive until Close returns, even if the session
    // lets go of it in between. A request task cannot close directly, as the shutdown would be
    // waiting for that very request.
    auto self = shared_from_this();
    std::thread([self] { self->Close(); }).detach();
  }

 private:
  api::http::Server srv_;
  // Joinable from Serve until Close. Destroying a joinable std::thread ends the process, which is
  // why the destructor calls Close.
  std::thread thread_;
  std::once_flag once_;
};

namespace {

// 66 characters (26 + 26 + 10 + 4). generateRandomString takes its remainder by 66, so the two
// must change together.
constexpr char kUnreserved[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
constexpr auto kSweepEvery = std::chrono::seconds(300);
// An attempt goes at the first sweep after it has passed this age. With a sweep each 300 seconds,
// it can stay in the store for up to about 900.
constexpr int64_t kSessionTTLSeconds = 600;

struct flowDeps {
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<httpclient::Client> client;
  // Not owned: a map passed in by the caller must outlive each copy of this struct, including the
  // one the detached device poller holds.
  const std::map<std::string, OAuth2ProviderConfig>* providers;
};

// Fills in the process's own clock, client and provider table where the caller gave none. The
// clock and client are shared, so a copy of the result keeps them alive for work that outlasts the
// call.
flowDeps resolveFlowDeps(const OAuth2FlowDeps& d) {
  return {d.clock ? d.clock : base::SystemClock(), d.client ? d.client : newOAuth2HTTPClient(),
          d.providers ? d.providers : &OAuth2Providers()};
}

// The provider's row, refusing unknown providers and empty client ids.
base::Result<OAuth2ProviderConfig> providerRow(const flowDeps& r, const std::string& provider) {
  auto it = r.providers->find(provider);
  if (it == r.providers->end()) return base::Errorf("unsupported OAuth2 provider: %s", provider);
  if (it->second.ClientID.empty()) return NoClientIDError(provider, it->second);
  // Returned as a copy, so the callback handler and the device poller can keep the row after the
  // call that looked it up has returned.
  return it->second;
}

std::string flowPage(const std::string& inner) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tarnel Backup</title></head>"
         "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
         "font-family:system-ui,-apple-system,'Segoe UI',sans-serif\"><div style=\"text-align:center\">" +
         inner + "</div></body></html>";
}

// Failure pages go out through here as well, with status 200. The flush sends the page before the
// handler asks the listener to close.
void writePage(api::http::ResponseWriter& w, const std::string& html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(html);
  (void)w.Flush();
}

std::string successPage() {
  return flowPage(
      "<h1 style=\"color:#16a34a\">Authorization Successful!</h1><p>Redirecting back to Tarnel Backup...</p>");
}
std::string exchangeFailedPage() {
  return flowPage(
      "<h1 style=\"color:#dc2626\">Token Exchange Failed</h1><p>Unable to complete authorization. Please try "
      "again.</p><p style=\"color:#888\">You can close this tab.</p>");
}
std::string failedPage(const std::string& error) {
  // The text can come from the callback's query string, so it is escaped before it goes into the
  // page.
  return flowPage("<h1 style=\"color:#dc2626\">Authorization Failed</h1><p>" + base::HTMLEscape(error) +
                  "</p><p style=\"color:#888\">You can close this tab.</p>");
}

// One POST of a form to a provider endpoint.
base::Result<httpclient::Response> postFlowForm(const flowDeps& r, const base::Context& ctx, const std::string& url,
                                                const std::map<std::string, std::string>& form) {
  httpclient::Request req{"POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, encodeForm(form)};
  // The last argument limits the answer's body to 1 MiB.
  return r.client->Do(ctx, req, 1 << 20);
}

}  // namespace

base::Result<DeviceCodeInfo> decodeDeviceCode(const std::string& body) {
  auto j = base::JsonParse(body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error("device code answer is not an object");
  DeviceCodeInfo d;
  // A missing field, or one that is not a string, leaves the member at its default. The times
  // below are stricter and can fail the whole answer.
  auto str = [&](const char* k, std::string* out) {
    if (auto* v = base::JsonFind(*j, k); v != nullptr && v->is_string()) *out = v->get<std::string>();
  };
  // The times are whole seconds; a fraction, a negative time or one beyond
  // what a time sum holds is no time the poller can wait by, and a time
  // above the bound is taken as the bound.
  auto num = [&](const char* k, int64_t* out) -> base::Status {
    auto* v = base::JsonFind(*j, k);
    if (v == nullptr || v->is_null()) return base::OkStatus();
    // Tested first and compared as unsigned, because a value above the signed range would turn
    // negative in an int64_t: 18446744073709551615 would become -1 instead of being cut to the
    // bound.
    if (v->is_number_unsigned()) {
      *out =
          v->get<uint64_t>() > static_cast<uint64_t>(kMaxDeviceCodeSeconds) ? kMaxDeviceCodeSeconds : v->get<int64_t>();
      return base::OkStatus();
    }
    // Refuses -1, 5.5 and the string "5" alike. Absent and null have already returned above with
    // the default kept.
    if (!v->is_number_integer() || v->get<int64_t>() < 0) {
      return base::Errorf("device code answer: %s is not a whole number of seconds", k);
    }
    *out = std::min(v->get<int64_t>(), kMaxDeviceCodeSeconds);
    return base::OkStatus();
  };
  str("device_code", &d.DeviceCode);
  str("user_code", &d.UserCode);
  str("verification_uri", &d.VerificationURI);
  BASE_RETURN_IF_ERROR(num("expires_in", &d.ExpiresIn));
  BASE_RETURN_IF_ERROR(num("interval", &d.Interval));
  str("message", &d.Message);
  return d;
}

base::Result<OAuth2Token> decodeFlowToken(const std::string& body, base::Time now) {
  auto j = base::JsonParse(body);
  if (!j.ok()) return j.error();
  OAuth2Token t;
  BASE_RETURN_IF_ERROR(FromJson(*j, now, &t));
  // A 200 answer without a token must not pass as a success, or the session would finish with an
  // empty token.
  if (t.AccessToken.empty()) return base::Error("no access_token in the answer");
  t.obtainedAt = now;
  return t;
}

namespace {

// The device poller of one session (RFC 8628 section 3.4).
void pollDeviceToken(std::shared_ptr<OAuth2Session> s, OAuth2ProviderConfig row, flowDeps r, base::Context ctx) {
  // The caller must have set DeviceCode before starting this thread, since it is dereferenced
  // without a check.
  const DeviceCodeInfo info = *s->DeviceCode;
  base::Duration interval = std::chrono::seconds(info.Interval);
  // Counted from the start of polling. With expires_in at 0 the deadline is already reached, so
  // the flow times out before its first request.
  const base::Time deadline = r.clock->Now().Add(std::chrono::seconds(info.ExpiresIn));
  for (;;) {
    if (!r.clock->Now().Before(deadline)) {
      s->finish(std::nullopt, "device code flow timed out");
      return;
    }
    // The wait comes before the request, so with an interval of 5 the first poll goes out after 5
    // seconds. A false result means that ctx ended during the wait.
    if (!r.clock->Sleep(ctx, interval)) {
      s->finish(std::nullopt, "device code flow cancelled");
      return;
    }
    // The session may have been finished elsewhere during the wait; another request would then
    // serve nobody.
    if (s->Done()) return;
    std::map<std::string, std::string> form = {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                               {"client_id", row.ClientID},
                                               {"device_code", info.DeviceCode}};
    if (!row.ClientSecret.empty()) form["client_secret"] = row.ClientSecret;
    auto resp = postFlowForm(r, ctx, row.TokenURL, form);
    if (!resp.ok()) continue;  // the network may come back before the deadline
    if (resp->status == 200) {
      auto tok = decodeFlowToken(resp->body, r.clock->Now());
      if (!tok.ok()) {
        s->finish(std::nullopt, base::Format("decode token response: %v", tok.error()));
        return;
      }
      s->finish(*tok, "");
      base::Log().Info("device code flow: authorization successful",
                       {{"component", "oauth2"}, {"provider", s->Provider}});
      return;
    }
    auto j = base::JsonParse(resp->body);
    // An answer that is not a JSON object, such as a gateway's error page, says nothing about the
    // authorisation, so polling goes on until the deadline.
    if (!j.ok() || !j->is_object()) continue;
    // Stays empty when the object has no string "error"; the last branch below then ends the flow.
    std::string code;
    if (auto* e = base::JsonFind(*j, "error"); e != nullptr && e->is_string()) code = e->get<std::string>();
    if (code == "slow_down") {
      // The longer interval stays for the rest of the flow: 5 seconds become 10, and a second
      // slow_down makes them 15.
      interval += std::chrono::seconds(5);
    } else if (code == "authorization_pending") {
    } else if (code == "access_denied") {
      s->finish(std::nullopt, "authorization denied by user");
      return;
    } else if (code == "expired_token") {
      s->finish(std::nullopt, "device code expired, please try again");
      return;
    } else {
      s->finish(std::nullopt, base::Format("device code flow error: %s", code));
      return;
    }
  }
}

}  // namespace

// Returns a copy made under the lock, because the poller or the callback may store the outcome
// from another thread.
std::optional<OAuth2Token> OAuth2Session::Token() const {
  std::lock_guard l(mu_);
  return token_;
}
std::string OAuth2Session::Error() const {
  std::lock_guard l(mu_);
  return error_;
}
bool OAuth2Session::Done() const {
  std::lock_guard l(mu_);
  return done_;
}
// The first outcome wins, and later calls change nothing. Token, error and the done flag change
// under one lock, so whoever sees Done() true also finds the outcome that belongs to it.
void OAuth2Session::finish(std::optional<OAuth2Token> token, std::string error) {
  std::lock_guard l(mu_);
  if (done_) return;
  token_ = std::move(token);
  error_ = std::move(error);
  done_ = true;
}
bool OAuth2Session::closeListener() {
  // Taken out under the lock but closed after it is released: Close waits for the listener's
  // tasks, and a running callback needs the same lock for finish and Error. Holding it here would
  // block both sides.
  std::shared_ptr<callbackListener> l;
  {
    std::lock_guard g(mu_);
    l = std::move(callbackSrv_);
    callbackSrv_.reset();
  }
  if (!l) return false;
  l->Close();
  return true;
}
bool OAuth2Session::hasListener() const {
  std::lock_guard l(mu_);
  // Tells whether the session still holds a listener, not whether that one is running: a listener
  // that closed itself after its callback still counts.
  return callbackSrv_ != nullptr;
}
void OAuth2Session::setListener(std::shared_ptr<callbackListener> l) {
  std::lock_guard g(mu_);
  callbackSrv_ = std::move(l);
}

OAuth2SessionManager::OAuth2SessionManager(std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::SystemClock()), ctx_(base::Context::Background()) {
  // ctx_ starts as a plain background context and is replaced here, because one WithCancel call
  // yields both the context and its cancel function.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// The sweep runs from the first stored attempt on: an empty manager has
// nothing to sweep and keeps no task asleep on its clock.
void OAuth2SessionManager::startSweep() {
  std::call_once(sweepOnce_, [this] {
    // Covers a Set that comes while Close has cancelled but not yet used up the once flag.
    if (ctx_.Done()) return;
    sweep_ = std::thread([this] {
      base::RunLoop(
          ctx_, *clock_, kSweepEvery, kSweepEvery, [this](const base::Context&) { sweep(); },
          [](const std::string& what) {
            base::Log().Error("OAuth2 session sweep failed", {{"component", "oauth2"}, {"error", what}});
          });
    });
  });
}

OAuth2SessionManager::~OAuth2SessionManager() { Close(); }

void OAuth2SessionManager::Close() {
  std::call_once(closeOnce_, [this] {
    cancel_();
    // If a Set is just starting the sweep, this call waits for it, so the thread is visible to the
    // joinable check below. If none has started, it uses up the flag. The cancel must come first,
    // or the join would wait for a loop that never ends.
    std::call_once(sweepOnce_, [] {});  // no sweep starts after this
    if (sweep_.joinable()) sweep_.join();
  });
}

// Stores the attempt and retires earlier ones that hold a listener for the same provider and port.
// Attempts without a listener, such as device code flows, are left in place.
void OAuth2SessionManager::Set(std::shared_ptr<OAuth2Session> s) {
  startSweep();
  std::unique_lock l(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->Provider == s->Provider && it->second->callbackPort == s->callbackPort &&
        it->second->hasListener()) {
      // Runs with mu_ held, so other calls on the manager wait for the close. The callback handler
      // must therefore not call the manager: the close would wait for the handler, and the handler
      // for mu_.
      it->second->closeListener();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // std::move is just a cast here; the pointer is moved by the assignment, after s->ID has been
  // read as the key.
  sessions_[s->ID] = std::move(s);
}

std::shared_ptr<OAuth2Session> OAuth2SessionManager::Get(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(id);
  // The shared pointer keeps the session usable for the caller even if a sweep removes it from the
  // map right afterwards.
  return it == sessions_.end() ? nullptr : it->second;
}

void OAuth2SessionManager::Delete(const std::string& id) {
  std::unique_lock l(mu_);
  // Closes no listener explicitly, unlike CloseSession: the listener goes when the last holder of
  // the session and of the listener lets go.
  sessions_.erase(id);
}

// Needed before a new flow on a fixed port. StartOAuth2FlowWithCallback already listens before its
// session can reach Set, so an earlier attempt's listener would still hold the port and the start
// would fail.
void OAuth2SessionManager::CloseByProvider(const std::string& provider, int port) {
  std::unique_lock l(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->Provider == provider && it->second->callbackPort == port) {
      it->second->closeListener();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void OAuth2SessionManager::CloseSession(const std::string& id) {
  std::unique_lock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second->closeListener();
  sessions_.erase(it);
}

std::shared_ptr<OAuth2Session> OAuth2SessionManager::GetByState(const std::string& state) const {
  std::shared_lock l(mu_);
  // The state comes from outside: compared in constant time, and an empty
  // one names no session.
  if (state.empty()) return nullptr;
  // The map is keyed by ID, so a state is found by going through the sessions.
  for (const auto& [id, s] : sessions_) {
    if (base::ConstantTimeEqual(s->State, state)) return s;
  }
  return nullptr;
}

void OAuth2SessionManager::sweep() {
  const base::Time now = clock_->Now();
  std::unique_lock l(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Strictly greater: an attempt aged exactly 600 seconds stays, one of 601 goes. A device
    // poller holds its own pointer to the session and keeps running after the removal.
    if (now.Sub(it->second->CreatedAt) > std::chrono::seconds(kSessionTTLSeconds)) {
      it->second->closeListener();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<OAuth2SessionManager> NewOAuth2SessionManager(std::shared_ptr<base::Clock> clock) {
  return std::make_shared<OAuth2SessionManager>(std::move(clock));
}

base::Result<std::string> generateRandomString(size_t length) {
  auto bytes = base::RandomBytes(length);
  if (!bytes.ok()) return base::Errorf("oauth2: random source: %w", bytes.error());
  std::string out(length, 'a');
  // One random byte makes one character: 200 % 66 is 2, which picks "c".
  for (size_t i = 0; i < length; ++i) out[i] = kUnreserved[(*bytes)[i] % 66];
  // The verifier and state could be worked out again from these bytes, so they are cleared before
  // the memory is released.
  base::SecureWipe(bytes->data(), bytes->size());
  return out;
}

std::string computeCodeChallenge(const std::string& verifier) {
  // Hashes the verifier's characters as they are sent later, not a decoded form. The 32-byte hash
  // becomes 43 characters without padding; the provider repeats this sum at the token exchange.
  const auto sum = base::Sha256(base::AsBytes(verifier));
  return base::Base64Encode(base::ByteView(sum.data(), sum.size()), base::Base64Kind::RawURL);
}

std::string buildAuthURL(const OAuth2ProviderConfig& row, const std::string& redirectURI, const std::string& state,
                         const std::string& challenge) {
  std::map<std::string, std::string> q = {{"client_id", row.ClientID},   {"response_type", "code"},
                                          {"redirect_uri", redirectURI}, {"state", state},
                                          {"code_challenge", challenge}, {"code_challenge_method", "S256"}};
  if (!row.Scope.empty()) q["scope"] = row.Scope;
  // Written last, so a provider's extra parameter replaces a standard one of the same name. The
  // "?" is added below, so AuthURL must not carry a query of its own.
  for (const auto& [k, v] : row.ExtraParams) q[k] = v;
  return row.AuthURL + "?" + encodeForm(q);
}

base::Result<int> findAvailablePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen tcp 127.0.0.1:0: %s", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port is left at 0, which makes the kernel choose a free port; getsockname then reads which
  // one. The socket is closed again, since the listener has to bind the port itself.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Errorf("listen tcp 127.0.0.1:0: %s", std::strerror(e));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// Trades the authorisation code for a token. redirectURI must be the one sent in the authorisation
// URL, and verifier the one its challenge was made from, or the provider refuses the code.
base::Result<OAuth2Token> exchangeCode(const std::string& code, const std::string& redirectURI,
                                       const std::string& verifier, const OAuth2ProviderConfig& row,
                                       const OAuth2FlowDeps& deps) {
  const flowDeps r = resolveFlowDeps(deps);
  std::map<std::string, std::string> form = {{"grant_type", "authorization_code"},
                                             {"code", code},
                                             {"client_id", row.ClientID},
                                             {"redirect_uri", redirectURI},
                                             {"code_verifier", verifier}};
  if (!row.ClientSecret.empty()) form["client_secret"] = row.ClientSecret;
  OAuth2Token out;
  // No caller's context reaches this exchange, so it runs until it succeeds or the retry policy
  // gives up.
  const base::Context ctx = base::Context::Background();
  base::Status st = withRetry(
      ctx, DefaultRetryPolicy(),
      [&]() -> base::Status {
        auto resp = postFlowForm(r, ctx, row.TokenURL, form);
        if (!resp.ok()) return base::Errorf("token request: %w", resp.error());
        if (resp->status != 200) {
          // Logs the status and the body's length but not the body, which comes from an endpoint
          // that deals in tokens.
          base::Log().Error("OAuth2 token exchange returned non-OK status",
                            {{"component", "oauth2"},
                             {"status", resp->status},
                             {"body_len", static_cast<int64_t>(resp->body.size())}});
          const std::string why = oauthErrorText(resp->body);
          if (why.empty()) return base::Errorf("token exchange failed: HTTP %d", resp->status);
          return base::Errorf("token exchange failed: HTTP %d: %s", resp->status, why);
        }
        auto tok = decodeFlowToken(resp->body, r.clock->Now());
        if (!tok.ok()) return base::Errorf("decode token response: %w", tok.error());
        out = std::move(*tok);
        return base::OkStatus();
      },
      *r.clock);
  if (!st.ok()) return st.error();
  return out;
}

// Works in two ways. With a redirectURI from the caller no listener is opened, and the outcome has
// to arrive through HandleOAuth2Callback. Without one, a loopback listener takes the browser's
// callback and finishes the session itself.
base::Result<FlowStart> StartOAuth2FlowWithCallback(const std::string& provider, const std::string& redirectURI,
                                                    const OAuth2FlowDeps& deps) {
  const flowDeps r = resolveFlowDeps(deps);
  const OAuth2ProviderConfig row = BASE_TRY(providerRow(r, provider));
  int port = row.FixedRedirectPort;
  if (port < 1) {
    auto free = findAvailablePort();
    if (!free.ok()) return base::Errorf("find available port: %w", free.error());
    port = *free;
  }
  auto s = std::make_shared<OAuth2Session>();
  // The state travels through the browser and the provider and must come back unchanged. The ID is
  // a separate random value that names the session in the manager and is not put in the URL.
  s->State = BASE_TRY(generateRandomString(32));
  s->ID = BASE_TRY(generateRandomString(32));
  s->RedirectURI = redirectURI.empty() ? base::Format("http://localhost:%d", port) : redirectURI;
  s->CodeVerifier = BASE_TRY(generateRandomString(64));
  s->Provider = provider;
  s->CreatedAt = r.clock->Now();
  // Set and CloseByProvider find an attempt by its provider and this port.
  s->callbackPort = port;
  const std::string url = buildAuthURL(row, s->RedirectURI, s->State, computeCodeChallenge(s->CodeVerifier));
  if (!redirectURI.empty()) return FlowStart{s, url};

  // The handler holds the session weakly (the session holds the listener)
  // and the listener weakly (it closes itself after the outcome).
  auto listenerRef = std::make_shared<std::weak_ptr<callbackListener>>();
  std::weak_ptr<OAuth2Session> weak = s;
  const std::string state = s->State, redirect = s->RedirectURI, verifier = s->CodeVerifier;
  OAuth2FlowDeps d = deps;
  // Hands the resolved clock and client on, so that the exchange in the handler uses the same ones
  // instead of resolving them afresh.
  d.clock = r.clock;
  d.client = r.client;
  auto handler = [weak, listenerRef, row, provider, state, redirect, verifier, d](api::http::ResponseWriter& w,
                                                                                  api::http::Request& req) {
    auto session = weak.lock();
    // A wrong state and a session that no longer exists get the same answer. The return skips
    // closeLater, so a stray request does not end the wait for the real callback.
    if (!base::ConstantTimeEqual(req.Query("state"), state) || !session) {
      base::Log().Warn("OAuth2 callback: state mismatch", {{"component", "oauth2"}, {"provider", provider}});
      api::http::Error(w, "Invalid state parameter", 400);
      return;
    }
    const std::string code = req.Query("code");
    if (!code.empty()) {
      // Runs inside the browser's request, so the page appears once the exchange and its retries
      // are over.
      auto tok = exchangeCode(code, redirect, verifier, row, d);
      if (!tok.ok()) {
        // The session gets a fixed text; the detailed error goes to the log.
        session->finish(std::nullopt, "token exchange failed");
        base::Log().Error("OAuth2 callback: token exchange failed",
                          {{"component", "oauth2"}, {"provider", provider}, {"error", tok.error()}});
        writePage(w, exchangeFailedPage());
      } else {
        session->finish(*tok, "");
        base::Log().Info("OAuth2 callback: authorization successful",
                         {{"component", "oauth2"}, {"provider", provider}});
        writePage(w, successPage());
      }
    } else {
      std::string err = req.Query("error_description");
      if (err.empty()) err = req.Query("error");
      if (err.empty()) err = "authorization denied";
      session->finish(std::nullopt, err);
      base::Log().Warn("OAuth2 callback: no code",
                       {{"component", "oauth2"}, {"provider", provider}, {"error", session->Error()}});
      // Reads the error back from the session instead of using err: if the session was already
      // finished, finish changed nothing and the earlier outcome counts.
      writePage(w, failedPage(session->Error()));
    }
    // Comes after the page has been written and flushed. An empty reference means that the
    // listener is already being destroyed.
    if (auto l = listenerRef->lock()) l->closeLater();
  };
  auto listener = std::make_shared<callbackListener>(port, handler);
  *listenerRef = listener;
  // The weak reference is filled before the port opens, so the first request already finds its
  // listener. On failure the listener is destroyed on return; its thread was never started, so
  // there is nothing to join.
  if (auto st = listener->Listen(); !st.ok()) {
    return base::Errorf("oauth2 callback port %d unavailable: %w", port, st.error());
  }
  listener->Serve();
  // From here on the session owns the listener, as the local pointer ends with this function.
  s->setListener(listener);
  return FlowStart{s, url};
}

// Opens no listener: the provider sends the browser to a public page, and the code shown or passed
// on there must be given to HandleOAuth2Callback with this session.
base::Result<FlowStart> StartOAuth2ManualCodeFlow(const std::string& provider, const std::string& redirectURI,
                                                  const OAuth2FlowDeps& deps) {
  const flowDeps r = resolveFlowDeps(deps);
  const OAuth2ProviderConfig row = BASE_TRY(providerRow(r, provider));
  auto s = std::make_shared<OAuth2Session>();
  s->State = BASE_TRY(generateRandomString(32));
  s->ID = BASE_TRY(generateRandomString(32));
  s->RedirectURI = redirectURI;
  // The caller's argument comes first, then the configured address, then the environment; a later
  // source is asked just when the earlier ones are empty.
  if (s->RedirectURI.empty()) s->RedirectURI = deps.publicCallbackURL;
  if (s->RedirectURI.empty()) {
    const char* v = std::getenv("TARNEL_OAUTH2_CALLBACK_URL");
    // getenv answers null for an unset variable, and a std::string must not be built from null.
    s->RedirectURI = v != nullptr ? v : "";
  }
  if (s->RedirectURI.empty()) {
    return base::Error("oauth2: no public callback page configured (set TARNEL_OAUTH2_CALLBACK_URL)");
  }
  s->CodeVerifier = BASE_TRY(generateRandomString(64));
  s->Provider = provider;
  s->CreatedAt = r.clock->Now();
  const std::string url = buildAuthURL(row, s->RedirectURI, s->State, computeCodeChallenge(s->CodeVerifier));
  return FlowStart{s, url};
}

// Asks for the codes before returning, so the caller can show them to the user at once; the wait
// for approval then runs in a background thread that reports through the session.
base::Result<DeviceFlowStart> StartDeviceCodeFlow(const std::string& provider, const OAuth2FlowDeps& deps) {
  const flowDeps r = resolveFlowDeps(deps);
  const OAuth2ProviderConfig row = BASE_TRY(providerRow(r, provider));
  if (row.DeviceAuthURL.empty()) return base::Errorf("device code flow not supported for %s", provider);
  std::map<std::string, std::string> form = {{"client_id", row.ClientID}, {"scope", row.Scope}};
  if (!row.ClientSecret.empty()) form["client_secret"] = row.ClientSecret;
  DeviceCodeInfo info;
  const base::Context ctx = base::Context::Background();
  base::Status st = withRetry(
      ctx, DefaultRetryPolicy(),
      [&]() -> base::Status {
        auto resp = postFlowForm(r, ctx, row.DeviceAuthURL, form);
        if (!resp.ok()) return base::Errorf("device code request: %w", resp.error());
        if (resp->status != 200) {
          // Only the provider's error code and description: the body may
          // echo what was sent.
          return base::Errorf("device code request failed (%d): %s", resp->status, oauthErrorText(resp->body));
        }
        auto d = decodeDeviceCode(resp->body);
        if (!d.ok()) return base::Errorf("decode device code response: %w", d.error());
        info = *d;
        return base::OkStatus();
      },
      *r.clock);
  if (!st.ok()) return st.error();
  // The polling interval defaults to 5 seconds in RFC 8628. Left at 0, the poller would send
  // requests without a pause.
  if (info.Interval == 0) info.Interval = 5;
  auto s = std::make_shared<OAuth2Session>();
  s->ID = BASE_TRY(generateRandomString(32));
  s->State = BASE_TRY(generateRandomString(32));
  s->Provider = provider;
  s->CreatedAt = r.clock->Now();
  // Must be set before the thread below starts, as the poller reads it without a lock.
  s->DeviceCode = info;
  // Captures copies, since the thread outlives this call. It is detached and nobody joins it, so
  // ending pollCtx is the caller's way to stop it early.
  std::thread([s, row, r, ctx = deps.pollCtx] {
    // An exception leaving a thread would end the process. Finishing the session here also keeps a
    // caller that waits for Done from waiting forever.
    if (auto crash = base::CatchPanic([&] { pollDeviceToken(s, row, r, ctx); })) {
      s->finish(std::nullopt, "device code flow failed");
      base::Log().Error("device code poller crashed", {{"component", "oauth2"}, {"error", *crash}});
    }
  }).detach();
  return DeviceFlowStart{s, info};
}

base::Status HandleOAuth2Callback(OAuth2Session& session, const std::string& state, const std::string& code,
                                  const OAuth2FlowDeps& deps) {
  // A wrong state or an empty code returns without finishing the session, so the right callback
  // can still complete it.
  if (!base::ConstantTimeEqual(state, session.State)) return base::Error("state mismatch");
  if (code.empty()) return base::Error("authorization denied: no code in callback");
  const flowDeps r = resolveFlowDeps(deps);
  auto it = r.providers->find(session.Provider);
  if (it == r.providers->end()) return base::Errorf("unsupported provider: %s", session.Provider);
  OAuth2FlowDeps d = deps;
  // As in the loopback handler, the resolved clock and client are passed on so that exchangeCode
  // does not resolve them a second time.
  d.clock = r.clock;
  d.client = r.client;
  auto tok = exchangeCode(code, session.RedirectURI, session.CodeVerifier, it->second, d);
  if (!tok.ok()) {
    // The session keeps the exchange's own message for whoever polls it, while the direct caller
    // gets the same error wrapped.
    session.finish(std::nullopt, tok.error().message());
    return base::Errorf("token exchange failed: %w", tok.error());
  }
  session.finish(*tok, "");
  base::Log().Info("OAuth2 public callback: authorization successful",
                   {{"component", "oauth2"}, {"provider", session.Provider}});
  return base::OkStatus();
}

}  // namespace tarnel::cloud
