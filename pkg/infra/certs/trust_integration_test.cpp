// The local CA against a temporary NSS database with the real certutil.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/certs/testing/trust_test_util.h"
#include "pkg/infra/certs/trust.h"

namespace tarnel::certs {
namespace {

using ::testing::HasSubstr;
using testing::MakeCert;
using testing::NowUnix;
using testing::WriteFile;

// The user's store on a temporary NSS database, with the real certutil.
class CAStoreTest : public ::testing::Test {
 protected:
  // Each test starts with an empty NSS database and a folder whose ca.crt holds current_, which is
  // not yet in the database. Without certutil the tests are skipped, not failed.
  void SetUp() override {
    if (::access("/usr/bin/certutil", X_OK) != 0) GTEST_SKIP() << "certutil not installed";
    db_ = tmp_.path() / "nssdb";
    certs_ = tmp_.path() / "certs";
    std::filesystem::create_directories(db_);
    std::filesystem::create_directories(certs_);
    // The empty password lets the later certutil calls change the database without a prompt.
    auto res =
        platform::RunCollect("/usr/bin/certutil", {"certutil", "-N", "-d", "sql:" + db_.string(), "--empty-password"},
                             platform::Environment(), std::chrono::minutes(2));
    ASSERT_TRUE(res.ok() && res->status.Success());
    // The quote and parentheses would break a command line put together for a shell, so this name
    // shows that nicknames travel as plain arguments.
    current_ = MakeCert("Tarnel Backup Local CA (it's-me)", NowUnix() - 60, 86400);
    WriteFile(certs_ / "ca.crt", current_);
  }
  // Each call builds a new store on the same database, so what one step sees of another has passed
  // through the database. The argument lets a test put its own program in place of certutil.
  platform::NSSStore Store(const std::string& certutil = "/usr/bin/certutil") {
    platform::NSSStoreOptions o;
    o.dbDir = db_.string();
    o.certutil = certutil;
    // certutil runs slowly on a loaded machine; one killed at the store's
    // usual limit would fail the step and may leave the database unreadable
    // for the next run. The limit itself is not what these tests are about.
    o.timeout = std::chrono::minutes(2);
    return platform::NSSStore(o);
  }
  void AddToDB(const std::string& nick, const std::string& pem, const std::string& trust = "C,,") {
    // The counter gives each added certificate its own file, so a later call does not overwrite an
    // earlier one.
    static int n = 0;
    auto f = tmp_.path() / ("extra" + std::to_string(n++) + ".crt");
    WriteFile(f, pem);
    ASSERT_TRUE(Store().Add(nick, trust, f.string()).ok());
  }
  // Reads back the thumbprint of every certificate that can be exported, sorted so that tests can
  // compare whole lists regardless of the database's order. A failed listing gives an empty list.
  std::vector<std::string> Fingerprints() {
    std::vector<std::string> out;
    auto list = Store().List();
    if (!list.ok()) return out;
    std::set<std::string> seen;
    for (const auto& e : *list) {
      if (!seen.insert(e.nickname).second) continue;
      auto pem = Store().ExportPEM(e.nickname);
      if (!pem.ok()) continue;
      std::string text = *pem;
      size_t pos = 0;
      while ((pos = text.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos) {
        size_t end = text.find("-----END CERTIFICATE-----", pos);
        // sha1Fingerprint reads only the first block of a text, so each block is cut out and
        // passed alone. The 25 is the length of the END line, which has to be part of the cut.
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

// Goes through the whole path: not trusted, installed, trusted, and then a second install that
// changes nothing.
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
  // The thumbprint matches but the SSL part of ",," is empty, so only the flags can make the check
  // fail.
  AddToDB("Tarnel Backup Local CA (it's-me)", current_, ",,");
  EXPECT_FALSE(IsCATrusted(certs_.string(), Store()));
}

// The nicknames here match no common name, which shows that targets are chosen by subject and
// thumbprint.
TEST_F(CAStoreTest, StaleCAsOfThisServerAreRemovedOthersKept) {
  const std::string sameSubjectOld = MakeCert("Tarnel Backup Local CA (it's-me)", NowUnix() - 600, 86400);
  const std::string legacy = MakeCert("Tarnel Backup Local CA", NowUnix() - 600, 86400);
  const std::string unrelated = MakeCert("Somebody Else CA", NowUnix() - 600, 86400);
  AddToDB("old same subject", sameSubjectOld);
  AddToDB("legacy", legacy);
  AddToDB("unrelated", unrelated);

  auto res = CleanOldCAs(certs_.string(), Store());
  ASSERT_TRUE(res.ok()) << res.error().message();
  // Two go: the one with the current subject but another thumbprint, and the one with the legacy
  // subject. The current CA is not in the database yet, so only the unrelated one is left.
  EXPECT_EQ(res->removed, 2);
  EXPECT_EQ(res->blocked, 0);
  EXPECT_EQ(Fingerprints(), std::vector<std::string>{*sha1Fingerprint(unrelated)});

  ASSERT_TRUE(TrustLocalCA(certs_.string(), Store()).ok());
  std::vector<std::string> want = {*sha1Fingerprint(unrelated), *sha1Fingerprint(current_)};
  // Keys are new on every run, so the order of the thumbprints is not known beforehand and both
  // sides are sorted.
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
  // The current CA does not count as removed even if a delete took it and it was added again, so
  // the result is 1 in either order of deletion.
  EXPECT_EQ(res->removed, 1);
  EXPECT_EQ(Fingerprints(), std::vector<std::string>{*sha1Fingerprint(current_)});
  EXPECT_TRUE(IsCATrusted(certs_.string(), Store()));
}

TEST_F(CAStoreTest, UndeletableStaleCAIsBlockedAndLogged) {
  AddToDB("legacy", MakeCert("Tarnel Backup Local CA", NowUnix() - 600, 86400));
  // A certutil that refuses every deletion, as a store the user cannot
  // change would.
  auto wrapper = tmp_.path() / "certutil";
  // The script fails only when one of its arguments is -D and hands everything else to the real
  // certutil, so listing, exporting and adding still work.
  WriteFile(wrapper,
            "#!/bin/sh\n"
            "for a in \"$@\"; do [ \"$a\" = -D ] && { echo 'SEC_ERROR_READ_ONLY' >&2; exit 1; }; done\n"
            "exec /usr/bin/certutil \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  base::testing::CaptureLog logs;
  // A stale CA that cannot be removed does not stop the install: the current one is added and the
  // call succeeds with a warning.
  ASSERT_TRUE(TrustLocalCA(certs_.string(), Store(wrapper.string())).ok());
  EXPECT_EQ(logs.Count("Stale Tarnel CAs remain"), 1u);
  EXPECT_EQ(logs.Count("blocked=1"), 1u);
  auto res = CleanOldCAs(certs_.string(), Store(wrapper.string()));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->removed, 0);
  // The legacy CA is still there after the first run, so a second clean-up finds it and reports it
  // as blocked again.
  EXPECT_EQ(res->blocked, 1);
}

// Covers three separate failures: no ca.crt, no database, and a ca.crt without a PEM block.
TEST_F(CAStoreTest, MissingCAOrStoreGivesClearErrors) {
  base::testing::TempDir noCA;
  auto st = TrustLocalCA(noCA.path().string(), Store());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("CA cert not found at " + (noCA.path() / "ca.crt").string()));
  EXPECT_FALSE(IsCATrusted(noCA.path().string(), Store()));

  platform::NSSStoreOptions o;
  // This folder is never created. The CA file does exist in this step, so TrustLocalCA gets past
  // reading it and fails on the store.
  o.dbDir = (tmp_.path() / "no-db").string();
  o.certutil = "/usr/bin/certutil";
  platform::NSSStore absent(o);
  st = TrustLocalCA(certs_.string(), absent);
  ASSERT_FALSE(st.ok());
  // The cause is still found through the wrapped message, so callers can test for it without
  // comparing text.
  EXPECT_TRUE(base::Is(st.error(), platform::ErrNSSUnavailable));
  EXPECT_THAT(st.message(), HasSubstr("no-db"));
  EXPECT_FALSE(IsCATrusted(certs_.string(), absent));

  // The file can now be read, so the error comes from parsing, before the store is listed.
  WriteFile(noCA.path() / "ca.crt", "not a certificate");
  auto clean = CleanOldCAs(noCA.path().string(), Store());
  ASSERT_FALSE(clean.ok());
  EXPECT_EQ(clean.error().message(), "parse CA cert PEM failed");
}

}  // namespace
}  // namespace tarnel::certs
