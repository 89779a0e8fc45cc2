#include "pkg/domain/cloud/backend.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/domain/cloud/fake_backend.h"
#include "pkg/domain/cloud/unimplemented.h"

namespace tarnel::cloud {
namespace {

using repository::CloudBackend;

class MemBackendRepo : public repository::CloudBackendRepo {
 public:
  std::map<int64_t, CloudBackend> rows;
  bool failGet = false;
  base::Status Create(const base::Context&, CloudBackend* b) override {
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
    if (it == rows.end()) return std::optional<CloudBackend>();
    return std::optional<CloudBackend>(it->second);
  }
  base::Result<std::vector<CloudBackend>> List(const base::Context&) override {
    std::vector<CloudBackend> out;
    for (auto& [id, b] : rows) out.push_back(b);
    return out;
  }
  base::Status Update(const base::Context&, const CloudBackend& b) override {
    rows[b.ID] = b;
    return base::OkStatus();
  }
};

class OAuthFake : public testing::FakeBackend, public OAuth2Backend {
 public:
  std::function<void(const OAuth2Token&)> save;
  void SetOnTokenSave(std::function<void(const OAuth2Token&)> cb) override { save = std::move(cb); }
};

class OAuthFactory : public BackendFactory {
 public:
  std::shared_ptr<OAuthFake> made = std::make_shared<OAuthFake>();
  base::Result<std::shared_ptr<Backend>> Create(const BackendConfig&, const std::string&) override { return made; }
};

TEST(CreateBackendFromCloudPathTest, RefusalsNameTheirCause) {
  auto repo = std::make_shared<MemBackendRepo>();
  repo->rows[7] = CloudBackend{7, "s3", "Office", {}, 0};
  testing::FakeBackendFactory factory;
  auto ctx = base::Context::Background();
  struct Case {
    std::shared_ptr<repository::CloudBackendRepo> store;
    std::string path, want;
  } cases[] = {
      {repo, "cloud://0/x", "invalid cloud path: cloud://0/x"},
      {repo, "cloud://abc", "invalid cloud path: cloud://abc"},
      {repo, "cloud://99999999999999999999/x", "invalid cloud path: cloud://99999999999999999999/x"},
      {repo, "/srv/repo", "invalid cloud path: /srv/repo"},
      {nullptr, "cloud://7/x", "cloud backend repo not configured"},
      {repo, "cloud://8/x", "cloud backend 8 not found"},
  };
  for (const auto& c : cases) {
    auto b = CreateBackendFromCloudPath(ctx, c.store, &factory, c.path, "");
    ASSERT_FALSE(b.ok()) << c.path;
    EXPECT_EQ(b.error().message(), c.want);
  }
  repo->failGet = true;
  auto b = CreateBackendFromCloudPath(ctx, repo, &factory, "cloud://7/x", "");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "cloud backend 7: database is locked");
  repo->failGet = false;
  factory.failCreate = "dial tcp: connection refused";
  b = CreateBackendFromCloudPath(ctx, repo, &factory, "cloud://7/x", "");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "create cloud backend 7: dial tcp: connection refused");
}

TEST(CreateBackendFromCloudPathTest, ConfiguresFromTheRecordAndSavesRefreshedTokens) {
  auto repo = std::make_shared<MemBackendRepo>();
  CloudBackend rec{3, "onedrive", "Drive", {}, 0};
  rec.Config.ClientID = "cid";
  rec.Config.RefreshToken = "old-refresh";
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
  EXPECT_EQ(opened[0].cfg.BasePath, "photos/2024");
  EXPECT_EQ(opened[0].cacheDir, "/data/cache/qz/cloud_3");

  OAuthFactory oauth;
  b = CreateBackendFromCloudPath(ctx, repo, &oauth, "cloud://3", "");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(oauth.made->save);
  oauth.made->save(OAuth2Token{"new-access", "", 3600, base::Time::FromUnix(1000)});
  EXPECT_EQ(repo->rows[3].Config.AccessToken, "new-access");
  EXPECT_EQ(repo->rows[3].Config.RefreshToken, "old-refresh");  // an empty refresh token keeps the stored one
  EXPECT_EQ(repo->rows[3].Config.TokenExpiry, 4600);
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
  EXPECT_EQ(keys, (std::vector<std::string>{"qz/ab/", "qz/cd/", "qz/top"}));

  b.Fail("get", "qz/top", "connection reset");
  EXPECT_EQ(b.Get(ctx, "qz/top").error().message(), "connection reset");
  EXPECT_TRUE(b.Get(ctx, "qz/ab/1.qz").ok());
  EXPECT_EQ(b.Calls("get"), 2);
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
