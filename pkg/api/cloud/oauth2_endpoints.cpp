/*
 * Answers the HTTP calls that start, watch and finish an OAuth2 authorisation. Start and reauth
 * pick one of three flow helpers; each starts its flow, registers the session with the manager and
 * returns the JSON for the client. The session id in that JSON is the key for status polls and
 * pasted codes, while the provider's redirect finds its session by state. Public callback and
 * pasted code both end in cloud::HandleOAuth2Callback. The token is not put in an answer:
 * peekOAuth2Token and applyOAuth2SessionToken copy it out of a session that finished without
 * error.
 */
#include "pkg/api/cloud/oauth2_endpoints.h"

#include <cstdlib>

#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/escape.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/cloud/service.h"
#include "pkg/infra/cloud/oauth2_flows.h"
#include "pkg/infra/cloud/providers.h"
#include "pkg/infra/cloud/url.h"

namespace tarnel::api {

using maintenance::requireMethod;

namespace {

// Has to stay equal to the route that handleCloudOAuth2Callback serves, because the provider sends
// the user's browser to this path.
constexpr std::string_view kCallbackPath = "/api/v1/cloud/oauth2/callback";

base::Logger OAuthLog() { return base::Log().With({{"component", "oauth2"}}); }

// TARNEL_HAS_BROWSER exactly "1".
bool hasBrowser() {
  // Read on each call and not cached, so a changed value counts from the next request on. A value
  // such as "yes" or "true" means no browser.
  const char* v = std::getenv("TARNEL_HAS_BROWSER");
  return v != nullptr && std::string_view(v) == "1";
}

// TARNEL_PUBLIC_URL without its trailing slashes, then the callback route;
// "" when the variable is unset or empty.
std::string publicCallbackAddress() {
  const char* v = std::getenv("TARNEL_PUBLIC_URL");
  std::string base = v == nullptr ? "" : v;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Also reached for a value made of slashes alone, which the loop empties; the browser flow then
  // runs without a public address.
  if (base.empty()) return "";
  return base + std::string(kCallbackPath);
}

// Null for a provider without a row. Callers take that as "no special settings" and go on, so an
// unknown name is refused by the flow itself and not here.
const cloud::OAuth2ProviderConfig* providerRow(const std::string& provider) {
  const auto& table = cloud::OAuth2Providers();
  auto it = table.find(provider);
  return it == table.end() ? nullptr : &it->second;
}

// The flows' collaborators: the process's own, with device pollers that
// end when the manager closes.
cloud::OAuth2FlowDeps flowDeps(const cloud::OAuth2SessionManager& m) {
  cloud::OAuth2FlowDeps d;
  d.pollCtx = m.Context();
  return d;
}

// The client shows the user the code and the address to enter it at, then polls the status route
// with the session id. Unlike the other two flows, this answer has no auth_url.
base::Json deviceAnswer(const cloud::DeviceFlowStart& st) {
  base::Json j = base::Json::object();
  j["session_id"] = st.session->ID;
  j["flow"] = "device_code";
  j["user_code"] = st.info.UserCode;
  j["verification_uri"] = st.info.VerificationURI;
  j["message"] = st.info.Message;
  j["expires_in"] = st.info.ExpiresIn;
  return j;
}

// The device-code flow; the session is registered on success. Failures are
// the caller's to log (each falls back with its own warning).
base::Result<base::Json> runDeviceFlow(cloud::OAuth2SessionManager& m, const std::string& provider) {
  auto st = cloud::StartDeviceCodeFlow(provider, flowDeps(m));
  if (!st.ok()) return st.error();
  // Registered before the answer is built, so the id the client receives can be polled at once. A
  // failed start returns above and leaves nothing in the manager.
  m.Set(st->session);
  return deviceAnswer(*st);
}

// The browser flow: the provider's fixed port freed first, the redirect to
// the public callback when TARNEL_PUBLIC_URL is set, else to a loopback
// listener of the flow.
base::Result<base::Json> runBrowserFlow(cloud::OAuth2SessionManager& m, const std::string& provider,
                                        std::string_view failure) {
  // An earlier attempt for the same provider may still hold the port, so this must run before the
  // new flow starts. Providers with no row, or with a port of 0, skip it and can have several
  // sessions open side by side.
  if (const auto* row = providerRow(provider); row != nullptr && row->FixedRedirectPort > 0) {
    m.CloseByProvider(provider, row->FixedRedirectPort);
  }
  const std::string callback = publicCallbackAddress();
  auto st = cloud::StartOAuth2FlowWithCallback(provider, callback, flowDeps(m));
  if (!st.ok()) {
    // The handlers answer with a fixed text, so the log is where the cause is kept; `failure`
    // tells which handler and path led here.
    OAuthLog().Error(failure, {{"provider", provider}, {"error", st.error()}});
    return st.error();
  }
  m.Set(st->session);
  base::Json j = base::Json::object();
  j["session_id"] = st->session->ID;
  j["auth_url"] = st->authURL;
  j["flow"] = "browser";
  // The key is present in public mode only; a client tests for its presence, not for a second
  // value.
  if (!callback.empty()) j["callback_mode"] = "public";
  return j;
}

// The user opens auth_url on another machine and brings the code, or the whole redirected address,
// back through handleCloudOAuth2SubmitCode together with this session id.
base::Result<base::Json> runManualFlow(cloud::OAuth2SessionManager& m, const std::string& provider,
                                       std::string_view failure) {
  auto st = cloud::StartOAuth2ManualCodeFlow(provider, "", flowDeps(m));
  if (!st.ok()) {
    OAuthLog().Error(failure, {{"provider", provider}, {"error", st.error()}});
    return st.error();
  }
  m.Set(st->session);
  base::Json j = base::Json::object();
  j["session_id"] = st->session->ID;
  j["auth_url"] = st->authURL;
  j["flow"] = "manual_code";
  return j;
}

// A headless server's device-code attempt with the manual-code fallback.
base::Result<base::Json> deviceOrManual(cloud::OAuth2SessionManager& m, const std::string& provider,
                                        std::string_view fallbackFailure) {
  auto dev = runDeviceFlow(m, provider);
  // runDeviceFlow registers a session only on success, so going on to the manual flow leaves no
  // dead device session behind.
  if (dev.ok()) return dev;
  OAuthLog().Warn("device code flow failed, falling back to manual code flow",
                  {{"provider", provider}, {"error", dev.error()}});
  return runManualFlow(m, provider, fallbackFailure);
}

// The document around the body of a callback page.
std::string page(std::string_view title, std::string_view style, std::string_view body) {
  // The doubled percent sign in the style yields a single one after formatting. Only the title is
  // escaped here; style and body are inserted as they stand, so a caller must escape variable text
  // before it puts it in the body.
  return base::Format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title><style>html,body{height:100%%;margin:0}"
      "body{display:flex;align-items:center;justify-content:center;font-family:system-ui,-apple-system,\"Segoe "
      "UI\",sans-serif;%s}</style></head><body>%s</body></html>\n",
      base::HTMLEscape(title), style, body);
}

// Failure pages go out with status 200 as well: a person reads them in a browser tab, and the
// client learns the outcome from the status poll.
void writePage(http::ResponseWriter& w, const std::string& html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(html);
}

}  // namespace

// Reads without consuming: the session stays registered, so a second call can find the same token.
// Done is checked first, because error and token count only once the flow has ended.
std::optional<OAuth2TokenFields> peekOAuth2Token(cloud::OAuth2SessionManager* sessions, const std::string& id) {
  if (sessions == nullptr || id.empty()) return std::nullopt;
  auto s = sessions->Get(id);
  if (!s || !s->Done() || !s->Error().empty()) return std::nullopt;
  auto tok = s->Token();
  if (!tok) return std::nullopt;
  OAuth2TokenFields f;
  f.AccessToken = tok->AccessToken;
  f.RefreshToken = tok->RefreshToken;
  // Turns a lifetime into a point in time: obtained at 1000 with ExpiresIn 3600 gives 4600.
  // Without an issue time the sum would be a meaningless date, hence the 0.
  f.TokenExpiry = tok->obtainedAt.IsZero() ? 0 : tok->obtainedAt.Unix() + tok->ExpiresIn;
  return f;
}

// The lookup comes before the first write, so a request is never left with only some of the fields
// set. `req` must not be null.
bool applyOAuth2SessionToken(cloud::OAuth2SessionManager* sessions, const std::string& id,
                             cloud::CloudBackendCreateRequest* req) {
  auto f = peekOAuth2Token(sessions, id);
  if (!f) return false;
  req->AccessToken = f->AccessToken;
  req->RefreshToken = f->RefreshToken;
  req->TokenExpiry = f->TokenExpiry;
  return true;
}

// The heading is used twice: passed on raw as the title, which page() escapes itself, and escaped
// here for the body. Escaping it before both uses would show entities such as &amp;amp; in the
// tab's title.
std::string oauthCallbackFailurePage(std::string_view heading, std::string_view paragraph) {
  return page(heading, "",
              base::Format("<div style=\"text-align:center\"><h2 style=\"color:#dc2626\">%s</h2><p>%s</p>"
                           "<p style=\"color:#888\">You can close this tab.</p></div>",
                           base::HTMLEscape(heading), base::HTMLEscape(paragraph)));
}

// Fixed text, so nothing needs escaping. It reaches the formatter as an argument and not as the
// format string, which is why the percent sign in border-radius:50% is not doubled.
std::string oauthCallbackSuccessPage() {
  return page(
      "Authorization Successful", "background:#f8fafc",
      "<div style=\"max-width:400px;text-align:center\">"
      "<div style=\"width:64px;height:64px;border-radius:50%;background:#dcfce7;display:flex;align-items:center;"
      "justify-content:center;margin:0 auto\"><svg width=\"32\" height=\"32\" viewBox=\"0 0 24 24\" fill=\"none\" "
      "stroke=\"#16a34a\" stroke-width=\"3\" stroke-linecap=\"round\" stroke-linejoin=\"round\"><polyline "
      "points=\"20 6 9 17 4 12\"/></svg></div>"
      "<h2 style=\"color:#16a34a\">Authorization Successful!</h2>"
      "<p style=\"color:#16a34a\">授权成功！</p>"
      "<p style=\"color:#64748b\">You can safely close this tab.</p>"
      "<p style=\"color:#64748b\">你可以安全地关闭此页面，返回 Tarnel Backup。</p></div>");
}

// Asked anew by each handler, which must check for null. The shared_ptr held for the length of a
// request keeps the manager alive while it is in use.
std::shared_ptr<cloud::OAuth2SessionManager> OAuth2Endpoints::sessions() const {
  return d_.sessions ? d_.sessions->oauthSessions() : nullptr;
}

// The client's wish for a device code counts only where the machine has a browser. Without one the
// provider's row decides: a manual-only provider gets the manual flow even if "device_code" was
// asked for, and others try the device code first even if "browser" was.
void OAuth2Endpoints::handleCloudOAuth2Start(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST", "Use POST")) return;
  auto body = parseJSONBody(r);
  if (!body.ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON");
    return;
  }
  const std::string provider = textOf(*body, "type");
  bool device = textOf(*body, "flow") == "device_code";
  auto m = sessions();
  if (!m) {
    writeError(w, 503, "service_unavailable", "OAuth2 sessions are not available");
    return;
  }
  const bool browser = hasBrowser();
  // Starts as an error because a Result needs a value; each path below replaces it.
  base::Result<base::Json> answer = base::Error("no flow tried");
  if (!browser) {
    const auto* row = providerRow(provider);
    if (row != nullptr && row->ManualCodeOnly) {
      answer = runManualFlow(*m, provider, "OAuth2 manual code flow failed");
    } else {
      answer = deviceOrManual(*m, provider, "OAuth2 manual code flow fallback failed");
    }
  } else {
    // Stays false both when no device code was asked for and when that flow failed, so one browser
    // start below serves the two cases.
    bool done = false;
    if (device) {
      answer = runDeviceFlow(*m, provider);
      done = answer.ok();
      if (!done) {
        OAuthLog().Warn("device code flow failed, falling back to browser flow",
                        {{"provider", provider}, {"error", answer.error()}});
      }
    }
    if (!done) answer = runBrowserFlow(*m, provider, "OAuth2 browser flow failed");
  }
  if (!answer.ok()) {
    writeError(w, 400, "oauth2_error", "OAuth2 flow initialization failed");
    return;
  }
  writeJSON(w, 200, *answer);
}

void OAuth2Endpoints::handleCloudBackendReauth(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST", "Use POST")) return;
  // The path must begin with this prefix, as substr throws std::out_of_range on a shorter one.
  // "/api/v1/cloud/backends/reauth/77/" leaves "/77/", and the two lines below cut it to "77"; at
  // most one slash goes from each end.
  std::string_view rest = std::string_view(r.path).substr(std::string_view("/api/v1/cloud/backends/reauth").size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto [id, ok] = parsePathID(rest);
  if (!ok) {
    writeError(w, 400, "bad_request", "Invalid backend ID");
    return;
  }
  if (!d_.cloud) {
    writeError(w, 503, "service_unavailable", "Cloud service not available");
    return;
  }
  auto b = d_.cloud->GetByID(r.ctx, id);
  if (!b.ok()) {
    writeError(w, 404, "backend_not_found", base::Format("Cloud backend %d not found", id));
    return;
  }
  // This list stands apart from the provider table, so a further OAuth2 type has to be added here
  // too before its backends can be reauthorised.
  if (b->Type != "dropbox" && b->Type != "googledrive" && b->Type != "onedrive") {
    writeError(w, 400, "reauth_not_supported",
               base::Format("reauth not supported for %s, use PUT /api/v1/cloud/backends/%d to update credentials",
                            b->Type, id));
    return;
  }
  auto m = sessions();
  if (!m) {
    writeError(w, 503, "service_unavailable", "OAuth2 sessions are not available");
    return;
  }
  base::Result<base::Json> answer = base::Error("no flow tried");
  // The same choice as in start, but with no client wish: a machine with a browser goes straight
  // to the browser flow. Only the backend's type is passed on, so the stored backend is not
  // changed here and the session does not know its id.
  if (hasBrowser()) {
    answer = runBrowserFlow(*m, b->Type, "OAuth2 reauth browser flow failed");
  } else if (const auto* row = providerRow(b->Type); row != nullptr && row->ManualCodeOnly) {
    answer = runManualFlow(*m, b->Type, "OAuth2 reauth manual code flow failed");
  } else {
    answer = deviceOrManual(*m, b->Type, "OAuth2 reauth manual code flow fallback failed");
  }
  if (!answer.ok()) {
    writeError(w, 500, "oauth2_error", "OAuth2 reauthorization failed");
    return;
  }
  writeJSON(w, 200, *answer);
}

void OAuth2Endpoints::handleCloudOAuth2Status(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET", "Use GET")) return;
  const std::string id = r.Query("session_id");
  if (id.empty()) {
    writeError(w, 400, "bad_request", "session_id is required");
    return;
  }
  auto m = sessions();
  // Start answers 503 in this state; to a poller a missing manager simply means that its session
  // does not exist.
  if (!m) {
    writeError(w, 404, "not_found", "Session not found");
    return;
  }
  auto s = m->Get(id);
  if (!s) {
    writeError(w, 404, "not_found", "Session not found or expired");
    return;
  }
  // The outcome is read once: done, then the error and token it published.
  const bool done = s->Done();
  base::Json j = base::Json::object();
  j["done"] = done;
  j["session_id"] = id;
  if (done) {
    const std::string err = s->Error();
    // The text is copied into the answer before the session is closed, so the next poll gets 404.
    // A successful session is left in place, for its token is still to be collected.
    if (!err.empty()) {
      j["error"] = err;
      // A failure is reported once; the client starts a new flow.
      m->CloseSession(id);
    } else if (auto tok = s->Token()) {
      // Logs provider and expiry but adds nothing to the answer: success is `done` without an
      // `error` key.
      OAuthLog().Info("OAuth2 status: token obtained", {{"provider", s->Provider}, {"expires_at", tok->ExpiresAt()}});
    }
  }
  writeJSON(w, 200, j);
}

void OAuth2Endpoints::handleCloudOAuth2Callback(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET", "Use GET")) return;
  const std::string state = r.Query("state"), code = r.Query("code");
  const std::string error = r.Query("error"), description = r.Query("error_description");
  auto m = sessions();
  // A refusal comes back with an error in place of a code, so it is handled before the check for a
  // missing code, which would call it an invalid callback. It also precedes the manager check, so
  // the user sees the provider's reason in any case.
  if (!error.empty()) {
    const std::string text = description.empty() ? error : description;
    if (m && !state.empty()) {
      // Ends the session with no token, so that the client's next status poll reports this text.
      // An unknown state touches no session, yet the page is still shown.
      if (auto s = m->GetByState(state)) s->finish(std::nullopt, text);
    }
    writePage(w, oauthCallbackFailurePage("Authorization Failed", text));
    return;
  }
  if (state.empty() || code.empty()) {
    writePage(w, oauthCallbackFailurePage("Invalid Callback", "Missing state or code parameter."));
    return;
  }
  if (!m) {
    writePage(w, oauthCallbackFailurePage("Session Expired", "No active OAuth2 session found. Please try again."));
    return;
  }
  auto s = m->GetByState(state);
  if (!s) {
    writePage(w, oauthCallbackFailurePage("Session Not Found", "No matching OAuth2 session. Please try again."));
    return;
  }
  if (auto st = cloud::HandleOAuth2Callback(*s, state, code, flowDeps(*m)); !st.ok()) {
    OAuthLog().Error("OAuth2 public callback failed", {{"provider", s->Provider}, {"error", st.error()}});
    writePage(w,
              oauthCallbackFailurePage("Authorization Failed", "Unable to complete authorization. Please try again."));
    return;
  }
  writePage(w, oauthCallbackSuccessPage());
}

void OAuth2Endpoints::handleCloudOAuth2SubmitCode(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST", "Use POST")) return;
  auto body = parseJSONBody(r);
  if (!body.ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON");
    return;
  }
  const std::string id = textOf(*body, "session_id");
  if (id.empty()) {
    writeError(w, 400, "bad_request", "session_id is required");
    return;
  }
  std::string code = textOf(*body, "code");
  const std::string redirect = textOf(*body, "redirect_url");
  // A code given directly wins; redirect_url is then not even parsed. Otherwise an address ending
  // in "?code=abc&state=1" yields "abc".
  if (code.empty() && !redirect.empty()) {
    auto u = cloud::ParseURL(redirect);
    if (!u.ok()) {
      writeError(w, 400, "bad_request", "invalid redirect_url");
      return;
    }
    http::Request query;  // the first value of `code`, decoded as a request's query
    query.raw_query = u->RawQuery;
    code = query.Query("code");
    if (code.empty()) {
      writeError(w, 400, "bad_request", "no code found in redirect_url");
      return;
    }
  }
  if (code.empty()) {
    writeError(w, 400, "bad_request", "code or redirect_url is required");
    return;
  }
  auto m = sessions();
  if (!m) {
    writeError(w, 404, "not_found", "Session not found");
    return;
  }
  auto s = m->Get(id);
  if (!s) {
    writeError(w, 404, "not_found", "Session not found or expired");
    return;
  }
  // A session that ended in failure is done as well, so it takes no further code; the client has
  // to start a new flow.
  if (s->Done()) {
    writeError(w, 400, "bad_request", "Session already completed");
    return;
  }
  // A bare pasted code brings no state with it, so the session found by id supplies its own.
  if (auto st = cloud::HandleOAuth2Callback(*s, s->State, code, flowDeps(*m)); !st.ok()) {
    OAuthLog().Error("OAuth2 manual code submission failed", {{"provider", s->Provider}, {"error", st.error()}});
    writeError(w, 400, "oauth2_error", "OAuth2 authorization failed");
    return;
  }
  OAuthLog().Info("OAuth2 manual code: token obtained", {{"provider", s->Provider}});
  base::Json j = base::Json::object();
  j["done"] = true;
  j["session_id"] = id;
  writeJSON(w, 200, j);
}

}  // namespace tarnel::api
