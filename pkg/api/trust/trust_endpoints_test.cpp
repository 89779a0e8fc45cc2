// The restart endpoint's limits and answers, the CA download, the trust
// status without TLS and the check of extra certificate names.
#include "pkg/api/trust/trust_endpoints.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/api/testing/server_test_util.h"
#include "pkg/infra/certs/certs.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;
using testing::Local;
using testing::Remote;
using testing::ServerFixture;

class RestartEndpoints : public ServerFixture {
 protected:
  void SetUp() override { Build(); }
  void TearDown() override {
    // The procedure is global to the process, and a test may install a lambda that refers to its
    // local variables. It has to be removed before the next test runs.
    SetRestarter(nullptr);
    ServerFixture::TearDown();
  }
  // Calls one endpoint of the family directly (no withAuth in front).
  template <class M>
  Answer Run(M method, http::Request r) {
    TrustDeps d;
    d.server = srv.get();
    d.restarts = srv.get();
    // The family is built on the first call and reused, with settings left absent, so the
    // extra-name endpoint would have no store here.
    if (!family) family = std::make_shared<TrustEndpoints>(d);
    http::RecordingWriter w;
    ((*family).*method)(w, r);
    Answer a;
    a.status = w.status();
    a.body = w.body();
    a.header = w.sent_header();
    // A body that is not JSON, such as the downloaded certificate, simply leaves json at its
    // default.
    if (auto j = base::JsonParse(a.body); j.ok()) a.json = *j;
    return a;
  }
  std::shared_ptr<TrustEndpoints> family;
};

TEST_F(RestartEndpoints, ThreeRequestsPerMinuteAndAddress) {
  std::atomic<int> calls{0};
  SetRestarter([&] {
    ++calls;
    return base::OkStatus();
  });
  for (int i = 0; i < 3; ++i) {
    Answer a = Run(&TrustEndpoints::Restart, Remote("POST", "/api/v1/settings/restart"));
    EXPECT_EQ(a.status, 200) << i;
    // The exact text also fixes the order of the fields. The false value requires that
    // TARNEL_CHILD is not "1" in the environment of the test run.
    EXPECT_EQ(a.json.dump(), R"({"restarting":true,"under_watchdog":false})") << a.body;
  }
  Answer fourth = Run(&TrustEndpoints::Restart, Remote("POST", "/api/v1/settings/restart"));
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(ErrorCode(fourth), "rate_limited");
  // The fourth request was refused before it reached the procedure.
  EXPECT_EQ(calls.load(), 3);
  // Another address has its own window.
  EXPECT_EQ(Run(&TrustEndpoints::Restart, Remote("POST", "/x", "", "198.51.100.9")).status, 200);
  // The window is fixed from its first request: still refused within it,
  // answered again after it.
  clock->Advance(std::chrono::seconds(59));
  // This refused request must not start a new window: two seconds later, 61 s after the first
  // request, the address is served again.
  EXPECT_EQ(Run(&TrustEndpoints::Restart, Remote("POST", "/x")).status, 429);
  clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(Run(&TrustEndpoints::Restart, Remote("POST", "/x")).status, 200);
  // Three calls from the first address, one from the second and one after the window ended; the
  // two refused requests add nothing.
  EXPECT_EQ(calls.load(), 5);
}

TEST_F(RestartEndpoints, RefusedRestartAndWrongMethod) {
  SetRestarter([] { return base::Error("restart: resolve executable: gone"); });
  Answer a = Run(&TrustEndpoints::Restart, Local("POST", "/api/v1/settings/restart"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(ErrorCode(a), "restart_failed");
  SetRestarter(nullptr);
  // Having no procedure installed gives the same status as a procedure that refuses. This is only
  // the second POST from the address, so the rate limit does not interfere.
  EXPECT_EQ(Run(&TrustEndpoints::Restart, Local("POST", "/api/v1/settings/restart")).status, 500);
  Answer get = Run(&TrustEndpoints::Restart, Local("GET", "/api/v1/settings/restart"));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.json["error"]["message"], "Use POST");
}

TEST_F(RestartEndpoints, CACertificateDownloadAndTrustStatus) {
  // Without TLS.
  Answer none = Run(&TrustEndpoints::CACert, Remote("GET", "/api/v1/settings/ca-cert"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(ErrorCode(none), "tls_not_enabled");
  Answer status = Run(&TrustEndpoints::CATrustStatus, Local("GET", "/api/v1/settings/ca-trust-status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json.dump(), R"({"trusted":false,"platform":"linux","enabled":false})");
  // Importing the CA is tried only while TLS is off, so the test never changes the trust store of
  // the user running it.
  EXPECT_EQ(ErrorCode(Run(&TrustEndpoints::TrustCA, Local("POST", "/api/v1/settings/trust-ca"))), "tls_not_enabled");

  // With the local CA: the file under its download name, no caching.
  base::testing::TempDir certs;
  auto cert = certs::EnsureLocalCert(certs.path().string(), {});
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  // The family made by the earlier calls is reused, which shows that the endpoints ask the server
  // for its TLS state on each request and do not remember it.
  srv->SetTLS(cert->certFile, cert->keyFile);
  Answer a = Run(&TrustEndpoints::CACert, Remote("GET", "/api/v1/settings/ca-cert"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, base::testing::ReadFileText(certs.path() / "ca.crt"));
  EXPECT_EQ(a.header.Get("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"tarnel-backup-ca.crt\"");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Run(&TrustEndpoints::CACert, Remote("POST", "/api/v1/settings/ca-cert")).status, 405);
  // With TLS still on and only the CA file gone, the error must change to ca_not_found; this also
  // shows that the file is read anew for each download.
  std::filesystem::remove(certs.path() / "ca.crt");
  EXPECT_EQ(ErrorCode(Run(&TrustEndpoints::CACert, Remote("GET", "/api/v1/settings/ca-cert"))), "ca_not_found");
}

TEST(ExtraSANs, Validation) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The lengths 253 and 254 stand on either side of the limit. "::1" can pass only as an address,
  // and the name with bytes C3 A4 fails because only ASCII letters count.
  const Case cases[] = {
      {"::1", true},
      {"192.168.1.20", true},
      {"nas-01.home.lan", true},
      {"a..b", true},
      {"-nas", false},
      {"nas.", false},
      {".nas", false},
      {"nas-", false},
      {"my_nas", false},
      {"n\xc3\xa4s", false},
      {"", false},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"nas local", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidSAN(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace tarnel::api
