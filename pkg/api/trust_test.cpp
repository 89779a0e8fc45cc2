/*
 * Tests the TLS status report and the handling of the server's local CA in a user's NSS
 * certificate store. Certificates are made with OpenSSL as needed, so names and validity times fit
 * each case. Status tests fill an inputs struct with temporary files and a fixed time and check
 * the report built from it. Store tests create a fresh database and a current ca.crt, run the
 * trust, check and cleanup functions through the real certutil, and compare what is left by
 * fingerprint. They are skipped where certutil is not installed.
 */
#include "pkg/api/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "pkg/base/json.h"
#include "pkg/base/testing.h"

namespace tarnel::api {
namespace {

using ::testing::HasSubstr;

// A self-signed certificate with the given common name, valid from
// notBefore for the given seconds, with optional IP and DNS names.
std::string MakeCert(const std::string& cn, int64_t notBefore, int64_t seconds,
                     const std::vector<std::string>& sans = {}) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions need.
  X509_set_version(x, 2);
  // Gives each certificate of the process its own serial number. NSS tells certificates apart by
  // issuer and serial, so two with the same name and serial would clash in the store.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(notBefore + seconds));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, bc, -1);
  // X509_add_ext stores a copy, so the extension made here must be freed separately.
  X509_EXTENSION_free(bc);
  if (!sans.empty()) {
    std::string list;
    for (const auto& s : sans) {
      if (!list.empty()) list += ",";
      list += (s.find_first_not_of("0123456789.:abcdef") == std::string::npos ? "IP:" : "DNS:") + s;
    }
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, list.c_str());
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text must be copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// Replaces an existing file. The stream closes at the end of the function, so the content is
// written out before the caller goes on.
void WriteFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

int64_t NowUnix() { return static_cast<int64_t>(::time(nullptr)); }

// A key path alone does not count as TLS being on. The JSON then holds just the two flags and the
// platform, without expiry or name lists.
TEST(TLSStatusTest, OffGivesOnlyThePlatform) {
  TLSStatusInputs in;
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
  // The validity starts 10 s ago and lasts 36 h and 10 s, so it ends exactly 36 h after now. That
  // is 1.5 days, reported as 1.
  WriteFile(dir.path() / "server.crt", MakeCert("server", now - 10, 36 * 3600 + 10, {"127.0.0.1", "localhost"}));
  std::string seenDir;
  TLSStatusInputs in;
  in.certFile = (dir.path() / "custom.crt").string();
  in.keyFile = (dir.path() / "server.key").string();
  // Notes the folder it was asked about, to show that the check gets the folder of the configured
  // file and not the file itself.
  in.caTrusted = [&](const std::string& d) {
    seenDir = d;
    return true;
  };
  in.customSANs = [] { return std::vector<std::string>{"nas.local"}; };
  in.detectedSANs = {"192.168.1.5"};
  // The status counts from this time and not from the system clock, so a slow run cannot change
  // the number of days.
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
  // Valid for 64 h from 100 h ago, so it ended 36 h before now. The -1.5 days are cut towards zero
  // and give -1, not -2.
  WriteFile(dir.path() / "server.crt", MakeCert("server", now - 100 * 3600, 64 * 3600));
  TLSStatusInputs in;
  in.certFile = (dir.path() / "server.crt").string();
  in.keyFile = "k";
  in.now = base::Time::FromUnix(now);
  TLSStatus s = BuildTLSStatus(in);
  EXPECT_EQ(s.DaysToExpiry, -1);  // expired 36 h ago

  // With no certificate to read, TLS still counts as enabled because a path is configured. The
  // expiry fields and the certificate's own names are absent from the JSON, while the detected
  // address stays.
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

// The user's store on a temporary NSS database, with the real certutil.
class CAStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test meets a
    // missing database.
    if (::access("/usr/bin/certutil", X_OK) != 0) GTEST_SKIP() << "certutil not installed";
    db_ = tmp_.path() / "nssdb";
    certs_ = tmp_.path() / "certs";
    std::filesystem::create_directories(db_);
    std::filesystem::create_directories(certs_);
    auto res =
        platform::RunCollect("/usr/bin/certutil", {"certutil", "-N", "-d", "sql:" + db_.string(), "--empty-password"},
                             platform::Environment(), std::chrono::seconds(20));
    ASSERT_TRUE(res.ok() && res->status.Success());
    // The spaces, brackets and apostrophe in the name would show up an argument that is split or
    // quoted wrongly on its way to certutil.
    current_ = MakeCert("Tarnel Backup Local CA (it's-me)", NowUnix() - 60, 86400);
    WriteFile(certs_ / "ca.crt", current_);
  }
  // Makes a new store object at each call; the state that lasts between calls is in the database
  // on disk. The certutil path can be replaced to imitate a failing tool.
  platform::NSSStore Store(const std::string& certutil = "/usr/bin/certutil") {
    platform::NSSStoreOptions o;
    o.dbDir = db_.string();
    o.certutil = certutil;
    return platform::NSSStore(o);
  }
  // Puts a certificate straight into the database, without the functions under test. The default
  // "C,," marks it as a trusted CA for TLS servers, and the counter gives each certificate its own
  // file.
  void AddToDB(const std::string& nick, const std::string& pem, const std::string& trust = "C,,") {
    static int n = 0;
    auto f = tmp_.path() / ("extra" + std::to_string(n++) + ".crt");
    WriteFile(f, pem);
    ASSERT_TRUE(Store().Add(nick, trust, f.string()).ok());
  }
  // Gives the sorted fingerprints of the certificates it can export, so tests can compare contents
  // without regard to the store's order.
  std::vector<std::string> Fingerprints() {
    std::vector<std::string> out;
    auto list = Store().List();
    if (!list.ok()) return out;
    std::set<std::string> seen;
    for (const auto& e : *list) {
      // Certificates with the same subject share a nickname, and one export can hold several of
      // them. Each nickname is therefore exported once, or its certificates would be counted
      // twice.
      if (!seen.insert(e.nickname).second) continue;
      auto pem = Store().ExportPEM(e.nickname);
      if (!pem.ok()) continue;
      std::string text = *pem;
      size_t pos = 0;
      while ((pos = text.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos) {
        size_t end = text.find("-----END CERTIFICATE-----", pos);
        // 25 is the length of the END line, so the cut piece is one complete PEM block.
        auto fp = sha1Fingerprint(text.substr(pos, end + 25 - pos));
        if (fp.ok()) out.push_back(*fp);
        pos = end;
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  base::testing::TempDir tmp_;
  std::filesystem::path db_, certs_;
  std::string current_;
};

// Checks before, after and after a second call, so the change in trust comes from TrustLocalCA and
// repeating it is harmless.
TEST_F(CAStoreTest, TrustInstallsOnceAndIsSeenAsTrusted) {
  EXPECT_FALSE(IsCATrusted(certs_.string(), Store()));
  ASSERT_TRUE(TrustLocalCA(certs_.string(), Store()).ok());
  EXPECT_TRUE(IsCATrusted(certs_.string(), Store()));
  auto list = Store().List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The nickname is the CA's common name, quote included, given as one
  // argument.
  EXPECT_EQ((*list)[0].nickname, "Tarnel Backup Local CA (it's-me)");
  EXPECT_EQ((*list)[0].trust, "C,,");

  // Already trusted: nothing is added a second time.
  ASSERT_TRUE(TrustLocalCA(certs_.string(), Store()).ok());
  EXPECT_EQ(Store().List()->size(), 1u);
}

TEST_F(CAStoreTest, ACertificateWithoutServerTrustDoesNotCount) {
  // The right certificate under the right name, but with empty trust flags: being present in the
  // store is not enough.
  AddToDB("Tarnel Backup Local CA (it's-me)", current_, ",,");
  EXPECT_FALSE(IsCATrusted(certs_.string(), Store()));
}

// Two old CAs must go: one with the current subject and one with the plain name without the part
// in brackets. They sit under other nicknames, so the match cannot rest on the nickname.
TEST_F(CAStoreTest, StaleCAsOfThisServerAreRemovedOthersKept) {
  const std::string sameSubjectOld = MakeCert("Tarnel Backup Local CA (it's-me)", NowUnix() - 600, 86400);
  const std::string legacy = MakeCert("Tarnel Backup Local CA", NowUnix() - 600, 86400);
  const std::string unrelated = MakeCert("Somebody Else CA", NowUnix() - 600, 86400);
  AddToDB("old same subject", sameSubjectOld);
  AddToDB("legacy", legacy);
  AddToDB("unrelated", unrelated);

  auto res = CleanOldCAs(certs_.string(), Store());
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->removed, 2);
  EXPECT_EQ(res->blocked, 0);
  // The current CA has not been installed yet, so the unrelated one is all that may be left.
  EXPECT_EQ(Fingerprints(), std::vector<std::string>{*sha1Fingerprint(unrelated)});

  ASSERT_TRUE(TrustLocalCA(certs_.string(), Store()).ok());
  std::vector<std::string> want = {*sha1Fingerprint(unrelated), *sha1Fingerprint(current_)};
  // Fingerprints() returns a sorted list, so the expected one must be sorted as well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Fingerprints(), want);
}

TEST_F(CAStoreTest, CleanupKeepsTheCurrentCAFiledWithAnOldOne) {
  // Both share a subject, so NSS files them under one nickname and a
  // delete may take either one first.
  ASSERT_TRUE(TrustLocalCA(certs_.string(), Store()).ok());
  AddToDB("Tarnel Backup Local CA (it's-me)", MakeCert("Tarnel Backup Local CA (it's-me)", NowUnix() - 900, 86400));
  auto res = CleanOldCAs(certs_.string(), Store());
  ASSERT_TRUE(res.ok()) << res.error().message();
  // Two certificates share the nickname, yet the result counts just the old one. The checks after
  // it want the current CA still there and still trusted for servers.
  EXPECT_EQ(res->removed, 1);
  EXPECT_EQ(Fingerprints(), std::vector<std::string>{*sha1Fingerprint(current_)});
  EXPECT_TRUE(IsCATrusted(certs_.string(), Store()));
}

TEST_F(CAStoreTest, UndeletableStaleCAIsBlockedAndLogged) {
  AddToDB("legacy", MakeCert("Tarnel Backup Local CA", NowUnix() - 600, 86400));
  // A certutil that refuses every deletion, as a store the user cannot
  // change would.
  auto wrapper = tmp_.path() / "certutil";
  // The script looks through its arguments for -D and fails with an error text if it finds it.
  // Other calls go on to the real certutil, so listing and adding still work.
  WriteFile(wrapper,
            "#!/bin/sh\n"
            "for a in \"$@\"; do [ \"$a\" = -D ] && { echo 'SEC_ERROR_READ_ONLY' >&2; exit 1; }; done\n"
            "exec /usr/bin/certutil \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  base::testing::CaptureLog logs;
  // A stale CA that cannot be deleted does not make the installation fail; it leads to a log line
  // with the number blocked.
  ASSERT_TRUE(TrustLocalCA(certs_.string(), Store(wrapper.string())).ok());
  EXPECT_EQ(logs.Count("Stale Tarnel CAs remain"), 1u);
  EXPECT_EQ(logs.Count("blocked=1"), 1u);
  // The stale CA is still in the store, so a direct cleanup finds it again and reports it as
  // blocked, not as removed.
  auto res = CleanOldCAs(certs_.string(), Store(wrapper.string()));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->removed, 0);
  EXPECT_EQ(res->blocked, 1);
}

// Covers three failures in turn: no ca.crt, no database, and a ca.crt that cannot be parsed. In
// the first two, IsCATrusted answers false instead of reporting an error.
TEST_F(CAStoreTest, MissingCAOrStoreGivesClearErrors) {
  base::testing::TempDir noCA;
  auto st = TrustLocalCA(noCA.path().string(), Store());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("CA cert not found at " + (noCA.path() / "ca.crt").string()));
  EXPECT_FALSE(IsCATrusted(noCA.path().string(), Store()));

  platform::NSSStoreOptions o;
  o.dbDir = (tmp_.path() / "no-db").string();
  o.certutil = "/usr/bin/certutil";
  platform::NSSStore absent(o);
  st = TrustLocalCA(certs_.string(), absent);
  ASSERT_FALSE(st.ok());
  // Callers can tell an unavailable store from other failures by the kind of error, while the
  // message still names the database folder.
  EXPECT_TRUE(base::Is(st.error(), platform::ErrNSSUnavailable));
  EXPECT_THAT(st.message(), HasSubstr("no-db"));
  EXPECT_FALSE(IsCATrusted(certs_.string(), absent));

  // The file now exists, so the failure moves on from "not found" to the parsing step.
  WriteFile(noCA.path() / "ca.crt", "not a certificate");
  auto clean = CleanOldCAs(noCA.path().string(), Store());
  ASSERT_FALSE(clean.ok());
  EXPECT_EQ(clean.error().message(), "parse CA cert PEM failed");
}

}  // namespace
}  // namespace tarnel::api
