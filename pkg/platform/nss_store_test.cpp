/*
 * Checks the listing parser on literal text and the store against the real certutil. The parser
 * tests need no tool and run everywhere. The others share a fixture that creates an empty database
 * in a temporary folder and writes two certificate files beside it; they are skipped where
 * /usr/bin/certutil is not executable. Each store is given its folder and program explicitly, so
 * neither $HOME nor $PATH decides which database is touched.
 */
#include "pkg/platform/nss_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

// SetUp writes this to ca1.crt, and the round trip compares the exported text with it, so it must
// stay a certificate that certutil accepts.
constexpr const char* kFixtureCA1 =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhTCCASugAwIBAgIUT/zVL1MvwVsMYWPX/NiGE3XHUYAwCgYIKoZIzj0EAwIw\n"
    "FzEVMBMGA1UEAwwMRml4dHVyZSBDQSAxMCAXDTI2MTIxNTA2MTgwMFoYDzIxMjYx\n"
    "MTIxMDYxODAwWjAXMRUwEwYDVQQDDAxGaXh0dXJlIENBIDEwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAAQ6iUw900N6VKoh7nq79S1K9hNtXcFIycYoRXjBMr0jhUTc\n"
    "MeGQ3r48O9ODjQcusjwOndnXKPxtC1CzW2vnWTBQo1MwUTAdBgNVHQ4EFgQU1RZz\n"
    "hrpNWkl/9uWeezXXLn3cv9swHwYDVR0jBBgwFoAU1RZzhrpNWkl/9uWeezXXLn3c\n"
    "v9swDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiBAFSg0+PlDoy/g\n"
    "TCVEix6lJUh1WufoyGkojH3bGu6gjQIhAJ+BQj/S2ih6t/8DkDlTdB/plALINs02\n"
    "5q6h4frnwq3C\n"
    "-----END CERTIFICATE-----\n";

// A second, different certificate, so the round trip can show that deleting one nickname leaves
// the other entry in place.
constexpr const char* kFixtureCA2 =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhTCCASugAwIBAgIUdZoZs5rD/lcLMIJ0dBnulgT+96cwCgYIKoZIzj0EAwIw\n"
    "FzEVMBMGA1UEAwwMRml4dHVyZSBDQSAyMCAXDTI2MTIxNTA2MTgwMFoYDzIxMjYx\n"
    "MTIxMDYxODAwWjAXMRUwEwYDVQQDDAxGaXh0dXJlIENBIDIwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAARxsQb66jjeu/meyvC9MoGCQq/wtUiBjOq0SKcp1P6HfIms\n"
    "758C30FS6XzIBJGLhEsT1xuDsZLbi24YydJD5grlo1MwUTAdBgNVHQ4EFgQUU9h1\n"
    "9ZMicR44thmvUrMlWQ4DXiEwHwYDVR0jBBgwFoAUU9h19ZMicR44thmvUrMlWQ4D\n"
    "XiEwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAmy1ICeUpAazw\n"
    "ID1M16SfGpqkfskbyuOhNRMl3qEK5MsCIGi6rpOrzX7/uhOWDFnDN1uFVKJONrS9\n"
    "BW73jlQfrp/k\n"
    "-----END CERTIFICATE-----\n";

// The stream closes when the function returns, so the whole text is in the file before certutil
// opens it.
void WriteFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Drops line breaks and blanks from both sides of a comparison, so a different line ending or
// wrapping in the exported PEM does not count as a difference.
std::string StripSpace(std::string s) {
  std::erase_if(s, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  return s;
}

// The rows cover blanks and brackets in a nickname, trailing blanks after the flags, and the
// triple ",,", whose three fields are all empty yet still contain the two commas the parser looks
// for.
TEST(ParseNSSListingTest, ReadsNicknamesWithSpacesAndTrustFlags) {
  const std::string out =
      "\n"
      "Certificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n"
      "\n"
      "Tarnel Backup Local CA (h'x)                                 C,,  \n"
      "my peer                                                      CT,C,C\n"
      "user key                                                     u,u,u\n"
      "no trust                                                     ,,\n";
  EXPECT_EQ(
      ParseNSSListing(out),
      (std::vector<NSSCertEntry>{
          {"Tarnel Backup Local CA (h'x)", "C,,"}, {"my peer", "CT,C,C"}, {"user key", "u,u,u"}, {"no trust", ",,"}}));
  EXPECT_TRUE(ParseNSSListing("").empty());
  // A line whose last word is not a trust triple is not a certificate.
  EXPECT_TRUE(ParseNSSListing("certutil: function failed: SEC_ERROR_BAD_DATABASE\n").empty());
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and an empty database.
class NSSStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (::access("/usr/bin/certutil", X_OK) != 0) GTEST_SKIP() << "certutil not installed";
    db_ = tmp_.path() / "nssdb";
    std::filesystem::create_directories(db_);
    // Calls RunCollect directly because NSSStore refuses to run until cert9.db exists, and this
    // command creates it. The empty password keeps certutil from prompting for one.
    auto res = RunCollect("/usr/bin/certutil", {"certutil", "-N", "-d", "sql:" + db_.string(), "--empty-password"},
                          Environment(), std::chrono::seconds(20));
    ASSERT_TRUE(res.ok() && res->status.Success()) << (res.ok() ? res->output : res.error().message());
    WriteFile(tmp_.path() / "ca1.crt", kFixtureCA1);
    WriteFile(tmp_.path() / "ca2.crt", kFixtureCA2);
  }
  // Leaves the timeout at its default of 8 seconds per run.
  NSSStore Store() { return NSSStore({.dbDir = db_.string(), .certutil = "/usr/bin/certutil"}); }

  base::testing::TempDir tmp_;
  std::filesystem::path db_;
};

// The steps build on each other: the list is empty, then holds two entries, then only the one that
// was not deleted.
TEST_F(NSSStoreTest, AddListExportDeleteRoundTrip) {
  NSSStore store = Store();
  ASSERT_TRUE(store.Available().ok()) << store.Available().message();
  // An empty database is a successful listing with no entries, not an error.
  auto empty = store.List();
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(store.Add("Fixture CA 1", "C,,", (tmp_.path() / "ca1.crt").string()).ok());
  ASSERT_TRUE(store.Add("second one", "CT,C,C", (tmp_.path() / "ca2.crt").string()).ok());
  auto list = store.List();
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Compared without regard to order, as the store passes on the order in which certutil prints
  // its rows.
  EXPECT_THAT(*list, ::testing::UnorderedElementsAre(NSSCertEntry{"Fixture CA 1", "C,,"},
                                                     NSSCertEntry{"second one", "CT,C,C"}));

  auto pem = store.ExportPEM("Fixture CA 1");
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(StripSpace(*pem), StripSpace(kFixtureCA1));

  ASSERT_TRUE(store.Delete("Fixture CA 1").ok());
  list = store.List();
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list, ::testing::ElementsAre(NSSCertEntry{"second one", "CT,C,C"}));
}

// Follows a non-zero exit through Run, whose message is "certutil: ", the tool's output, then the
// exit status. Finding the nickname in it shows that the tool's own text was kept.
TEST_F(NSSStoreTest, FailuresCarryTheToolsMessage) {
  NSSStore store = Store();
  auto del = store.Delete("never added");
  ASSERT_FALSE(del.ok());
  EXPECT_THAT(del.message(), HasSubstr("certutil: "));
  EXPECT_THAT(del.message(), HasSubstr("never added"));
  EXPECT_THAT(del.message(), HasSubstr("exit status"));

  // SetUp never writes missing.crt, so certutil has no file to read.
  auto add = store.Add("x", "C,,", (tmp_.path() / "missing.crt").string());
  ASSERT_FALSE(add.ok());
  EXPECT_THAT(add.message(), HasSubstr("certutil: "));
}

TEST_F(NSSStoreTest, AbsentDatabaseOrToolIsUnavailable) {
  // The tool is real and only the folder is absent, so the refusal must come from the database
  // check.
  NSSStore noDB({.dbDir = (tmp_.path() / "nowhere").string(), .certutil = "/usr/bin/certutil"});
  auto st = noDB.Available();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrNSSUnavailable));
  // Operations refuse without starting certutil on a folder it would create.
  EXPECT_TRUE(base::Is(noDB.List().error(), ErrNSSUnavailable));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "nowhere"));

  // The reverse case: the database exists but the program path does not. A non-empty path also
  // keeps the constructor from searching $PATH.
  NSSStore noTool({.dbDir = db_.string(), .certutil = (tmp_.path() / "certutil").string()});
  ASSERT_FALSE(noTool.Available().ok());
  EXPECT_THAT(noTool.Available().message(), HasSubstr("certutil not found"));
}

}  // namespace
}  // namespace platform
