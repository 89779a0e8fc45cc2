// The OAuth2 authorisation flows that obtain the first token pair of a
// Dropbox, Google Drive or OneDrive backend, all with PKCE (RFC 7636, S256)
// where a code is involved:
//   - the browser flow: a one-shot listener on 127.0.0.1 receives the
//     provider's redirect with the code (or, with the caller's redirect URI,
//     the code comes through HandleOAuth2Callback);
//   - the pasted-code flow: the user pastes the code shown by the product's
//     public callback page, and the handler calls HandleOAuth2Callback;
//   - the device flow (RFC 8628): a background poller asks the token
//     endpoint until the user has entered the code elsewhere.
// Each attempt is an OAuth2Session, kept by the OAuth2SessionManager under a
// random id; the flow functions never store it, the caller does with Set.
//
// No token, code, verifier or secret is ever logged or put into an error
// text: token answers are logged by length, provider errors by their
// "error" and "error_description" alone.
//
// A session's outcome (Token, Error, Done) is written once by one task and
// read from any; the manager may be used from any number of tasks at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/providers.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cloud {

// The device-authorisation answer; members not named are ignored.
struct DeviceCodeInfo {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds; 0 becomes 5
  std::string Message;
};

// The longest expiry or polling interval a device code answer may give, in
// seconds (a day); longer ones are taken as this.
inline constexpr int64_t kMaxDeviceCodeSeconds = 86400;

// The device-authorisation answer's members (others are ignored); an
// answer that is not a JSON object, or whose expires_in or interval is not
// a whole non-negative number, is an error.
base::Result<DeviceCodeInfo> decodeDeviceCode(const std::string& body);
// The token endpoint's answer of a flow, obtained now; one without an
// access token is an error.
base::Result<OAuth2Token> decodeFlowToken(const std::string& body, base::Time now);

class callbackListener;

// One authorisation attempt. The identity fields are set by the flow start
// and never change afterwards; the outcome is set once, through finish.
struct OAuth2Session {
  std::string ID;
  std::string Provider;
  std::string State;
  std::string RedirectURI;   // empty for the device flow
  std::string CodeVerifier;  // empty for the device flow
  base::Time CreatedAt;
  std::optional<DeviceCodeInfo> DeviceCode;
  int callbackPort = 0;  // the loopback port of a browser flow, else 0

  // The outcome, safe to read from any task.
  std::optional<OAuth2Token> Token() const;
  std::string Error() const;
  bool Done() const;

  // Ends the attempt with a token or an error text; a second call does
  // nothing (the first outcome stays).
  void finish(std::optional<OAuth2Token> token, std::string error);
  // Closes the loopback listener, if any (a stopped one: nothing), and
  // drops the reference; answers whether the session held one.
  bool closeListener();
  bool hasListener() const;
  void setListener(std::shared_ptr<callbackListener> l);

 private:
  mutable std::mutex mu_;
  std::optional<OAuth2Token> token_;
  std::string error_;
  bool done_ = false;
  std::shared_ptr<callbackListener> callbackSrv_;
};

// What the flows use; absent members take the process's own (the system
// clock, the client of newOAuth2HTTPClient, the table of OAuth2Providers,
// and a poll context that never ends).
struct OAuth2FlowDeps {
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<httpclient::Client> client;
  const std::map<std::string, OAuth2ProviderConfig>* providers = nullptr;
  // Device pollers end when it ends (the manager's Context()).
  base::Context pollCtx = base::Context::Background();
  // The product's public callback page of the pasted-code flow; empty: the
  // setting TARNEL_OAUTH2_CALLBACK_URL.
  std::string publicCallbackURL;
};

// The attempts in progress. Its sweep task (every 300 s on its clock,
// removing attempts older than 600 s) starts with the first Set. Close ends
// the sweep task and the context that device pollers started with
// Context() run under.
class OAuth2SessionManager {
 public:
  explicit OAuth2SessionManager(std::shared_ptr<base::Clock> clock);
  ~OAuth2SessionManager();

  // Ends the sweep task and the poll context; further calls do nothing.
  // Sessions and listeners stay as they are.
  void Close();
  // Closes and removes the sessions of the same provider and port that
  // hold a listener, then stores the session under its ID.
  void Set(std::shared_ptr<OAuth2Session> s);
  std::shared_ptr<OAuth2Session> Get(const std::string& id) const;
  // Removes the session; its listener stays open.
  void Delete(const std::string& id);
  // Removes every session of the provider on that port, closing listeners.
  void CloseByProvider(const std::string& provider, int port);
  void CloseSession(const std::string& id);
  std::shared_ptr<OAuth2Session> GetByState(const std::string& state) const;
  // Ends when Close is called; for the device pollers of this manager.
  base::Context Context() const { return ctx_; }
  // One pass of the sweep: removes sessions older than 600 s.
  void sweep();

 private:
  void startSweep();

  std::shared_ptr<base::Clock> clock_;
  std::map<std::string, std::shared_ptr<OAuth2Session>> sessions_;
  mutable std::shared_mutex mu_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::once_flag closeOnce_;
  std::once_flag sweepOnce_;
  std::thread sweep_;
};

std::shared_ptr<OAuth2SessionManager> NewOAuth2SessionManager(std::shared_ptr<base::Clock> clock = nullptr);

// `length` characters of the 66 unreserved characters of RFC 7636, each
// picked by a secure random byte modulo 66.
base::Result<std::string> generateRandomString(size_t length);
// The unpadded URL-safe Base64 of the verifier's SHA-256 (43 characters).
std::string computeCodeChallenge(const std::string& verifier);
// The authorisation address: AuthURL, "?" and the form encoding (keys in
// ascending order) of the request's parameters.
std::string buildAuthURL(const OAuth2ProviderConfig& row, const std::string& redirectURI, const std::string& state,
                         const std::string& challenge);

struct FlowStart {
  std::shared_ptr<OAuth2Session> session;
  std::string authURL;
};
struct DeviceFlowStart {
  std::shared_ptr<OAuth2Session> session;
  DeviceCodeInfo info;
};

// Browser flow; an empty redirect URI opens the loopback listener (on the
// row's fixed port, else a free one). Errors: "unsupported OAuth2 provider:
// %s", "oauth2: no client id configured for %s (set %s)", "find available
// port: %w", "oauth2 callback port %d unavailable: %w".
base::Result<FlowStart> StartOAuth2FlowWithCallback(const std::string& provider, const std::string& redirectURI,
                                                    const OAuth2FlowDeps& deps = {});
// Pasted-code flow: no listener; the redirect goes to the caller's URI or
// to the public callback page.
base::Result<FlowStart> StartOAuth2ManualCodeFlow(const std::string& provider, const std::string& redirectURI = "",
                                                  const OAuth2FlowDeps& deps = {});
// Device flow; the poller runs in the background until the attempt ends,
// the code expires or deps.pollCtx ends. Errors besides the provider
// checks: "device code flow not supported for %s", "device code request
// failed (%d): %s" (the provider's error code and description only).
base::Result<DeviceFlowStart> StartDeviceCodeFlow(const std::string& provider, const OAuth2FlowDeps& deps = {});
// Completes a session from outside. "state mismatch", "authorization
// denied: no code in callback", "unsupported provider: %s" leave it
// unchanged; a failed exchange ends it and answers "token exchange failed:
// %w".
base::Status HandleOAuth2Callback(OAuth2Session& session, const std::string& state, const std::string& code,
                                  const OAuth2FlowDeps& deps = {});
// The authorisation-code grant. Errors: "token exchange failed: HTTP %d",
// with ": <error>: <description>" when the provider gave them.
base::Result<OAuth2Token> exchangeCode(const std::string& code, const std::string& redirectURI,
                                       const std::string& verifier, const OAuth2ProviderConfig& row,
                                       const OAuth2FlowDeps& deps = {});
// A port of 127.0.0.1 free at the time of the call.
base::Result<int> findAvailablePort();

}  // namespace tarnel::cloud
