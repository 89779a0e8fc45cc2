// The OAuth2 authorisation family: the start of an authorisation for a new
// backend or a stored one (device code, browser or pasted code, chosen by
// whether the server's machine has a browser, the provider and the
// client's wish), the status poll, the public callback that the provider's
// redirect reaches when TARNEL_PUBLIC_URL is set, and the submission of a
// pasted code. A session that holds a token is consumed by the cloud
// backend family (cloud_endpoints.h) through its `oauth2_session_id`.
//
// The handlers keep no state; the sessions live in the server's session
// manager, which the flow tasks complete concurrently (each session
// publishes its outcome under its own lock). No answer carries a token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/family.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::cloud {
class Service;
class OAuth2SessionManager;
struct CloudBackendCreateRequest;
}  // namespace tarnel::cloud

namespace tarnel::api {

class Server;

// The token fields a usable session gives a backend configuration.
struct OAuth2TokenFields {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t TokenExpiry = 0;  // Unix seconds; 0 when the token has no issue time
};

// The token of a session that is usable: found by id, done, without error
// and holding a token. nullopt otherwise (also without a manager).
std::optional<OAuth2TokenFields> peekOAuth2Token(cloud::OAuth2SessionManager* sessions, const std::string& id);
// Sets the request's three token fields from a usable session; false (and
// the request unchanged) when the session is not usable.
bool applyOAuth2SessionToken(cloud::OAuth2SessionManager* sessions, const std::string& id,
                             cloud::CloudBackendCreateRequest* req);

// An HTML page of the public callback: a heading and one paragraph (or the
// success page); every inserted text is escaped.
std::string oauthCallbackFailurePage(std::string_view heading, std::string_view paragraph);
std::string oauthCallbackSuccessPage();

struct OAuth2Deps {
  // Reauth reads the backend; absent: reauth answers 503.
  std::shared_ptr<cloud::Service> cloud;
  // The server's session manager (null while the server has none).
  const OAuth2Sessions* sessions = nullptr;
};

class OAuth2Endpoints {
 public:
  explicit OAuth2Endpoints(OAuth2Deps deps) : d_(std::move(deps)) {}
  void handleCloudOAuth2Start(http::ResponseWriter& w, http::Request& r);
  void handleCloudOAuth2Status(http::ResponseWriter& w, http::Request& r);
  void handleCloudOAuth2Callback(http::ResponseWriter& w, http::Request& r);
  void handleCloudOAuth2SubmitCode(http::ResponseWriter& w, http::Request& r);
  void handleCloudBackendReauth(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<cloud::OAuth2SessionManager> sessions() const;

  OAuth2Deps d_;
};

}  // namespace tarnel::api
