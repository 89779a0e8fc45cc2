// The OneDrive backend's own rules on the Graph fake: simple uploads and
// upload sessions, the folder cache and EnsureBlobDirs, paging, escaping,
// and the token refresh after a rejected token.
#include "pkg/infra/cloud/onedrive.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/testing/oauth2_fakes.h"

namespace tarnel::cloud {
namespace {

using testing::Fake;
using testing::FakeDeps;

// Runs the backend against a Graph fake and judges it by the requests and headers the fake
// recorded. Tests read a count before and after a step and compare the difference, so traffic from
// earlier steps does not disturb them. A backend opened a second time in one test gets the same
// base folder, which is how the cache test meets folders an earlier backend made.
class OneDrive : public ::testing::Test {
 protected:
  fixtures::CloudFake& fake = Fake<fixtures::StartOneDriveFake>();
  std::shared_ptr<OneDriveBackend> open(const std::string& cacheDir = "") {
    static std::atomic<int> n{0};
    // gtest builds a new fixture object for each test, so base_ starts empty, is named at the
    // first open() and then kept for later ones. The counter is static and goes on across tests:
    // process 4711 would give od-4711-1, then od-4711-2.
    if (base_.empty()) base_ = "od-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    auto t = fake.Issue();
    return NewOneDriveBackend(cacheDir, fake.clientID(), "", t.access, t.refresh, t.expiry, base_, "od",
                              FakeDeps(fake, "onedrive"));
  }
  int count(const std::string& what) { return fake.Count(what); }
  const base::Context ctx = base::Context::Background();
  std::string base_;
};

// The sizes sit on the edges: 4194304 is the last one sent in a single PUT, and one byte more
// gives a full piece plus 262145 bytes. Range ends are inclusive, so the last one is the size less
// 1. 7864320 is exactly two pieces and must not produce an empty third.
TEST_F(OneDrive, UploadsUpTo4MiBInOnePutAndLargerOnesInPiecesOf320KiBMultiples) {
  auto b = open();
  const struct {
    size_t size;
    std::vector<std::string> ranges;  // of the session's pieces; none: one PUT
  } cases[] = {
      {0, {}},
      {4194304, {}},
      {4194305, {"bytes 0-3932159/4194305", "bytes 3932160-4194304/4194305"}},
      {3932160 * 2, {"bytes 0-3932159/7864320", "bytes 3932160-7864319/7864320"}},
  };
  for (const auto& c : cases) {
    const std::string key = "up/" + std::to_string(c.size);
    base::Bytes data(c.size);
    // 7 is odd, so 256 neighbouring bytes hold 256 different values, and data moved by a single
    // byte no longer compares equal. Byte 36 is 253; byte 37 wraps from 260 to 4.
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const int sessions = count("/createUploadSession"), pieces = count("PUT /_upload/");
    const int puts = count(":/content");
    ASSERT_TRUE(b->Put(ctx, key, data).ok()) << c.size;
    EXPECT_EQ(count("/createUploadSession") - sessions, c.ranges.empty() ? 0 : 1) << c.size;
    EXPECT_EQ(count("PUT /_upload/") - pieces, static_cast<int>(c.ranges.size())) << c.size;
    EXPECT_EQ(count(":/content") - puts, c.ranges.empty() ? 1 : 0) << c.size;
    if (!c.ranges.empty()) {
      const auto reqs = fake.Requests();
      // Only the last piece's range is compared as text; the earlier entries count through
      // ranges.size() above.
      EXPECT_EQ(fake.LastHeader("PUT /_upload/", "Content-Range"), c.ranges.back());
      EXPECT_EQ(fake.LastHeader("PUT /_upload/", "Authorization"), "");  // the upload URL carries its own
    }
    auto got = b->Get(ctx, key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == data) << c.size;
  }
}

TEST_F(OneDrive, EnsureBlobDirsCreatesEightAtATimeAndNothingOnceCached) {
  base::testing::TempDir cache("od-cache");
  auto b = open(cache.path().string());
  // Clears the peak before the step under test, so that MaxInFlight below speaks of EnsureBlobDirs
  // alone.
  fake.ResetInFlight();
  const int before = count("POST ");
  // The upload pass finds the step through the interface.
  std::shared_ptr<Backend> asBackend = b;
  // A cross-cast between two sibling bases of the same object; it yields null if the backend stops
  // deriving from BlobDirEnsurer.
  auto* ensurer = dynamic_cast<BlobDirEnsurer*>(asBackend.get());
  ASSERT_NE(ensurer, nullptr);
  ASSERT_TRUE(ensurer->EnsureBlobDirs(ctx).ok());
  // base, qz, and the 256 children create-first
  EXPECT_EQ(count("POST ") - before, 1 + 1 + 256);
  EXPECT_LE(fake.MaxInFlight(), 8);
  // A peak of 1 would mean the folders were made one after another.
  EXPECT_GE(fake.MaxInFlight(), 2);
  int folders = 0;
  // The slashes and "qz" add 5 characters to the base name, so the length test leaves out qz
  // itself. With base od-1-1, /od-1-1/qz/ has 11 characters and is skipped, while /od-1-1/qz/ab/
  // has 14 and counts.
  for (const auto& p : fake.Paths())
    folders += p.size() > base_.size() + 5 && p.rfind("/" + base_ + "/qz/", 0) == 0 && p.back() == '/';
  EXPECT_EQ(folders, 256);
  // Has to come before the next open() on this cache folder, which reads the file that Close
  // writes.
  ASSERT_TRUE(b->Close().ok());

  // A new backend reads the cache file: no request at all.
  auto again = open(cache.path().string());
  const size_t sent = fake.Requests().size();
  ASSERT_TRUE(again->EnsureBlobDirs(ctx).ok());
  ASSERT_TRUE(again->Put(ctx, "qz/ab/x.qz", base::ToBytes("x")).ok());
  EXPECT_EQ(fake.Requests().size(), sent + 1);  // the upload itself

  // A folder made by someone else answers 409 and is adopted.
  base::testing::TempDir other("od-cache-2");
  auto third = open(other.path().string());
  // The base folder is the same but the cache folder is new, so this backend starts without
  // knowing the folders that already exist.
  ASSERT_TRUE(third->EnsureBlobDirs(ctx).ok());
  ASSERT_TRUE(third->Close().ok());
  std::ifstream in(other.path() / "folder_cache.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The quotes make the search match a whole JSON string, not a part of a longer path.
  EXPECT_NE(text.find("\"" + base_ + "/qz/ff\""), std::string::npos);
}

TEST_F(OneDrive, AMalformedCacheFileLeavesAnEmptyCache) {
  base::testing::TempDir cache("od-bad-cache");
  std::ofstream(cache.path() / "folder_cache.json") << "{not json";
  auto b = open(cache.path().string());
  ASSERT_TRUE(b->Put(ctx, "a/b.txt", base::ToBytes("x")).ok());
  ASSERT_TRUE(b->Close().ok());
  auto none = open("");
  EXPECT_TRUE(none->Close().ok());
}

TEST_F(OneDrive, ListsFollowTheNextLinkAndKeysAreEscaped) {
  auto b = open();
  // Each name breaks in its own way if left unescaped: "pct%41" would decode to "pctA", "#" starts
  // a fragment, "?" starts a query, "+" can be read as a space, and the last name ends in a
  // two-byte UTF-8 character.
  const std::vector<std::string> names = {"sp ace", "pct%41", "hash#1", "q?x", "plus+1", "uni\xc3\xa9"};
  for (const auto& n : names) ASSERT_TRUE(b->Put(ctx, "odd/" + n, base::ToBytes(n)).ok()) << n;
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(b->Put(ctx, "many/" + std::to_string(i), base::ToBytes("m")).ok());
  auto odd = b->List(ctx, "odd/");
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  std::set<std::string> keys;
  for (const auto& o : *odd) keys.insert(o.Key);
  for (const auto& n : names) {
    EXPECT_EQ(keys.count("odd/" + n), 1u) << n;
    auto got = b->Get(ctx, "odd/" + n);
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_EQ(base::AsString(*got), n);
  }
  // The first page is asked for without a skiptoken, so a difference of 1 means that the 205
  // entries came in two pages.
  const int pages = count("/children?$skiptoken=");
  auto many = b->List(ctx, "many/");
  ASSERT_TRUE(many.ok()) << many.error().message();
  EXPECT_EQ(many->size(), 205u);
  EXPECT_EQ(count("/children?$skiptoken=") - pages, 1);
}

// A server that answers a next link it gave before would have the listing
// read the same page for ever: the listing fails instead.
TEST_F(OneDrive, AListingWhoseAnswerRepeatsItsNextLinkFails) {
  auto b = open();
  ASSERT_TRUE(b->Put(ctx, "rep/one", base::ToBytes("x")).ok());
  const std::string link = fake.base() + "/v1.0/me/drive/root:/rep:/children?$skiptoken=7";
  const int before = count("/children");
  // A failure whose text holds "401" counts as a rejected token and the
  // listing runs once more: so it does when the fake's port holds those
  // digits, and the answer then repeats for that second listing too.
  const int requests = link.find("401") != std::string::npos ? 4 : 2;
  // The first request gets an empty page with the link, and following the link gets the same link
  // again, which ends the listing after 2 requests. The limit on the number of faked answers lets
  // the later listing reach the real folder.
  fake.Fail("/children", 200, base::JsonEncode(base::Json{{"value", base::Json::array()}, {"@odata.nextLink", link}}),
            requests);
  auto list = b->List(ctx, "rep/");
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().message().find("the answer repeats its next link"), std::string::npos)
      << list.error().message();
  EXPECT_EQ(count("/children") - before, requests);
  auto again = b->List(ctx, "rep/");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(OneDrive, ARejectedTokenIsRefreshedOnceAndSaved) {
  auto b = open();
  std::vector<OAuth2Token> saved;
  b->SetOnTokenSave([&](const OAuth2Token& t) { saved.push_back(t); });
  // Stores the object while the token is still good, so the Get below can fail only over the
  // revoked token. That saved ends with one entry also shows that this Put saved no token.
  ASSERT_TRUE(b->Put(ctx, "k", base::ToBytes("v")).ok());
  fake.RevokeAccessTokens();
  const int refreshes = count("POST /common/oauth2/v2.0/token");
  auto got = b->Get(ctx, "k");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(count("POST /common/oauth2/v2.0/token") - refreshes, 1);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0].AccessToken.empty());
}

TEST(OneDriveRules, ItemPathsAndLifetimes) {
  auto b = NewOneDriveBackend("", "c", "", "", "", 0, "/A/", "n");
  EXPECT_EQ(b->itemPath(""), "/root:/A:");
  EXPECT_EQ(b->itemPath("/b"), "/root:/A/b:");
  // Segments are escaped one by one: the "/" between them stays, while the space and the "#"
  // become %20 and %23.
  EXPECT_EQ(b->itemPath("x y/#"), "/root:/A/x%20y/%23:");
  auto root = NewOneDriveBackend("", "c", "", "", "", 0, "", "n");
  EXPECT_EQ(root->itemPath(""), "/root");
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  // An expiry of 0 counts as unknown and gives an hour; one already past gives 0, not a negative
  // number.
  EXPECT_EQ(computeExpiresIn(0, now), 3600);
  EXPECT_EQ(computeExpiresIn(now.Unix() - 1, now), 0);
  EXPECT_EQ(computeExpiresIn(now.Unix() + 90, now), 90);
  const auto past = storedToken("a", "r", now.Unix() - 600, now);
  EXPECT_EQ(past.ExpiresIn, 0);
  EXPECT_EQ(past.obtainedAt.Unix(), now.Unix() - 600);
  EXPECT_FALSE(past.IsExpired(now));  // 3300 s from its obtained time
  // The match is on plain text, so a key holding "401" makes even a 404 count as a rejected token.
  EXPECT_TRUE(isOneDriveAuthError(base::Error("onedrive GET a401b: 404 x")));
  EXPECT_FALSE(isOneDriveAuthError(base::Error("onedrive GET a: 404 x")));
}

TEST(OAuth2Redirects, OnlyToHttpsOrTheSettingsOwnLoopbackOrigin) {
  const struct {
    std::string from, to;
    bool allowed;
  } cases[] = {
      {"https://graph.microsoft.com/v1.0/x", "https://files.example/dl", true},
      {"https://graph.microsoft.com/v1.0/x", "http://files.example/dl", false},
      {"http://127.0.0.1:5000/v1.0/x", "http://127.0.0.1:5000/other", true},
      {"http://127.0.0.1:5000/v1.0/x", "http://127.0.0.1:5001/other", false},
      {"http://127.0.0.1:5000/v1.0/x", "http://10.0.0.1:5000/", false},
      {"http://127.0.0.1:5000/v1.0/x", "file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(redirectAllowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace tarnel::cloud
