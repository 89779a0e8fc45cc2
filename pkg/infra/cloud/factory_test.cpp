// The factory's endpoint check on an injected resolver, its dispatch and
// what it leaves of the caller's configuration.
#include "pkg/infra/cloud/factory.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/providers.h"

namespace tarnel::cloud {
namespace {

using base::testing::ScopedEnv;

// Answers from a table; counts its lookups.
struct TableResolver {
  // Host text to addresses. Literal addresses need a row too, because the check passes them
  // through the resolver like names.
  std::map<std::string, std::vector<std::string>> answers;
  // Shared, so that the copies of the function handed to a factory count into the number the test
  // reads.
  std::shared_ptr<int> lookups = std::make_shared<int>(0);
  Resolver fn() const {
    // The table is copied when fn() is called, so rows added to answers later are not seen; of the
    // counter only the pointer is copied.
    return [answers = answers, lookups = lookups](const std::string& host) -> base::Result<std::vector<std::string>> {
      ++*lookups;
      auto it = answers.find(host);
      if (it == answers.end()) return base::Errorf("lookup %s: no such host", host);
      return it->second;
    };
  }
};

// Puts the endpoint into the one field that is read for the type. For other types it is dropped,
// so the configuration has no host to check.
BackendConfig endpointConfig(const std::string& type, const std::string& endpoint) {
  BackendConfig c;
  c.Type = type;
  c.Name = "n";
  if (type == "s3") c.Endpoint = endpoint;
  if (type == "webdav") c.URL = endpoint;
  if (type == "sftp") c.Host = endpoint;
  return c;
}

// Runs one table of endpoints through the check and compares the refusal text in full. It then
// looks at the answer for an accepted host and at the number of lookups, on which holding the
// backend to the checked addresses rests.
TEST(CloudFactory, TheEndpointCheckRefusesInternalAndPrivateAddresses) {
  TableResolver r;
  r.answers = {{"s3.example.com", {"93.184.216.34", "2606:2800:220:1::1"}},
               {"10.1.2.3", {"10.1.2.3"}},
               {"192.168.1.5", {"192.168.1.5"}},
               {"nas.lan", {"192.168.1.7"}},
               {"minio.lan", {"172.20.0.2"}},
               {"mixed.example", {"93.184.216.34", "10.0.0.9"}},
               {"cgnat.example", {"100.64.1.1"}},
               {"edge.example", {"100.128.0.1", "172.15.0.1", "172.32.0.1"}},
               {"mdns.example", {"224.0.0.251"}},
               {"group.example", {"239.1.1.1"}},
               {"v6group.example", {"ff05::1"}},
               {"v6local.example", {"ff02::1"}},
               {"linklocal6.example", {"fe80::1"}},
               {"ula.example", {"fd00::1"}},
               {"unspecified.example", {"::"}},
               {"mapped.example", {"::ffff:127.0.0.1"}},
               {"mapped10.example", {"::ffff:10.0.0.1"}},
               {"compat.example", {"::10.0.0.1"}},
               {"mapped-public.example", {"::ffff:8.8.8.8"}},
               {"zero.example", {"0.1.2.3"}},
               {"edge172.example", {"172.31.255.255"}},
               {"nat64.example", {"64:ff9b::a9fe:a9fe"}},
               {"nat64-private.example", {"64:ff9b::10.0.0.1"}},
               {"2606:2800:220:1::1", {"2606:2800:220:1::1"}},
               {"fd00::2", {"fd00::2"}}};
  // The host appears without its port, quoted by %q, followed by the resolver's own error text.
  const std::string unresolvable =
      "cannot resolve endpoint host \"nowhere.invalid\": lookup nowhere.invalid: no such host (set "
      "TARNEL_ALLOW_INTERNAL_ENDPOINTS=1 to bypass for internal storage like MinIO)";
  struct Case {
    std::string type, endpoint;
    std::string want;  // "" passes
  } cases[] = {
      {"s3", "", ""},
      {"webdav", "", ""},
      {"sftp", "", ""},
      {"dropbox", "", ""},
      {"s3", "https://s3.example.com", ""},
      {"s3", "http://127.0.0.1:9000", "endpoint cannot point to loopback address"},
      {"s3", "http://[::1]:9000", "endpoint cannot point to loopback address"},
      {"s3", "http://0.0.0.0", "endpoint cannot point to loopback address"},
      {"webdav", "https://LOCALHOST/dav", "endpoint cannot point to loopback address"},
      {"s3", "http://169.254.169.254/latest", "endpoint cannot point to link-local address (cloud metadata service)"},
      {"s3", "https://10.1.2.3", "endpoint resolves to private network address 10.1.2.3"},
      {"sftp", "192.168.1.5", "endpoint resolves to private network address 192.168.1.5"},
      {"webdav", "https://nas.lan:5006/dav", "endpoint resolves to private network address 192.168.1.7"},
      {"s3", "minio.lan:9000", "endpoint resolves to private network address 172.20.0.2"},
      {"s3", "nowhere.invalid:9000", unresolvable},
      {"s3", "127.0.0.1:9000",
       "invalid endpoint URL: parse \"127.0.0.1:9000\": first path segment in URL cannot contain colon"},
      {"s3", "http://[::1", "invalid endpoint URL: parse \"http://[::1\": missing ']' in host"},
      {"s3", "https://mixed.example", "endpoint resolves to private network address 10.0.0.9"},
      {"s3", "https://cgnat.example", "endpoint resolves to private network address 100.64.1.1"},
      {"s3", "https://edge.example", ""},
      {"s3", "https://mdns.example", "endpoint resolves to internal address 224.0.0.251"},
      {"s3", "https://group.example", "endpoint resolves to internal address 239.1.1.1"},
      {"s3", "https://v6group.example", "endpoint resolves to internal address ff05::1"},
      {"s3", "https://v6local.example", "endpoint resolves to internal address ff02::1"},
      {"s3", "https://linklocal6.example", "endpoint resolves to internal address fe80::1"},
      {"s3", "https://ula.example", "endpoint resolves to private network address fd00::1"},
      {"s3", "https://unspecified.example", "endpoint resolves to internal address ::"},
      {"s3", "https://mapped.example", "endpoint resolves to internal address ::ffff:127.0.0.1"},
      {"s3", "https://mapped10.example", "endpoint resolves to private network address ::ffff:10.0.0.1"},
      {"s3", "https://compat.example", "endpoint resolves to private network address ::10.0.0.1"},
      {"s3", "https://mapped-public.example", ""},
      {"s3", "https://zero.example", "endpoint resolves to internal address 0.1.2.3"},
      {"s3", "https://edge172.example", "endpoint resolves to private network address 172.31.255.255"},
      // NAT64 carries the IPv4 address it translates to.
      {"s3", "https://nat64.example", "endpoint resolves to internal address 64:ff9b::a9fe:a9fe"},
      {"s3", "https://nat64-private.example", "endpoint resolves to private network address 64:ff9b::10.0.0.1"},
      // An SFTP host given as an IPv6 address is an address, bracketed or not.
      {"sftp", "2606:2800:220:1::1", ""},
      {"sftp", "[2606:2800:220:1::1]", ""},
      {"sftp", "[fd00::2]", "endpoint resolves to private network address fd00::2"},
      {"sftp", "::1", "endpoint cannot point to loopback address"},
  };
  base::testing::CaptureLog log;
  for (const auto& c : cases) {
    auto got = validateEndpointNotInternal(endpointConfig(c.type, c.endpoint), r.fn());
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.type << " " << c.endpoint << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.type << " " << c.endpoint;
      EXPECT_EQ(got.error().message(), c.want) << c.type << " " << c.endpoint;
      EXPECT_TRUE(base::Is(got.error(), ErrEndpointRefused)) << c.type << " " << c.endpoint;
    }
  }
  // One of the rows fails its lookup; refusals for a bad address do not write this warning.
  EXPECT_EQ(log.Count("msg=\"SSRF check: DNS lookup failed, rejecting endpoint\" component=cloud host=nowhere.invalid"),
            1u);

  // What passed is what the backend will be held to.
  *r.lookups = 0;
  auto checked = validateEndpointNotInternal(endpointConfig("s3", "https://s3.example.com:8443"), r.fn());
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(*checked, (std::vector<std::string>{"93.184.216.34", "2606:2800:220:1::1"}));
  // A second lookup could bring other addresses than the ones checked, so one is the limit.
  EXPECT_EQ(*r.lookups, 1);
  *r.lookups = 0;
  ASSERT_TRUE(validateEndpointNotInternal(endpointConfig("s3", ""), r.fn()).ok());
  ASSERT_TRUE(validateEndpointNotInternal(endpointConfig("sftp", ""), r.fn()).ok());
  EXPECT_EQ(*r.lookups, 0) << "an empty endpoint is never resolved";
}

TEST(CloudFactory, OnlyOneAndTrueSkipTheCheck) {
  TableResolver r;
  // The resolver's table is empty, so a lookup fails for any host. With "1" and "true" Create
  // succeeds all the same, as a failed lookup is not an error once the check is skipped. One
  // factory serves all the values because the variable is read on each Create.
  auto factory = NewBackendFactory(FactoryDeps{r.fn(), nullptr});
  BackendConfig local = endpointConfig("s3", "http://127.0.0.1:9000");
  local.Bucket = "b";
  // Near misses of the two accepted values, among them another case and a variable that is set but
  // empty.
  for (const char* value : {"TRUE", "yes", "0", ""}) {
    ScopedEnv env("TARNEL_ALLOW_INTERNAL_ENDPOINTS", value);
    auto b = factory->Create(local, "");
    ASSERT_FALSE(b.ok()) << value;
    EXPECT_EQ(b.error().message(), "endpoint cannot point to loopback address") << value;
  }
  for (const char* value : {"1", "true"}) {
    ScopedEnv env("TARNEL_ALLOW_INTERNAL_ENDPOINTS", value);
    auto b = factory->Create(local, "");
    ASSERT_TRUE(b.ok()) << value << ": " << b.error().message();
    EXPECT_EQ((*b)->Type(), "s3");
    // Unknown types are refused after the skipped check.
    auto box = factory->Create(endpointConfig("box", ""), "");
    ASSERT_FALSE(box.ok());
    EXPECT_EQ(box.error().message(), "unsupported cloud type: box");
  }
}

TEST(CloudFactory, DispatchIsExactAndTheCallersSecretsStay) {
  TableResolver r;
  r.answers = {{"s3.example.com", {"93.184.216.34"}},
               {"sftp.example.com", {"93.184.216.35"}},
               {"dav.example.com", {"93.184.216.36"}}};
  auto factory = NewBackendFactory(FactoryDeps{r.fn(), nullptr});
  // The check must run here, whatever the environment of the test run holds.
  ScopedEnv env("TARNEL_ALLOW_INTERNAL_ENDPOINTS", nullptr);
  // Types compare exactly, case included. None of these yields a host, so they pass the endpoint
  // check without a lookup and fail in the dispatch.
  for (const char* type : {"S3", "peer", "SFTP", "WebDAV", "Dropbox", ""}) {
    auto b = factory->Create(endpointConfig(type, ""), "");
    ASSERT_FALSE(b.ok()) << type;
    EXPECT_EQ(b.error().message(), std::string("unsupported cloud type: ") + type);
  }
  // "sftp" reaches its constructor, which wants a way to sign in before it
  // dials; "webdav" builds its backend without a request.
  BackendConfig sftp = endpointConfig("sftp", "sftp.example.com");
  // The host is in the table, so the endpoint check lets it pass and the error comes from the
  // backend's constructor.
  auto noAuth = factory->Create(sftp, "");
  ASSERT_FALSE(noAuth.ok());
  EXPECT_EQ(noAuth.error().message(), "no authentication method provided: need password or private key");
  auto dav = factory->Create(endpointConfig("webdav", "https://dav.example.com/remote.php/dav"), "");
  ASSERT_TRUE(dav.ok()) << dav.error().message();
  EXPECT_EQ((*dav)->Type(), "webdav");
  // The OAuth2 backends build without a request and offer the token
  // hand-back; their tokens never reach the log.
  for (const char* type : {"dropbox", "onedrive", "googledrive"}) {
    // A fresh capture for each type, so a token in the log is charged to the backend that wrote
    // it.
    base::testing::CaptureLog tokens;
    BackendConfig o = endpointConfig(type, "");
    // Both tokens end in the same words, so one count below covers the two.
    o.AccessToken = "at-never-logged";
    o.RefreshToken = "rt-never-logged";
    auto ob = factory->Create(o, "");
    ASSERT_TRUE(ob.ok()) << type << ": " << ob.error().message();
    EXPECT_EQ((*ob)->Type(), type);
    // Create answers the plain Backend; whoever wants to be told of new tokens has to find
    // OAuth2Backend by such a cast, which gives null for a backend without it.
    EXPECT_NE(dynamic_cast<OAuth2Backend*>(ob->get()), nullptr) << type;
    EXPECT_EQ(tokens.Count("never-logged"), 0u);
  }

  base::testing::CaptureLog log;
  BackendConfig cfg = endpointConfig("s3", "https://s3.example.com");
  cfg.Name = "Offsite";
  cfg.Bucket = "bucket";
  cfg.AccessKey = "AKIDEXAMPLE";
  cfg.SecretKey = "very-secret-key";
  // Taken before Create and compared as a whole afterwards, so a change to any compared field of
  // the caller's configuration would show.
  const BackendConfig before = cfg;
  auto b = factory->Create(cfg, "/data/cache/qz/cloud_1");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*b)->Name(), "Offsite");
  EXPECT_EQ(cfg, before) << "the caller's configuration keeps its secrets";
  EXPECT_EQ(log.Count("msg=\"backend created successfully ()\" component=cloud backend=Offsite type=s3"), 1u);
  EXPECT_EQ(log.Count("very-secret-key"), 0u);
  EXPECT_EQ(log.Count("AKIDEXAMPLE"), 0u);
}

TEST(CloudFactory, SecretsAreClearedAndTheProviderTableFollowsTheEnvironment) {
  BackendConfig c;
  // One value goes into all seven secrets. The expected configuration below starts empty and names
  // only the three fields that stay, so a single comparison covers what is wiped and what is kept.
  c.AccessKey = c.SecretKey = c.Password = c.PrivateKey = c.ClientSecret = c.AccessToken = c.RefreshToken = "s";
  c.ClientID = "id";
  c.Username = "u";
  c.TokenExpiry = 99;
  ClearSensitive(&c);
  BackendConfig want;
  want.ClientID = "id";
  want.Username = "u";
  want.TokenExpiry = 99;
  EXPECT_EQ(c, want);

  // Stands in for the process environment: the provider table is built from a lookup function, so
  // no real variable has to be set.
  std::map<std::string, std::string> env = {{"TARNEL_GOOGLE_CLIENT_SECRET", "from-env"},
                                            {"TARNEL_DROPBOX_CLIENT_ID", "dbx-from-env"},
                                            {"TARNEL_ONEDRIVE_CLIENT_ID", ""}};
  // Unset and empty variables both come back as "", so the builder cannot tell them apart and
  // keeps its built-in value for both.
  auto t = buildOAuth2Providers([&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  // Checked before rows are read by name: t["..."] adds an empty row for a name that is missing,
  // which would change the size.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t["googledrive"].ClientSecret, "from-env");
  EXPECT_EQ(t["dropbox"].ClientID, "dbx-from-env");
  EXPECT_EQ(t["onedrive"].ClientID, TARNEL_ONEDRIVE_CLIENT_ID) << "an empty value keeps the built-in one";
  EXPECT_EQ(t["onedrive"].ClientSecret, "");
  EXPECT_EQ(t["dropbox"].ClientSecret, "");
  EXPECT_EQ(t["dropbox"].FixedRedirectPort, 19721);
  EXPECT_TRUE(t["dropbox"].ManualCodeOnly);
  EXPECT_EQ(t["dropbox"].DeviceAuthURL, "");
  EXPECT_EQ(t["onedrive"].TokenURL, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  EXPECT_EQ(t["onedrive"].ExtraParams, (std::map<std::string, std::string>{{"response_mode", "query"}}));
  EXPECT_EQ(t["googledrive"].ExtraParams,
            (std::map<std::string, std::string>{{"access_type", "offline"}, {"prompt", "consent"}}));
  EXPECT_EQ(t["googledrive"].Scope, "https://www.googleapis.com/auth/drive");
  for (const auto& [key, row] : t) {
    // The prefix is tested in each row, as sign-in codes and tokens travel by way of these
    // addresses.
    for (const std::string* u : {&row.AuthURL, &row.TokenURL}) EXPECT_EQ(u->rfind("https://", 0), 0u) << key;
  }
}

TEST(CloudFactory, WebDAVCredentialsOverPlainHTTPAreRefusedBeforeAnyLookup) {
  TableResolver r;
  r.answers = {{"files.example.com", {"93.184.216.34"}}};
  auto factory = NewBackendFactory(FactoryDeps{r.fn(), nullptr});
  ScopedEnv plain("TARNEL_ALLOW_PLAIN_HTTP_WEBDAV", nullptr);
  // The host resolves to a public address, so the endpoint check alone would accept it; the
  // refusal has to come from the plain http rule.
  BackendConfig c = endpointConfig("webdav", "http://files.example.com/dav");
  c.Username = "alice";
  c.Password = "pw";
  // The rule holds with the endpoint check on and with it skipped.
  for (const char* internal : {"", "1"}) {
    ScopedEnv env("TARNEL_ALLOW_INTERNAL_ENDPOINTS", internal);
    auto b = factory->Create(c, "");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(),
              "webdav: plain http:// with credentials is refused for files.example.com (use https://, or set "
              "TARNEL_ALLOW_PLAIN_HTTP_WEBDAV=1)");
  }
  // No lookup in either round: the rule comes before the checked lookup and before the one that is
  // made when the check is skipped.
  EXPECT_EQ(*r.lookups, 0);
  // Without a user name nothing secret travels; with the variable the
  // owner accepted it.
  BackendConfig anonymous = c;
  anonymous.Username.clear();
  EXPECT_TRUE(factory->Create(anonymous, "").ok());
  // Lives to the end of the test, so the last refusal, for localhost, is not due to the plain http
  // rule.
  ScopedEnv allow("TARNEL_ALLOW_PLAIN_HTTP_WEBDAV", "1");
  EXPECT_TRUE(factory->Create(c, "").ok());
  // The endpoint check still applies after the rule.
  BackendConfig internal = c;
  internal.URL = "http://localhost:8080/dav";
  ScopedEnv env("TARNEL_ALLOW_INTERNAL_ENDPOINTS", nullptr);
  auto refused = factory->Create(internal, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "endpoint cannot point to loopback address");
}

}  // namespace
}  // namespace tarnel::cloud
