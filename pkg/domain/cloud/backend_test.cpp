/*
 * Exercises opening a backend from a cloud path, the expiry and JSON form of OAuth2 tokens, the
 * in-memory fake backend and the unimplemented base. The path tests plant records in a map-backed
 * repository, call CreateBackendFromCloudPath with a factory, then check either the error's text
 * and kind or the configuration the factory received. For token saving, another factory hands out
 * a backend that only keeps its callback, so the test can fire it and look for the change in the
 * repository. Token tests pass their times in, so the real clock plays no part.
 */
#include "pkg/domain/cloud/backend.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/base/json.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/domain/cloud/unimplemented.h"

namespace tarnel::cloud {
namespace {

using repository::CloudBackend;

// Keeps records in a public map, so that a test can plant rows and inspect what was written back.
// It takes no lock and therefore serves one thread at a time.
class MemBackendRepo : public repository::CloudBackendRepo {
 public:
  std::map<int64_t, CloudBackend> rows;
  // Affects GetByID alone; the writes and List go on working.
  bool failGet = false;
  base::Status Create(const base::Context&, CloudBackend* b) override {
    // No id is assigned here: the record is filed under the ID it arrives with, and a second one
    // with the same ID replaces the first.
    rows[b->ID] = *b;
    return base::OkStatus();
  }
  base::Result<int64_t> Deduplicate(const base::Context&) override { return int64_t{0}; }
  base::Status Delete(const base::Context&, int64_t id) override {
    rows.erase(id);
    return base::OkStatus();
  }
  base::Result<std::optional<CloudBackend>> GetByID(const base::Context&, int64_t id) override {
    if (failGet) return base::Error("database is locked");
    auto it = rows.find(id);
    // An absent row is a success holding an empty optional, which keeps "no such record" apart
    // from "the record could not be read".
    if (it == rows.end()) return std::optional<CloudBackend>();
    return std::optional<CloudBackend>(it->second);
  }
  base::Result<std::vector<CloudBackend>> List(const base::Context&) override {
    std::vector<CloudBackend> out;
    for (auto& [id, b] : rows) out.push_back(b);
    return out;
  }
  base::Status Update(const base::Context&, const CloudBackend& b) override {
    // Also inserts a row when the id is unknown, so a test cannot detect an update of a missing
    // record through this fake.
    rows[b.ID] = b;
    return base::OkStatus();
  }
};

// One object behind both interfaces: the factory returns it as a plain Backend, yet it can also
// receive a token callback. It never calls that callback itself.
class OAuthFake : public testing::FakeBackend, public OAuth2Backend {
 public:
  std::function<void(const OAuth2Token&)> save;
  void SetOnTokenSave(std::function<void(const OAuth2Token&)> cb) override { save = std::move(cb); }
};

class OAuthFactory : public BackendFactory {
 public:
  // Made up front and returned by every Create, so the test holds the very object that the code
  // under test has configured.
  std::shared_ptr<OAuthFake> made = std::make_shared<OAuthFake>();
  base::Result<std::shared_ptr<Backend>> Create(const BackendConfig&, const std::string&) override { return made; }
};

TEST(CreateBackendFromCloudPathTest, RefusalsNameTheirCause) {
  auto repo = std::make_shared<MemBackendRepo>();
  repo->rows[7] = CloudBackend{7, "s3", "Office", {}, 0};
  testing::FakeBackendFactory factory;
  auto ctx = base::Context::Background();
  // Only a path that names no backend, or a backend without a record, is
  // "not found" for good (ErrBackendNotFound).
  struct Case {
    std::shared_ptr<repository::CloudBackendRepo> store;
    std::string path, want;
    bool notFound;
  } cases[] = {
      {repo, "cloud://0/x", "invalid cloud path: cloud://0/x", true},
      {repo, "cloud://abc", "invalid cloud path: cloud://abc", true},
      {repo, "cloud://99999999999999999999/x", "invalid cloud path: cloud://99999999999999999999/x", true},
      {repo, "/srv/repo", "invalid cloud path: /srv/repo", true},
      {nullptr, "cloud://7/x", "cloud backend repo not configured", false},
      {repo, "cloud://8/x", "cloud backend 8 not found", true},
  };
  // The twenty-digit id is above the int64_t maximum of 9223372036854775807 and has to be refused
  // as an invalid path, just like id 0 and letters. The null store comes with a valid path, so its
  // refusal must not carry the permanent kind.
  for (const auto& c : cases) {
    auto b = CreateBackendFromCloudPath(ctx, c.store, &factory, c.path, "");
    ASSERT_FALSE(b.ok()) << c.path;
    EXPECT_EQ(b.error().message(), c.want);
    EXPECT_EQ(base::Is(b.error(), ErrBackendNotFound), c.notFound) << c.path;
  }
  // An unreadable record says "not found" with its cause, and may read at
  // the next attempt.
  repo->failGet = true;
  auto b = CreateBackendFromCloudPath(ctx, repo, &factory, "cloud://7/x", "");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "cloud backend 7 not found: database is locked");
  // The text contains "not found" just as for a missing row, but the kind differs. Callers that
  // must tell a lost backend from a passing failure have to test the kind, not the message.
  EXPECT_FALSE(base::Is(b.error(), ErrBackendNotFound));
  // Reading has to work again, or the call would fail at the record and never reach the factory's
  // own failure.
  repo->failGet = false;
  factory.failCreate = "dial tcp: connection refused";
  b = CreateBackendFromCloudPath(ctx, repo, &factory, "cloud://7/x", "");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "create cloud backend 7: dial tcp: connection refused");
  EXPECT_FALSE(base::Is(b.error(), ErrBackendNotFound));
}

TEST(CreateBackendFromCloudPathTest, ConfiguresFromTheRecordAndSavesRefreshedTokens) {
  auto repo = std::make_shared<MemBackendRepo>();
  CloudBackend rec{3, "onedrive", "Drive", {}, 0};
  rec.Config.ClientID = "cid";
  rec.Config.RefreshToken = "old-refresh";
  // Differs from the folder in the path below, so the check on BasePath shows which of the two is
  // used.
  rec.Config.BasePath = "stored/base";
  repo->rows[3] = rec;
  testing::FakeBackendFactory factory;
  auto ctx = base::Context::Background();
  auto b = CreateBackendFromCloudPath(ctx, repo, &factory, "cloud://3/photos/2024", "/data/cache/qz/cloud_3");
  ASSERT_TRUE(b.ok()) << b.error().message();
  auto opened = factory.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].cfg.Type, "onedrive");
  EXPECT_EQ(opened[0].cfg.ClientID, "cid");
  // The part of the path after the id replaces the stored base path; it is not appended to
  // "stored/base".
  EXPECT_EQ(opened[0].cfg.BasePath, "photos/2024");
  EXPECT_EQ(opened[0].cacheDir, "/data/cache/qz/cloud_3");

  OAuthFactory oauth;
  b = CreateBackendFromCloudPath(ctx, repo, &oauth, "cloud://3", "");
  ASSERT_TRUE(b.ok());
  // The callback must be in place by the time the backend is returned. Asserted first, because
  // calling an empty std::function throws.
  ASSERT_TRUE(oauth.made->save);
  // Stands for a refresh whose answer brings a new access token, a lifetime of 3600 seconds and no
  // refresh token, obtained at Unix second 1000.
  oauth.made->save(OAuth2Token{"new-access", "Bearer", "", 3600, "", base::Time::FromUnix(1000)});
  EXPECT_EQ(repo->rows[3].Config.AccessToken, "new-access");
  EXPECT_EQ(repo->rows[3].Config.RefreshToken, "old-refresh");  // an empty refresh token keeps the stored one
  // Stored as an absolute time: 1000 + 3600 = 4600.
  EXPECT_EQ(repo->rows[3].Config.TokenExpiry, 4600);
}

TEST(CreateBackendFromCloudPathTest, TypeAndNameComeFromTheRowNotItsSettings) {
  auto repo = std::make_shared<MemBackendRepo>();
  CloudBackend rec{5, "s3", "Row name", {}, 0};
  // Type and name exist both on the row and inside its settings. They are made to disagree here,
  // so that the checks below prove the row wins while the endpoint still comes from the settings.
  rec.Config.Type = "webdav";
  rec.Config.Name = "settings name";
  rec.Config.Endpoint = "https://s3.example.com";
  repo->rows[5] = rec;
  testing::FakeBackendFactory factory;
  ASSERT_TRUE(CreateBackendFromCloudPath(base::Context::Background(), repo, &factory, "cloud://5/r1", "").ok());
  auto opened = factory.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].cfg.Type, "s3");
  EXPECT_EQ(opened[0].cfg.Name, "Row name");
  EXPECT_EQ(opened[0].cfg.Endpoint, "https://s3.example.com");
  EXPECT_EQ(opened[0].cfg.BasePath, "r1");
}

// A token counts as expired once its age reaches its lifetime less 300 seconds: with 3600 it is
// good at age 3299 and expired at 3300. Lifetimes of 300 or less are expired at once, a lifetime
// of 0 gives the same results as 3600, and a token without an obtained time is expired.
TEST(OAuth2Token, ExpiryFollowsTheLifetimeLessFiveMinutes) {
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  auto token = [&](int64_t expiresIn, base::Time obtained) {
    OAuth2Token t;
    t.AccessToken = "a";
    t.ExpiresIn = expiresIn;
    t.obtainedAt = obtained;
    return t;
  };
  struct Case {
    int64_t expiresIn;
    base::Time obtained;
    int64_t age;
    bool expired;
  } cases[] = {
      {3600, t0, 3299, false},
      {3600, t0, 3300, true},
      {300, t0, 0, true},
      {200, t0, 0, true},
      {301, t0, 0, false},
      {301, t0, 1, true},
      {0, t0, 3299, false},
      {0, t0, 3300, true},
      {-5, t0, 3300, true},
      {3600, base::Time(), 0, true},
      // Lifetimes beyond what a duration in nanoseconds holds.
      {INT64_MAX, t0, 3300, false},
      {32333442690070514, t0, 0, false},
  };
  for (const auto& c : cases) {
    // A case without an obtained time is judged at t0, since adding an age to the zero time would
    // give a moment in the year 1.
    const base::Time now = (c.obtained.IsZero() ? t0 : c.obtained).Add(std::chrono::seconds(c.age));
    EXPECT_EQ(token(c.expiresIn, c.obtained).IsExpired(now), c.expired) << c.expiresIn << " after " << c.age;
  }
  // ExpiresAt gives the full lifetime without the five-minute margin: 1'700'000'000 + 3600.
  EXPECT_EQ(token(3600, t0).ExpiresAt(), 1'700'003'600);
  // A lifetime of 0 adds nothing here, although IsExpired still grants such a token 3300 seconds.
  EXPECT_EQ(token(0, t0).ExpiresAt(), 1'700'000'000);
  EXPECT_EQ(token(3600, base::Time()).ExpiresAt(), 0);
  // The sum stops at the maximum instead of overflowing.
  EXPECT_EQ(token(INT64_MAX, t0).ExpiresAt(), INT64_MAX);
}

TEST(OAuth2Token, TheJSONFormOfTheProviders) {
  OAuth2Token t;
  t.AccessToken = "at";
  t.TokenType = "Bearer";
  t.RefreshToken = "rt";
  t.ExpiresIn = 3600;
  t.Scope = "files.read";
  t.obtainedAt = base::Time::FromUnix(1'700'000'000);
  EXPECT_EQ(
      base::JsonEncode(ToJson(t)),
      R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt","expires_in":3600,"scope":"files.read","obtained_at":1700000000})");
  OAuth2Token bare;
  // An unset time is written as -62135596800, the Unix second of 1 January of the year 1, and the
  // other empty fields are left out.
  EXPECT_EQ(base::JsonEncode(ToJson(bare)), R"({"access_token":"","obtained_at":-62135596800})");

  // Later than the time in t, so that reading back shows a stored obtained time is kept and not
  // replaced by the moment of reading.
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  OAuth2Token back;
  ASSERT_TRUE(FromJson(ToJson(t), now, &back).ok());
  EXPECT_EQ(back.AccessToken, "at");
  EXPECT_EQ(back.RefreshToken, "rt");
  EXPECT_EQ(back.Scope, "files.read");
  EXPECT_EQ(back.obtainedAt, t.obtainedAt);
  // Three ways of having no obtained time: the key is missing, it is 0, or it is the written form
  // of an unset time. The unknown key "x" must not make reading fail.
  for (const char* text : {R"({"access_token":"only"})", R"({"access_token":"only","obtained_at":0,"x":1})",
                           R"({"access_token":"only","obtained_at":-62135596800})"}) {
    OAuth2Token read;
    ASSERT_TRUE(FromJson(*base::JsonParse(text), now, &read).ok()) << text;
    EXPECT_EQ(read.AccessToken, "only");
    EXPECT_EQ(read.obtainedAt, now) << text << ": a missing or unset obtained time is the moment of reading";
    EXPECT_EQ(read.ExpiresIn, 0);
    EXPECT_EQ(read.RefreshToken, "");
  }
  OAuth2Token wrong;
  // A text where a number belongs is an error, and so is a document that is not an object.
  EXPECT_FALSE(FromJson(*base::JsonParse(R"({"expires_in":"soon"})"), now, &wrong).ok());
  EXPECT_FALSE(FromJson(*base::JsonParse("[1]"), now, &wrong).ok());
}

TEST(FakeBackendTest, ListingDepthAndInjectedFailures) {
  testing::FakeBackend b;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(b.Put(ctx, "qz/ab/1.qz", base::AsBytes("x")).ok());
  ASSERT_TRUE(b.Put(ctx, "qz/cd/2.qz", base::AsBytes("yy")).ok());
  ASSERT_TRUE(b.Put(ctx, "qz/top", base::AsBytes("z")).ok());
  auto deep = b.List(ctx, "qz/");
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->size(), 3u);
  b.oneLevelListing = true;
  auto flat = b.List(ctx, "qz/");
  ASSERT_TRUE(flat.ok());
  std::vector<std::string> keys;
  for (const auto& o : *flat) keys.push_back(o.Key);
  // Each subfolder is reported once with its trailing slash, and the object directly under the
  // prefix keeps its full key. The order is that of the sorted keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"qz/ab/", "qz/cd/", "qz/top"}));

  b.Fail("get", "qz/top", "connection reset");
  EXPECT_EQ(b.Get(ctx, "qz/top").error().message(), "connection reset");
  EXPECT_TRUE(b.Get(ctx, "qz/ab/1.qz").ok());
  // Calls are counted before the injected failure is looked up, so the failed and the successful
  // get make 2. The get of "missing" below would raise this to 3.
  EXPECT_EQ(b.Calls("get"), 2);
  // Absence is an ordinary false for Exists but an error for Get.
  EXPECT_FALSE(*b.Exists(ctx, "missing"));
  EXPECT_NE(b.Get(ctx, "missing").error().message().find("not found"), std::string::npos);
}

// The base of partial backends: every object operation answers an error
// that is base::ErrNotImplemented naming it; the name and type are empty.
TEST(UnimplementedBackend, AnswersNotImplementedNamingTheOperation) {
  UnimplementedBackend b;
  const auto ctx = base::Context::Background();
  auto got = b.Get(ctx, "index.json");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got, base::ErrNotImplemented));
  EXPECT_EQ(got.error().message(), "not implemented: Get");
  EXPECT_EQ(b.Put(ctx, "index.json", {}).message(), "not implemented: Put");
  EXPECT_EQ(b.Name(), "");
  EXPECT_EQ(b.Type(), "");
}

}  // namespace
}  // namespace tarnel::cloud
