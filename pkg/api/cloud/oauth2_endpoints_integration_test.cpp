// The OAuth2 routes over a whole installation, the provider table pointing
// at the Google Drive and Dropbox fakes: the choice of flow, the public
// callback's pages, the status poll, the pasted code and the reauth.
#include <gtest/gtest.h>

#include <string>

#include "pkg/api/testing/admin_api_fixture.h"
#include "pkg/base/escape.h"
#include "pkg/base/json.h"
#include "pkg/infra/cloud/oauth2_flows.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::api::testing {
namespace {

using base::Json;

// Sends real requests to the installation `a` of the base fixture. The helpers return the answer
// unjudged, so each test checks status and body itself.
class OAuth2API : public AdminAPIFixture {
 protected:
  // The flow key is sent even when empty; the handler reads anything but "device_code" as no wish
  // for a device code.
  Answer Start(const std::string& provider, const std::string& flow = "") {
    return a->Call("POST", "/api/v1/cloud/oauth2/start", Json{{"type", provider}, {"flow", flow}});
  }
  Answer Status(const std::string& id) { return a->Call("GET", "/api/v1/cloud/oauth2/status?session_id=" + id); }
  // Where the fake's authorisation page, which approves at once, sends the
  // browser.
  std::string Approve(const std::string& authURL) {
    httpclient::Options o;
    // The redirect leads to an address that the test does not want fetched; the Location header
    // itself is the result.
    o.followRedirects = false;
    httpclient::Request req;
    req.url = authURL;
    auto resp = httpclient::New(o)->Do(a->bg, req, 1 << 16);
    EXPECT_TRUE(resp.ok());
    // EXPECT_TRUE does not stop the test, so a failed request gives "" here instead of reading a
    // response that is not there. The callers' ASSERT on the location then ends the test.
    return resp.ok() ? resp->Header("Location") : "";
  }
  // The query is appended as it stands, so callers must encode special characters themselves.
  Answer Callback(const std::string& query) { return a->Call("GET", "/api/v1/cloud/oauth2/callback?" + query); }
};

TEST_F(OAuth2API, TheFlowFollowsTheBrowserTheProviderAndTheWish) {
  struct Case {
    const char* browser;
    const char* publicURL;
    std::string provider, flow;
    std::string answered;
    bool publicMode;
  };
  // Worth noting are the rows where wish and answer differ: Dropbox without a browser gets the
  // manual code although a device code was asked for, and "yes" does not count as a browser, so
  // the wish for "browser" ends in a device code. The double slash in the public address checks
  // that all trailing slashes go.
  const Case cases[] = {
      {nullptr, nullptr, "googledrive", "browser", "device_code", false},
      {nullptr, nullptr, "googledrive", "", "device_code", false},
      {nullptr, nullptr, "dropbox", "device_code", "manual_code", false},
      {"1", nullptr, "googledrive", "device_code", "device_code", false},
      {"1", nullptr, "googledrive", "", "browser", false},
      {"1", "https://backup.example//", "googledrive", "", "browser", true},
      {"yes", nullptr, "googledrive", "browser", "device_code", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.browser ? c.browser : "-") + " " + (c.publicURL ? c.publicURL : "-") + " " + c.provider +
                 " " + c.flow);
    // Set before Start, because the handler reads both variables during the request, and restored
    // at the end of each round so that rows do not affect one another.
    base::testing::ScopedEnv b("TARNEL_HAS_BROWSER", c.browser);
    base::testing::ScopedEnv p("TARNEL_PUBLIC_URL", c.publicURL);
    auto got = Start(c.provider, c.flow);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json["flow"], c.answered);
    EXPECT_FALSE(got.json.value("session_id", "").empty());
    // Outside public mode the key must be absent altogether, not just empty.
    EXPECT_EQ(got.json.contains("callback_mode"), c.publicMode);
    if (c.publicMode) {
      EXPECT_EQ(got.json["callback_mode"], "public");
      // The address sits inside another URL's query, so it is searched for in its encoded form,
      // with a single slash between host and route.
      EXPECT_NE(got.json["auth_url"].get<std::string>().find(
                    "redirect_uri=" + base::QueryEscape("https://backup.example/api/v1/cloud/oauth2/callback")),
                std::string::npos)
          << got.json["auth_url"];
    }
    if (c.answered == "device_code") EXPECT_FALSE(got.json.value("user_code", "").empty());
    EXPECT_EQ(got.body.find("client_secret"), std::string::npos);
  }
  // The choice of flow does not reject an unknown provider; starting the flow does, which the
  // client sees as the general 400.
  auto unknown = Start("box.example");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(ErrorCode(unknown), "oauth2_error");
  EXPECT_EQ(ErrorMessage(unknown), "OAuth2 flow initialization failed");
}

TEST_F(OAuth2API, ThePublicCallbackCompletesTheSession) {
  base::testing::ScopedEnv b("TARNEL_HAS_BROWSER", "1");
  base::testing::ScopedEnv p("TARNEL_PUBLIC_URL", "https://backup.example");
  auto started = Start("googledrive");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json["session_id"].get<std::string>();
  const std::string location = Approve(started.json["auth_url"].get<std::string>());
  const std::string prefix = "https://backup.example/api/v1/cloud/oauth2/callback?";
  // rfind with position 0 looks at the start only, so this holds just when the location begins
  // with the prefix.
  ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;

  // The test stands in for the browser: it cuts off the public address and hands the rest, with
  // code and state, to the route directly.
  auto page = Callback(location.substr(prefix.size()));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Authorization Successful!"), std::string::npos);
  auto status = Status(id);
  // Compares the whole object, so a token or any other extra field in the answer would fail here.
  EXPECT_EQ(status.json, (Json{{"done", true}, {"session_id", id}}));
  // The token stays in the session for the create that consumes it.
  EXPECT_EQ(Status(id).status, 200);
}

TEST_F(OAuth2API, CallbackPagesEscapeAndRefusalsAreReportedOnce) {
  base::testing::ScopedEnv b("TARNEL_HAS_BROWSER", "1");
  base::testing::ScopedEnv p("TARNEL_PUBLIC_URL", "https://backup.example");
  // Two sessions of one provider are open together. The second takes the failing code exchange, so
  // the first is still unfinished when its refusal is tested further down.
  auto one = Start("googledrive"), two = Start("googledrive");
  const std::string id = one.json["session_id"].get<std::string>();
  const std::string other = two.json["session_id"].get<std::string>();
  // The start answer has no field for the state, so it is read from the server's manager; the
  // session must still be registered, as the pointer is not checked.
  auto state = [&](const std::string& sid) { return a->srv->oauthSessions()->Get(sid)->State; };

  struct Case {
    std::string query, heading, text;
  };
  // Ordered as the handler checks: missing parameters, then an unknown state, then a code the
  // provider never issued. The last row has no description, so the error code itself becomes the
  // text.
  const Case pages[] = {
      {"code=abc", "Invalid Callback", "Missing state or code parameter."},
      {"state=" + state(id), "Invalid Callback", "Missing state or code parameter."},
      {"state=unknown-state&code=abc", "Session Not Found", "No matching OAuth2 session. Please try again."},
      {"state=" + state(other) + "&code=not-issued", "Authorization Failed",
       "Unable to complete authorization. Please try again."},
      {"error=access_denied&state=unknown-state", "Authorization Failed", "access_denied"},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.query);
    auto got = Callback(c.query);
    EXPECT_EQ(got.status, 200);
    EXPECT_NE(got.body.find("<h2 style=\"color:#dc2626\">" + c.heading + "</h2>"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("<p>" + c.text + "</p>"), std::string::npos) << got.body;
    EXPECT_EQ(got.body.find("<script"), std::string::npos);
  }
  // An unknown state changed no session.
  EXPECT_EQ(Status(id).json["done"], false);

  // The markup is encoded for the query, decoded by the handler and must then appear escaped in
  // the page.
  auto refused = Callback("error=access_denied&error_description=" + base::QueryEscape("<script>alert('x')</script>") +
                          "&state=" + state(id));
  EXPECT_NE(refused.body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("<script>"), std::string::npos);
  auto failed = Status(id);
  EXPECT_EQ(failed.json["done"], true);
  // The JSON carries the text unescaped; HTML escaping belongs to the page alone.
  EXPECT_EQ(failed.json["error"], "<script>alert('x')</script>");
  // The poll above reported the failure and closed the session, so this one no longer finds it.
  auto later = Status(id);
  EXPECT_EQ(later.status, 404);
  EXPECT_EQ(ErrorMessage(later), "Session not found or expired");
  EXPECT_EQ(a->Call("POST", "/api/v1/cloud/oauth2/callback").status, 405);
}

TEST_F(OAuth2API, APastedRedirectAddressCompletesTheManualFlow) {
  auto started = Start("dropbox");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_EQ(started.json["flow"], "manual_code");
  const std::string id = started.json["session_id"].get<std::string>();
  const std::string location = Approve(started.json["auth_url"].get<std::string>());
  ASSERT_NE(location.find("code="), std::string::npos) << location;

  struct Case {
    Json body;
    int status;
    std::string message;
  };
  // Each row gets past the checks before the one it is aimed at: "nope" comes with a code, so it
  // fails at the lookup and not as missing input. None may finish the session, which is completed
  // right after the loop.
  const Case refusals[] = {
      {Json{{"code", "x"}}, 400, "session_id is required"},
      {Json{{"session_id", id}}, 400, "code or redirect_url is required"},
      {Json{{"session_id", id}, {"redirect_url", "https://x.example/cb?state=1"}}, 400,
       "no code found in redirect_url"},
      {Json{{"session_id", id}, {"redirect_url", "://bad"}}, 400, "invalid redirect_url"},
      {Json{{"session_id", "nope"}, {"code", "x"}}, 404, "Session not found or expired"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body.dump());
    auto got = a->Call("POST", "/api/v1/cloud/oauth2/submit-code", c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(ErrorMessage(got), c.message);
  }
  // Posts the whole redirected address, leaving it to the handler to take the code out of it.
  auto done = a->Call("POST", "/api/v1/cloud/oauth2/submit-code", Json{{"session_id", id}, {"redirect_url", location}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json, (Json{{"done", true}, {"session_id", id}}));
  // Needs some code in the body, or the request would be refused as incomplete before the check
  // for a finished session.
  auto again = a->Call("POST", "/api/v1/cloud/oauth2/submit-code", Json{{"session_id", id}, {"code", "x"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(ErrorMessage(again), "Session already completed");
  EXPECT_EQ(Status(id).json["done"], true);
}

TEST_F(OAuth2API, ReauthIsForOAuth2BackendsOnly) {
  auto sftp = a->Call("POST", "/api/v1/cloud/backends",
                      Json{{"type", "sftp"}, {"name", "box"}, {"host", "sftp.example.test"}, {"port", 22}});
  ASSERT_EQ(sftp.status, 201);
  const int64_t id = sftp.json["id"].get<int64_t>();
  auto refused = a->Call("POST", "/api/v1/cloud/backends/reauth/" + std::to_string(id));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorCode(refused), "reauth_not_supported");
  EXPECT_EQ(ErrorMessage(refused), "reauth not supported for sftp, use PUT /api/v1/cloud/backends/" +
                                       std::to_string(id) + " to update credentials");
  // 77 is a well-formed id without a backend, while "x" is no id at all. The GET on the next lines
  // is refused for its method before the id is looked at.
  EXPECT_EQ(a->Call("POST", "/api/v1/cloud/backends/reauth/77").status, 404);
  EXPECT_EQ(a->Call("POST", "/api/v1/cloud/backends/reauth/x").status, 400);
  EXPECT_EQ(a->Call("GET", "/api/v1/cloud/backends/reauth/1").status, 405);

  // Created without any token, which shows that reauth asks only for a stored backend of a
  // suitable type.
  auto drive = a->Call("POST", "/api/v1/cloud/backends", Json{{"type", "googledrive"}, {"name", "drive"}});
  ASSERT_EQ(drive.status, 201);
  auto started = a->Call("POST", "/api/v1/cloud/backends/reauth/" + std::to_string(drive.json["id"].get<int64_t>()));
  ASSERT_EQ(started.status, 200) << started.body;
  // This test sets no browser variable, so the handler takes the headless path and the device code
  // comes first.
  EXPECT_EQ(started.json["flow"], "device_code");
}

}  // namespace
}  // namespace tarnel::api::testing
