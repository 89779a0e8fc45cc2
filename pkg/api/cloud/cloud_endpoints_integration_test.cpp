// The cloud backend routes over a whole installation and the real S3,
// SFTP and WebDAV servers of the fixtures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/api/testing/admin_api_fixture.h"
#include "pkg/base/json.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/platform/host.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::api::testing {
namespace {

using base::Json;
namespace fs = std::filesystem;

// Runs requests against a full installation and keeps the answers that pass through Call, so a
// test can search them for credentials at its end. Requests made directly through a->Call are not
// recorded.
class CloudBackendAPI : public AdminAPIFixture {
 protected:
  // Every answer of the test, checked at its end for credentials.
  Answer Call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    // A null body selects the overload without a body, so this helper cannot send a JSON null.
    auto got = body.is_null() ? a->Call(method, target) : a->Call(method, target, body);
    answers.push_back(got);
    return got;
  }
  // Has to be called by the test itself, as its last step, since it sees only what was recorded so
  // far. It looks for credential key names in the JSON and for the secret values in the raw text,
  // so a secret under a harmless key is found as well.
  void ExpectNoCredentials(const std::vector<std::string>& secrets) {
    for (const auto& ans : answers) {
      EXPECT_FALSE(HoldsCredentialKey(ans.json)) << ans.body;
      for (const auto& s : secrets) EXPECT_EQ(ans.body.find(s), std::string::npos) << ans.body;
    }
  }
  // Uses EXPECT because the ASSERT macros need a function that returns void. A refused create
  // without an id yields 0, which the routes reject as an id.
  int64_t Create(const Json& cfg) {
    auto made = Call("POST", "/api/v1/cloud/backends", cfg);
    EXPECT_EQ(made.status, 201) << made.body;
    return made.json.value("id", int64_t{0});
  }
  std::string ByID(int64_t id, const std::string& rest = "") {
    return "/api/v1/cloud/backends/" + std::to_string(id) + rest;
  }
  std::vector<Answer> answers;
};

// Pins status, code and message of the refusals, and with them the order of the checks. GET on
// 99/reconnect is a 405 although backend 99 does not exist, while the POST gets as far as the 404.
TEST_F(CloudBackendAPI, RefusalsCarryTheirCodes) {
  struct Case {
    std::string method, target;
    std::string body;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"POST", "/api/v1/cloud/backends", "{", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/cloud/backends", R"({"type":"s3"})", 400, "bad_request", "type and name are required"},
      {"POST", "/api/v1/cloud/backends", R"({"type":"s3","name":"x","oauth2_session_id":"nope"})", 400,
       "oauth2_session_invalid", "OAuth2 session not found, expired, or incomplete. Please re-authorize."},
      {"PUT", "/api/v1/cloud/backends", "", 405, "method_not_allowed", "Method not allowed"},
      {"GET", "/api/v1/cloud/backends/abc", "", 400, "bad_request", "Invalid backend ID"},
      {"GET", "/api/v1/cloud/backends/0", "", 400, "bad_request", "Invalid backend ID"},
      {"POST", "/api/v1/cloud/backends/7", "", 405, "method_not_allowed", "Method not allowed"},
      {"GET", "/api/v1/cloud/backends/99", "", 404, "backend_not_found", "Cloud backend 99 not found"},
      {"GET", "/api/v1/cloud/backends/99/reconnect", "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/cloud/backends/99/reconnect", "{}", 404, "backend_not_found", "Cloud backend 99 not found"},
      {"POST", "/api/v1/cloud/backends/x/reconnect", "{}", 400, "bad_request", "Invalid backend ID"},
      {"GET", "/api/v1/cloud/test", "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/cloud/test", "{}", 400, "bad_request", "backend_id or config is required"},
      {"POST", "/api/v1/cloud/test", R"({"backend_id":"one"})", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/cloud/sources", "{}", 400, "bad_request", "backend_id is required"},
      {"POST", "/api/v1/cloud/sources", R"({"backend_id":99})", 404, "not_found", "Cloud backend not found"},
      {"POST", "/api/v1/cloud/backends/clear-cache/x", "", 400, "bad_request", "Invalid backend ID"},
      {"GET", "/api/v1/cloud/backends/clear-cache/3", "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/cloud/trust-host-key", R"({"host":"h"})", 400, "bad_request",
       "host and fingerprint are required"},
  };
  // EXPECT lets the loop go on after a failing row, and the trace names the request the failure
  // belongs to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto got = a->Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(ErrorCode(got), c.code);
    EXPECT_EQ(ErrorMessage(got), c.message);
  }
  auto list = a->Call("GET", "/api/v1/cloud/backends");
  EXPECT_EQ(list.status, 200);
  // Compared as raw text, so null in place of an empty array would fail. It also shows that none
  // of the refused creates left a record.
  EXPECT_EQ(list.body, "[]\n");
  // An unknown id is deleted without complaint.
  auto gone = a->Call("DELETE", "/api/v1/cloud/backends/42");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.json, (Json{{"deleted", true}}));
  // Only the delete reported a change. A refusal that called the callback would raise the count.
  EXPECT_EQ(a->configChanges, 1);
}

// Follows one S3 backend through create, replace, reconnect and test. The steps build on each
// other, so their order matters.
TEST_F(CloudBackendAPI, S3CreateReplaceReconnectAndTest) {
  auto s3 = fixtures::StartS3Server();
  ASSERT_TRUE(s3.ok()) << s3.error().message();
  const Json cfg = repository::ToJson((*s3)->BackendConfig());
  const int64_t id = Create(cfg);
  ASSERT_GT(id, 0);
  // The same storage again answers the stored backend.
  EXPECT_EQ(Create(cfg), id);
  auto list = Call("GET", "/api/v1/cloud/backends");
  // Two creates of the same storage must leave one record.
  ASSERT_EQ(list.json.size(), 1u);
  EXPECT_EQ(list.json[0].size(), 12u) << list.body;

  // A type change is refused; a PUT without credentials keeps them.
  Json other = cfg;
  // The rest of the configuration stays valid, so the type alone causes the refusal.
  other["type"] = "webdav";
  auto refused = Call("PUT", ByID(id), other);
  EXPECT_EQ(refused.status, 400) << refused.body;
  Json noSecrets = cfg;
  // Both keys are removed from the body altogether, which is how a client that never saw them
  // would send its PUT.
  noSecrets.erase("secret_key");
  noSecrets.erase("access_key");
  noSecrets["name"] = "put";
  auto put = Call("PUT", ByID(id), noSecrets);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json["name"], "put");
  // The request carries just the id, so the connection depends on the keys the service kept
  // through the PUT.
  auto tested = Call("POST", "/api/v1/cloud/test", Json{{"backend_id", id}, {"base_path", "fresh"}});
  EXPECT_EQ(tested.json["success"], true) << tested.body;

  // Reconnect: one unreachable repository of the backend becomes reachable.
  for (const char* folder : {"r1", "r2"}) {
    ASSERT_LT(Call("POST", "/api/v1/repositories", Json{{"backend_id", id}, {"base_path", folder}, {"encrypt", false}})
                  .status,
              300);
  }
  // Set directly in the store. The second repository, r2, stays reachable, so a recovered count of
  // 1 shows that the reconnect skips those that need no change.
  ASSERT_TRUE(a->ctr->RepositoryRepo->MarkUnreachable(a->bg, repository::FormatCloudPath(id, "r1"), "offline").ok());
  // The empty token stands for a backend that uses none: the reconnect must still succeed.
  auto again = Call("POST", ByID(id, "/reconnect"), Json{{"access_token", ""}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json, (Json{{"reconnected", true}, {"recovered_repos", 1}}));

  // A new configuration that connects stays stored; the next create finds it.
  Json fresh = cfg;
  // Another base path makes it a different storage, so the test stores a second record instead of
  // finding the first.
  fresh["base_path"] = "elsewhere";
  auto ok = Call("POST", "/api/v1/cloud/test", Json{{"config", fresh}});
  EXPECT_EQ(ok.json["success"], true) << ok.body;
  auto stored = Call("GET", "/api/v1/cloud/backends");
  ASSERT_EQ(stored.json.size(), 2u);
  // Creating the configuration just tested must answer the record the test left, the second in the
  // list, and not add a third.
  EXPECT_EQ(Create(fresh), stored.json[1]["id"].get<int64_t>());
  ExpectNoCredentials({(*s3)->secretKey()});
}

TEST_F(CloudBackendAPI, SourcesAreDiscoveredFromTheRegistries) {
  auto s3 = fixtures::StartS3Server();
  ASSERT_TRUE(s3.ok()) << s3.error().message();
  const int64_t id = Create(repository::ToJson((*s3)->BackendConfig()));
  // Registries as the engine writes them under the repository "team/".
  auto backend = a->ctr->BackendFactory->Create((*s3)->BackendConfig(), "");
  ASSERT_TRUE(backend.ok()) << backend.error().message();
  // The registries are written below "team/" while the request further down asks for "team", so
  // the test also covers the slash the handler adds.
  cloudstore::CloudBlobStore store(*backend, "team/");
  auto reg = [](std::string cloudID, std::string path, std::string host, int64_t snapshots) {
    ombrel::simple::SourceRegistry r;
    r.SchemaVersion = 1;
    r.CloudID = std::move(cloudID);
    r.Name = "docs";
    r.Path = std::move(path);
    r.DeviceID = "dev-x";
    r.Hostname = std::move(host);
    r.OS = "linux";
    r.SnapshotCount = snapshots;
    return r;
  };
  // The first two share path and host name and must merge into one entry. The third carries this
  // machine's host name but has no local source behind it.
  for (auto r : {reg("dev-x/1", "/home/u/docs", "far-away", 3), reg("dev-x/2", "/home/u/docs", "far-away", 7),
                 reg("dev-y/3", "/srv/data", platform::Hostname(), 2)}) {
    ASSERT_TRUE(store.UploadSourceRegistry(a->bg, r).ok());
  }
  (void)(*backend)->Close();

  auto got = Call("POST", "/api/v1/cloud/sources", Json{{"backend_id", id}, {"base_path", "team"}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["count"], 2);
  // Looked up by path because the order of the listing is not part of this test.
  std::map<std::string, Json> byPath;
  for (const auto& e : got.json["sources"]) byPath[e["path"].get<std::string>()] = e;
  ASSERT_EQ(byPath.size(), 2u);
  // Of the counts 3 and 7 the larger is kept.
  EXPECT_EQ(byPath["/home/u/docs"]["snapshot_count"], 7);
  EXPECT_EQ(byPath["/home/u/docs"]["local_status"], "remote");
  // Host name equal to this machine and no matching source gives "deleted".
  EXPECT_EQ(byPath["/srv/data"]["local_status"], "deleted");
  EXPECT_FALSE(byPath["/srv/data"].contains("mapped_source_id"));

  auto none = Call("POST", "/api/v1/cloud/sources", Json{{"backend_id", id}, {"base_path", "empty/"}});
  ASSERT_EQ(none.status, 200) << none.body;
  // With nothing found, sources is null and not an empty array. The request's prefix already ends
  // in a slash here.
  EXPECT_EQ(none.json, (Json{{"sources", nullptr}, {"count", 0}}));
}

TEST_F(CloudBackendAPI, ClearCacheRemovesBackendAndRepositoryIndexes) {
  const std::string data = a->ctr->DataDir;
  // The trailing slash is deliberate: the handler has to trim it before it reads the id.
  auto clear = [&](int64_t id) {
    return Call("POST", "/api/v1/cloud/backends/clear-cache/" + std::to_string(id) + "/").json["message"];
  };
  auto write = [](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next request looks for it.
    std::ofstream(path) << "{}";
  };
  // No backend 5 was created in this test, so clearing a cache does not depend on a stored record.
  EXPECT_EQ(clear(5), "no cache to clear");
  write(cloud::BackendCacheDir(data, "cloud://5/a") + "/index.json");
  EXPECT_EQ(clear(5), "cloud cache invalidated");
  // A second clear finds nothing, which shows that the first one really removed the index.
  EXPECT_EQ(clear(5), "no cache to clear");
  // An index of one repository alone counts as a cache.
  write(cloud::RepoCacheDir(data, "cloud://5/a") + "/index.json");
  EXPECT_EQ(clear(5), "cloud cache invalidated");
  EXPECT_FALSE(fs::exists(cloud::RepoCacheDir(data, "cloud://5/a") + "/index.json"));
}

// Goes through the first contact with an SFTP server: the test reports the unknown key, the key is
// confirmed by its fingerprint, and the same test then connects.
TEST_F(CloudBackendAPI, SFTPHostKeyIsShownAndConfirmed) {
  auto sshd = fixtures::StartSSHD();
  ASSERT_TRUE(sshd.ok()) << sshd.error().message();
  const Json cfg = repository::ToJson((*sshd)->BackendConfig());
  auto first = Call("POST", "/api/v1/cloud/test", Json{{"config", cfg}});
  ASSERT_EQ(first.status, 200) << first.body;
  // An unknown host key is a failed test and not an error, so the status is 200 and the key comes
  // along for the user to compare.
  EXPECT_EQ(first.json["success"], false);
  ASSERT_TRUE(first.json.contains("host_key")) << first.body;
  const Json key = first.json["host_key"];
  EXPECT_EQ(key["host"], (*sshd)->host());
  EXPECT_EQ(key["port"], (*sshd)->port());
  EXPECT_EQ(key["type"], "ssh-ed25519");
  const std::string fingerprint = key["fingerprint"].get<std::string>();
  EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
  // The configuration was stored for the test and must be gone after the failure.
  EXPECT_EQ(Call("GET", "/api/v1/cloud/backends").json.size(), 0u);

  Json trust = {{"host", (*sshd)->host()}, {"port", (*sshd)->port()}, {"fingerprint", fingerprint}};
  {
    // The confirmation reaches only hosts the backend factory would.
    base::testing::ScopedEnv strict("TARNEL_ALLOW_INTERNAL_ENDPOINTS", nullptr);
    // The setting applies inside this block only, because the later calls have to reach the
    // fixture's server on the loopback address.
    auto refused = Call("POST", "/api/v1/cloud/trust-host-key", trust);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(ErrorMessage(refused), "endpoint cannot point to loopback address");
  }
  trust["fingerprint"] = "SHA256:AAAAnotthekey";
  auto wrong = Call("POST", "/api/v1/cloud/trust-host-key", trust);
  EXPECT_EQ(wrong.status, 400);
  // The wrong fingerprint is tried before the right one, while the key is still unknown, so a
  // match cannot come from an earlier confirmation.
  EXPECT_EQ(ErrorCode(wrong), "fingerprint_mismatch");
  trust["fingerprint"] = fingerprint;
  auto right = Call("POST", "/api/v1/cloud/trust-host-key", trust);
  ASSERT_EQ(right.status, 200) << right.body;

  auto second = Call("POST", "/api/v1/cloud/test", Json{{"config", cfg}});
  EXPECT_EQ(second.json["success"], true) << second.body;
  // Once the key is known, the answer no longer offers it for confirmation.
  EXPECT_FALSE(second.json.contains("host_key"));
  // Searches for 40 characters from inside the key. A whole key with line breaks would appear
  // escaped in a JSON body and would not be found as raw text.
  ExpectNoCredentials({(*sshd)->privateKey().substr(40, 40)});
}

// Sends the same backend through the routes that describe it and searches the answers for the
// password.
TEST_F(CloudBackendAPI, WebDAVAnswersCarryNoCredentials) {
  auto dav = fixtures::StartWebDAV();
  ASSERT_TRUE(dav.ok()) << dav.error().message();
  ASSERT_TRUE((*dav)->MakeFolder("base").ok());
  auto c = (*dav)->BackendConfig();
  c.BasePath = "base";
  const Json cfg = repository::ToJson(c);
  auto tested = Call("POST", "/api/v1/cloud/test", Json{{"config", cfg}});
  EXPECT_EQ(tested.json["success"], true) << tested.body;
  const int64_t id = Create(cfg);
  Call("GET", ByID(id));
  // Carries a name alone, so the rest of the request is built from the stored settings, password
  // included.
  Call("PATCH", ByID(id), Json{{"name", "dav2"}});
  Call("POST", ByID(id, "/reconnect"), Json::object());
  Call("POST", "/api/v1/cloud/test", Json{{"backend_id", id}});
  Call("GET", "/api/v1/cloud/backends");
  // Test, create, read, patch, reconnect, test and list make 7. The count guards against a call
  // that bypasses the recording and so escapes the search below.
  EXPECT_EQ(answers.size(), 7u);
  ExpectNoCredentials({(*dav)->password()});
}

}  // namespace
}  // namespace tarnel::api::testing
