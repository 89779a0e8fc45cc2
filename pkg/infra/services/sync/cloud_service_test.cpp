/*
 * Drives the cloud-backend service through its public calls, over the stores and the fake backend
 * factory that SyncInstall sets up. Most tests use the install's own service; the two about OAuth2
 * build another one over the same store, to choose the provider table or the factory. Results are
 * checked in what a call returns and again in what the store then holds. Each test, and each row
 * of the larger tables, makes its own install, so record counts and ids do not leak between them.
 */
#include "pkg/infra/services/sync/cloud_service.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/infra/services/sync/testing/sync_fixture.h"
#include "pkg/infra/sqlite/repository_repo.h"

namespace tarnel::services {
namespace {

using cloud::CloudBackendCreateRequest;
using cloud::testing::FakeBackend;
using testing::SyncInstall;

// The storage location is the same in every request made here except for the region, so the region
// alone decides whether two of them count as the same storage. The name plays no part in that.
CloudBackendCreateRequest s3(const std::string& name, const std::string& region = "eu-west-1") {
  CloudBackendCreateRequest r;
  r.Type = "s3";
  r.Name = name;
  r.Endpoint = "s3.example.test";
  r.Region = region;
  r.Bucket = "b";
  r.AccessKey = "AK";
  r.SecretKey = "SK";
  return r;
}

// A record stored as given, bypassing the service's reuse.
int64_t storeDirect(SyncInstall& in, const CloudBackendCreateRequest& r) {
  repository::CloudBackend b;
  b.Type = r.Type;
  b.Name = r.Name;
  b.Config = cloud::ConfigFromRequest(r);
  // The store writes the new id into b. EXPECT is used because ASSERT cannot appear in a function
  // that returns a value.
  EXPECT_TRUE(in.clouds->Create(in.ctx, &b).ok());
  return b.ID;
}

TEST(CloudService, CreateReusesTheLowestStoredBackendOfTheSameStorage) {
  SyncInstall in("dev");
  // Has the lowest id of all but another region, so a reuse that simply took the first record
  // would fail here.
  storeDirect(in, s3("other", "us-east-1"));
  // An empty region, "auto" and the request's "AUTO " must all compare as one storage. Two records
  // match, and the one stored first has to win.
  const int64_t first = storeDirect(in, s3("first", ""));
  storeDirect(in, s3("second", "auto"));
  // Must exist before the Create call whose log entry it counts.
  base::testing::CaptureLog log;
  CloudBackendCreateRequest again = s3("renamed", "AUTO ");
  // A differing credential does not stop the match, and the reused record keeps its own name.
  again.Password = "ignored";
  auto got = in.cloudSvc->Create(in.ctx, again);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ID, first);
  EXPECT_EQ(got->Name, "first");
  EXPECT_FALSE(got->Stored);
  EXPECT_EQ(in.Count("cloud_backends"), 3);
  EXPECT_EQ(log.Count("backend already exists, reusing"), 1u);

  // A region no record has leads to a fourth record, and Stored now tells the caller it was
  // created.
  auto fresh = in.cloudSvc->Create(in.ctx, s3("new", "ap-south-1"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_GT(fresh->ID, first);
  EXPECT_TRUE(fresh->Stored);
  EXPECT_GT(fresh->CreatedAt, 0);
  EXPECT_EQ(in.Count("cloud_backends"), 4);
}

TEST(CloudService, OAuth2TypesTakeTheProviderDefaultsOnlyWhereEmpty) {
  SyncInstall in("dev");
  CloudServiceDeps d;
  d.cloudRepo = in.clouds;
  d.factory = in.factory;
  // Dropbox has an id but no secret, which shows that a default missing from the table leaves the
  // field empty.
  d.providers = std::map<std::string, cloud::OAuth2ProviderConfig>{
      {"googledrive", {.ClientID = "gd-default", .ClientSecret = "gd-secret"}},
      {"dropbox", {.ClientID = "db-default"}}};
  auto svc = NewCloudService(d);
  struct Case {
    std::string type, clientID, refresh, wantID, wantSecret;
  };
  // The rows cover no id given, an own id with the default secret, a provider without a secret,
  // and a type outside the table, where both fields stay empty.
  const std::vector<Case> cases = {
      {"googledrive", "", "r1", "gd-default", "gd-secret"},
      {"googledrive", "mine", "r2", "mine", "gd-secret"},
      {"dropbox", "", "r3", "db-default", ""},
      {"s3", "", "r4", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type + "/" + tc.clientID);
    CloudBackendCreateRequest r;
    r.Type = tc.type;
    r.Name = tc.type + tc.refresh;
    r.ClientID = tc.clientID;
    r.RefreshToken = tc.refresh;
    auto created = svc->Create(in.ctx, r);
    ASSERT_TRUE(created.ok());
    auto rec = svc->GetBackendConfig(in.ctx, created->ID);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->Config.ClientID, tc.wantID);
    EXPECT_EQ(rec->Config.ClientSecret, tc.wantSecret);
    // Also proves that each row got its own record: had the second googledrive row reused the
    // first one's, this would read "r1" instead of "r2".
    EXPECT_EQ(rec->Config.RefreshToken, tc.refresh);
  }
}

TEST(CloudService, UpdateRules) {
  SyncInstall in("dev");
  const int64_t id = in.cloudSvc->Create(in.ctx, s3("one"))->ID;
  // A given secret replaces the stored one; the configuration's name and the
  // record's follow the request.
  CloudBackendCreateRequest r = s3("two");
  // The empty access key must keep the stored "AK", while the given secret key replaces "SK".
  r.AccessKey = "";
  r.SecretKey = "SK-new";
  ASSERT_TRUE(in.cloudSvc->Update(in.ctx, id, r).ok());
  auto rec = in.cloudSvc->GetBackendConfig(in.ctx, id);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Name, "two");
  EXPECT_EQ(rec->Config.Name, "two");
  EXPECT_EQ(rec->Config.AccessKey, "AK");
  EXPECT_EQ(rec->Config.SecretKey, "SK-new");

  // The id exists, so only the differing type can cause the refusal, which comes before anything
  // is written.
  CloudBackendCreateRequest other = s3("x");
  other.Type = "webdav";
  auto refused = in.cloudSvc->Update(in.ctx, id, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), base::Format("cloud backend %d: type cannot change from s3 to webdav", id));
  auto missing = in.cloudSvc->Update(in.ctx, 999, r);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cloud backend not found: 999");
  // Both reads share one lookup, so an unknown id gives them the same message.
  for (auto res : {in.cloudSvc->GetByID(in.ctx, 999), in.cloudSvc->GetByIDWithCredentials(in.ctx, 999)}) {
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "cloud backend not found: 999");
  }
  ASSERT_TRUE(in.cloudSvc->Delete(in.ctx, id).ok());
  EXPECT_EQ(in.Count("cloud_backends"), 0);
}

// Every secret field, set alone: never in a plain read or in Create's
// answer; the credential form has the credentials but never a token.
TEST(CloudService, SecretsStayOutOfPlainReads) {
  // key is the field's name in the JSON form, set fills that one field of the request, and
  // inCredentials says whether the name may appear in the credential form.
  struct Case {
    std::string key;
    std::function<void(CloudBackendCreateRequest&)> set;
    bool inCredentials;
  };
  // The access token's row looks for "has_token", because the credential form reveals only that a
  // token exists. A refresh token alone leaves no trace in either form. The insecure_tls row
  // carries no "MARK", so only its key can give it away.
  const std::vector<Case> cases = {
      {"access_key", [](auto& r) { r.AccessKey = "MARK"; }, true},
      {"secret_key", [](auto& r) { r.SecretKey = "MARK"; }, true},
      {"username", [](auto& r) { r.Username = "MARK"; }, true},
      {"password", [](auto& r) { r.Password = "MARK"; }, true},
      {"private_key", [](auto& r) { r.PrivateKey = "MARK"; }, true},
      {"client_id", [](auto& r) { r.ClientID = "MARK"; }, true},
      {"client_secret", [](auto& r) { r.ClientSecret = "MARK"; }, true},
      {"insecure_tls", [](auto& r) { r.InsecureTLS = true; }, true},
      {"has_token", [](auto& r) { r.AccessToken = "MARK"; }, true},
      {"refresh_token", [](auto& r) { r.RefreshToken = "MARK"; }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    // A new install for each row, so that the first listed record below is this row's own.
    SyncInstall in("dev");
    CloudBackendCreateRequest r;
    r.Type = "webdav";
    r.Name = "dav";
    r.URL = "https://dav.example.test/";
    tc.set(r);
    auto created = in.cloudSvc->Create(in.ctx, r);
    ASSERT_TRUE(created.ok());
    auto listed = in.cloudSvc->List(in.ctx);
    auto one = in.cloudSvc->GetByID(in.ctx, created->ID);
    auto cred = in.cloudSvc->GetByIDWithCredentials(in.ctx, created->ID);
    ASSERT_TRUE(listed.ok() && one.ok() && cred.ok());
    // Create's answer, the list entry and the single read are all plain forms and must hide the
    // same things.
    for (const auto& plain : {*created, listed->at(0), *one}) {
      const std::string json = base::JsonEncode(cloud::ToJson(plain));
      EXPECT_EQ(json.find("\"" + tc.key + "\""), std::string::npos) << json;
      EXPECT_EQ(json.find("MARK"), std::string::npos) << json;
      // Guards against an empty pass: the ordinary settings must be present, or the two checks
      // above would hold for an empty object too.
      EXPECT_NE(json.find("dav.example.test"), std::string::npos) << json;
    }
    const std::string credJSON = base::JsonEncode(cloud::ToJson(*cred));
    // Compares presence with the expectation, so a missing credential fails just as a leaked one
    // does.
    EXPECT_EQ(credJSON.find("\"" + tc.key + "\"") != std::string::npos, tc.inCredentials) << credJSON;
    // Matches any key that ends in "token", so the access and refresh tokens are both covered.
    EXPECT_EQ(credJSON.find("token\":\"MARK"), std::string::npos) << credJSON;
  }
}

// A backend that refreshes its token during its connection test.
class RefreshingBackend : public FakeBackend, public cloud::OAuth2Backend {
 public:
  using FakeBackend::FakeBackend;
  // Kept for the backend's lifetime: nothing clears it when a test ends.
  void SetOnTokenSave(std::function<void(const cloud::OAuth2Token&)> cb) override { onSave = std::move(cb); }
  base::Status TestConnection(const base::Context& ctx) override {
    // Fires before the test's outcome is known, so the new token is stored whatever that outcome
    // is.
    if (onSave) onSave(token);
    return FakeBackend::TestConnection(ctx);
  }
  cloud::OAuth2Token token;
  std::function<void(const cloud::OAuth2Token&)> onSave;
};

// Hands out the same backend on every call and ignores the configuration, so a test can set the
// token beforehand and inspect the backend afterwards.
class RefreshingFactory : public cloud::BackendFactory {
 public:
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig&, const std::string&) override {
    return std::shared_ptr<cloud::Backend>(backend);
  }
  std::shared_ptr<RefreshingBackend> backend = std::make_shared<RefreshingBackend>("drive", "onedrive");
};

TEST(CloudService, RefreshedTokensOfAPlainTestAreStored) {
  SyncInstall in("dev");
  auto factory = std::make_shared<RefreshingFactory>();
  CloudServiceDeps d;
  d.cloudRepo = in.clouds;
  d.factory = factory;
  // An empty table, not an unset one: unset would make the service fall back on the process's
  // providers.
  d.providers = std::map<std::string, cloud::OAuth2ProviderConfig>{};
  auto svc = NewCloudService(d);
  CloudBackendCreateRequest r;
  r.Type = "onedrive";
  r.Name = "drive";
  r.AccessToken = "old-access";
  r.RefreshToken = "old-refresh";
  const int64_t id = svc->Create(in.ctx, r)->ID;
  // Reads the store anew at each use, so every check sees the latest write.
  auto stored = [&] { return svc->GetBackendConfig(in.ctx, id)->Config; };

  factory->backend->token.AccessToken = "by-base-path";
  factory->backend->token.obtainedAt = base::Time::FromUnix(1'800'000'000);
  // Has to come before the first plain test. The backend is shared and keeps its callback, so
  // after a plain test this call would fire it and store "by-base-path".
  ASSERT_TRUE(svc->TestConnectionWithBasePath(in.ctx, id, "elsewhere")->Success);
  EXPECT_EQ(stored().AccessToken, "old-access");  // no callback under another base path

  factory->backend->token = {};
  factory->backend->token.AccessToken = "new-access";
  // The expiry is the obtained time plus this lifetime: 1,800,000,000 + 3,600 = 1,800,003,600.
  factory->backend->token.ExpiresIn = 3600;
  factory->backend->token.obtainedAt = base::Time::FromUnix(1'800'000'000);
  ASSERT_TRUE(svc->TestConnection(in.ctx, id)->Success);
  EXPECT_EQ(stored().AccessToken, "new-access");
  EXPECT_EQ(stored().RefreshToken, "old-refresh");  // the token carried none
  EXPECT_EQ(stored().TokenExpiry, 1'800'003'600);

  factory->backend->token.RefreshToken = "new-refresh";
  // ExpiresIn is still 3600, but without an obtained time no expiry can be worked out, so the
  // stored one goes back to 0.
  factory->backend->token.obtainedAt = {};
  ASSERT_TRUE(svc->TestConnection(in.ctx, id)->Success);
  EXPECT_EQ(stored().RefreshToken, "new-refresh");
  EXPECT_EQ(stored().TokenExpiry, 0);  // no obtained time
  EXPECT_TRUE(factory->backend->closed());
}

TEST(CloudService, ConnectionTestProbes) {
  struct Case {
    std::string name;
    std::vector<std::string> objects;  // under the tested base path
    bool plainExisting, baseExisting, baseEncrypted;
  };
  // A foreign file counts for the plain test only, since the test under a base path looks just for
  // repository data. The lone folder marker is an object to the plain test and nothing to the
  // other. The key file is what separates encrypted from unencrypted.
  const std::vector<Case> cases = {
      {"empty", {}, false, false, false},
      {"foreign data", {"docs/a.txt"}, true, false, false},
      {"repository key", {".tarnel-backup/repo.key"}, true, true, true},
      {"folder marker only", {".tarnel-backup/"}, true, false, false},
      {"unencrypted repository", {".tarnel-backup/config.json"}, true, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SyncInstall in("dev");
    CloudBackendCreateRequest r = s3("probe");
    r.BasePath = "root";
    const int64_t id = in.cloudSvc->Create(in.ctx, r)->ID;
    // The same objects go under the stored base path "root" and the tested one "other", so any
    // difference between the two results comes from the kind of test and not from the data.
    for (const auto& k : tc.objects) {
      in.factory->BackendFor("probe", "root")->SetObject(k, "x");
      in.factory->BackendFor("probe", "other")->SetObject(k, "x");
    }
    auto plain = in.cloudSvc->TestConnection(in.ctx, id);
    auto based = in.cloudSvc->TestConnectionWithBasePath(in.ctx, id, "other");
    ASSERT_TRUE(plain.ok() && based.ok());
    EXPECT_TRUE(plain->Success);
    EXPECT_EQ(plain->ExistingData, tc.plainExisting);
    // Stays false even in the key file's row: only the test under a base path reports encryption.
    EXPECT_FALSE(plain->EncryptedData);
    EXPECT_TRUE(based->Success);
    EXPECT_EQ(based->ExistingData, tc.baseExisting);
    EXPECT_EQ(based->EncryptedData, tc.baseEncrypted);
    // The connection test does not measure these two, so they keep their zero defaults.
    EXPECT_EQ(plain->ObjectCount + plain->UsedBytes, 0);
    EXPECT_TRUE(in.factory->BackendFor("probe", "root")->closed());
  }
}

TEST(CloudService, ConnectionTestFailuresAreResults) {
  SyncInstall in("dev");
  CloudBackendCreateRequest r;
  r.Type = "sftp";
  r.Name = "box";
  r.Host = "sftp.example.test";
  r.Port = 2222;
  r.Username = "u";
  r.PrivateKey = "KEY";
  const int64_t id = in.cloudSvc->Create(in.ctx, r)->ID;
  // The backend opens and only its test call fails, so the message comes from the backend.
  in.factory->BackendFor("box", "")->Fail("test", "", "dial tcp: connection refused");
  auto failed = in.cloudSvc->TestConnection(in.ctx, id);
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->Success);
  EXPECT_EQ(failed->Error, "dial tcp: connection refused");
  // The last configuration the factory was given: the stored settings must arrive whole, private
  // key included.
  const auto cfg = in.factory->opened().back().cfg;
  EXPECT_EQ(cfg.Host, "sftp.example.test");
  EXPECT_EQ(cfg.Port, 2222);
  EXPECT_EQ(cfg.PrivateKey, "KEY");
  EXPECT_EQ(in.factory->opened().back().cacheDir, "");

  // Now opening itself fails. The test returns before the latency is measured, hence the 0 below.
  in.factory->failCreate = "unsupported cloud type: sftp";
  auto refused = in.cloudSvc->TestConnection(in.ctx, id);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->Success);
  EXPECT_EQ(refused->Error, "unsupported cloud type: sftp");
  EXPECT_EQ(refused->LatencyMs, 0);

  // An unknown id fails the call itself, unlike the two failures above, which are ok results
  // carrying a message.
  auto missing = in.cloudSvc->TestConnection(in.ctx, 42);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cloud backend not found: 42");
}

TEST(CloudService, PresetsAreTheFixedTable) {
  SyncInstall in("dev");
  // Written out again instead of shared with the service, so a changed name, type or order there
  // fails here.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"AWS S3", "s3"},
      {"MinIO", "s3"},
      {"Cloudflare R2", "s3"},
      {"Alibaba OSS", "s3"},
      {"Tencent COS", "s3"},
      {"Backblaze B2", "s3"},
      {"Nutstore (Jianguoyun)", "webdav"},
      {"NextCloud", "webdav"},
      {"Generic WebDAV", "webdav"},
      {"SFTP", "sftp"},
      {"OneDrive", "onedrive"},
      {"Google Drive", "googledrive"},
      {"Dropbox", "dropbox"},
  };
  const auto got = in.cloudSvc->GetPresets();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(got[i].Name, want[i].first);
    EXPECT_EQ(got[i].Type, want[i].second);
    const std::map<std::string, std::string> defaults = {{"type", want[i].second},
                                                         {"region", i == 0 ? "us-east-1" : ""}};
    EXPECT_EQ(got[i].Defaults, defaults);
  }
  // Pins the JSON form too: the empty region is written out, not dropped, and the defaults come in
  // key order.
  EXPECT_EQ(base::JsonEncode(cloud::ToJson(got[1])),
            R"({"name":"MinIO","type":"s3","defaults":{"region":"","type":"s3"}})");
}

TEST(CloudService, DeduplicationMovesRepositoryPathsToTheKeeper) {
  SyncInstall in("dev");
  // Two records of the same storage that only direct storing can produce. The first has the lower
  // id and must survive.
  const int64_t keep = storeDirect(in, s3("a"));
  const int64_t dup = storeDirect(in, s3("b"));
  repository::Repository repo;
  // The repository lives on the record that is about to go, so its path has to change.
  repo.Path = repository::FormatCloudPath(dup, "team");
  repo.Type = "s3";
  ASSERT_TRUE(in.repos->Create(in.ctx, &repo).ok());
  auto removed = in.cloudSvc->DeduplicateBackends(in.ctx);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(in.Count("cloud_backends"), 1);
  // The lookup uses the keeper's id with the same folder: the merge may change the backend in a
  // path but not the folder.
  auto moved = in.repos->GetByPath(in.ctx, repository::FormatCloudPath(keep, "team"));
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->has_value());
}

}  // namespace
}  // namespace tarnel::services
