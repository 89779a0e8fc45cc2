// The OAuth2 flows against a scripted token endpoint on 127.0.0.1, with a
// plain HTTP client playing the browser and a fake clock for the device
// poller and the session sweep.
#include "pkg/infra/cloud/oauth2_flows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "pkg/infra/httpclient/testing/loopback_server.h"

namespace tarnel::cloud {
namespace {

using httpclient::testing::HTTPResponse;
using httpclient::testing::LoopbackServer;

// The form value of `key` in a raw request's body (undecoded).
std::string formValue(const std::string& request, const std::string& key) {
  // The body starts four characters after the start of the blank line that ends the headers, so
  // the request has to contain that line.
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  // The "=" and the comparison at the start of each pair make the key match whole: "code" finds
  // neither "code_verifier=..." nor "device_code=...".
  const std::string needle = key + "=";
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('&', at);
    // The last pair has no "&" after it and runs to the end of the body; the step to end + 1 then
    // ends the loop.
    if (end == std::string::npos) end = body.size();
    if (body.compare(at, needle.size(), needle) == 0) return body.substr(at + needle.size(), end - at - needle.size());
    at = end + 1;
  }
  // A missing key and an empty value both give "", so callers cannot tell the two apart.
  return "";
}

// A token endpoint that answers from a script, the last answer repeating.
class ScriptedEndpoint {
 public:
  // The script needs at least one answer, because the handler reads the front without checking for
  // an empty queue.
  explicit ScriptedEndpoint(std::deque<std::string> answers)
      : answers_(std::move(answers)), server_([this](const std::string&) {
          // Reading and removing the answer happen under one lock, so two requests at once cannot
          // take the same step of the script.
          std::lock_guard l(mu_);
          std::string a = answers_.front();
          // The last answer stays in the queue: with answers A and B, the requests get A, B, B and
          // so on.
          if (answers_.size() > 1) answers_.pop_front();
          return a;
        }) {}
  std::string url() const { return server_.url("/token"); }
  std::vector<std::string> requests() { return server_.requests(); }

 private:
  std::mutex mu_;
  std::deque<std::string> answers_;
  // Declared last, so it is built after the mutex and the answers its handler uses and destroyed
  // before them.
  LoopbackServer server_;
};

const std::string kTokenAnswer =
    HTTPResponse(200, R"({"access_token":"AT-1","refresh_token":"RT-1","expires_in":3600,"token_type":"Bearer"})");

// Builds two rows that differ only in the client id: "testp" can start flows, "noid" is there for
// the refusal. OAuth2FlowDeps takes a plain pointer to the table, so tests keep the returned map
// in a variable that outlives the flow.
std::map<std::string, OAuth2ProviderConfig> table(const std::string& tokenURL, const std::string& deviceURL = "",
                                                  int fixedPort = 0) {
  OAuth2ProviderConfig row;
  row.ClientID = "client-1";
  row.AuthURL = "https://auth.example/authorize";
  row.TokenURL = tokenURL;
  row.DeviceAuthURL = deviceURL;
  row.Scope = "files offline";
  row.ExtraParams = {{"access_type", "offline"}};
  row.FixedRedirectPort = fixedPort;
  row.ClientIDVariable = "TARNEL_TEST_CLIENT_ID";
  OAuth2ProviderConfig empty = row;
  empty.ClientID = "";
  return {{"testp", row}, {"noid", empty}};
}

TEST(OAuth2Flows, PKCEMatchesTheRFCVectorAndUsesOnlyUnreservedCharacters) {
  // A known verifier and challenge pair pins the hash, the URL-safe alphabet and the missing
  // padding together: 32 hash bytes are 256 bits, which at 6 bits a character make 43 characters
  // without "=".
  EXPECT_EQ(computeCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 26 + 26 letters, 10 digits and 4 signs make the 66 characters that a verifier may use.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
  auto s = generateRandomString(4000);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 4000u);
  std::set<char> seen;
  for (char c : *s) {
    ASSERT_NE(alphabet.find(c), std::string::npos) << c;
    seen.insert(c);
  }
  // With a byte taken modulo 66, 58 characters come up 4 times in 256 and the other 8 come up 3
  // times in 256. The rarest are thus expected about 47 times in 4000 draws, so a bound of 60
  // leaves ample room for chance.
  EXPECT_GT(seen.size(), 60u);  // every character can come up
  // The row is copied out here, since the table is a temporary that is gone after this statement.
  OAuth2ProviderConfig row = table("http://t")["testp"];
  // The extra parameter access_type is sorted in among the standard ones, not appended. The form
  // encoding turns the space in the scope into "+" and the ":" and "/" of the redirect URI into
  // %3A and %2F.
  EXPECT_EQ(buildAuthURL(row, "http://localhost:5/", "st", "ch"),
            "https://auth.example/authorize?access_type=offline&client_id=client-1&code_challenge=ch&"
            "code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A5%2F&response_type=code&"
            "scope=files+offline&state=st");
}

// The device code answer's times come from the provider: a fraction, a
// negative time or one beyond a time sum would have the poller misbehave
// (a conversion out of range, polling without a pause), so they are
// refused, and a time beyond a day is taken as a day.
TEST(OAuth2Flows, DeviceCodeAnswersGiveWholeTimesWithinADay) {
  struct Case {
    std::string body;
    bool ok;
    // The expected times after decoding. Refused rows leave them 0 and they are not compared. An
    // absent interval stays 0 here; the default of 5 appears only once a device flow has started.
    int64_t expires, interval;
  } cases[] = {
      {R"({"device_code":"d","user_code":"U","expires_in":900,"interval":5})", true, 900, 5},
      {R"({"device_code":"d","expires_in":null})", true, 0, 0},
      {R"({"expires_in":1e300})", false, 0, 0},
      {R"({"expires_in":1.5})", false, 0, 0},
      {R"({"interval":-1})", false, 0, 0},
      {R"({"interval":"5"})", false, 0, 0},
      {R"({"expires_in":18446744073709551615,"interval":9223372036854775807})", true, 86400, 86400},
      {R"([1])", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto d = decodeDeviceCode(c.body);
    ASSERT_EQ(d.ok(), c.ok);
    // A refused answer holds no value, so the times may be read only past this point.
    if (!c.ok) continue;
    EXPECT_EQ(d->ExpiresIn, c.expires);
    EXPECT_EQ(d->Interval, c.interval);
  }
}

TEST(OAuth2Flows, StartsRefuseUnknownProvidersAndMissingClientIDs) {
  // The refusals below are expected before any request is sent, so no server has to listen at
  // these addresses.
  auto t = table("http://127.0.0.1:1/token", "http://127.0.0.1:1/device");
  OAuth2FlowDeps d;
  d.providers = &t;
  // Set so that the pasted-code flow does not depend on the TARNEL_OAUTH2_CALLBACK_URL setting of
  // the machine running the test.
  d.publicCallbackURL = "https://example.invalid/callback";
  EXPECT_EQ(StartOAuth2FlowWithCallback("nope", "", d).error().message(), "unsupported OAuth2 provider: nope");
  const std::string noID = "oauth2: no client id configured for noid (set TARNEL_TEST_CLIENT_ID)";
  EXPECT_EQ(StartOAuth2FlowWithCallback("noid", "", d).error().message(), noID);
  EXPECT_EQ(StartOAuth2ManualCodeFlow("noid", "", d).error().message(), noID);
  EXPECT_EQ(StartDeviceCodeFlow("noid", d).error().message(), noID);
  // The deps point at this table, so the change is seen by the next start without setting them
  // again.
  t["testp"].DeviceAuthURL = "";
  EXPECT_EQ(StartDeviceCodeFlow("testp", d).error().message(), "device code flow not supported for testp");
}

class OAuth2BrowserFlow : public ::testing::Test {
 protected:
  static httpclient::Request get(const std::string& url) {
    httpclient::Request r;
    r.url = url;
    return r;
  }
  // GET of the loopback listener, as the provider's redirect does it.
  httpclient::Response visit(int port, const std::string& query) {
    auto r = browser->Do(ctx, get(base::Format("http://127.0.0.1:%d/?%s", port, query)), 1 << 20);
    // A fatal assertion cannot be used in a function that returns a value, so a failed request is
    // recorded here and an empty response is returned, on which the caller's own checks then fail
    // too.
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : httpclient::Response{};
  }
  // Waits until the listener of a finished attempt refuses connections.
  bool listenerGone(int port) {
    // The listener may close a little after its answer has arrived, so the port is tried up to 500
    // times with 10 ms between tries, about 5 s plus the time of the requests. Any failed request
    // counts as gone.
    for (int i = 0; i < 500; ++i) {
      auto r = browser->Do(ctx, get(base::Format("http://127.0.0.1:%d/", port)), 1 << 10);
      if (!r.ok()) return true;
      ctx.WaitFor(std::chrono::milliseconds(10));
    }
    return false;
  }
  const base::Context ctx = base::Context::Background();
  std::shared_ptr<httpclient::Client> browser = httpclient::New();
};

TEST_F(OAuth2BrowserFlow, AWrongStateIsRefusedAndTheRightOneCompletesTheAttempt) {
  ScriptedEndpoint token({kTokenAnswer});
  auto t = table(token.url());
  OAuth2FlowDeps d;
  d.providers = &t;
  auto start = StartOAuth2FlowWithCallback("testp", "", d);
  ASSERT_TRUE(start.ok()) << start.error().message();
  auto& s = *start->session;
  EXPECT_EQ(s.RedirectURI, base::Format("http://localhost:%d", s.callbackPort));
  // The address carries the challenge computed from the verifier; the verifier itself goes out
  // only with the code exchange, checked further down.
  EXPECT_NE(start->authURL.find("code_challenge=" + computeCodeChallenge(s.CodeVerifier)), std::string::npos);

  // A request with a foreign state must leave the attempt open and send nothing to the token
  // endpoint, so that the real redirect can still complete it afterwards.
  auto wrong = visit(s.callbackPort, "state=not-it&code=C1");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "Invalid state parameter\n");
  EXPECT_FALSE(s.Done());
  EXPECT_TRUE(token.requests().empty());

  auto right = visit(s.callbackPort, "state=" + s.State + "&code=C1");
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(right.body.find("Authorization Successful!"), std::string::npos);
  // There is no waiting here: the listener has to exchange the code and record the outcome before
  // it sends the page, or this check would race with it.
  ASSERT_TRUE(s.Done());
  ASSERT_TRUE(s.Token());
  EXPECT_EQ(s.Token()->AccessToken, "AT-1");
  EXPECT_EQ(s.Error(), "");
  auto sent = token.requests();
  // Exactly one request shows that the refused visit above did not spend the code.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(formValue(sent[0], "grant_type"), "authorization_code");
  EXPECT_EQ(formValue(sent[0], "code"), "C1");
  // formValue does not decode, so this comparison relies on the verifier's characters passing
  // through the form encoding unchanged.
  EXPECT_EQ(formValue(sent[0], "code_verifier"), s.CodeVerifier);
  EXPECT_EQ(formValue(sent[0], "client_secret"), "");
  EXPECT_TRUE(listenerGone(s.callbackPort));
}

TEST_F(OAuth2BrowserFlow, ProviderErrorsEndTheAttemptWithTheirTextEscaped) {
  const struct {
    std::string query, error, shown;
  } cases[] = {
      {"error=access_denied", "access_denied", "access_denied"},
      {"", "authorization denied", "authorization denied"},
      {"error=x&error_description=%3Cb%3E%22no%22%20%26%20'no'%3C%2Fb%3E", "<b>\"no\" & 'no'</b>",
       "&lt;b&gt;&#34;no&#34; &amp; &#39;no&#39;&lt;/b&gt;"},
  };
  // An attempt ends with its first valid redirect, so each case starts a new flow. No case carries
  // a code, hence no exchange takes place and the token address needs no server.
  for (const auto& c : cases) {
    auto t = table("http://127.0.0.1:1/token");
    OAuth2FlowDeps d;
    d.providers = &t;
    auto start = StartOAuth2FlowWithCallback("testp", "", d);
    ASSERT_TRUE(start.ok());
    auto& s = *start->session;
    // The state is right in each case, since a wrong one would be answered with 400 before the
    // error is looked at. The empty query stands for a redirect with neither code nor error.
    auto page = visit(s.callbackPort, "state=" + s.State + (c.query.empty() ? "" : "&" + c.query));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Authorization Failed"), std::string::npos) << c.query;
    EXPECT_NE(page.body.find(c.shown), std::string::npos) << page.body;
    // The page must show the description escaped, while the session keeps the decoded text as it
    // came: <b> in Error() is &lt;b&gt; in the page.
    EXPECT_EQ(page.body.find("<b>"), std::string::npos);
    EXPECT_TRUE(s.Done());
    EXPECT_EQ(s.Error(), c.error);
    EXPECT_TRUE(listenerGone(s.callbackPort));
  }
}

TEST_F(OAuth2BrowserFlow, AFailedExchangeShowsItsPageAndKeepsTheProviderTextOutOfTheSession) {
  ScriptedEndpoint token({HTTPResponse(400, R"({"error":"invalid_grant","error_description":"code used"})")});
  auto t = table(token.url());
  OAuth2FlowDeps d;
  d.providers = &t;
  auto start = StartOAuth2FlowWithCallback("testp", "", d);
  ASSERT_TRUE(start.ok());
  auto& s = *start->session;
  auto page = visit(s.callbackPort, "state=" + s.State + "&code=C1");
  EXPECT_NE(page.body.find("Token Exchange Failed"), std::string::npos);
  // The browser flow stores only this fixed text. HandleOAuth2Callback differs: it stores the
  // provider's error code as well, as OutsideCompletionChecksStateCodeAndProvider expects.
  EXPECT_EQ(s.Error(), "token exchange failed");
  EXPECT_FALSE(s.Token());
}

TEST_F(OAuth2BrowserFlow, TheFixedPortIsTakenUntilTheOlderSessionIsClosed) {
  auto t = table("http://127.0.0.1:1/token", "", 19721);
  OAuth2FlowDeps d;
  d.providers = &t;
  auto manager = NewOAuth2SessionManager();
  auto first = StartOAuth2FlowWithCallback("testp", "", d);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->session->RedirectURI, "http://localhost:19721");
  manager->Set(first->session);
  // The first session's listener still holds the port, and starting a flow does not close older
  // sessions; that is left to the manager.
  auto second = StartOAuth2FlowWithCallback("testp", "", d);
  ASSERT_FALSE(second.ok());
  // Only the beginning is compared, because the rest is the cause reported for the failed listen,
  // which can differ between systems.
  EXPECT_EQ(second.error().message().rfind("oauth2 callback port 19721 unavailable: ", 0), 0u)
      << second.error().message();
  // The port must be free again when this returns, as the next start listens on it at once.
  manager->CloseByProvider("testp", 19721);
  EXPECT_FALSE(manager->Get(first->session->ID));
  EXPECT_FALSE(first->session->hasListener());
  auto third = StartOAuth2FlowWithCallback("testp", "", d);
  ASSERT_TRUE(third.ok()) << third.error().message();
  // Set of another session of the provider on that port closes the
  // older one's listener and removes it.
  manager->Set(third->session);
  // A session made by hand, with the provider and port of the third but no listener. Matching
  // those two is enough for Set to close the older one, and the port is then free for the next
  // start.
  auto next = std::make_shared<OAuth2Session>();
  next->ID = "next";
  next->Provider = "testp";
  next->callbackPort = 19721;
  manager->Set(next);
  EXPECT_FALSE(manager->Get(third->session->ID));
  EXPECT_FALSE(third->session->hasListener());
  EXPECT_TRUE(manager->Get("next"));
  auto again = StartOAuth2FlowWithCallback("testp", "", d);
  ASSERT_TRUE(again.ok()) << again.error().message();
  manager->Set(again->session);
  manager->CloseSession(again->session->ID);
  EXPECT_FALSE(again->session->hasListener());
  EXPECT_FALSE(manager->Get(again->session->ID));
}

TEST(OAuth2Flows, OutsideCompletionChecksStateCodeAndProvider) {
  // The refused answer also carries an access token, to show that only the provider's error code
  // and description reach the error text.
  ScriptedEndpoint token({HTTPResponse(400, R"({"error":"invalid_grant","access_token":"LEAK"})"), kTokenAnswer});
  auto t = table(token.url());
  OAuth2FlowDeps d;
  d.providers = &t;
  auto start = StartOAuth2ManualCodeFlow("testp", "https://app.example/callback", d);
  ASSERT_TRUE(start.ok());
  auto& s = *start->session;
  EXPECT_EQ(s.callbackPort, 0);
  EXPECT_FALSE(s.hasListener());
  // Both refusals come before the exchange and leave the session open, so the same session can
  // still be completed by a later call.
  EXPECT_EQ(HandleOAuth2Callback(s, "other", "c", d).message(), "state mismatch");
  EXPECT_EQ(HandleOAuth2Callback(s, s.State, "", d).message(), "authorization denied: no code in callback");
  EXPECT_FALSE(s.Done());
  auto failed = HandleOAuth2Callback(s, s.State, "c", d);
  // The prefix appears twice because exchangeCode and HandleOAuth2Callback each put it in front;
  // the session keeps only the inner text, without the outer prefix.
  EXPECT_EQ(failed.message(), "token exchange failed: token exchange failed: HTTP 400: invalid_grant");
  EXPECT_EQ(failed.message().find("LEAK"), std::string::npos);
  EXPECT_TRUE(s.Done());
  EXPECT_EQ(s.Error(), "token exchange failed: HTTP 400: invalid_grant");
  // The exchange repeats the redirect URI given at the start, here in its encoded form.
  EXPECT_EQ(formValue(token.requests()[0], "redirect_uri"), "https%3A%2F%2Fapp.example%2Fcallback");
}

class OAuth2DeviceFlow : public ::testing::Test {
 protected:
  // Starts a device flow whose device endpoint answers `device` and whose
  // token endpoint follows `polls`.
  std::shared_ptr<OAuth2Session> start(const std::string& device, std::deque<std::string> polls) {
    // Each start replaces the endpoints and the table, so tests that start again first wait until
    // the earlier attempt is done.
    deviceEP = std::make_unique<ScriptedEndpoint>(std::deque<std::string>{HTTPResponse(200, device)});
    tokenEP = std::make_unique<ScriptedEndpoint>(std::move(polls));
    t = table(tokenEP->url(), deviceEP->url());
    OAuth2FlowDeps d;
    d.providers = &t;
    d.clock = clock;
    // Taken over at the start, so a test that wants another poll context has to set pollCtx before
    // calling start.
    d.pollCtx = pollCtx;
    auto s = StartDeviceCodeFlow("testp", d);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s->session : nullptr;
  }
  // Moves the clock once the poller sleeps; answers the polls made so far.
  size_t advance(base::Duration d) {
    // Without this wait the clock could move before the poller begins to sleep; its sleep would
    // then count from the later time and the poll would come late. The count returned may still
    // miss a poll just set off, for which pollsWhenIdle waits.
    EXPECT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(d);
    return tokenEP->requests().size();
  }
  // The poll count once the poller sleeps again (or has ended).
  size_t pollsWhenIdle(const OAuth2Session& s) {
    // Waits in real time, at most about 5 s, because the fake clock stands still while the poller
    // talks to the endpoint. A poller whose interval has not passed is still asleep, so the count
    // comes back at once.
    for (int i = 0; i < 1000 && !s.Done() && clock->Sleepers() == 0; ++i) {
      base::Context::Background().WaitFor(std::chrono::milliseconds(5));
    }
    return tokenEP->requests().size();
  }
  bool waitDone(const OAuth2Session& s) {
    for (int i = 0; i < 1000 && !s.Done(); ++i) base::Context::Background().WaitFor(std::chrono::milliseconds(5));
    return s.Done();
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context pollCtx = base::Context::Background();
  std::unique_ptr<ScriptedEndpoint> deviceEP, tokenEP;
  std::map<std::string, OAuth2ProviderConfig> t;
};

// The code is put between the quotes unescaped: slow_down gives status 400 with
// {"error":"slow_down"}.
std::string pollError(const std::string& code) { return HTTPResponse(400, R"({"error":")" + code + R"("})"); }

TEST_F(OAuth2DeviceFlow, SlowDownWidensTheIntervalForGoodAndPendingPollsAgain) {
  auto s = start(R"({"device_code":"DC","user_code":"UC","verification_uri":"https://v","expires_in":600})",
                 {pollError("slow_down"), pollError("authorization_pending"), kTokenAnswer});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->DeviceCode->Interval, 5);  // 0 becomes 5
  EXPECT_EQ(s->DeviceCode->UserCode, "UC");
  // The polls fall at 5 s, 15 s and 25 s. The first answer, slow_down, adds 5 s to the interval of
  // 5 s; the clock then stops 1 s short of each later poll to show that none comes early.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(pollsWhenIdle(*s), 1u);
  EXPECT_EQ(formValue(tokenEP->requests()[0], "device_code"), "DC");
  advance(std::chrono::seconds(9));  // the interval is now 10 s
  EXPECT_EQ(pollsWhenIdle(*s), 1u);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(pollsWhenIdle(*s), 2u);
  advance(std::chrono::seconds(9));  // and stays 10 s after a pending answer
  EXPECT_EQ(pollsWhenIdle(*s), 2u);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitDone(*s));
  EXPECT_EQ(s->Error(), "");
  ASSERT_TRUE(s->Token());
  EXPECT_EQ(s->Token()->RefreshToken, "RT-1");
}

TEST_F(OAuth2DeviceFlow, TheProviderEndsTheAttempt) {
  const struct {
    std::string answer, error;
  } cases[] = {
      {pollError("access_denied"), "authorization denied by user"},
      {pollError("expired_token"), "device code expired, please try again"},
      {pollError("bad_thing"), "device code flow error: bad_thing"},
      {HTTPResponse(400, "{}"), "device code flow error: "},
  };
  // The fake clock runs on from case to case, which does no harm as each flow counts its interval
  // and expiry from its own start. Waiting for the end of one poller also keeps it from being
  // taken for the next one's sleeper.
  for (const auto& c : cases) {
    auto s = start(R"({"device_code":"DC","expires_in":600,"interval":2})", {c.answer});
    ASSERT_TRUE(s);
    advance(std::chrono::seconds(2));
    ASSERT_TRUE(waitDone(*s)) << c.error;
    EXPECT_EQ(s->Error(), c.error);
    EXPECT_FALSE(s->Token());
  }
}

TEST_F(OAuth2DeviceFlow, AnExpiryOfZeroEndsAtOnceAndTheDeadlineEndsPolling) {
  auto s = start(R"({"device_code":"DC","expires_in":0})", {kTokenAnswer});
  ASSERT_TRUE(s);
  // The clock is not moved: the attempt has to end without sleeping or polling, even though the
  // endpoint would hand out a token.
  ASSERT_TRUE(waitDone(*s));
  EXPECT_EQ(s->Error(), "device code flow timed out");
  EXPECT_TRUE(tokenEP->requests().empty());

  // Expiry 10 s and interval 5 s give polls at 5 s and 10 s. The poll that falls on the deadline
  // is still made, and the attempt then ends without another sleep, so two requests are expected.
  auto late = start(R"({"device_code":"DC","expires_in":10,"interval":5})", {pollError("authorization_pending")});
  advance(std::chrono::seconds(5));
  advance(std::chrono::seconds(5));
  ASSERT_TRUE(waitDone(*late));
  EXPECT_EQ(late->Error(), "device code flow timed out");
  EXPECT_EQ(tokenEP->requests().size(), 2u);
}

TEST_F(OAuth2DeviceFlow, PollersEndWhenTheManagerCloses) {
  auto manager = NewOAuth2SessionManager(clock);
  // Must come before start, which copies the context into the deps of the flow.
  pollCtx = manager->Context();
  auto s = start(R"({"device_code":"DC","expires_in":600})", {pollError("authorization_pending")});
  ASSERT_TRUE(s);
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the poller (an empty manager sweeps nothing)
  // The poller is in its first sleep, and ending the context wakes it without the clock moving;
  // that is why no request has been made.
  manager->Close();
  ASSERT_TRUE(waitDone(*s));
  EXPECT_EQ(s->Error(), "device code flow cancelled");
  EXPECT_TRUE(tokenEP->requests().empty());
}

TEST(OAuth2SessionManager, TheSweepDropsAttemptsOlderThanTenMinutes) {
  auto clock = std::make_shared<base::FakeClock>();
  auto manager = NewOAuth2SessionManager(clock);
  auto t = table("http://127.0.0.1:1/token");
  OAuth2FlowDeps d;
  d.providers = &t;
  // The sessions and the sweep share one clock, so the ages worked out below are exact.
  d.clock = clock;
  auto browser = StartOAuth2FlowWithCallback("testp", "", d);
  ASSERT_TRUE(browser.ok());
  manager->Set(browser->session);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::seconds(300));  // sweep at 300 s: 300 s old
  // Once the sweep task sleeps again its pass is over, and its next one is fixed at 600 s. Moving
  // the clock earlier would shift that to 650 s and spoil the ages below.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::seconds(50));
  auto younger = StartOAuth2ManualCodeFlow("testp", "https://app.example/callback", d);
  ASSERT_TRUE(younger.ok());
  manager->Set(younger->session);
  EXPECT_TRUE(manager->Get(browser->session->ID));  // Set of a portless session removes nothing
  EXPECT_EQ(manager->GetByState(younger->session->State), younger->session);
  // The clock goes from 350 s to 600 s. The browser session is then exactly 600 s old and stays,
  // since only a greater age is removed.
  clock->Advance(std::chrono::seconds(250));  // sweep at 600 s: not older than 600 s
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_TRUE(manager->Get(browser->session->ID));
  EXPECT_TRUE(browser->session->hasListener());
  clock->Advance(std::chrono::seconds(300));  // 900 s: 900 s and 550 s old
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_FALSE(manager->Get(browser->session->ID));
  // The sweep closes the listener of a session it removes, whereas Delete leaves it open.
  EXPECT_FALSE(browser->session->hasListener());
  EXPECT_TRUE(manager->Get(younger->session->ID));
  // At 1200 s the younger session, started at 350 s, is 850 s old and goes as well.
  clock->Advance(std::chrono::seconds(300));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_FALSE(manager->Get(younger->session->ID));
  // Deleting an unknown id and closing a second time must both pass without effect; the manager's
  // destructor also runs after these calls.
  manager->Delete("none");
  manager->Close();
  manager->Close();
}

}  // namespace
}  // namespace tarnel::cloud
