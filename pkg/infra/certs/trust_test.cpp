/*
 * Checks the TLS status built from certificate files in temporary folders, without touching an NSS
 * database. Each case fills a TLSStatusInputs, passes it to BuildTLSStatus and compares the fields
 * or the JSON made from them. The trust answer and custom names come from lambdas, and the time is
 * handed in, so the day counts do not depend on how long a test runs.
 */
#include "pkg/infra/certs/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/certs/testing/trust_test_util.h"

namespace tarnel::certs {
namespace {

using testing::MakeCert;
using testing::NowUnix;
using testing::WriteFile;

TEST(TLSStatusTest, OffGivesOnlyThePlatform) {
  TLSStatusInputs in;
  // A key without a certificate file is not enough to count as enabled.
  in.keyFile = "/x/server.key";
  TLSStatus s = BuildTLSStatus(in);
  TLSStatus want;
  want.Platform = "linux";
  EXPECT_EQ(s, want);
  EXPECT_EQ(base::JsonEncode(ToJson(s)), R"({"enabled":false,"ca_trusted":false,"platform":"linux"})");
}

TEST(TLSStatusTest, ReadsServerCertNextToTheConfiguredFile) {
  base::testing::TempDir dir;
  const int64_t now = NowUnix();
  // The configured file is not server.crt; the status reads server.crt of
  // the same folder.
  WriteFile(dir.path() / "custom.crt", MakeCert("other", now - 10, 3600));
  // Validity starts 10 seconds before now and lasts 36 hours and 10 seconds, so it ends exactly 36
  // hours after now, which is 1 whole day.
  WriteFile(dir.path() / "server.crt", MakeCert("server", now - 10, 36 * 3600 + 10, {"127.0.0.1", "localhost"}));
  std::string seenDir;
  TLSStatusInputs in;
  in.certFile = (dir.path() / "custom.crt").string();
  in.keyFile = (dir.path() / "server.key").string();
  in.caTrusted = [&](const std::string& d) {
    seenDir = d;
    return true;
  };
  in.customSANs = [] { return std::vector<std::string>{"nas.local"}; };
  in.detectedSANs = {"192.168.1.5"};
  in.now = base::Time::FromUnix(now);
  TLSStatus s = BuildTLSStatus(in);
  EXPECT_EQ(seenDir, dir.path().string());
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.CATrusted);
  EXPECT_EQ(s.CertExpiry, now + 36 * 3600);
  EXPECT_EQ(s.DaysToExpiry, 1);
  EXPECT_EQ(s.SANs, (std::vector<std::string>{"127.0.0.1", "localhost"}));
  EXPECT_EQ(s.CustomSANs, (std::vector<std::string>{"nas.local"}));
  EXPECT_EQ(s.DetectedSANs, (std::vector<std::string>{"192.168.1.5"}));
  EXPECT_EQ(s.Platform, "linux");
}

TEST(TLSStatusTest, ExpiredCertificateCountsDaysBackwardAndMissingCertLeavesExpiryOut) {
  base::testing::TempDir dir;
  const int64_t now = NowUnix();
  // Started 100 hours ago and lasted 64, so it ended 36 hours ago.
  WriteFile(dir.path() / "server.crt", MakeCert("server", now - 100 * 3600, 64 * 3600));
  TLSStatusInputs in;
  in.certFile = (dir.path() / "server.crt").string();
  in.keyFile = "k";
  in.now = base::Time::FromUnix(now);
  TLSStatus s = BuildTLSStatus(in);
  EXPECT_EQ(s.DaysToExpiry, -1);  // expired 36 h ago

  // The configured path points into an empty folder: TLS still counts as enabled, but no expiry or
  // SANs can be read.
  base::testing::TempDir empty;
  TLSStatusInputs in2;
  in2.certFile = (empty.path() / "server.crt").string();
  in2.keyFile = "k";
  in2.caTrusted = [](const std::string&) { return false; };
  in2.detectedSANs = {"10.0.0.2"};
  in2.now = base::Time::FromUnix(now);
  TLSStatus m = BuildTLSStatus(in2);
  EXPECT_TRUE(m.Enabled);
  EXPECT_EQ(m.CertExpiry, 0);
  EXPECT_TRUE(m.SANs.empty());
  EXPECT_EQ(base::JsonEncode(ToJson(m)),
            R"({"enabled":true,"ca_trusted":false,"detected_sans":["10.0.0.2"],"platform":"linux"})");
}

}  // namespace
}  // namespace tarnel::certs
