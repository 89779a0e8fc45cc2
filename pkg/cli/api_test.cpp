// Connection settings, escaping, and the requests of the API client:
// headers, retries, and the mapping of failures to messages.
#include "pkg/cli/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "pkg/base/escape.h"
#include "pkg/cli/testing/cli_test_util.h"
#include "tests/fixtures/db_servers.h"

namespace tarnel::cli {
namespace {

using namespace std::chrono_literals;
using testing::FakeAPI;
using testing::Harness;
using testing::HTTPResponse;
using testing::kCloseUnanswered;

// Checks the connection settings and the API client by what they show to the outside. The plain
// helpers are compared with tables of expected values. The request tests run whole commands
// through a Harness, most of them against a FakeAPI on a local port, and compare the exit code and
// error text, the requests that the server saw, and the waits recorded in sleeps. Error texts are
// mostly compared in full, so a change of wording in the client shows up here.
TEST(API, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.5.6.7", true},
      {"::1", true},
      {"::ffff:127.0.0.9", true},
      {"LOCALHOST", false},
      {"[::1]", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"my-pc", false},
      {"localhost.localdomain", false},
      {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << host;
}

// Sets the two escapings side by side: a space becomes "+" in a query but "%20" in a path segment,
// and a dot stays as it is in a query but becomes "%2E" in a segment.
TEST(API, Escaping) {
  EXPECT_EQ(base::QueryEscape("a b\\c/d~e.f-g_h%"), "a+b%5Cc%2Fd~e.f-g_h%25");
  // Text is escaped byte by byte: "ü" is two bytes in UTF-8 and gives "%C3%BC". The expectation
  // holds only while this source is stored as UTF-8.
  EXPECT_EQ(base::QueryEscape("grüße"), "gr%C3%BC%C3%9Fe");
  // The pairs go in as search, limit, offset, level and must come out sorted by key.
  EXPECT_EQ(encodeQuery({{"search", "two words"}, {"limit", "50"}, {"offset", "0"}, {"level", "error"}}),
            "level=error&limit=50&offset=0&search=two+words");
  EXPECT_EQ(escapePathSegment("restore-12"), "restore-12");
  // With slashes and dots both escaped, the text stays one segment and cannot climb to another
  // route.
  EXPECT_EQ(escapePathSegment("../../sources"), "%2E%2E%2F%2E%2E%2Fsources");
  EXPECT_EQ(escapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(escapePathSegment("a b?c#d"), "a%20b%3Fc%23d");
}

// Creates the parent folders first, because a stream does not. The stream is a temporary and
// closes at the end of its statement, so the text can be read by whatever runs next.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Which port, scheme, token and trust a run gets, from flags, variables,
// the settings files and the URL file of a server on this machine.
TEST(API, ConnectionSettingsPrecedence) {
  // A row describes the whole surroundings of one call: files, variables and flags. What it leaves
  // out is absent or at its default, so a row shows only what its rule depends on.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // below the test folder; "home/..." is the home folder
    // Stands in for the process environment. A name that is not listed reads as empty, except
    // HOME, which the lookup below answers itself.
    std::map<std::string, std::string> vars;
    ConnectionFlags flags;
    // Settings and errors share one string, so a row that expects a refusal needs no field of its
    // own.
    std::string want;  // "scheme://host:port token=<t> ca=<file name> insecure=<0|1>", or the error
  };
  // These paths are relative; the loop below puts them under the folder of the row's own harness.
  const std::string url = "home/.tarnel-backup/server-url.txt";
  const std::string cli = "home/.tarnel-backup/cli.json";
  const std::string mirror = "home/.tarnel-backup/config.json";
  const std::string ca = "home/.tarnel-backup/certs/ca.crt";
  // Starts from the default flags, so port is "9275" and portGiven false unless a row changes
  // them. A row that means a port typed by the user has to set both.
  auto flags = [](auto&& set) {
    ConnectionFlags f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"nothing at all: HTTPS on 9275", {}, {}, {}, "https://127.0.0.1:9275 token= ca= insecure=0"},
      {"the URL file of a headless server",
       {{url, "https://127.0.0.1:9444\n"}},
       {},
       {},
       "https://127.0.0.1:9444 token= ca= insecure=0"},
      {"a plain-HTTP server", {{url, "http://127.0.0.1:9444"}}, {}, {}, "http://127.0.0.1:9444 token= ca= insecure=0"},
      {"the URL file is not used for another port",
       {{url, "http://127.0.0.1:9444"}},
       {},
       flags([](auto& f) { f.port = "8000", f.portGiven = true; }),
       "https://127.0.0.1:8000 token= ca= insecure=0"},
      {"nor for a host that is not loopback",
       {{url, "http://10.0.0.1:9444"}},
       {},
       {},
       "https://127.0.0.1:9275 token= ca= insecure=0"},
      {"a given port that is the URL file's takes its scheme",
       {{url, "http://127.0.0.1:9444"}},
       {},
       flags([](auto& f) { f.port = "9444", f.portGiven = true; }),
       "http://127.0.0.1:9444 token= ca= insecure=0"},
      {"TARNEL_PORT beats --port",
       {},
       {{"TARNEL_PORT", "9000"}},
       flags([](auto& f) { f.port = "8000", f.portGiven = true; }),
       "https://127.0.0.1:9000 token= ca= insecure=0"},
      {"a saved port beats the URL file",
       {{url, "https://127.0.0.1:9444"}, {cli, R"({"api_port":"9100"})"}},
       {},
       {},
       "https://127.0.0.1:9100 token= ca= insecure=0"},
      {"an empty --port falls through to the saved port",
       {{cli, R"({"api_port":"9100"})"}},
       {},
       flags([](auto& f) { f.port = "", f.portGiven = true; }),
       "https://127.0.0.1:9100 token= ca= insecure=0"},
      {"TARNEL_TLS=1 beats the URL file",
       {{url, "http://127.0.0.1:9444"}},
       {{"TARNEL_TLS", "1"}},
       {},
       "https://127.0.0.1:9444 token= ca= insecure=0"},
      {"TARNEL_TLS=0 beats the URL file",
       {{url, "https://127.0.0.1:9444"}},
       {{"TARNEL_TLS", "0"}},
       {},
       "http://127.0.0.1:9444 token= ca= insecure=0"},
      {"TARNEL_TLS=true switches nothing",
       {{url, "http://127.0.0.1:9444"}},
       {{"TARNEL_TLS", "true"}},
       {},
       "http://127.0.0.1:9444 token= ca= insecure=0"},
      {"--tls=false beats TARNEL_TLS=1",
       {},
       {{"TARNEL_TLS", "1"}},
       flags([](auto& f) { f.tls = false, f.tlsGiven = true; }),
       "http://127.0.0.1:9275 token= ca= insecure=0"},
      {"TARNEL_TOKEN beats --token",
       {{cli, R"({"api_token":"saved"})"}},
       {{"TARNEL_TOKEN", "env"}},
       flags([](auto& f) { f.token = "flag"; }),
       "https://127.0.0.1:9275 token=env ca= insecure=0"},
      {"--token beats --token-file and the saved one",
       {{"tok", "from-file\n"}, {cli, R"({"api_token":"saved"})"}},
       {{"TARNEL_TOKEN", ""}},
       flags([](auto& f) { f.token = "flag", f.tokenFile = "tok"; }),
       "https://127.0.0.1:9275 token=flag ca= insecure=0"},
      {"--token-file's first line beats the saved token",
       {{"tok", "from-file\r\nsecond\n"}, {cli, R"({"api_token":"saved"})"}},
       {},
       flags([](auto& f) { f.tokenFile = "tok"; }),
       "https://127.0.0.1:9275 token=from-file ca= insecure=0"},
      {"a missing token file",
       {},
       {},
       flags([](auto& f) { f.tokenFile = "nope"; }),
       "read token file: open nope: no such file or directory"},
      {"the saved token",
       {{cli, R"({"api_token":"saved","other":1})"}},
       {},
       {},
       "https://127.0.0.1:9275 token=saved ca= insecure=0"},
      {"the server's config.json when there is no cli.json",
       {{mirror, R"({"version":2,"api_token":"old"})"}},
       {},
       {},
       "https://127.0.0.1:9275 token=old ca= insecure=0"},
      {"config.json is not read beside cli.json",
       {{mirror, R"({"api_token":"old","api_port":"1"})"}, {cli, R"({"api_port":"9100"})"}},
       {},
       {},
       "https://127.0.0.1:9100 token= ca= insecure=0"},
      {"a cli.json that is no JSON object counts as none",
       {{cli, "[1]"}, {mirror, R"({"api_token":"old"})"}},
       {},
       {},
       "https://127.0.0.1:9275 token= ca= insecure=0"},
      {"the local CA of the default data folder",
       {{ca, "pem"}},
       {},
       {},
       "https://127.0.0.1:9275 token= ca=ca.crt insecure=0"},
      {"TARNEL_DATA_DIR names the data folder",
       {{ca, "pem"}, {"data/certs/ca.crt", "pem"}},
       {{"TARNEL_DATA_DIR", "DATA"}},
       {},
       "https://127.0.0.1:9275 token= ca=data/certs/ca.crt insecure=0"},
      {"--ca-file beats the local CA",
       {{ca, "pem"}},
       {},
       flags([](auto& f) { f.caFile = "mine.pem"; }),
       "https://127.0.0.1:9275 token= ca=mine.pem insecure=0"},
      {"--insecure", {}, {}, flags([](auto& f) { f.insecure = true; }), "https://127.0.0.1:9275 token= ca= insecure=1"},
      {"TARNEL_TLS_INSECURE=1", {}, {{"TARNEL_TLS_INSECURE", "1"}}, {}, "https://127.0.0.1:9275 token= ca= insecure=1"},
      {"TARNEL_TLS_INSECURE=true",
       {},
       {{"TARNEL_TLS_INSECURE", "true"}},
       {},
       "https://127.0.0.1:9275 token= ca= insecure=0"},
      {"an empty host is 127.0.0.1",
       {},
       {},
       flags([](auto& f) { f.host = ""; }),
       "https://127.0.0.1:9275 token= ca= insecure=0"},
      {"another host: the --port default beats a saved port, no local CA, no URL file",
       {{cli, R"({"api_port":"9100"})"}, {url, "http://127.0.0.1:9444"}, {ca, "pem"}},
       {},
       flags([](auto& f) { f.host = "my-pc"; }),
       "https://my-pc:9275 token= ca= insecure=0"},
      {"another host with an empty --port",
       {{cli, R"({"api_port":"9100"})"}},
       {},
       flags([](auto& f) { f.host = "my-pc", f.port = ""; }),
       "https://my-pc:9100 token= ca= insecure=0"},
      {"another host with --ca-file",
       {},
       {},
       flags([](auto& f) { f.host = "my-pc", f.caFile = "mine.pem"; }),
       "https://my-pc:9275 token= ca=mine.pem insecure=0"},
      {"another host over plain HTTP without a token",
       {},
       {{"TARNEL_TLS", "0"}},
       flags([](auto& f) { f.host = "my-pc"; }),
       "http://my-pc:9275 token= ca= insecure=0"},
      {"another host over plain HTTP with a token",
       {},
       {{"TARNEL_TLS", "0"}},
       flags([](auto& f) { f.host = "10.0.0.8", f.token = "secret"; }),
       "refusing to send the API token over plain HTTP to 10.0.0.8: use TLS"},
  };
  // Each row gets a new harness, so that files and variables of one row cannot decide the next.
  for (const auto& c : cases) {
    Harness h;
    for (const auto& [rel, text] : c.files) WriteFile(h.path(rel), text);
    h.vars = c.vars;
    // The table cannot know the test folder, so a row's "DATA" says only that the variable is set;
    // the real path goes in here.
    if (h.vars.count("TARNEL_DATA_DIR") != 0) h.vars["TARNEL_DATA_DIR"] = h.path("data");
    ConnectionFlags f = c.flags;
    // The token file is opened, so its name must become a path in the row's folder. caFile stays
    // as written, since resolveConnection passes it on without reading it.
    for (std::string* file : {&f.tokenFile}) {
      if (!file->empty()) *file = h.path(*file);
    }
    Env env;
    // HOME is answered before the row's variables, so the settings files are looked for in the
    // harness's home folder. The lambda refers to h, which lives until the end of the iteration.
    env.getenv = [&](const std::string& name) {
      if (name == "HOME") return h.home();
      auto it = h.vars.find(name);
      return it == h.vars.end() ? std::string() : it->second;
    };
    SecretSource secrets(env);
    auto s = resolveConnection(f, env, secrets);
    std::string got;
    if (s.ok()) {
      std::string caName = s->caFile;
      // Cuts off the test folder, which the table cannot name: a CA below the data folder becomes
      // "data/certs/ca.crt", while a given "mine.pem" has no such prefix and stays.
      if (caName.starts_with(h.path(""))) caName = caName.substr(h.path("").size());
      // Only the CA of the default data folder is shortened to "ca.crt", so a CA found elsewhere
      // cannot pass for it.
      if (caName == "home/.tarnel-backup/certs/ca.crt") caName = "ca.crt";
      got = base::Format("%s://%s:%s token=%s ca=%s insecure=%d", s->scheme, s->host, s->port, s->token, caName,
                         s->insecure ? 1 : 0);
    } else {
      got = s.error().message();
      const std::string prefix = h.path("");
      // Removes the folder wherever the message names it, so "open <folder>nope: ..." reads "open
      // nope: ...". The prefix must not be empty, or find would succeed forever and the loop would
      // not end.
      for (size_t at; (at = got.find(prefix)) != std::string::npos;) got.erase(at, prefix.size());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(API, RequestsCarryTheJSONTypeAndTheTokenOnlyWhenThereIsOne) {
  FakeAPI api;
  api.Reply("GET", "/api/v1/status", 200, R"({"source_count":1})");
  // The empty token comes first: a variable that is set but empty must add no header at all, not
  // one with an empty value.
  for (const std::string token : {"", "s3cret"}) {
    Harness h;
    h.UseServer(api.port());
    h.vars["TARNEL_TOKEN"] = token;
    EXPECT_EQ(h.Run({"status"}).code, 0);
    // The server is shared by both rounds and keeps what it has seen, so the last request is the
    // one from this run.
    const auto seen = api.requests().back();
    EXPECT_EQ(seen.target, "/api/v1/status");
    EXPECT_EQ(seen.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(seen.headers.count("X-Tarnel-Token"), token.empty() ? 0u : 1u);
    if (!token.empty()) EXPECT_EQ(seen.headers.at("X-Tarnel-Token"), token);
  }
}

// A POST that may have reached the server is never sent again: a backup,
// a push or a collection would run twice. A GET is tried three times.
TEST(API, RetriesOnlyWhereTheServerCannotHaveActed) {
  // This server takes the request and hangs up without an answer, which leaves the client unable
  // to tell whether anything was done. That is the case in which a POST must not be repeated.
  FakeAPI closes;
  closes.On("GET", "/api/v1/status", [](const auto&) { return kCloseUnanswered; });
  closes.On("POST", "/api/v1/backup/run", [](const auto&) { return kCloseUnanswered; });
  closes.On("POST", "/api/v1/staging/push", [](const auto&) { return kCloseUnanswered; });
  // A port where nothing listens: refused connections.
  const int refused = *fixtures::FreePort();
  // The command stands for the calls on the long client, and serves both the unanswered and the
  // refused case.
  const std::vector<std::string> push = {"staging", "push", "--source", "1", "--paths", "a.txt"};
  struct Case {
    const char* name;
    int port;
    std::vector<std::string> args;
    // Empty when the port has no server, since there is then nowhere to count requests.
    std::string path;
    // The number of requests this row alone adds at the server: three for the GET, one for a POST
    // that may have arrived.
    size_t seen;
    // One entry for each wait between attempts: two entries mean three attempts, and none means
    // that the first failure was final. The refused long POST expects a single 500 ms, because
    // that command asks for one retry only.
    std::vector<base::Duration> sleeps;
    // Only the two ends of the message are compared, because the transport's own words stand
    // between them.
    std::string errPrefix, errSuffix;
  } cases[] = {
      {"GET closed unanswered",
       closes.port(),
       {"status"},
       "/api/v1/status",
       3,
       {500ms, 1000ms},
       "request GET /api/v1/status: Get \"http://127.0.0.1:" + std::to_string(closes.port()) + "/api/v1/status\": ",
       "\n"},
      {"POST closed unanswered",
       closes.port(),
       {"backup", "--source", "1"},
       "/api/v1/backup/run",
       1,
       {},
       "request POST /api/v1/backup/run: Post ",
       " (the server may have acted on it)\n"},
      {"long POST closed unanswered",
       closes.port(),
       push,
       "/api/v1/staging/push",
       1,
       {},
       "request POST /api/v1/staging/push: Post ",
       " (the server may have acted on it)\n"},
      {"GET refused", refused, {"status"}, "", 0, {500ms, 1000ms}, "request GET /api/v1/status: Get ", "\n"},
      {"POST refused",
       refused,
       {"backup", "--source", "1"},
       "",
       0,
       {500ms, 1000ms},
       "request POST /api/v1/backup/run: Post ",
       "dial tcp: connect: connection refused (nothing answers at http://127.0.0.1:" + std::to_string(refused) +
           ": the server may not be running)\n"},
      {"long POST refused: two attempts", refused, push, "", 0, {500ms}, "request POST /api/v1/staging/push: ", "\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.UseServer(c.port);
    // Counted before the run and subtracted afterwards, because one server answers several rows
    // and keeps all their requests.
    const size_t before = c.path.empty() ? 0 : closes.requestsTo(c.path).size();
    auto r = h.Run(c.args);
    EXPECT_EQ(r.code, 1) << c.name;
    // Errors must not reach standard output, where a script would take them for the result.
    EXPECT_EQ(r.out, "") << c.name;
    if (!c.path.empty()) EXPECT_EQ(closes.requestsTo(c.path).size() - before, c.seen) << c.name;
    EXPECT_EQ(h.sleeps, c.sleeps) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(c.errSuffix)) << c.name << ": " << r.err;
    // Picked by the word "refused" in the row's name, so a new row of this kind needs it too. A
    // refused connection carried no request, and the message must not suggest that the server
    // acted.
    if (std::string(c.name).find("refused") != std::string::npos) {
      EXPECT_EQ(r.err.find("may have acted"), std::string::npos) << c.name;
    }
  }
}

// A 429 says that the server turned the request away, so even a POST is sent again. The GET here
// is refused each time, while the POST gets through at its second attempt.
TEST(API, AnswersOf429AreRetriedWithTheExtraWait) {
  FakeAPI api;
  api.Reply("GET", "/api/v1/status", 429, R"({"error":{"code":"rate_limited","message":"Too many requests"}})");
  int posts = 0;
  api.On("POST", "/api/v1/backup/run", [&](const auto&) {
    // The counter makes the first POST fail and the next one succeed, as when a limit has just run
    // out.
    return ++posts == 1 ? HTTPResponse(429, "{}") : HTTPResponse(202, R"({"session_id":"s1","status":"started"})");
  });
  Harness h;
  h.UseServer(api.port());
  auto r = h.Run({"status"});
  EXPECT_EQ(r.code, 1);
  // The answer names no waiting time, so the general wording is expected and not one with seconds.
  EXPECT_EQ(r.err, "rate limited: too many requests, wait and try again\n");
  EXPECT_EQ(api.requestsTo("/api/v1/status").size(), 3u);
  // 2 s after each refusal but the last, then the usual 500 ms and 1 s.
  EXPECT_EQ(h.sleeps, (std::vector<base::Duration>{2s, 500ms, 2s, 1000ms}));

  // A second harness begins with an empty list of waits, so those of the GET do not count here.
  Harness p;
  p.UseServer(api.port());
  auto ok = p.Run({"backup", "--source", "4"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(api.requestsTo("/api/v1/backup/run").size(), 2u);
  // One refusal costs 2 s, and the second attempt its usual 500 ms; after the success nothing more
  // is waited for.
  EXPECT_EQ(p.sleeps, (std::vector<base::Duration>{2s, 500ms}));
}

// Each row is an answer that settles the matter at once. The message is what the user reads, so it
// is compared to the last character, line feed included.
TEST(API, StatusesBecomeMessages) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string err;
  } cases[] = {
      {"401 is not retried", 401, R"({"error":{"code":"unauthorized","message":"Invalid or missing API token"}})",
       "unauthorized: check API token (run 'tarnel config save --token-file FILE')\n"},
      {"the envelope's message", 409, R"({"error":{"code":"x","message":"Backup already running for this source"}})",
       "API error 409: Backup already running for this source\n"},
      {"an envelope without a message gives the body", 404, R"({"error":{"code":"not_found","message":""}})",
       "API error 404: {\"error\":{\"code\":\"not_found\",\"message\":\"\"}}\n"},
      {"a plain-text body, as one line", 404, "404 page not found\n", "API error 404: 404 page not found\n"},
      {"the HTTPS port asked over HTTP", 400, "Client sent an HTTP request to an HTTPS server.\n",
       "API error 400: Client sent an HTTP request to an HTTPS server.\n"},
      {"server failures", 500, R"({"error":{"code":"internal_error","message":"Internal server error"}})",
       "API error 500: Internal server error\n"},
      {"an empty success", 200, "", "unexpected end of JSON input\n"},
      {"a success of the wrong shape", 200, "[1]",
       "json: cannot unmarshal array into Go value of type map[string]interface {}\n"},
  };
  // A server for each row makes its count of requests the number of attempts in that row.
  for (const auto& c : cases) {
    FakeAPI api;
    api.Reply("GET", "/api/v1/status", c.status, c.body);
    Harness h;
    h.UseServer(api.port());
    auto r = h.Run({"status"});
    // The two rows with status 200 fail as well: the exchange went through, but the body cannot be
    // decoded as an object.
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // Even the 500 is asked only once: of the answers that carry a status, 429 alone leads to
    // another attempt.
    EXPECT_EQ(api.requests().size(), 1u) << c.name;
    EXPECT_TRUE(h.sleeps.empty()) << c.name;
  }
}

TEST(API, APortThatIsNoNumberFailsBeforeAnyAttempt) {
  Harness h;
  // This variable beats the other sources of a port and is not checked while the settings are
  // resolved, so "abc" travels on until the request is built.
  h.vars["TARNEL_PORT"] = "abc";
  auto r = h.Run({"status"});
  EXPECT_EQ(r.code, 1);
  // The URL shows the defaults around the bad port: the loopback host, and HTTPS because nothing
  // chose another scheme.
  EXPECT_EQ(r.err, "create request: parse \"https://127.0.0.1:abc/api/v1/status\": invalid port \":abc\" after host\n");
  EXPECT_TRUE(h.sleeps.empty());
}

// The client sends its token to the server it was told of, never to the
// host a redirect names (over plain HTTP or not), and says why it stops.
TEST(HonestAnswersDoneWhen, CliFollowsNoRedirect) {
  // This server would answer both commands properly, so a client that followed the redirect would
  // succeed and leave a request behind here.
  FakeAPI elsewhere;
  elsewhere.Reply("GET", "/api/v1/status", 200, R"({"source_count":1})");
  elsewhere.Reply("POST", "/api/v1/backup/run", 202, R"({"session_id":"s","status":"started"})");
  const std::string target = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  FakeAPI api;
  // The codes differ in what a following client does: 307 and 308 make it repeat method and body,
  // while after 303 it goes on with a GET. None of them may be followed.
  for (const int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    api.On("GET", "/api/v1/status",
           [&](const auto&) { return HTTPResponse(code, "", "Location: " + target + "/api/v1/status\r\n"); });
    api.On("POST", "/api/v1/backup/run",
           [&](const auto&) { return HTTPResponse(code, "", "Location: " + target + "/api/v1/backup/run\r\n"); });
    // A GET and a POST are both tried, since the client treats them differently when it comes to
    // repeating.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"backup", "--source", "1"}}) {
      Harness h;
      h.UseServer(api.port());
      // A token is set because it is the thing that must not travel to the second server.
      h.vars["TARNEL_TOKEN"] = "s3cret";
      auto r = h.Run(args);
      EXPECT_EQ(r.code, 1);
      const std::string path = args[0] == "status" ? "/api/v1/status" : "/api/v1/backup/run";
      // The message quotes the full target, so the user can see which address the server pointed
      // to and correct the settings.
      EXPECT_EQ(r.err, base::Format("API error %d: the server answered with a redirect to %q, which is not followed: "
                                    "check the server address\n",
                                    code, target + path));
      EXPECT_TRUE(h.sleeps.empty()) << "a redirect is no passing failure";
    }
  }
  // Looked at once, after five codes with two commands each. The text after << is evaluated only
  // when the check fails, and then a first request exists to be named.
  EXPECT_TRUE(elsewhere.requests().empty()) << "the token went to " << elsewhere.requests()[0].target;
}

// A 429 says how long to wait when the server tells: its Retry-After, or
// the retry_after_seconds of the body.
TEST(API, RateLimitsSayWhenToTryAgain) {
  struct Case {
    // headers holds raw header lines, each with its own line end. The second row rounds 899.2 up
    // to 900 and has the field beside "error"; the third has it inside. In the last row the date
    // is no number and the body "{}" has no field, so no seconds are named.
    std::string headers, body, err;
  } cases[] = {
      {"Retry-After: 27\r\n", "{}", "rate limited: too many requests, try again in 27 s\n"},
      {"", R"({"error":{"code":"account_locked","message":"locked"},"retry_after_seconds":899.2})",
       "rate limited: too many requests, try again in 900 s\n"},
      {"", R"({"error":{"code":"rate_limited","message":"x","retry_after_seconds":3}})",
       "rate limited: too many requests, try again in 3 s\n"},
      {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", "{}", "rate limited: too many requests, wait and try again\n"},
  };
  for (const auto& c : cases) {
    FakeAPI api;
    api.On("GET", "/api/v1/status", [&](const auto&) { return HTTPResponse(429, c.body, c.headers); });
    Harness h;
    h.UseServer(api.port());
    // The server refuses all three attempts in the same way, and the message is made from the last
    // refusal.
    EXPECT_EQ(h.Run({"status"}).err, c.err) << c.headers << c.body;
  }
}

// A token file that is no regular file (a FIFO nobody writes would hold
// the client forever) is refused at once.
TEST(API, TokenFileMustBeARegularFile) {
  Harness h;
  const std::string fifo = h.path("token.fifo");
  // Ends the test if the FIFO cannot be made; otherwise the run would complain about a missing
  // file and hide the real cause.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A folder is the second case, since it exists and yet is no regular file; the harness's home
  // folder serves for it.
  for (const std::string& file : {fifo, h.home()}) {
    auto r = h.Run({"status", "--token-file", file});
    EXPECT_EQ(r.code, 1);
    // resolveConnection puts "read token file: " in front, and the rest comes from the reader,
    // which is given the flag's name so that it can say which option was wrong.
    EXPECT_EQ(r.err, "read token file: --token-file " + file + ": not a regular file\n");
  }
}

}  // namespace
}  // namespace tarnel::cli
