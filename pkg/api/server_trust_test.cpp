/*
 * Checks what a server built by the fixture reports about its TLS state and whether trust
 * propagation starts, first without a certificate, then with one generated into a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/api/testing/server_test_util.h"
#include "pkg/infra/certs/certs.h"

namespace tarnel::api {
namespace {

class ServerTrustTest : public testing::ServerFixture {};

TEST_F(ServerTrustTest, WithoutTLSOnlyThePlatformIsReportedAndNoPropagationStarts) {
  Build();
  certs::TLSStatus st = srv->TLSInfo();
  EXPECT_FALSE(st.Enabled);
  EXPECT_EQ(st.Platform, "linux");
  EXPECT_TRUE(st.SANs.empty());
  EXPECT_FALSE(srv->StartTrustPropagation(base::Context::Background()));
}

TEST_F(ServerTrustTest, WithTLSTheCertificateIsDescribedAndTheSwitchIsHonoured) {
  Build();
  base::testing::TempDir certs("api-server-certs");
  // The local variable does not hide the namespace of the same name: lookup before "::" ignores
  // variables, while certs.path() finds the directory.
  auto cert = certs::EnsureLocalCert(certs.path().string(), {});
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  srv->SetTLS(cert->certFile, cert->keyFile);

  certs::TLSStatus st = srv->TLSInfo();
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.Platform, "linux");
  EXPECT_GT(st.CertExpiry, 0);
  EXPECT_GT(st.DaysToExpiry, 0);
  EXPECT_FALSE(st.SANs.empty());

  ::setenv("TARNEL_AUTO_TRUST_PROPAGATION", "off", 1);
  // The variable is process-wide, so it is unset again before the call below that expects a start.
  EXPECT_FALSE(srv->StartTrustPropagation(base::Context::Background()));
  ::unsetenv("TARNEL_AUTO_TRUST_PROPAGATION");
  // Switched on, the task starts and ends with its context; without a peer
  // service it only waits.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(srv->StartTrustPropagation(ctx));
  cancel();
}

}  // namespace
}  // namespace tarnel::api
